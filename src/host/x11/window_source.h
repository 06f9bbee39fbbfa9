#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/loop/latest_facts.h"
#include "host/loop/served_source.h"
#include "host/x11/window_facts.h"
#include "host/x11/x11_display.h"
#include "host/x11/x_connection_life.h"

struct xcb_connection_t;

namespace sidecar {

class WindowScanner;

// Follows the windows of the X server named by DISPLAY and publishes their facts. It never waits
// for the server: it sends its requests and is served again when the answers have come. It
// connects (and connects again, a few seconds after a refusal or a lost connection), scans the
// top-level windows when the server's events say they changed, at most once a second, and after
// 5 s of quiet asks whether the server still answers; when an answer has been awaited for 10 s,
// the snapshot says the server does not answer.
class WindowSource final : public ServedSource {
 public:
  // `display` is the value of DISPLAY, nothing when it is not set; `wayland` whether
  // WAYLAND_DISPLAY is; `access` how to authorise.
  WindowSource(std::optional<std::string> display, bool wayland, XAccess access = {});
  ~WindowSource() override;
  WindowSource(const WindowSource&) = delete;
  WindowSource& operator=(const WindowSource&) = delete;

  int wait_fd() const override;
  short wait_events() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;
  void interrupt() override;
  void cancel() override;

  // The latest facts; callable from any thread, never waits on the server.
  std::shared_ptr<const WindowSnapshot> snapshot() const;

  // How long without an answer before the server counts as not answering.
  static constexpr std::int64_t silent_server_ns = XConnectionLife::silent_server_ns;

 private:
  // Once connected.
  enum class Phase {
    awaiting,  // requests sent; `next_step` follows once the server has answered them all
    watching,  // following the server's events
  };
  // The scanner's steps, each run once the server has answered the requests of the one before.
  enum class Step {
    finish_set_up,
    list_tree,
    ask_about_top_windows,
    ask_which_window_is_the_client,
    ask_about_changed_clients,
    build_facts,
    none,  // after a round trip that only shows the server answers
  };

  // Once the connection is made: the scanner set up.
  void connected(std::int64_t now);
  // Sends a marker after the requests sent so far: its answer shows all of theirs have come.
  void await_round(Step next, std::int64_t now);
  // Runs `step` and the steps after it, up to the first that waits for the server.
  void run_steps(Step step, std::int64_t now);
  // Publishes the facts the scan found, or loses the connection when it failed on the way.
  void finish_scan(std::int64_t now);
  // Whether the marker has been answered; the connection is lost when it failed.
  bool marker_answered(std::int64_t now);
  void read_events(std::int64_t now);
  void lose_connection(std::string reason, std::int64_t now,
                       std::int64_t retry_after = XConnectionLife::reconnect_ns);

  XConnectionLife link;
  const bool wayland;
  Phase phase = Phase::awaiting;
  xcb_connection_t* connection = nullptr;  // the link's, while connected
  std::unique_ptr<WindowScanner> scanner;
  unsigned marker = 0;  // the sequence number of the awaited round trip
  Step next_step = Step::none;
  bool dirty = false;  // the server's events say the windows changed since the last scan
  std::int64_t last_scan = 0;
  std::int64_t last_heard = 0;

  // What other threads read, and since when the server has been awaited.
  LatestFacts<WindowSnapshot> facts{"the X server has not been reached yet"};
};

}  // namespace sidecar
