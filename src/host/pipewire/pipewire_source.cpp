/*
 * Connects to the PipeWire daemon's Unix socket and drives a PipewireSession over it from a poll
 * loop. wait_fd, wait_events and deadline_ns say what to wait for, and serve acts on what poll
 * returned. While disconnected, serve retries connect_now every reconnect_ns and publishes why
 * nothing is known. Once connected, it reads into the session, sends a keepalive sync after
 * quiet_ns of silence, flushes queued bytes, and publishes a graph when the session is complete
 * and has changed. snapshot() reads `facts`, `last_served` and `waiting_since` to report a stalled
 * serve loop or an unanswered sync.
 */
#include "host/pipewire/pipewire_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "host/clock.h"
#include "host/files.h"
#include "host/pipewire/pipewire_session.h"
#include "host/sockets/unix_connect.h"

namespace sidecar {
namespace {

// True only for an existing path that is a socket; an empty string, a missing path or a plain file
// give false.
bool is_socket(const std::string& path) {
  struct stat facts {};
  return !path.empty() && stat(path.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode);
}

// The most a daemon that does not read may leave unsent before the connection counts as lost.
constexpr std::size_t most_unsent = 4U << 20U;
// The most one serving reads, so a flooding daemon cannot keep the thread from its other source.
constexpr std::size_t most_read_per_serve = 1U << 20U;
// The most descriptors one message may pass; the sidecar closes every one it receives.
constexpr std::size_t most_passed_fds = 32;

}  // namespace

PipewireEndpoint choose_pipewire_endpoint(const std::optional<std::string>& remote,
                                          const std::optional<std::string>& runtime_dir) {
  PipewireEndpoint endpoint;
  const bool have_runtime = runtime_dir && !runtime_dir->empty();
  if (have_runtime) {
    endpoint.runtime_dir = *runtime_dir;
    endpoint.pulse_socket = *runtime_dir + "/pulse/native";
  }
  // An absolute remote is used as it stands; a relative one is joined to the runtime folder, so
  // runtime "/run/x" and no remote give "/run/x/pipewire-0".
  std::string name = remote && !remote->empty() ? *remote : "pipewire-0";
  if (name.front() == '/') {
    endpoint.pipewire_socket = name;
  } else if (have_runtime) {
    endpoint.pipewire_socket = *runtime_dir + "/" + name;
  } else {
    endpoint.reason = "XDG_RUNTIME_DIR is not set";
  }
  // sun_path must hold the path and its NUL, so a path as long as the array is refused with its
  // own reason.
  if (endpoint.pipewire_socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    endpoint.pipewire_socket.clear();
    endpoint.reason = "the PipeWire socket's path is too long";
  }
  return endpoint;
}

PipewireSource::PipewireSource(std::optional<std::string> remote,
                               std::optional<std::string> runtime_dir,
                               std::filesystem::path proc_root_in, ListenerFinder listeners_in)
    : endpoint(choose_pipewire_endpoint(remote, runtime_dir)),
      proc_root(std::move(proc_root_in)),
      listeners(std::move(listeners_in)) {}

PipewireSource::~PipewireSource() {
  if (fd >= 0) close(fd);
}

int PipewireSource::wait_fd() const { return fd; }

short PipewireSource::wait_events() const {
  if (fd < 0) return 0;
  // POLLOUT is asked for only while output waits, so poll does not wake over and over on a
  // writable socket.
  return static_cast<short>(POLLIN | (session && !session->output().empty() ? POLLOUT : 0));
}

std::int64_t PipewireSource::deadline_ns() const {
  // Disconnected: wake when the next connection attempt is due.
  if (fd < 0) return retry_at;
  // An unanswered sync waits for the daemon alone; the snapshot says when it has been too long.
  if (sync_sent != 0) return std::numeric_limits<std::int64_t>::max();
  // Otherwise wake once quiet_ns have passed since the last bytes arrived, to send a keepalive
  // sync.
  return last_heard + quiet_ns;
}

void PipewireSource::serve(short revents, std::int64_t now) {
  // Stored first on every call, even while disconnected, so snapshot() can tell that the loop
  // still runs.
  last_served.store(now, std::memory_order_relaxed);
  if (fd < 0) {
    if (now >= retry_at) connect_now(now);
    return;
  }
  // A hang-up or error also goes through read_all, where recvmsg reports the end and disconnect
  // runs.
  if ((revents & POLLIN) != 0 || (revents & (POLLHUP | POLLERR)) != 0) {
    if (!read_all(now)) return;
  }
  // An answered sync clears sync_sent, including the opening one that connect_now set.
  if (sync_sent != 0 && session->answered()) sync_sent = 0;
  if (sync_sent == 0 && now - last_heard >= quiet_ns) {
    // Quiet for a while: does the daemon still answer?
    session->sync();
    sync_sent = now;
  }
  // The start of the awaited sync, or 0 when none waits, for snapshot().
  facts.waiting_since.store(sync_sent);
  if (!flush()) return;
  // The first graph goes out only after the session's second Done; after that, only when something
  // changed.
  if (session->complete() && session->take_changed()) publish_graph(now);
}

void PipewireSource::connect_now(std::int64_t now) {
  // Set first, so every return below waits reconnect_ns before the next try.
  retry_at = now + reconnect_ns;
  if (endpoint.pipewire_socket.empty()) {
    facts.publish_none(endpoint.reason);
    return;
  }
  // Without a socket, the reason goes from most to least specific: a missing runtime folder, a
  // PulseAudio socket alone, or just no socket.
  if (!is_socket(endpoint.pipewire_socket)) {
    std::error_code error;
    if (!endpoint.runtime_dir.empty() &&
        !std::filesystem::is_directory(endpoint.runtime_dir, error)) {
      facts.publish_none("the runtime folder does not exist");
      return;
    }
    if (is_socket(endpoint.pulse_socket)) {
      PipewireSnapshot none;
      none.reason = "a PulseAudio server runs without PipeWire";
      none.pulseaudio_alone = true;
      facts.publish(std::move(none));
      return;
    }
    facts.publish_none("no PipeWire socket in the runtime folder");
    return;
  }
  const int opened = connect_unix_socket(endpoint.pipewire_socket);
  if (opened < 0) {
    facts.publish_none(connect_failure_reason(errno, "the PipeWire daemon"));
    return;
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  daemon_pid.reset();
  // The daemon's pid comes from the peer credentials; it stays empty if the call fails or reports
  // no pid.
  if (getsockopt(opened, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.pid > 0) {
    daemon_pid = static_cast<std::uint32_t>(peer.pid);
  }
  fd = opened;
  // Each connection gets a fresh session whose opening flush() tries to send at once; daemon_like
  // is cleared because its verdicts belong to one connection.
  session = std::make_unique<PipewireSession>();
  daemon_like.clear();
  last_heard = now;
  // The opening asks for an answer: until it comes, the daemon has not answered.
  sync_sent = now;
  facts.waiting_since.store(sync_sent);
  flush();
}

void PipewireSource::disconnect(std::string reason, std::int64_t now) {
  // Resets to the disconnected state; serve next tries to connect after reconnect_ns.
  if (fd >= 0) close(fd);
  fd = -1;
  session.reset();
  sync_sent = 0;
  facts.waiting_since.store(0);
  retry_at = now + reconnect_ns;
  facts.publish_none(std::move(reason));
}

bool PipewireSource::read_all(std::int64_t now) {
  // Reads in 16 KiB pieces until the socket is drained or 1 MiB has been read; anything left wakes
  // poll again.
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t total = 0;
  while (total < most_read_per_serve) {
    iovec piece{buffer.data(), buffer.size()};
    // Room for 32 passed descriptors, aligned for cmsghdr.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * most_passed_fds)> control{};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Descriptors the daemon passes (memory it shares with clients) are never used.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The payload length over the size of an int: 12 bytes of payload is 3 descriptors.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
        if (passed >= 0) close(passed);
      }
    }
    if (got < 0) {
      // An interrupted call is retried; EAGAIN means the socket is drained for now.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      disconnect("the connection to the PipeWire daemon was lost", now);
      return false;
    }
    // 0 bytes means the daemon closed the connection.
    if (got == 0) {
      disconnect("the connection to the PipeWire daemon was lost", now);
      return false;
    }
    last_heard = now;
    total += static_cast<std::size_t>(got);
    if (!session->feed(
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) {
      // Any session failure ends the connection, with the session's reason.
      disconnect(session->error(), now);
      return false;
    }
  }
  return true;
}

bool PipewireSource::flush() {
  // Sends as much as the socket takes without blocking, then drops the sent prefix; the rest waits
  // for POLLOUT.
  std::vector<std::uint8_t>& out = session->output();
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t wrote =
        send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // No time is passed in here, so the clock is read for the retry time.
      disconnect("the connection to the PipeWire daemon was lost", monotonic_nanoseconds());
      return false;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
  // More than 4 MiB still unsent counts as a lost connection.
  if (out.size() > most_unsent) {
    disconnect("the PipeWire daemon does not read what the sidecar sends", monotonic_nanoseconds());
    return false;
  }
  return true;
}

// Result: the socket peer's pid first, then, in ascending order, each client pid judged
// daemon-like.
std::vector<std::uint32_t> PipewireSource::daemon_pids(const PipewireGraph& graph) {
  std::vector<std::uint32_t> pids;
  if (daemon_pid) pids.push_back(*daemon_pid);
  // The pulse server is the client process that holds the pulse socket, whatever it is called;
  // the session manager, which makes the device nodes, runs its own program. Each process is
  // looked at once a connection.
  std::set<std::uint32_t> present;
  for (const PipewireClient& client : graph.clients) {
    if (client.sec_pid && *client.sec_pid != daemon_pid) present.insert(*client.sec_pid);
  }
  // Processes no client speaks for any more are forgotten: their pids may be reused.
  std::erase_if(daemon_like,
                [&present](const auto& entry) { return !present.contains(entry.first); });
  // Only pids not yet judged this connection are looked up: the pulse-socket holders and the exe
  // link.
  std::set<std::uint32_t> unknown;
  for (const std::uint32_t pid : present) {
    if (!daemon_like.contains(pid)) unknown.insert(pid);
  }
  if (!unknown.empty()) {
    // With no pulse socket or no finder, no pid counts as holding the socket.
    const std::set<std::uint32_t> holders =
        endpoint.pulse_socket.empty() || !listeners
            ? std::set<std::uint32_t>()
            : listeners(proc_root, endpoint.pulse_socket, unknown);
    for (const std::uint32_t pid : unknown) {
      const auto exe = read_link((proc_root / std::to_string(pid) / "exe").string());
      // The base name of the exe link. With no '/', rfind gives npos, and npos+1 wraps to 0, so
      // the whole string is used; an unreadable link gives an empty name.
      const std::string_view program =
          exe ? std::string_view(*exe).substr(exe->rfind('/') + 1) : std::string_view();
      // Daemon-like if the pid holds the pulse socket or runs one of the two session-manager
      // programs named here.
      daemon_like[pid] =
          holders.contains(pid) || program == "wireplumber" || program == "pipewire-media-session";
    }
  }
  for (const auto& [pid, daemon] : daemon_like) {
    if (daemon) pids.push_back(pid);
  }
  return pids;
}

void PipewireSource::publish_graph(std::int64_t now) {
  PipewireSnapshot snapshot;
  snapshot.coverage = PipewireCoverage::pipewire;
  // Fills what the session does not know: the daemon pids and both socket paths, stamped with
  // `now`.
  snapshot.graph = session->graph();
  snapshot.graph.daemon_pids = daemon_pids(snapshot.graph);
  snapshot.graph.pulse_socket = endpoint.pulse_socket;
  snapshot.graph.pipewire_socket = endpoint.pipewire_socket;
  snapshot.as_of_ns = now;
  facts.publish(std::move(snapshot));
}

std::shared_ptr<const PipewireSnapshot> PipewireSource::snapshot() const {
  const std::int64_t served = last_served.load(std::memory_order_relaxed);
  if (facts.waiting_since.load() == 0 && served != 0 &&
      monotonic_nanoseconds() - served > held_up_ns) {
    // Served at least every few seconds while nothing is awaited: the thread is held up.
    return LatestFacts<PipewireSnapshot>::only(*facts.current(),
                                               "the sidecar's audio source is held up");
  }
  // A sync is out or the loop is recent, so read decides staleness from silent_daemon_ns.
  return facts.read(silent_daemon_ns, "the PipeWire daemon does not answer");
}

}  // namespace sidecar
