#include "host/sockets/unix_peers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace sidecar {
namespace {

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
  const std::filesystem::path dir = mkdtemp(pattern.data());
  std::filesystem::create_directory_symlink(dir, dir.string() + "-link");
  const int server = unix_socket((dir / "native").string(), true);
  const int first = unix_socket((dir / "native").string(), false);
  const int second = unix_socket((dir / "native").string(), false);
  // The server takes them, as a server does.
  const int taken_first = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  const int taken_second = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  const int other_server = unix_socket((dir / "other").string(), true);
  const int elsewhere = unix_socket((dir / "other").string(), false);
  const auto self = static_cast<std::uint32_t>(getpid());

  // Spelt through a link: the same file.
  const auto peers = peers_of("/proc", dir.string() + "-link/./native");
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->server_pids.contains(self));
  EXPECT_EQ(peers->connections, (std::map<std::uint32_t, std::uint32_t>{{self, 2}}));
  // Looking at one process only, and at one that holds nothing.
  EXPECT_EQ(
      peers_of("/proc", (dir / "native").string(), std::set<std::uint32_t>{self})->connections,
      peers->connections);
  EXPECT_TRUE(peers_of("/proc", (dir / "native").string(), std::set<std::uint32_t>{1})
                  ->connections.empty());
  EXPECT_EQ(listeners_among("/proc", (dir / "native").string(), {1, self}),
            std::set<std::uint32_t>{self});
  // Nothing listens there.
  EXPECT_FALSE(peers_of("/proc", (dir / "none").string()).has_value());

  for (const int fd : {server, first, second, taken_first, taken_second, other_server, elsewhere})
    close(fd);
  std::filesystem::remove(dir.string() + "-link");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sidecar
