#include "host/x11/x11_display.h"

#include <X11/Xauth.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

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
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display.number);
  int fd = connect_unix(path, true);
  if (fd < 0) fd = connect_unix(path, false);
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

DisplayConnection connect_display(LocalDisplay display) {
  const std::string number = std::to_string(display.number);
  const std::string path = "/tmp/.X11-unix/X" + number;
  int fd = connect_unix(path, true);
  if (fd < 0) fd = connect_unix(path, false);
  if (fd < 0) return {nullptr, "the X server's socket cannot be reached"};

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

}  // namespace sidecar
