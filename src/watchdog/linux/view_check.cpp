#include "watchdog/linux/view_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/lines.h"
#include "host/files.h"
#include "host/proc/system.h"

namespace sidecar {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a comma-separated option list restricts what a proc mount shows.
bool hides_processes(std::string_view options) {
  while (!options.empty()) {
    const std::size_t end = options.find(',');
    const std::string_view option = options.substr(0, end);
    if (option.starts_with("subset=")) return true;
    if (option.starts_with("hidepid=")) {
      const std::string_view value = option.substr(8);
      if (value != "0" && value != "off") return true;
    }
    if (end == std::string_view::npos) break;
    options.remove_prefix(end + 1);
  }
  return false;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool mount_table_masks(std::string_view mountinfo, std::string_view proc_path) {
  proc_path = without_trailing_slashes(proc_path);
  int on_root = 0;
  bool masks = false;
  while (!mountinfo.empty() && !masks) {
    const auto mount = parse_mount_line(take_line(mountinfo));
    if (!mount) continue;
    const std::string_view mount_point = without_trailing_slashes(mount->mount_point);
    if (mount_point == proc_path) {
      ++on_root;
      masks = mount->type != "proc" || hides_processes(mount->options) ||
              hides_processes(mount->super_options);
      continue;
    }
    if (!mount_point.starts_with(proc_path) || mount_point.size() <= proc_path.size()) continue;
    std::string_view rest = mount_point.substr(proc_path.size());
    if (proc_path != "/") {
      if (rest.front() != '/') continue;
      rest.remove_prefix(1);
    }
    const std::string_view folder = rest.substr(0, rest.find('/'));
    masks = all_digits(folder) || folder == "self" || folder == "thread-self";
  }
  return masks || on_root != 1;
}

std::optional<std::string> where_path_leads(std::string_view mountinfo, std::string_view path) {
  std::optional<std::string> leads;
  std::size_t longest = 0;
  while (!mountinfo.empty()) {
    const auto mount = parse_mount_line(take_line(mountinfo));
    if (!mount) continue;
    const std::string_view point = without_trailing_slashes(mount->mount_point);
    // A mount point covers the path when it is the path or a folder above it.
    const bool covers =
        point == "/" || path == point ||
        (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
    if (!covers || point.size() < longest) continue;
    longest = point.size();
    const std::string_view rest = point == "/" ? path.substr(1) : path.substr(point.size());
    std::string within = std::string(without_trailing_slashes(mount->root));
    if (!rest.empty()) {
      if (within != "/" && rest.front() != '/') within += '/';
      if (within == "/" && rest.front() == '/') within.clear();
      within += rest;
    }
    leads = std::string(mount->device) + " " + within;
  }
  return leads;
}

ViewCheck::ViewCheck(const Platform& platform)
    : proc_root(without_trailing_slashes(platform.proc_root.string())),
      file_system_type(platform.file_system_type),
      mount_table_changed(platform.mount_table_changed),
      mount_id_of(platform.mount_id_of),
      inode_of(platform.inode_of),
      server_folders(platform.server_folders) {
  const auto pid_namespace = platform.inode_of(proc_root + "/self/ns/pid");
  foreign_namespace = pid_namespace && *pid_namespace != initial_pid_namespace;
  mounts_masked();
}

ViewCheck::~ViewCheck() {
  if (mount_table >= 0) close(mount_table);
}

ViewCheck::ViewCheck(ViewCheck&& other) noexcept
    : proc_root(std::move(other.proc_root)),
      file_system_type(std::move(other.file_system_type)),
      mount_table_changed(std::move(other.mount_table_changed)),
      mount_id_of(std::move(other.mount_id_of)),
      foreign_namespace(other.foreign_namespace),
      inode_of(std::move(other.inode_of)),
      server_folders(std::move(other.server_folders)),
      session_compared(other.session_compared),
      polls_to_compare(other.polls_to_compare),
      foreign_net(other.foreign_net),
      foreign_mounts(other.foreign_mounts),
      mount_table(std::exchange(other.mount_table, -1)),
      masked(other.masked),
      forged(other.forged) {}

bool ViewCheck::mounts_masked() {
  const std::string path = proc_root + "/self/mountinfo";
  if (mount_table < 0) {
    mount_table = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mount_table < 0) return masked = true;
  } else if (!mount_table_changed(mount_table)) {
    return masked;
  }
  const auto text = lseek(mount_table, 0, SEEK_SET) == 0 ? read_rest(mount_table) : std::nullopt;
  const auto is_proc = [this](const std::string& where) {
    return file_system_type(where) == std::optional<std::uint64_t>(proc_super_magic);
  };
  // A table read from anything but proc itself was put there to be read.
  masked = !text || mount_table_masks(*text, proc_root) || !is_proc(proc_root) || !is_proc(path);
  // A copy bound over a file of the own folder, even a genuine file of another process's, sits
  // on a mount of its own: the table that would show it may be such a copy too.
  const auto proc_mount = mount_id_of(proc_root);
  forged = false;
  for (const char* file : {"/self/mountinfo", "/self/status"}) {
    const auto mount = mount_id_of(proc_root + file);
    forged = forged || (proc_mount && mount && *mount != *proc_mount);
  }
  return masked;
}

bool ViewCheck::compare_with_session(const System& system, std::uint32_t own_pid,
                                     std::uint64_t own_user) {
  // The session is where the sidecar's user namespace was made: the nearest of its ancestors
  // outside it, whose namespace links the sidecar may not even read.
  const Process* outside = nullptr;
  const Process* entry = system.process(static_cast<Pid>(own_pid));
  for (std::size_t step = 0; entry != nullptr && entry->parent_pid && step < most_ancestors;
       ++step) {
    entry = system.process(*entry->parent_pid);
    if (entry == nullptr) break;
    const auto user = inode_of(proc_root + "/" + std::to_string(entry->pid) + "/ns/user");
    if (!user || *user != own_user) {
      outside = entry;
      break;
    }
  }
  if (outside == nullptr) return false;
  // A network namespace's files in proc are its own: one of them tells the namespace apart, and
  // anyone may look, as anyone may read a mount table.
  const std::string folder = proc_root + "/" + std::to_string(outside->pid);
  const auto net = inode_of(folder + "/net/unix");
  const auto mounts = read_whole_file(folder + "/mountinfo");
  if (!net || !mounts) return false;
  foreign_net = inode_of(proc_root + "/self/net/unix") != net;
  const auto own_mounts = read_whole_file(proc_root + "/self/mountinfo");
  for (const std::string& path : server_folders()) {
    const auto theirs = where_path_leads(*mounts, path);
    foreign_mounts = foreign_mounts ||
                     (theirs && (!own_mounts || where_path_leads(*own_mounts, path) != theirs));
  }
  return true;
}

std::optional<std::string_view> ViewCheck::check(const System& system, std::uint32_t own_pid,
                                                 const std::optional<StatusRecord>& status) {
  const RefreshFaults& faults = system.faults();
  if (faults.root_unreadable || faults.out_of_descriptors || faults.listing_refused || !status ||
      !system.process(static_cast<Pid>(own_pid))) {
    return unreadable_table_reason;
  }
  if (foreign_namespace || status->namespace_ids > 1) return pid_namespace_reason;
  // The kernel writes the reader's own identifier: a copy of another process's status shows
  // that one's, and a made-up file may leave the line out.
  if (status->pid != std::optional<std::uint32_t>(own_pid)) return forged_status_reason;
  // Every full view of Linux shows kernel threads, and they are the oldest entries.
  const auto& entries = system.entries();
  const bool kernel_threads =
      std::any_of(entries.rbegin(), entries.rend(),
                  [](const Process* entry) { return entry->kind == EntryKind::KernelThread; });
  const bool masks = mounts_masked();
  if (forged) return forged_files_reason;
  if (masks || !kernel_threads || faults.stat_refused) return masked_table_reason;
  // Only a view of its own namespace's table can be compared with the session's.
  if (!session_compared && polls_to_compare-- == 0) {
    const auto user_namespace = inode_of(proc_root + "/self/ns/user");
    if (!user_namespace || *user_namespace == initial_user_namespace) {
      session_compared = true;
    } else {
      session_compared = compare_with_session(system, own_pid, *user_namespace);
    }
    polls_to_compare = session_retry_polls - 1;
  }
  if (foreign_net) return net_namespace_reason;
  if (foreign_mounts) return mount_namespace_reason;
  if (status->seccomp_filter) return seccomp_reason;
  return std::nullopt;
}

}  // namespace sidecar
