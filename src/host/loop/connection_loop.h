#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sidecar {

class ServedSource;

// The one thread that follows every connected source: one poll(2) over all their descriptors and
// a wake descriptor, until the soonest of their deadlines; then each source whose descriptor is
// ready or whose deadline has come is served, in the order given. A source whose server stops
// answering waits for it in this same wait, so it holds up no other source, and no poll, which
// only ever reads the sources' latest facts. A source may find servers and follow each with a
// source of its own: those are served alike, from the first wait after they appear.
class ConnectionLoop {
 public:
  // Starts the thread. Every source is served once at once, before any wait; `sources` must
  // outlive the loop.
  explicit ConnectionLoop(std::vector<ServedSource*> sources);
  // Stops the thread, interrupting any source that is being served.
  ~ConnectionLoop();

  // How long the serving now under way has lasted at `now_ns` (monotonic), 0 when none is: the
  // facts of every source are only as fresh as that. Callable from any thread.
  std::int64_t held_up_for(std::int64_t now_ns) const;
  // Cancels the serving now under way when it has lasted longer than `limit_ns`: a source blocked
  // in a call that its server never lets end. Callable from any thread.
  void cancel_held_up(std::int64_t now_ns, std::int64_t limit_ns);
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

 private:
  void run();
  void serve_one(ServedSource* source, short revents, std::int64_t now);
  // One wait, then the sources that are ready or due are served; false once stopped.
  bool wait_and_serve();

  // The sources found by others (`ServedSource::found_sources`), served after the given ones, and
  // the generation of each given source's when they were last gathered.
  void gather_found();

  const std::vector<ServedSource*> sources;
  std::vector<ServedSource*> found;
  std::vector<std::uint64_t> found_generations;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  // The source being served and since when; the lock keeps it alive for `cancel_held_up`.
  mutable std::mutex serving_lock;
  ServedSource* serving = nullptr;
  std::atomic<std::int64_t> serving_since{0};
  std::thread worker;
};

// How long poll(2) may wait, in whole milliseconds rounded up, for a deadline `deadline_ns` seen
// at `now_ns`: -1 for none (the greatest value), 0 for one that has passed.
int poll_timeout_ms(std::int64_t deadline_ns, std::int64_t now_ns);

}  // namespace sidecar
