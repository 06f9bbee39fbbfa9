#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/instant.h"
#include "host/clock.h"
#include "host/connected_sources.h"
#include "host/cpuid.h"
#include "host/files.h"
#include "host/mac_address.h"
#include "host/proc/program_origin.h"
#include "host/process_control.h"
#include "host/servers/server_facts.h"
#include "host/sockets/unix_peers.h"

namespace sidecar {

// The machine as a poll sees it. Every member defaults to the real source; tests swap single
// members for fixtures and fake clocks.
struct Platform {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::function<Instant()> monotonic_now = read_monotonic_clock;
  std::function<Instant()> wall_now = read_wall_clock;
  std::function<std::uint32_t()> own_pid = read_own_pid;
  std::function<std::optional<CpuidLeaf>(std::uint32_t)> cpuid = execute_cpuid;
  std::function<std::optional<MacAddress>()> mac_address = get_mac_address;
  // What a path's file system is, and which inode a path leads to: fixtures stand in for proc
  // and its namespace links.
  std::function<std::optional<std::uint64_t>(const std::string&)> file_system_type =
      read_file_system_type;
  std::function<std::optional<std::uint64_t>(const std::string&)> inode_of = read_inode;
  // Which mount a path leads into: a file bound over one in proc is on a mount of its own.
  std::function<std::optional<std::uint64_t>(const std::string&)> mount_id_of = read_mount_id;
  // The latest facts of every display and audio daemon followed, the ones the environment names
  // first, from a thread that never makes a poll wait.
  std::function<ServerList()> servers = read_servers;
  // Who is connected to the server socket at a path, among some processes or all; asked only
  // about a capture found.
  std::function<std::optional<SocketPeers>(const std::filesystem::path& proc_root,
                                           const std::string& path,
                                           const std::optional<std::set<std::uint32_t>>& only)>
      socket_peers = peers_of;
  // Where a process's code comes from; read only for the few that speak for the desktop.
  std::function<std::optional<ProgramOrigin>(const std::filesystem::path& proc_root,
                                             std::uint32_t pid)>
      program_origin = read_program_origin;
  // The process that owns the notification service on the user's session bus, as the bus
  // answered when last asked; nothing when none does or the bus cannot be asked.
  std::function<std::optional<std::uint32_t>()> notification_service = read_notification_service;
  // The folders the user's servers put their sockets in.
  std::function<std::vector<std::string>()> server_folders = read_server_folders;
  // Whether the mount table open at a descriptor has changed since it was last read.
  std::function<bool(int)> mount_table_changed = sidecar::mount_table_changed;
};

}  // namespace sidecar
