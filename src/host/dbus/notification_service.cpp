/*
 * Drives one question at a time to the session bus without blocking. When no connection is open
 * and the ask time has come, `ask` connects and queues the whole request. Later calls to `serve`
 * send what the socket accepts and feed the bytes that arrive to `OwnerPidReply`, until it answers
 * or fails, the peer closes, or the allowed time runs out. Every outcome goes through `finish`,
 * which closes the socket, sets the next ask time and publishes a snapshot. So `fd >= 0` marks a
 * question in flight, and `deadline_ns` switches between the give-up time and the next ask time.
 */
#include "host/dbus/notification_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "host/sockets/unix_connect.h"

namespace sidecar {
namespace {

constexpr std::string_view service = "org.freedesktop.Notifications";

// An address that is set and non-empty wins even when it parses to nothing, such as a network-only
// bus, so the runtime folder is then not tried. With no address and runtime_dir "/run/user/1000",
// the bus is the path "/run/user/1000/bus", not abstract.
std::optional<BusAddress> bus_of(const std::optional<std::string>& address,
                                 const std::optional<std::string>& runtime_dir) {
  if (address && !address->empty()) return parse_bus_address(*address);
  if (runtime_dir && !runtime_dir->empty()) return BusAddress{*runtime_dir + "/bus", false};
  return std::nullopt;
}

}  // namespace

NotificationServiceSource::NotificationServiceSource(std::optional<std::string> address,
                                                     std::optional<std::string> runtime_dir,
                                                     std::uint32_t uid_in)
    : bus(bus_of(address, runtime_dir)), uid(uid_in) {}

NotificationServiceSource::~NotificationServiceSource() {
  if (fd >= 0) close(fd);
}

short NotificationServiceSource::wait_events() const {
  return static_cast<short>(unsent.empty() ? POLLIN : POLLIN | POLLOUT);
}

std::int64_t NotificationServiceSource::deadline_ns() const {
  if (!bus) return std::numeric_limits<std::int64_t>::max();
  return fd >= 0 ? give_up_at : next_ask;
}

void NotificationServiceSource::serve(short revents, std::int64_t now) {
  if (!bus) {
    // With no bus there is no descriptor and the deadline is the maximum, so only the loop's first
    // serving reaches this line. Generation 0 means nothing has been published yet.
    if (facts.current()->generation == 0) finish(std::nullopt, "no session bus is named", now);
    return;
  }
  if (fd < 0) {
    // `next_ask` starts at 0, so the first serving asks at once; between questions the loop comes
    // here through the `next_ask` deadline.
    if (now >= next_ask) ask(now);
    return;
  }
  if (now >= give_up_at) {
    finish(std::nullopt, "the session bus does not answer", now);
    return;
  }
  if ((revents & POLLOUT) != 0 && !unsent.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send leaves the rest in
    // `unsent` for the next POLLOUT, and `wait_events` stops asking for POLLOUT once `unsent` is
    // empty.
    const ssize_t sent = send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      finish(std::nullopt, "the session bus closed the connection", now);
      return;
    }
    if (sent > 0) unsent.erase(0, static_cast<std::size_t>(sent));
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  std::array<char, 4096> chunk{};
  // Reads until the socket would block, because the answer may span several chunks. A read of 0 is
  // the peer closing.
  for (;;) {
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      finish(std::nullopt, "the session bus closed the connection", now);
      return;
    }
    const auto state = reply.take({chunk.data(), static_cast<std::size_t>(got)});
    if (state == OwnerPidReply::State::answered) {
      finish(reply.pid, "", now);
      return;
    }
    if (state == OwnerPidReply::State::failed) {
      finish(std::nullopt, "the session bus refused the question", now);
      return;
    }
  }
}

void NotificationServiceSource::ask(std::int64_t now) {
  fd = bus->abstract ? connect_unix_abstract_socket(bus->name) : connect_unix_socket(bus->name);
  if (fd < 0) {
    finish(std::nullopt, "the session bus cannot be reached", now);
    return;
  }
  unsent = owner_pid_request(uid, service);
  // A fresh parser for each question, so bytes held from an earlier attempt never mix with this
  // one.
  reply = OwnerPidReply{};
  give_up_at = now + answer_within_ns;
}

void NotificationServiceSource::finish(std::optional<std::uint32_t> pid, std::string reason,
                                       std::int64_t now) {
  if (fd >= 0) close(fd);
  fd = -1;
  unsent.clear();
  // Every outcome, an answer or a failure, waits the full ask interval before the next question.
  next_ask = now + ask_every_ns;
  NotificationServiceSnapshot snapshot;
  snapshot.pid = pid;
  snapshot.reason = std::move(reason);
  facts.publish(std::move(snapshot));
}

}  // namespace sidecar
