#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/window_facts.h"

struct xcb_connection_t;

namespace sidecar {

class ServedSource;

// Follows the windows of the X server named by DISPLAY from a thread of its own, so that no
// request to the server ever waits in a poll: it connects (and connects again, a few seconds
// after a refusal or a lost connection), scans the top-level windows when the server's events
// say they changed, and publishes the facts. A server that stops answering stalls only that
// thread, and after 10 s the snapshot says so.
//
// The same thread serves a companion source in every wait, replies from the X server included:
// one thread follows both connections, and a server that stops answering delays neither the
// poll nor the companion.
class WindowSource {
 public:
  // `display` is the value of DISPLAY, nothing when it is not set; `wayland` whether
  // WAYLAND_DISPLAY is.
  // `companion`, when given, must outlive the source.
  WindowSource(std::optional<std::string> display, bool wayland, ServedSource* companion = nullptr);
  // Stops the thread, interrupting any wait on the server.
  ~WindowSource();
  WindowSource(const WindowSource&) = delete;
  WindowSource& operator=(const WindowSource&) = delete;

  // The latest facts; never waits on the server.
  std::shared_ptr<const WindowSnapshot> snapshot() const;

  // How long without an answer before the server counts as not answering.
  static constexpr std::int64_t silent_server_ns = 10'000'000'000;

 private:
  void run();
  // Publishes a snapshot that sees nothing, for `reason`.
  void publish_none(std::string reason);
  void publish(WindowSnapshot snapshot);
  // Waits `seconds` or until stopped, serving the companion; false when stopped.
  bool pause(int seconds);
  // One wait for `fd` (-1 for none) and `events`, until `until_ns` (monotonic), serving the
  // companion when it is due: the events that came on `fd`, 0 when none did, -1 when stopped.
  int wait(int fd, short events, std::int64_t until_ns);
  // Waits until the X server has answered every request sent so far; false when the
  // connection failed or the source is stopping.
  bool settle(xcb_connection_t* connection);

  const std::optional<std::string> display;
  const bool wayland;
  ServedSource* const companion;
  mutable std::mutex mutex;
  bool stop = false;
  int connection_fd = -1;  // guarded by `mutex`: shut down to interrupt a wait
  int wake_fd = -1;        // written to wake the thread's wait for events
  std::shared_ptr<const WindowSnapshot> latest;
  std::uint64_t generation = 0;
  // When the request being waited for was sent (monotonic nanoseconds), 0 while none is.
  std::atomic<std::int64_t> waiting_since{0};
  std::thread worker;
};

// The process-wide window source's latest facts: started on the first call, with the process's
// DISPLAY and WAYLAND_DISPLAY, and kept for the life of the process.
std::shared_ptr<const WindowSnapshot> read_windows();

struct AudioSnapshot;
// The process-wide audio source's latest facts, served by the window source's thread; started
// with it, with the process's PIPEWIRE_REMOTE and XDG_RUNTIME_DIR.
std::shared_ptr<const AudioSnapshot> read_audio();

}  // namespace sidecar
