/*
 * Runs every source from one worker thread. At start each given source is served once; then
 * `wait_and_serve` repeatedly builds one pollfd array, with the wake eventfd first and then three
 * slots per source. It polls until the soonest deadline and serves each source that has events or
 * is due. Sources found by others come after the given ones and are gathered again whenever a
 * given source's found generation changes. `serving` and `serving_since`, under `serving_lock`,
 * let other threads measure and cancel a serving that blocks.
 */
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
  // With 1'500'001 ns left, 1 whole ms plus 1 for the remainder gives 2, so poll does not wake
  // before the deadline. A far deadline is capped at INT_MAX ms.
  const std::int64_t ms = remaining / 1'000'000 + (remaining % 1'000'000 != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

ConnectionLoop::ConnectionLoop(std::vector<ServedSource*> sources_in)
    : sources(std::move(sources_in)), found_generations(sources.size(), 0) {
  // If eventfd fails, `wake_fd` is -1 and poll ignores that slot; the worker starts only after the
  // descriptor is set.
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  worker = std::thread([this] { run(); });
}

ConnectionLoop::~ConnectionLoop() {
  stopping.store(true);
  // Interrupting ends any blocking library call a source is in, so the worker can reach its next
  // check of `stopping`. The write to the eventfd ends a poll in progress.
  for (ServedSource* source : sources) source->interrupt();
  for (ServedSource* source : sources) {
    for (ServedSource* follower : source->found_sources()) follower->interrupt();
  }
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
    // Checked between sources, so a destructor that runs during the start-up servings need not
    // wait for all of them.
    if (stopping.load()) return;
    serve_one(source, 0, monotonic_nanoseconds());
  }
  gather_found();
  while (wait_and_serve()) {
  }
}

void ConnectionLoop::serve_one(ServedSource* source, short revents, std::int64_t now) {
  {
    // The lock covers only setting and clearing the pointer, never `serve` itself, so
    // `cancel_held_up` can act while a serving is blocked. Clearing waits for any `cancel` call in
    // progress.
    std::lock_guard lock(serving_lock);
    serving = source;
    serving_since.store(monotonic_nanoseconds());
  }
  source->serve(revents, now);
  std::lock_guard lock(serving_lock);
  serving = nullptr;
  serving_since.store(0);
}

std::int64_t ConnectionLoop::held_up_for(std::int64_t now_ns) const {
  const std::int64_t since = serving_since.load();
  // The comparison gives 0 for a `now_ns` taken before the serving began.
  return since != 0 && now_ns > since ? now_ns - since : 0;
}

void ConnectionLoop::cancel_held_up(std::int64_t now_ns, std::int64_t limit_ns) {
  std::lock_guard lock(serving_lock);
  const std::int64_t since = serving_since.load();
  if (serving != nullptr && since != 0 && now_ns - since > limit_ns) serving->cancel();
}

void ConnectionLoop::gather_found() {
  std::vector<ServedSource*> now;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Recorded before the list is read, so a change made meanwhile leaves a differing number and
    // causes another gathering.
    found_generations[i] = sources[i]->found_generation();
    for (ServedSource* source : sources[i]->found_sources()) now.push_back(source);
  }
  // A source newly found is served at once, before any wait, like the given ones at start.
  for (ServedSource* source : now) {
    // Only sources absent from the previous list are served at once; sources dropped from the list
    // are no longer polled or served.
    if (std::find(found.begin(), found.end(), source) == found.end()) {
      serve_one(source, 0, monotonic_nanoseconds());
    }
  }
  found = std::move(now);
}

bool ConnectionLoop::wait_and_serve() {
  std::vector<ServedSource*> served = sources;
  served.insert(served.end(), found.begin(), found.end());
  std::vector<pollfd> waits;
  constexpr std::size_t per_source = 3;
  waits.reserve(per_source * served.size() + 1);
  waits.push_back({wake_fd, POLLIN, 0});
  std::int64_t soonest = std::numeric_limits<std::int64_t>::max();
  for (const ServedSource* source : served) {
    const int fd = source->wait_fd();
    // Each source always takes three slots, with no events for an absent descriptor, so source i's
    // slots sit at 3*i+1 through 3*i+3.
    waits.push_back({fd, fd >= 0 ? source->wait_events() : short{0}, 0});
    for (const int more : {source->second_wait_fd(), source->third_wait_fd()}) {
      waits.push_back({more, more >= 0 ? short{POLLIN} : short{0}, 0});
    }
    soonest = std::min(soonest, source->deadline_ns());
  }
  const int ready =
      ::poll(waits.data(), waits.size(), poll_timeout_ms(soonest, monotonic_nanoseconds()));
  if (stopping.load()) return false;
  const std::int64_t now = monotonic_nanoseconds();
  for (std::size_t i = 0; i < served.size(); ++i) {
    const std::size_t at = per_source * i + 1;
    // When poll times out or fails (`ready` not above 0), events are ignored and only sources
    // whose deadline has come are served.
    const short revents =
        ready > 0
            ? static_cast<short>(waits[at].revents | waits[at + 1].revents | waits[at + 2].revents)
            : short{0};
    if (revents != 0 || now >= served[i]->deadline_ns()) serve_one(served[i], revents, now);
    if (stopping.load()) return false;
    // The found sources have changed: those still to serve may be gone. What was ready is ready
    // again at the next wait.
    if (i < sources.size() && sources[i]->found_generation() != found_generations[i]) {
      // `served` was copied before the change, so the rest of it is not touched; the next wait is
      // built from the new list.
      gather_found();
      return true;
    }
  }
  return true;
}

}  // namespace sidecar
