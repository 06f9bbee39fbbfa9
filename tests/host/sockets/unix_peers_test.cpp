/*
 * Checks how the processes holding connections to a listening Unix socket are found: once against
 * the live kernel, once against netlink replies built by hand. The live test makes real sockets in
 * a fresh temporary directory and names them through a symlink. It then compares peers_of and
 * listeners_among, read from /proc, with this process's own pid. The parser test builds sock_diag
 * replies with Dump and socket_body and feeds them to read_unix_diagnostics. That function appends
 * to the caller's vector and reports whether more replies follow, the dump ended, or it failed.
 */
#include "host/sockets/unix_peers.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace sidecar {
namespace {

// Makes a stream socket at path: bound and listening with a backlog of 8 when server is true,
// connected otherwise. strncpy copies at most one byte fewer than sun_path holds, so the zeroed
// address keeps a terminating NUL. Failures are reported through EXPECT, and the descriptor is
// returned anyway so the caller still closes it.
int unix_socket(const std::string& path, bool server) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  if (server) {
    EXPECT_EQ(bind(fd, at, sizeof address), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  } else {
    EXPECT_EQ(connect(fd, at, sizeof address), 0);
  }
  return fd;
}

TEST(UnixPeers, CountsEachProcessConnectionsToTheSocketHoweverItsPathIsSpelt) {
  // A processor emulator passes no socket diagnostics through.
  if (!list_unix_sockets()) GTEST_SKIP() << "the kernel lists no sockets here";
  std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-peers-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it is given the string's own mutable buffer rather
  // than a copy.
  const std::filesystem::path dir = mkdtemp(pattern.data());
  // The link sits beside the directory, so the spelling used below differs from the bound path yet
  // resolves to the same socket file.
  std::filesystem::create_directory_symlink(dir, dir.string() + "-link");
  const int server = unix_socket((dir / "native").string(), true);
  const int first = unix_socket((dir / "native").string(), false);
  const int second = unix_socket((dir / "native").string(), false);
  // The server takes them, as a server does.
  const int taken_first = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  const int taken_second = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  // A second listener with its own client, which must not add to the count for native.
  const int other_server = unix_socket((dir / "other").string(), true);
  const int elsewhere = unix_socket((dir / "other").string(), false);
  const auto self = static_cast<std::uint32_t>(getpid());

  // Spelt through a link: the same file.
  const auto peers = peers_of("/proc", dir.string() + "-link/./native");
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->server_pids.contains(self));
  // Two clients connected from this process give one entry with a count of 2.
  EXPECT_EQ(peers->connections, (std::map<std::uint32_t, std::uint32_t>{{self, 2}}));
  // Looking at one process only, and at one that holds nothing.
  EXPECT_EQ(
      peers_of("/proc", (dir / "native").string(), std::set<std::uint32_t>{self})->connections,
      peers->connections);
  // With only pid 1 considered, none of these connections is in the considered set, so the map is
  // empty even though the listener exists.
  EXPECT_TRUE(peers_of("/proc", (dir / "native").string(), std::set<std::uint32_t>{1})
                  ->connections.empty());
  EXPECT_EQ(listeners_among("/proc", (dir / "native").string(), {1, self}),
            std::set<std::uint32_t>{self});
  // Nothing listens there.
  EXPECT_FALSE(peers_of("/proc", (dir / "none").string()).has_value());

  for (const int fd : {server, first, second, taken_first, taken_second, other_server, elsewhere})
    close(fd);
  // The link goes first: remove on a symlink deletes the link, not the directory behind it.
  std::filesystem::remove(dir.string() + "-link");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// Netlink messages as the kernel writes them, built by hand.
struct Dump {
  std::vector<char> bytes;
  // nlmsg_len counts the aligned header plus the unpadded body, and the buffer is then padded to
  // the next NLMSG_ALIGN boundary. A 2-byte body gives nlmsg_len 18 and 20 bytes in the buffer.
  void message(std::uint16_t type, const std::vector<char>& body) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(sizeof header) + body.size());
    header.nlmsg_type = type;
    append(&header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.resize(NLMSG_ALIGN(bytes.size()));
  }
  void append(const void* data, std::size_t size) {
    const char* from = static_cast<const char*>(data);
    bytes.insert(bytes.end(), from, from + size);
  }
};

// A unix_diag_msg followed by route attributes, each padded to RTA_ALIGN. overrun is added to
// every attribute's rta_len so that it claims more bytes than were written.
std::vector<char> socket_body(std::uint32_t inode, std::uint8_t state,
                              const std::vector<std::pair<std::uint16_t, std::string>>& attributes,
                              std::uint16_t overrun = 0) {
  Dump body;
  unix_diag_msg diag{};
  diag.udiag_ino = inode;
  diag.udiag_state = state;
  body.append(&diag, sizeof diag);
  for (const auto& [type, payload] : attributes) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(payload.size()) + overrun);
    body.append(&attribute, sizeof attribute);
    body.append(payload.data(), payload.size());
    body.bytes.resize(RTA_ALIGN(body.bytes.size()));
  }
  return body.bytes;
}

std::string bytes_of(const void* data, std::size_t size) {
  return {static_cast<const char*>(data), size};
}

TEST(UnixDiagnostics, EachMessageIsASocketUntilTheEndAndNoLengthIsTrusted) {
  const std::uint32_t peer = 7;
  // Inode 99 on device 3, which the parser must copy to file_inode and file_device.
  unix_diag_vfs file{99, 3};
  Dump dump;
  // State 10 is expected to read as listening and state 1 not. The name carries a trailing NUL
  // that must not end up in the path.
  dump.message(SOCK_DIAG_BY_FAMILY, socket_body(7, 10,
                                                {{UNIX_DIAG_NAME, std::string("/run/x\0", 7)},
                                                 {UNIX_DIAG_VFS, bytes_of(&file, sizeof file)}}));
  dump.message(SOCK_DIAG_BY_FAMILY, socket_body(8, 1, {{UNIX_DIAG_PEER, bytes_of(&peer, 4)}}));
  // An attribute that claims more than its message holds ends that message's attributes.
  dump.message(SOCK_DIAG_BY_FAMILY, socket_body(9, 1, {{UNIX_DIAG_PEER, bytes_of(&peer, 4)}}, 64));
  // Too short to be a socket at all.
  dump.message(SOCK_DIAG_BY_FAMILY, {'x', 'y'});
  std::vector<UnixSocket> sockets;
  // No NLMSG_DONE is present, so the result is more, and the two-byte message adds nothing.
  EXPECT_EQ(read_unix_diagnostics(dump.bytes, sockets), DiagnosticsRead::more);
  ASSERT_EQ(sockets.size(), 3U);
  EXPECT_TRUE(sockets[0].listening);
  EXPECT_EQ(sockets[0].path, "/run/x");
  EXPECT_EQ(sockets[0].file_inode, 99U);
  EXPECT_EQ(sockets[0].file_device, 3U);
  EXPECT_EQ(sockets[1].peer, 7U);
  EXPECT_FALSE(sockets[1].listening);
  EXPECT_EQ(sockets[2].inode, 9U);
  EXPECT_EQ(sockets[2].peer, 0U);

  // The end, an error, and a message cut short by the read.
  Dump done;
  done.message(NLMSG_DONE, {0, 0, 0, 0});
  EXPECT_EQ(read_unix_diagnostics(done.bytes, sockets), DiagnosticsRead::done);
  Dump error;
  error.message(NLMSG_ERROR, {0, 0, 0, 0});
  EXPECT_EQ(read_unix_diagnostics(error.bytes, sockets), DiagnosticsRead::failed);
  // Twenty bytes hold the 16-byte header and only part of the first body. sockets is only appended
  // to, so its size staying 3 shows that nothing was added.
  std::vector<char> cut(dump.bytes.begin(), dump.bytes.begin() + 20);
  EXPECT_EQ(read_unix_diagnostics(cut, sockets), DiagnosticsRead::more);
  EXPECT_EQ(sockets.size(), 3U);
}

}  // namespace
}  // namespace sidecar
