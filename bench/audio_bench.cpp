// The audio check's two costs: reading a whole registry (what a connection or a reconnection
// costs the connected thread), and the rule on its graph (what every poll costs), on the
// registry of a real session recorded for the fuzz corpus.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "host/pipewire/pipewire_session.h"
#include "watchdog/detection/audio_rule.h"

namespace {

std::vector<std::uint8_t> recorded_registry() {
  std::ifstream in(SIDECAR_RECORDED_REGISTRY, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void bm_read_registry(benchmark::State& state) {
  const auto bytes = recorded_registry();
  for (auto _ : state) {
    sidecar::PipewireSession session;
    benchmark::DoNotOptimize(session.feed(bytes));
    benchmark::DoNotOptimize(session.graph());
  }
  sidecar::PipewireSession session;
  session.feed(bytes);
  const auto graph = session.graph();
  state.counters["objects"] = static_cast<double>(graph.clients.size() + graph.nodes.size() +
                                                  graph.ports.size() + graph.links.size());
}
BENCHMARK(bm_read_registry)->Unit(benchmark::kMicrosecond);

void bm_find_captures(benchmark::State& state) {
  sidecar::PipewireSession session;
  session.feed(recorded_registry());
  sidecar::PipewireGraph graph = session.graph();
  graph.daemon_pids = {1, 2};
  for (auto _ : state) benchmark::DoNotOptimize(sidecar::find_audio_captures(graph));
}
BENCHMARK(bm_find_captures)->Unit(benchmark::kMicrosecond);

}  // namespace
