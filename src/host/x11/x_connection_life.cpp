/*
 * Keeps one source's connections to a local X display in four states: no display, disconnected
 * until a retry time, probing until the server answers or a deadline passes, and connected. The
 * source's loop calls advance with the probe's poll events and the current time. connect opens
 * every connection in turn, and lose tears them all down and sets the next attempt. interrupt and
 * cancel run on other threads and touch only `fds` and the flags, under `mutex`, shutting down
 * sockets so that a blocked libxcb call returns.
 */
#include "host/x11/x_connection_life.h"

#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <limits>
#include <utility>

namespace sidecar {
namespace {

constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

std::optional<LocalDisplay> display_of(const std::optional<std::string>& display) {
  // The constructor calls choose_display a second time to get its reason.
  return choose_display(display ? display->c_str() : nullptr).display;
}

}  // namespace

XConnectionLife::XConnectionLife(const std::optional<std::string>& display_in, XAccess access_in,
                                 std::size_t count)
    : display(display_of(display_in)),
      no_display_why(choose_display(display_in ? display_in->c_str() : nullptr).reason),
      access(std::move(access_in)),
      connections(count, nullptr),
      fds(count, -1) {
  // Once here, the state never changes: advance does nothing in no_display, and lose keeps it.
  if (!display) current = State::no_display;
}

XConnectionLife::~XConnectionLife() {
  close_probe();
  for (xcb_connection_t* connection : connections) {
    if (connection != nullptr) xcb_disconnect(connection);
  }
}

std::int64_t XConnectionLife::deadline_ns() const {
  switch (current) {
    case State::disconnected:
      return retry_at;
    case State::probing:
      return probe_until;
    case State::no_display:
    case State::connected:
      break;
  }
  // In the other states there is no timed work, so a waiting loop need not wake for this object.
  return forever;
}

void XConnectionLife::close_probe() {
  if (probe >= 0) close(probe);
  probe = -1;
}

std::optional<XConnectionLife::Outcome> XConnectionLife::advance(
    short revents, std::int64_t now, std::atomic<std::int64_t>& waiting_since) {
  if (current == State::disconnected) {
    if (now < retry_at) return std::nullopt;
    // libxcb waits for the server's setup without end: a probe, waited for in the loop, shows
    // first that the server answers, so that a stopped one holds up nothing.
    probe = open_display_probe(*display);
    // Without a probe, connect runs directly, with no guard against a silent server.
    if (probe < 0) return connect(now, waiting_since);
    probe_until = now + silent_server_ns;
    current = State::probing;
    return std::nullopt;
  }
  if (current != State::probing) return std::nullopt;
  // Any poll event on the probe counts as an answer, including an error or a hang-up. connect then
  // meets whatever the server does.
  if (revents != 0) {
    close_probe();
    return connect(now, waiting_since);
  }
  if (now < probe_until) return std::nullopt;
  close_probe();
  // The retry comes after the default reconnect_ns.
  lose(now);
  return Outcome{false, "the X server does not answer"};
}

XConnectionLife::Outcome XConnectionLife::connect(std::int64_t now,
                                                  std::atomic<std::int64_t>& waiting_since) {
  // Nonzero only while setup runs, so another thread can measure how long libxcb has been waiting.
  waiting_since.store(now);
  std::string reason;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // Records each socket as soon as libxcb has it, so interrupt or cancel can shut it down in the
    // middle of setup. If interrupt has already run, the socket is shut down at once.
    DisplayConnection opened = connect_display(*display, access, [this, i](int fd) {
      std::lock_guard lock(mutex);
      fds[i] = fd;
      if (interrupted) shutdown(fd, SHUT_RDWR);
    });
    if (opened.connection == nullptr) {
      reason = std::move(opened.reason);
      // Stops at the first failure. lose then disconnects the connections already made.
      break;
    }
    connections[i] = opened.connection;
  }
  waiting_since.store(0);
  if (!reason.empty()) {
    // libxcb has closed the socket it failed on: its number may be reused.
    lose(now);
    return {false, std::move(reason)};
  }
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // Each descriptor is read again from libxcb, replacing what the callback stored.
      fds[i] = xcb_get_file_descriptor(connections[i]);
      if (interrupted) shutdown(fds[i], SHUT_RDWR);
    }
  }
  current = State::connected;
  return {true, {}};
}

bool XConnectionLife::take_cancelled() {
  std::lock_guard lock(mutex);
  // Reports the flag once and clears it.
  return std::exchange(cancelled, false);
}

bool XConnectionLife::broken() const {
  for (xcb_connection_t* connection : connections) {
    if (connection != nullptr && xcb_connection_has_error(connection) != 0) return true;
  }
  return false;
}

void XConnectionLife::lose(std::int64_t now, std::int64_t retry_after) {
  close_probe();
  {
    std::lock_guard lock(mutex);
    for (int& fd : fds) fd = -1;
  }
  for (xcb_connection_t*& connection : connections) {
    if (connection != nullptr) xcb_disconnect(connection);
    connection = nullptr;
  }
  // Every state other than no_display returns to disconnected.
  if (current != State::no_display) current = State::disconnected;
  // Example: `now` of 5'000'000'000 with the default gives `retry_at` 8'000'000'000.
  retry_at = now + retry_after;
}

void XConnectionLife::interrupt() {
  std::lock_guard lock(mutex);
  // The flag stays set, so connections made later are shut down as soon as their socket is known.
  interrupted = true;
  for (const int fd : fds) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

void XConnectionLife::cancel() {
  std::lock_guard lock(mutex);
  // Does not set `interrupted`, so later connections are left alone; take_cancelled passes the
  // flag on to the source.
  cancelled = true;
  for (const int fd : fds) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace sidecar
