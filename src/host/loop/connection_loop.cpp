#include "host/loop/connection_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>

#include "host/clock.h"
#include "host/loop/served_source.h"

namespace sidecar {

int poll_timeout_ms(std::int64_t deadline_ns, std::int64_t now_ns) {
  if (deadline_ns == std::numeric_limits<std::int64_t>::max()) return -1;
  if (deadline_ns <= now_ns) return 0;
  // Rounded up without adding, which could overflow for a deadline far away.
  const std::int64_t remaining = deadline_ns - now_ns;
  const std::int64_t ms = remaining / 1'000'000 + (remaining % 1'000'000 != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

ConnectionLoop::ConnectionLoop(std::vector<ServedSource*> sources_in)
    : sources(std::move(sources_in)) {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  worker = std::thread([this] { run(); });
}

ConnectionLoop::~ConnectionLoop() {
  stopping.store(true);
  for (ServedSource* source : sources) source->interrupt();
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }
  worker.join();
  if (wake_fd >= 0) close(wake_fd);
}

void ConnectionLoop::run() {
  // The first look of every source comes before any wait.
  for (ServedSource* source : sources) {
    if (stopping.load()) return;
    source->serve(0, monotonic_nanoseconds());
  }
  while (wait_and_serve()) {
  }
}

bool ConnectionLoop::wait_and_serve() {
  std::vector<pollfd> waits;
  waits.reserve(2 * sources.size() + 1);
  waits.push_back({wake_fd, POLLIN, 0});
  std::int64_t soonest = std::numeric_limits<std::int64_t>::max();
  for (const ServedSource* source : sources) {
    const int fd = source->wait_fd();
    waits.push_back({fd, fd >= 0 ? source->wait_events() : short{0}, 0});
    const int second = source->second_wait_fd();
    waits.push_back({second, second >= 0 ? short{POLLIN} : short{0}, 0});
    soonest = std::min(soonest, source->deadline_ns());
  }
  const int ready =
      ::poll(waits.data(), waits.size(), poll_timeout_ms(soonest, monotonic_nanoseconds()));
  if (stopping.load()) return false;
  const std::int64_t now = monotonic_nanoseconds();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const short revents =
        ready > 0 ? static_cast<short>(waits[2 * i + 1].revents | waits[2 * i + 2].revents)
                  : short{0};
    if (revents != 0 || now >= sources[i]->deadline_ns()) sources[i]->serve(revents, now);
    if (stopping.load()) return false;
  }
  return true;
}

}  // namespace sidecar
