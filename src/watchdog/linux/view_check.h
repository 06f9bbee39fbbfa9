#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform.h"
#include "host/proc/proc_parse.h"

namespace sidecar {

class System;

// Why the sidecar cannot trust what it sees of the machine. A table that looks clean proves
// nothing when the sidecar is shown only part of it, so each of these is a finding of its own.
inline constexpr std::string_view unreadable_table_reason =
    "Process cannot read the process table (proc)";
inline constexpr std::string_view pid_namespace_reason =
    "Process runs in a separate PID namespace (ns/pid)";
inline constexpr std::string_view net_namespace_reason =
    "Process runs in a separate network namespace (ns/net)";
inline constexpr std::string_view mount_namespace_reason =
    "Process runs in a separate mount namespace (ns/mnt)";
inline constexpr std::string_view masked_table_reason = "Process table is masked (proc mounts)";
inline constexpr std::string_view forged_status_reason =
    "Process status is not its own (status/Pid)";
inline constexpr std::string_view forged_files_reason =
    "Process reads files mounted over proc (mount id)";
inline constexpr std::string_view seccomp_reason =
    "Process runs under a seccomp filter (status/Seccomp)";

// The PID namespace every process starts in; its inode number is fixed by the kernel.
inline constexpr std::uint64_t initial_pid_namespace = 4026531836;
// The same of the user namespace: only root makes other namespaces outside one of its own.
inline constexpr std::uint64_t initial_user_namespace = 4026531837;
// statfs's magic number of the proc file system.
inline constexpr std::uint64_t proc_super_magic = 0x9fa0;

// Whether a mount table (the text of a mountinfo file) hides processes from a reader of the proc
// file system mounted at `proc_path`: nothing or something other than proc mounted there, more
// than one mount there, a proc mount with hidepid or subset, or anything mounted on or under a
// process's folder. Mounts elsewhere under it (binfmt_misc, say) are the system's own.
bool mount_table_masks(std::string_view mountinfo, std::string_view proc_path);

// Where an absolute path leads in a mount table: the device and the path within it of the mount
// that covers it (the last of the longest mount points above it), as "8:1 /tmp/.X11-unix";
// nothing when no mount covers it.
std::optional<std::string> where_path_leads(std::string_view mountinfo, std::string_view path);

// The view check of the poll. It watches the mount table for changes through a descriptor kept
// open for the sidecar's life (the platform's `mount_table_changed`), so a steady poll costs one
// poll(2) call beside the status file that the tracer check reads anyway.
class ViewCheck {
 public:
  explicit ViewCheck(const Platform& platform);
  ~ViewCheck();
  ViewCheck(ViewCheck&& other) noexcept;
  ViewCheck& operator=(ViewCheck&&) = delete;
  ViewCheck(const ViewCheck&) = delete;
  ViewCheck& operator=(const ViewCheck&) = delete;

  // The reason of the first condition that holds, or nothing when the view can be trusted.
  // `status` is this poll's own status file, nothing when it could not be read.
  std::optional<std::string_view> check(const System& system, std::uint32_t own_pid,
                                        const std::optional<StatusRecord>& status);

  // How many polls apart the user's session is looked for again while none has been found.
  static constexpr unsigned session_retry_polls = 60;
  // The most ancestors walked to find where the sidecar's user namespace was made.
  static constexpr std::size_t most_ancestors = 64;

 private:
  // The verdict on the mount table, worked out again when it has changed since the last look;
  // whether the files read of the own folder are proc's is judged at the same time, since a file
  // mounted over one changes the table.
  bool mounts_masked();
  // Compares the sidecar's network namespace, and where its mount namespace leads the folders
  // the servers' sockets are in, with those of the session it was started from: the nearest of
  // its ancestors outside its user namespace `own_user`. Asked only of a sidecar in a user
  // namespace of its own: without root, no other namespace can be made outside one, and root can
  // blind the sidecar in any case. True once compared.
  bool compare_with_session(const System& system, std::uint32_t own_pid, std::uint64_t own_user);

  std::string proc_root;
  std::function<std::optional<std::uint64_t>(const std::string&)> file_system_type;
  std::function<bool(int)> mount_table_changed;
  std::function<std::optional<std::uint64_t>(const std::string&)> mount_id_of;
  // The namespace of a process never changes: read once.
  bool foreign_namespace = false;
  std::function<std::optional<std::uint64_t>(const std::string&)> inode_of;
  std::function<std::vector<std::string>()> server_folders;
  // A network or mount namespace of its own hides the user's servers; judged once, against the
  // session's first process found.
  bool session_compared = false;
  unsigned polls_to_compare = 0;
  bool foreign_net = false;
  bool foreign_mounts = false;
  int mount_table = -1;
  bool masked = true;
  bool forged = false;
};

}  // namespace sidecar
