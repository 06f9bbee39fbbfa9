/*
 * Thin wrappers over POSIX and Linux calls that turn each failure into an empty optional, or
 * false, without reporting errno. A descriptor opened here is closed before return, while
 * `read_rest` and `mount_table_changed` work on a descriptor the caller owns.
 */
#include "host/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace sidecar {

std::optional<std::string> read_rest(int fd) {
  std::string content;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0) return std::nullopt;
    // Only a return of 0 ends the content; a short read is not the end, so the loop reads again.
    if (got == 0) return content;
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto content = read_rest(fd);
  close(fd);
  return content;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink adds no terminating NUL and truncates without saying so, so a result that fills the
    // whole buffer may be cut short; the buffer then doubles and the call repeats. A 300-byte
    // target fills 256, then fits in 512, and the string is resized to 300.
    const ssize_t got = readlink(path.c_str(), target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<std::uint64_t> read_file_system_type(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_type);
}

std::optional<std::uint64_t> read_inode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_ino);
}

bool mount_table_changed(int fd) {
  pollfd watch{fd, POLLPRI, 0};
  // A zero timeout makes this a check, not a wait; the kernel marks a changed mount table on this
  // descriptor with POLLPRI and POLLERR.
  return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
}

std::optional<std::uint64_t> read_mount_id(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return std::nullopt;
  // A kernel that does not know STATX_MNT_ID still succeeds but leaves that bit clear in stx_mask,
  // which is read as unknown rather than as mount 0.
  if ((info.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.stx_mnt_id);
}

// EMFILE is the per-process limit and ENFILE the system-wide one.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace sidecar
