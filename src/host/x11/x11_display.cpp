#include "host/x11/x11_display.h"

#include <X11/Xauth.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.h"

namespace sidecar {
namespace {

constexpr std::string_view cookie_name = "MIT-MAGIC-COOKIE-1";

// A unix stream socket connected to `path`, abstract when `abstract`; -1 when it cannot be.
int connect_unix(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             path.size() + (abstract ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket to the display's server, the abstract one first; -1 when neither can be reached.
int connect_display_socket(LocalDisplay display) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display.number);
  const int fd = connect_unix(path, true);
  return fd >= 0 ? fd : connect_unix(path, false);
}

// The pid of the process at the other end of a connected unix socket.
std::optional<std::uint32_t> peer_pid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(credentials.pid);
}

// A little-endian connection setup, protocol 11.0, offering `cookie` (none when nothing).
std::string connection_setup(const std::optional<XCookie>& cookie) {
  const std::string name = cookie ? cookie->name : std::string();
  const std::string data = cookie ? cookie->data : std::string();
  const auto pad = [](std::string& bytes) { bytes.resize((bytes.size() + 3) / 4 * 4, '\0'); };
  std::string setup = {'l', 0, 11, 0, 0, 0};
  for (const std::size_t length : {name.size(), data.size()}) {
    setup.push_back(static_cast<char>(length & 0xFFU));
    setup.push_back(static_cast<char>(length >> 8U & 0xFFU));
  }
  setup.append(2, '\0');
  setup += name;
  pad(setup);
  setup += data;
  pad(setup);
  return setup;
}

}  // namespace

DisplayChoice choose_display(const char* display) {
  if (display == nullptr || *display == '\0') return {std::nullopt, "DISPLAY is not set"};
  std::string_view name(display);
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return {std::nullopt, "DISPLAY cannot be read"};
  std::string_view host = name.substr(0, colon);
  if (host.starts_with("unix/")) host.remove_prefix(5);
  if (!host.empty() && host != "unix") {
    return {std::nullopt, "DISPLAY names a display reached over the network"};
  }
  std::string_view rest = name.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  unsigned number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
    return {std::nullopt, "DISPLAY cannot be read"};
  }
  return {LocalDisplay{number}, {}};
}

int open_display_probe(LocalDisplay display) {
  const int fd = connect_display_socket(display);
  if (fd < 0) return -1;
  // Little-endian, protocol 11.0, no authorisation.
  const std::array<char, 12> setup = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (send(fd, setup.data(), setup.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(setup.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::uint32_t> display_server_pid(LocalDisplay display) {
  const int fd = connect_display_socket(display);
  if (fd < 0) return std::nullopt;
  const auto pid = peer_pid(fd);
  close(fd);
  return pid;
}

DisplayConnection connect_display(LocalDisplay display, const XAccess& access,
                                  const std::function<void(int)>& opened) {
  const std::string number = std::to_string(display.number);
  const int fd = connect_display_socket(display);
  if (fd < 0) return {nullptr, "the X server's socket cannot be reached"};
  if (opened) opened(fd);
  if (!access.from_authority_file) {
    xcb_auth_info_t given{};
    std::string name = access.cookie ? access.cookie->name : std::string();
    std::string data = access.cookie ? access.cookie->data : std::string();
    given.namelen = static_cast<int>(name.size());
    given.name = name.data();
    given.datalen = static_cast<int>(data.size());
    given.data = data.data();
    xcb_connection_t* connection = xcb_connect_to_fd(fd, access.cookie ? &given : nullptr);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return {nullptr, "the X server refused the connection"};
    }
    return {connection, {}};
  }

  utsname machine{};
  const char* host = uname(&machine) == 0 ? machine.nodename : "";
  char* names[] = {const_cast<char*>(cookie_name.data())};
  int lengths[] = {static_cast<int>(cookie_name.size())};
  Xauth* cookie = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)),
                                       host, static_cast<unsigned short>(number.size()),
                                       number.c_str(), 1, names, lengths);
  xcb_auth_info_t auth{};
  if (cookie != nullptr) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  // libxcb owns the descriptor from here, failed or not.
  xcb_connection_t* connection = xcb_connect_to_fd(fd, cookie != nullptr ? &auth : nullptr);
  if (cookie != nullptr) XauDisposeAuth(cookie);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return {nullptr, "the X server refused the connection"};
  }
  return {connection, {}};
}

DisplayProbeRound::DisplayProbeRound(const std::vector<DisplayOffers>& displays)
    : reached(displays.size(), true), server_pids(displays.size()) {
  wait = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t d = 0; d < displays.size(); ++d) {
    std::vector<std::optional<XCookie>> cookies(displays[d].cookies.begin(),
                                                displays[d].cookies.end());
    cookies.emplace_back();
    for (auto& cookie : cookies) {
      const int fd = connect_display_socket(displays[d].display);
      if (fd < 0) {
        reached[d] = false;
        break;
      }
      if (!server_pids[d]) server_pids[d] = peer_pid(fd);
      const std::string setup = connection_setup(cookie);
      const bool sent = send(fd, setup.data(), setup.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(setup.size());
      Offer offer{d, std::move(cookie), fd, -1};
      epoll_event wanted{};
      wanted.events = EPOLLIN;
      wanted.data.u64 = offers.size();
      if (sent && wait >= 0 && epoll_ctl(wait, EPOLL_CTL_ADD, fd, &wanted) == 0) ++pending;
      offers.push_back(std::move(offer));
    }
  }
}

DisplayProbeRound DisplayProbeRound::answered(std::vector<DisplayProbe> probes) {
  DisplayProbeRound round;
  round.known = std::move(probes);
  return round;
}

DisplayProbeRound::DisplayProbeRound(DisplayProbeRound&& other) noexcept
    : wait(std::exchange(other.wait, -1)),
      pending(std::exchange(other.pending, 0)),
      offers(std::move(other.offers)),
      reached(std::move(other.reached)),
      server_pids(std::move(other.server_pids)),
      known(std::move(other.known)) {
  other.offers.clear();
}

DisplayProbeRound::~DisplayProbeRound() { close_all(); }

void DisplayProbeRound::close_all() {
  for (Offer& offer : offers) {
    if (offer.fd >= 0) close(offer.fd);
    offer.fd = -1;
  }
  if (wait >= 0) close(wait);
  wait = -1;
  pending = 0;
}

void DisplayProbeRound::read_answers() {
  std::array<epoll_event, 16> ready{};
  while (pending > 0) {
    const int count = epoll_wait(wait, ready.data(), static_cast<int>(ready.size()), 0);
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) {
      const std::size_t index = ready[static_cast<std::size_t>(i)].data.u64;
      if (index >= offers.size() || offers[index].fd < 0) continue;
      Offer& offer = offers[index];
      unsigned char first = 0;
      offer.answer = recv(offer.fd, &first, 1, MSG_DONTWAIT) == 1 ? first : 0;
      // Answered: its socket is done with, and no longer wakes the round.
      close(offer.fd);
      offer.fd = -1;
      --pending;
    }
  }
}

std::vector<DisplayProbe> DisplayProbeRound::finish() {
  if (known) return *known;
  read_answers();
  close_all();
  std::vector<DisplayProbe> probes(reached.size());
  for (std::size_t d = 0; d < probes.size(); ++d) probes[d].server_pid = server_pids[d];
  std::vector<bool> all_answered(probes.size(), true);
  std::vector<bool> any_offer(probes.size(), false);
  for (const Offer& offer : offers) {
    DisplayProbe& probe = probes[offer.display];
    any_offer[offer.display] = true;
    all_answered[offer.display] = all_answered[offer.display] && offer.answer >= 0;
    if (offer.answer == 1 && probe.answer != DisplayAnswer::accepted) {
      probe.answer = DisplayAnswer::accepted;
      probe.cookie = offer.cookie;
    }
  }
  for (std::size_t d = 0; d < probes.size(); ++d) {
    if (probes[d].answer == DisplayAnswer::accepted || !any_offer[d]) continue;
    // Every offer answered and none accepted: the server refuses this user.
    probes[d].answer =
        all_answered[d] && reached[d] ? DisplayAnswer::refused : DisplayAnswer::silent;
  }
  return probes;
}

std::vector<DisplayProbe> probe_displays_access(const std::vector<DisplayOffers>& displays,
                                                int timeout_ms) {
  DisplayProbeRound round(displays);
  const std::int64_t until = monotonic_nanoseconds() + std::int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    round.read_answers();
    const std::int64_t left = until - monotonic_nanoseconds();
    if (round.done() || left <= 0) break;
    pollfd readable{round.wait_fd(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left / 1'000'000 + 1)) < 0 && errno != EINTR) break;
  }
  return round.finish();
}

}  // namespace sidecar
