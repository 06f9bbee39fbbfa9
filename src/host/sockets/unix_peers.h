#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sidecar {

// A Unix stream socket as the kernel's socket diagnostics list it.
struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;  // the inode of the other end; 0 for none
  bool listening = false;
  std::string path;  // the bound name; accepted sockets carry their listener's
  // The file the socket is bound to, as stat(2) numbers it; 0 for none.
  std::uint32_t file_inode = 0;
  std::uint32_t file_device = 0;
};

// Every listening or connected Unix stream socket of this network namespace; nothing when the
// kernel refuses to list them.
std::optional<std::vector<UnixSocket>> list_unix_sockets();

// One read of the kernel's answer to that listing (netlink messages, as `recv` gave them): its
// sockets are added to `sockets`, and whether the answer goes on, has ended, or cannot be used
// (an error, or more sockets than any machine runs). A message cut short ends the read.
enum class DiagnosticsRead { more, done, failed };
DiagnosticsRead read_unix_diagnostics(std::span<const char> bytes,
                                      std::vector<UnixSocket>& sockets);

// For each process that holds any of `inodes` open: which of them it holds, from the descriptor
// links under `proc_root`. Processes whose descriptors cannot be read are missing.
std::map<std::uint32_t, std::set<std::uint32_t>> socket_holders(
    const std::filesystem::path& proc_root, const std::set<std::uint32_t>& inodes,
    const std::optional<std::set<std::uint32_t>>& only_pids = std::nullopt);

// Who is connected to the server socket at a path, from the server's side. The sockets are
// those bound to the same file, however the path is spelt, or of the same name where the file
// cannot be compared.
struct SocketPeers {
  std::set<std::uint32_t> server_pids;  // processes that hold the listening socket
  // Each connected process and how many connections it holds.
  std::map<std::uint32_t, std::uint32_t> connections;
};

// Nothing when the sockets cannot be listed or none listens at `path`. With `only_pids`, only
// those processes are looked at, which is far cheaper than looking at every process.
std::optional<SocketPeers> peers_of(
    const std::filesystem::path& proc_root, const std::string& path,
    const std::optional<std::set<std::uint32_t>>& only_pids = std::nullopt);

// Which of `candidates` holds the socket that listens at `path`.
std::set<std::uint32_t> listeners_among(const std::filesystem::path& proc_root,
                                        const std::string& path,
                                        const std::set<std::uint32_t>& candidates);

}  // namespace sidecar
