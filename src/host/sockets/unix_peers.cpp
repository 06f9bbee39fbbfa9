/*
 * Lists the machine's unix sockets through the kernel's sock_diag netlink interface and finds
 * their holders by reading /proc/<pid>/fd links. list_unix_sockets sends one dump request and
 * parses the replies with read_unix_diagnostics and socket_of. socket_holders maps socket inodes
 * to the pids that hold them. peers_of and listeners_among combine the two for one bound path,
 * with BoundFile deciding which sockets belong to that path.
 */
#include "host/sockets/unix_peers.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/numbers.h"

namespace sidecar {
namespace {

// These are the kernel's socket state numbers, used as bit positions in the dump's state filter.
constexpr std::uint32_t established = 1;
constexpr std::uint32_t listen_state = 10;
// A bound on what one listing holds, whatever the machine runs.
constexpr std::size_t most_sockets = 1U << 18U;

// Closes the netlink socket on every return from list_unix_sockets.
class Fd {
 public:
  explicit Fd(int fd_in) : fd(fd_in) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// Calls `visit` with the pid of each numbered folder of an open proc folder.
template <typename Visit>
void each_number(DIR* dir, Visit visit) {
  while (const dirent* entry = readdir(dir)) {
    if (const auto n = parse_digits<std::uint32_t>(entry->d_name)) visit(*n);
  }
}

// The socket inodes a process holds among `inodes`.
std::set<std::uint32_t> held_by(const std::string& fd_dir, const std::set<std::uint32_t>& inodes) {
  std::set<std::uint32_t> held;
  DIR* dir = opendir(fd_dir.c_str());
  // A process whose fd folder cannot be opened, such as one that has exited, gives an empty set.
  if (dir == nullptr) return held;
  // "socket:[N]" fits in 64 bytes; readlinkat truncates longer targets, which then fail the
  // ends_with check.
  std::array<char, 64> link{};
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = readlinkat(dirfd(dir), entry->d_name, link.data(), link.size() - 1);
    if (length <= 0) continue;
    const std::string_view text(link.data(), static_cast<std::size_t>(length));
    if (!text.starts_with("socket:[") || !text.ends_with(']')) continue;
    // Strips the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" gives 12345.
    const auto inode = parse_digits<std::uint32_t>(text.substr(8, text.size() - 9));
    if (inode && inodes.contains(*inode)) held.insert(*inode);
  }
  closedir(dir);
  return held;
}

// The file a server socket is bound to, looked up once for a whole listing.
class BoundFile {
 public:
  explicit BoundFile(std::string path_in) : path(std::move(path_in)) {
    struct stat file {};
    // When stat fails, inode stays 0 and holds falls back to comparing the reported path.
    if (stat(path.c_str(), &file) == 0) {
      inode = static_cast<std::uint32_t>(file.st_ino);
      // The diagnostics give the kernel's own device number: 12 bits of major above 20 of minor.
      device = (major(file.st_dev) << 20U) | (minor(file.st_dev) & 0xFFFFFU);
    }
  }
  bool holds(const UnixSocket& socket) const {
    // Matching by inode and device also catches a socket bound through a different path string.
    // The path is compared only when either side has no inode.
    if (inode != 0 && socket.file_inode != 0) {
      return socket.file_inode == inode && socket.file_device == device;
    }
    return socket.path == path;
  }

 private:
  std::string path;
  std::uint32_t inode = 0;
  std::uint32_t device = 0;
};

}  // namespace

std::optional<std::vector<UnixSocket>> list_unix_sockets() {
  const Fd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  // (1 << 1) | (1 << 10) asks only for connected and listening sockets.
  ask.request.udiag_states = (1U << established) | (1U << listen_state);
  // Asks for each socket's name, its peer's inode and the inode and device of its bound file.
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<UnixSocket> sockets;
  // A dump comes over several recvs, so the loop reads until read_unix_diagnostics sees
  // NLMSG_DONE.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t got = recv(netlink.get(), buffer.data(), buffer.size(), 0);
    // An error or a close before the end gives nothing, so a caller never receives a partial list.
    if (got <= 0) return std::nullopt;
    switch (read_unix_diagnostics({buffer.data(), static_cast<std::size_t>(got)}, sockets)) {
      case DiagnosticsRead::more:
        break;
      case DiagnosticsRead::done:
        return sockets;
      case DiagnosticsRead::failed:
        return std::nullopt;
    }
  }
}

namespace {

// The facts of one socket from its diagnostics message (`message`, without the netlink header):
// the fixed part, then attributes, each a length and a type, then the payload, padded to 4 bytes.
std::optional<UnixSocket> socket_of(std::span<const char> message) {
  if (message.size() < sizeof(unix_diag_msg)) return std::nullopt;
  unix_diag_msg diag{};
  std::memcpy(&diag, message.data(), sizeof diag);
  UnixSocket facts;
  facts.inode = diag.udiag_ino;
  facts.listening = diag.udiag_state == listen_state;
  // Attributes start after the fixed part, rounded up to 4 bytes.
  std::size_t at = NLMSG_ALIGN(sizeof(unix_diag_msg));
  while (at + sizeof(rtattr) <= message.size()) {
    rtattr attribute{};
    std::memcpy(&attribute, message.data() + at, sizeof attribute);
    // A malformed attribute length stops parsing, but the facts gathered so far are kept.
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > message.size()) break;
    const char* data = message.data() + at + RTA_ALIGN(sizeof(rtattr));
    const std::size_t length = attribute.rta_len - RTA_ALIGN(sizeof(rtattr));
    if (attribute.rta_type == UNIX_DIAG_NAME) {
      const std::string_view name(data, length);
      // Cuts at the first NUL after the first byte, so an abstract name keeps its leading NUL
      // while a path drops its trailing zeros.
      facts.path.assign(name.substr(0, name.find('\0', 1)));
    } else if (attribute.rta_type == UNIX_DIAG_PEER && length >= 4) {
      std::memcpy(&facts.peer, data, 4);
    } else if (attribute.rta_type == UNIX_DIAG_VFS && length >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs file{};
      std::memcpy(&file, data, sizeof file);
      facts.file_inode = file.udiag_vfs_ino;
      facts.file_device = file.udiag_vfs_dev;
    }
    // Moves past the payload and its padding to the next attribute.
    at += RTA_ALIGN(attribute.rta_len);
  }
  return facts;
}

}  // namespace

DiagnosticsRead read_unix_diagnostics(std::span<const char> bytes,
                                      std::vector<UnixSocket>& sockets) {
  constexpr std::size_t head = NLMSG_ALIGN(sizeof(nlmsghdr));
  while (bytes.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    // A header that is truncated or claims more than the buffer holds ends this buffer, and the
    // result asks for more.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size()) break;
    if (header.nlmsg_type == NLMSG_DONE) return DiagnosticsRead::done;
    if (header.nlmsg_type == NLMSG_ERROR) return DiagnosticsRead::failed;
    if (header.nlmsg_len >= head) {
      if (auto facts = socket_of(bytes.subspan(head, header.nlmsg_len - head))) {
        // More than 2^18 sockets makes the whole listing fail rather than come back cut short.
        if (sockets.size() >= most_sockets) return DiagnosticsRead::failed;
        sockets.push_back(std::move(*facts));
      }
    }
    // The min keeps the alignment padding of the last message from stepping past the end of the
    // buffer.
    bytes = bytes.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size()));
  }
  return DiagnosticsRead::more;
}

std::map<std::uint32_t, std::set<std::uint32_t>> socket_holders(
    const std::filesystem::path& proc_root, const std::set<std::uint32_t>& inodes,
    const std::optional<std::set<std::uint32_t>>& only_pids) {
  std::map<std::uint32_t, std::set<std::uint32_t>> holders;
  // An empty `inodes` returns at once, without reading /proc.
  if (inodes.empty()) return holders;
  const std::string root = proc_root.string();
  const auto look = [&](std::uint32_t pid) {
    auto held = held_by(root + "/" + std::to_string(pid) + "/fd", inodes);
    if (!held.empty()) holders.emplace(pid, std::move(held));
  };
  // With `only_pids`, only those pids' fd folders are read; otherwise every numbered entry of
  // proc_root is. Pids that hold none of the inodes are left out.
  if (only_pids) {
    for (const std::uint32_t pid : *only_pids) look(pid);
    return holders;
  }
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return holders;
  each_number(dir, look);
  closedir(dir);
  return holders;
}

std::optional<SocketPeers> peers_of(const std::filesystem::path& proc_root, const std::string& path,
                                    const std::optional<std::set<std::uint32_t>>& only_pids) {
  const auto sockets = list_unix_sockets();
  if (!sockets) return std::nullopt;
  const BoundFile file(path);
  std::set<std::uint32_t> listeners;
  std::set<std::uint32_t> client_ends;
  for (const UnixSocket& socket_facts : *sockets) {
    if (!file.holds(socket_facts)) continue;
    if (socket_facts.listening) {
      listeners.insert(socket_facts.inode);
    } else if (socket_facts.peer != 0) {
      client_ends.insert(socket_facts.peer);
    }
  }
  // No listening socket on the path gives nothing, which is distinct from a server with no
  // clients, whose peers are empty.
  if (listeners.empty()) return std::nullopt;
  std::set<std::uint32_t> wanted = listeners;
  wanted.insert(client_ends.begin(), client_ends.end());
  SocketPeers peers;
  for (const auto& [pid, held] : socket_holders(proc_root, wanted, only_pids)) {
    for (const std::uint32_t inode : held) {
      if (listeners.contains(inode)) {
        peers.server_pids.insert(pid);
      } else {
        ++peers.connections[pid];
      }
    }
  }
  return peers;
}

std::set<std::uint32_t> listeners_among(const std::filesystem::path& proc_root,
                                        const std::string& path,
                                        const std::set<std::uint32_t>& candidates) {
  std::set<std::uint32_t> found;
  const auto sockets = list_unix_sockets();
  if (!sockets || candidates.empty()) return found;
  const BoundFile file(path);
  std::set<std::uint32_t> listeners;
  for (const UnixSocket& socket_facts : *sockets) {
    if (socket_facts.listening && file.holds(socket_facts)) listeners.insert(socket_facts.inode);
  }
  // When there are no listeners, socket_holders returns empty, and so does this function.
  for (const auto& [pid, held] : socket_holders(proc_root, listeners, candidates))
    found.insert(pid);
  return found;
}

}  // namespace sidecar
