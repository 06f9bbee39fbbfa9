/*
 * Opens non-blocking unix stream connections to a socket file or an abstract name, and puts a
 * failed connection's errno into words.
 */
#include "host/sockets/unix_connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace sidecar {

namespace {

int connect_to(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t skip = abstract ? 1 : 0;
  // An abstract name needs one more byte for its leading NUL; an empty name or one that does not
  // fit is refused.
  if (name.empty() || name.size() + skip >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path + skip, name.data(), name.size());
  // An abstract address counts exactly its bytes, since trailing zeros would belong to the name; a
  // path uses the whole zeroed struct.
  const auto length =
      abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())
               : static_cast<socklen_t>(sizeof address);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // errno is saved because close may change it.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int connect_unix_socket(const std::string& path) { return connect_to(path, false); }

int connect_unix_abstract_socket(const std::string& name) { return connect_to(name, true); }

std::string connect_failure_reason(int error, std::string_view daemon) {
  std::string reason(daemon);
  if (error == ECONNREFUSED) return reason + " is not running";
  if (error == EMFILE || error == ENFILE) return "the sidecar could not open a socket";
  return reason + " refused the connection";
}

}  // namespace sidecar
