#pragma once

#include <cstdint>
#include <vector>

namespace sidecar {

// A connected source that the connection loop serves: it never blocks, and says what it waits
// for. No source knows another; the loop serves them all alike in one wait.
class ServedSource {
 public:
  virtual ~ServedSource() = default;

  // The descriptor to wait on, -1 for none, and the poll(2) events wanted on it.
  virtual int wait_fd() const = 0;
  virtual short wait_events() const = 0;
  // A second descriptor to wait on for input, -1 for none: a source that speaks to its server
  // over two connections. `serve` is given the events of all.
  virtual int second_wait_fd() const { return -1; }
  // And a third, for a source with three.
  virtual int third_wait_fd() const { return -1; }
  // When to be served even without events (monotonic nanoseconds).
  virtual std::int64_t deadline_ns() const = 0;
  // Called when the descriptor is ready (`revents`) or the deadline has come (`revents` 0).
  virtual void serve(short revents, std::int64_t now_ns) = 0;
  // Called from another thread when the loop stops: ends at once any call into a library that
  // `serve` may be making on the source's connection.
  virtual void interrupt() {}
  // Called from another thread when one serving has lasted far too long (a server that answered
  // a probe and then stalled the connection): ends the call it is blocked in, as `interrupt`
  // does, but the source lives on and may connect again, later than usual.
  virtual void cancel() {}
  // For a source that finds servers and follows each with a source of its own: those sources,
  // which the loop serves beside the others, and a number that changes whenever they do. The
  // sources must be callable from any thread.
  virtual std::uint64_t found_generation() const { return 0; }
  virtual std::vector<ServedSource*> found_sources() const { return {}; }
};

}  // namespace sidecar
