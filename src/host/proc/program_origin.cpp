/*
 * Reads a process's program file, its owner and mode, whether its environment asks the loader for
 * more code, and the other files it maps executable. Any unreadable source gives nothing rather
 * than partial facts. Mapped files are deduplicated and capped at `most_code_files`.
 */
#include "host/proc/program_origin.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "host/files.h"
#include "host/proc/proc_parse.h"

namespace sidecar {
namespace {

// Whether an environment entry tells the loader to run more code.
bool tells_loader(std::string_view entry) {
  for (const std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
    // An empty setting such as "LD_PRELOAD=" asks for nothing, so only a non-empty value counts.
    if (entry.starts_with(name) && entry.size() > name.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<ProgramOrigin> read_program_origin(const std::filesystem::path& proc_root,
                                                 std::uint32_t pid) {
  const std::string dir = (proc_root / std::to_string(pid)).string();
  ProgramOrigin origin;
  auto program = read_link(dir + "/exe");
  struct stat info {};
  // stat follows the link, so owner and mode are the program file's, not the link's.
  if (!program || stat((dir + "/exe").c_str(), &info) != 0) return std::nullopt;
  origin.program = std::move(*program);
  origin.owner = info.st_uid;
  origin.mode = info.st_mode;
  const auto environment = read_whole_file(dir + "/environ");
  const auto maps = read_whole_file(dir + "/maps");
  if (!environment || !maps) return std::nullopt;
  const auto entries = split_cmdline(*environment);
  origin.loader_told = std::any_of(entries.begin(), entries.end(),
                                   [](const std::string& entry) { return tells_loader(entry); });
  // "start-end perms offset dev inode   path": the path starts at the first '/' after the inode.
  std::string_view rest(*maps);
  while (!rest.empty() && origin.code_files.size() < ProgramOrigin::most_code_files) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t perms = line.find(' ');
    // The perms field starts after the first space, so its 'x' sits three characters later: in
    // "00400000-00452000 r-xp", the space is at 17 and the 'x' at 20.
    if (perms == std::string_view::npos || perms + 3 >= line.size() || line[perms + 3] != 'x') {
      continue;
    }
    // Anonymous and bracketed mappings such as "[stack]" have no '/' and are skipped.
    const std::size_t path = line.find('/', perms);
    if (path == std::string_view::npos) continue;
    const std::string_view file = line.substr(path);
    if (file == origin.program) continue;
    // This linear search stays short because the list is capped.
    if (std::find(origin.code_files.begin(), origin.code_files.end(), file) ==
        origin.code_files.end()) {
      origin.code_files.emplace_back(file);
    }
  }
  return origin;
}

}  // namespace sidecar
