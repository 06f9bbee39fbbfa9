// One look for the user's other servers on this machine, as the sidecar makes it every 30 s:
// the process table's server names, socket diagnostics, the display sockets and cookie files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "host/servers/server_search.h"

namespace sidecar {
namespace {

void BM_ServerSearch(benchmark::State& state) {
  const ServerLookout lookout = machine_lookout("/proc", getuid());
  SearchPlaces places;
  places.uid = getuid();
  if (const char* home = std::getenv("HOME")) places.home = home;
  for (auto _ : state) {
    const FoundServers found = search_servers(lookout, places, 3);
    benchmark::DoNotOptimize(found);
    state.counters["displays"] = static_cast<double>(found.displays.size());
  }
}
BENCHMARK(BM_ServerSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sidecar
