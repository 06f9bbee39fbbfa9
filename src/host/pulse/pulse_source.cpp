/*
 * Finds the pulse socket from PULSE_SERVER or the runtime folder and drives a PulseSession over a
 * non-blocking Unix socket from a poll loop. Each serve reads everything waiting into the session,
 * asks for a ping or a listing when their timers allow, sends what the session queued, and
 * publishes listings to facts for other threads. A session error, a lost connection or a PipeWire
 * server closes the socket and sets when connect_now tries again. With a connection counter, newly
 * announced clients are paired with the process whose connections grew.
 */
#include "host/pulse/pulse_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "host/clock.h"
#include "host/pulse/pulse_session.h"
#include "host/sockets/unix_connect.h"

namespace sidecar {
namespace {

constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

// Checked first, so a missing path, or one that is not a socket, gets its own reason instead of a
// connect error.
bool is_socket(const std::string& path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

PulseEndpoint choose_pulse_endpoint(const std::optional<std::string>& server,
                                    const std::optional<std::string>& runtime_dir) {
  PulseEndpoint endpoint;
  // Example: "unix:/run/user/1000/pulse/native" loses its prefix; "tcp:host" has no leading slash
  // and is refused; when PULSE_SERVER is unset and XDG_RUNTIME_DIR is "/run/user/1000", the socket
  // is "/run/user/1000/pulse/native". An empty PULSE_SERVER counts as unset.
  if (server && !server->empty()) {
    std::string path = *server;
    if (path.starts_with("unix:")) path.erase(0, 5);
    if (!path.starts_with("/")) {
      endpoint.reason = "PULSE_SERVER names no local socket";
      return endpoint;
    }
    endpoint.socket = path;
  } else if (runtime_dir && !runtime_dir->empty()) {
    endpoint.socket = *runtime_dir + "/pulse/native";
  } else {
    endpoint.reason = "XDG_RUNTIME_DIR is not set";
    return endpoint;
  }
  // sun_path must also hold the closing NUL, so a path exactly as long as the array is refused;
  // the cleared socket makes connect_now publish the reason.
  if (endpoint.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    endpoint.socket.clear();
    endpoint.reason = "the pulse socket's path is too long";
  }
  return endpoint;
}

PulseSource::PulseSource(std::optional<std::string> server, std::optional<std::string> runtime_dir,
                         ConnectionCounter counter_in)
    : endpoint(choose_pulse_endpoint(server, runtime_dir)), counter(std::move(counter_in)) {}

PulseSource::~PulseSource() {
  if (fd >= 0) close(fd);
}

int PulseSource::wait_fd() const { return fd; }

short PulseSource::wait_events() const {
  return static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT));
}

// While connected, the quiet deadline counts only when no ping is awaited, and a due listing waits
// list_spacing_ns after the last one. Example: last_heard 10 s, last_listed 14.5 s, listing due:
// min(15 s, 15.5 s) = 15 s.
std::int64_t PulseSource::deadline_ns() const {
  if (fd < 0) return retry_at;
  std::int64_t soonest = ping_sent != 0 ? forever : last_heard + quiet_ns;
  if (session && session->list_due()) soonest = std::min(soonest, last_listed + list_spacing_ns);
  return soonest;
}

void PulseSource::serve(short revents, std::int64_t now) {
  if (fd < 0) {
    if (now >= retry_at) connect_now(now);
    return;
  }
  // Read first: a reply may finish the handshake, answer a ping or complete a listing that the
  // steps below use; a failed read has already disconnected.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_all(now)) return;
  if (session->pipewire()) {
    close_connection(now, pipewire_recheck_ns);
    PulseSnapshot pipewires;
    pipewires.reason = "the pulse server is PipeWire's";
    pipewires.served_by_pipewire = true;
    facts.publish(std::move(pipewires));
    return;
  }
  // The ping is done once every request is answered; only then can quiet send another.
  if (ping_sent != 0 && session->answered()) ping_sent = 0;
  if (ping_sent == 0 && now - last_heard >= quiet_ns) {
    // Quiet for a while: does the daemon still answer?
    session->ping();
    ping_sent = now;
  }
  if (session->list_due() && now >= last_listed + list_spacing_ns) {
    session->list();
    last_listed = now;
  }
  if (!flush(now)) return;
  // Zero when nothing is awaited, else when the wait began: the outstanding ping's time, or when
  // the daemon was last heard.
  facts.waiting_since.store(session->answered() ? 0 : (ping_sent != 0 ? ping_sent : last_heard));
  // Runs before the listing step, which takes fresh counts if pairing dropped them.
  pair_new_clients(now);
  if (auto listing = session->take_listing()) {
    // The pairings of clients still there; a new listing's clients are the ones that count.
    std::erase_if(paired, [&listing](const auto& entry) {
      return std::none_of(
          listing->clients.begin(), listing->clients.end(),
          [&entry](const PulseClient& client) { return client.index == entry.first; });
    });
    for (PulseClient& client : listing->clients) {
      const auto found = paired.find(client.index);
      if (found != paired.end()) client.connected_pid = found->second;
    }
    // The baseline for later pairings is taken here when none is held: after connecting, or after
    // a pairing was skipped as too soon.
    if (!last_counts && counter) last_counts = counter(endpoint.socket);
    PulseSnapshot snapshot;
    snapshot.covered = true;
    snapshot.listing = std::move(*listing);
    snapshot.socket = endpoint.socket;
    facts.publish(std::move(snapshot));
  }
}

void PulseSource::pair_new_clients(std::int64_t now) {
  const auto announced = session->take_new_clients();
  if (announced.empty() || !counter) return;
  if (last_pairing != 0 && now - last_pairing < pairing_spacing_ns) {
    // Too soon: the counts before these clients are unknown now, and are taken again with the
    // next listing.
    last_counts.reset();
    return;
  }
  last_pairing = now;
  auto counts = counter(endpoint.socket);
  // A failed count keeps the old baseline.
  if (!counts) return;
  // Only one client announced, and one process with one connection more than before: that is it.
  if (announced.size() == 1 && last_counts) {
    // Example: before {100: 2, 200: 1}, now {100: 3, 200: 1}: only pid 100 grew, by one, so the
    // client is paired with it. If both grew, or 100 grew by two, grew is 2 and nothing is paired;
    // pids that shrank or vanished are ignored.
    std::optional<std::uint32_t> grown;
    int grew = 0;
    for (const auto& [pid, connections] : *counts) {
      const auto before = last_counts->find(pid);
      const std::uint32_t had = before == last_counts->end() ? 0 : before->second;
      if (connections > had) {
        grew += static_cast<int>(connections - had);
        grown = pid;
      }
    }
    if (grew == 1 && grown) paired.insert_or_assign(announced.front(), *grown);
  }
  // When several clients are announced at once none are paired, but the baseline still moves on.
  last_counts = std::move(counts);
}

void PulseSource::connect_now(std::int64_t now) {
  // Set first, so each early return below waits reconnect_ns.
  retry_at = now + reconnect_ns;
  if (endpoint.socket.empty()) {
    facts.publish_none(endpoint.reason);
    return;
  }
  if (!is_socket(endpoint.socket)) {
    facts.publish_none("no pulse socket in the runtime folder");
    return;
  }
  const int opened = connect_unix_socket(endpoint.socket);
  if (opened < 0) {
    facts.publish_none(connect_failure_reason(errno, "the PulseAudio daemon"));
    return;
  }
  fd = opened;
  session = std::make_unique<PulseSession>();
  paired.clear();
  last_counts.reset();
  last_pairing = 0;
  unsent.clear();
  last_heard = now;
  last_listed = 0;
  // The opening asks for an answer: until it comes, the daemon has not answered.
  ping_sent = now;
  facts.waiting_since.store(now);
  flush(now);
}

bool PulseSource::read_all(std::int64_t now) {
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      last_heard = now;
      if (!session->feed(std::span(buffer, static_cast<std::size_t>(got)))) {
        disconnect(session->error(), now, reconnect_ns);
        return false;
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes, meaning the daemon closed, lands here too.
    disconnect("the connection to the PulseAudio daemon was lost", now, reconnect_ns);
    return false;
  }
}

bool PulseSource::flush(std::int64_t now) {
  auto more = session->take_output();
  // Bytes the kernel did not take stay ahead of later output, which keeps the stream in order.
  unsent.insert(unsent.end(), more.begin(), more.end());
  while (!unsent.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t sent = send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      unsent.erase(unsent.begin(), unsent.begin() + sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent < 0 && errno == EINTR) continue;
    disconnect("the connection to the PulseAudio daemon was lost", now, reconnect_ns);
    return false;
  }
  return true;
}

void PulseSource::disconnect(std::string reason, std::int64_t now, std::int64_t retry_after) {
  close_connection(now, retry_after);
  facts.publish_none(std::move(reason));
}

void PulseSource::close_connection(std::int64_t now, std::int64_t retry_after) {
  if (fd >= 0) close(fd);
  fd = -1;
  session.reset();
  unsent.clear();
  ping_sent = 0;
  facts.waiting_since.store(0);
  retry_at = now + retry_after;
}

std::shared_ptr<const PulseSnapshot> PulseSource::snapshot() const {
  return facts.read(silent_daemon_ns, "the PulseAudio daemon does not answer");
}

}  // namespace sidecar
