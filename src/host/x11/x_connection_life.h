#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/x11/x11_display.h"

struct xcb_connection_t;

namespace sidecar {

// The life of a source's connections to one X display, the same for every source that speaks to
// X: the display named, a probe that shows its server answers before libxcb is let wait for it,
// the connections made (each of which `interrupt` or `cancel` ends from another thread, even in
// the middle of libxcb's setup), lost, and made again a few seconds later, or a minute later
// after the server stalled one.
class XConnectionLife {
 public:
  // `display` is the value of DISPLAY, nothing when it is not set; `count` how many connections
  // the source speaks over.
  XConnectionLife(const std::optional<std::string>& display, XAccess access, std::size_t count);
  ~XConnectionLife();
  XConnectionLife(const XConnectionLife&) = delete;
  XConnectionLife& operator=(const XConnectionLife&) = delete;

  enum class State {
    no_display,    // DISPLAY names no local display: nothing will change that
    disconnected,  // until the deadline
    probing,       // a setup sent on the probe, waiting for any answer until the deadline
    connected,
  };
  State state() const { return current; }
  // Why DISPLAY names no display the sidecar may reach.
  const std::string& no_display_reason() const { return no_display_why; }
  // The probe's socket while probing; -1 otherwise.
  int probe_fd() const { return current == State::probing ? probe : -1; }
  // When to be served while disconnected or probing.
  std::int64_t deadline_ns() const;

  // Serves the disconnected and probing states: probes, and connects once the server answers.
  // The source's `waiting_since` says how long libxcb's setup has been awaited. Nothing when
  // nothing came of it yet; otherwise whether the connections are made, or why not (they are then
  // tried again in a few seconds).
  struct Outcome {
    bool connected = false;
    std::string reason;  // why not, when not connected
  };
  std::optional<Outcome> advance(short revents, std::int64_t now,
                                 std::atomic<std::int64_t>& waiting_since);

  // Serves every state before the connections are made, and says whether they are: `connected`
  // runs once they have just been made, `none` is told why nothing can be seen (no display, a
  // server that does not answer or refuses).
  template <typename Connected, typename None>
  bool serve_until_connected(short revents, std::int64_t now,
                             std::atomic<std::int64_t>& waiting_since, Connected connected,
                             None none) {
    if (current == State::connected) return true;
    if (current == State::no_display) {
      // Nothing will change that: the variable is the process's own.
      none(no_display_why);
    } else if (const auto outcome = advance(revents, now, waiting_since)) {
      if (outcome->connected) {
        connected();
      } else {
        none(outcome->reason);
      }
    }
    return false;
  }

  // Whether a serving was ended for lasting too long since this was last asked: the server
  // stalled a connection it had let open.
  bool take_cancelled();

  xcb_connection_t* connection(std::size_t index = 0) const { return connections[index]; }
  // Whether any of the connections has failed.
  bool broken() const;
  // Ends the connections, to try again `retry_after` from `now`.
  void lose(std::int64_t now, std::int64_t retry_after = reconnect_ns);

  // From another thread: ends at once any call into libxcb on the connections; `cancel` lets the
  // source live on and connect again.
  void interrupt();
  void cancel();

  static constexpr std::int64_t silent_server_ns = 10'000'000'000;
  static constexpr std::int64_t reconnect_ns = 3'000'000'000;
  // A server that stalled a connection it had let open (a decoy) is tried again only this much
  // later.
  static constexpr std::int64_t stalled_retry_ns = 60'000'000'000;

 private:
  Outcome connect(std::int64_t now, std::atomic<std::int64_t>& waiting_since);
  void close_probe();

  const std::optional<LocalDisplay> display;
  const std::string no_display_why;
  const XAccess access;
  State current = State::disconnected;
  std::int64_t retry_at = 0;
  int probe = -1;
  std::int64_t probe_until = 0;
  std::vector<xcb_connection_t*> connections;

  mutable std::mutex mutex;
  bool interrupted = false;  // guarded by `mutex`
  bool cancelled = false;    // guarded by `mutex`
  std::vector<int> fds;      // guarded by `mutex`: shut down to end a call into libxcb
};

}  // namespace sidecar
