/*
 * Test helpers: one runs a shell command and collects its standard output and wait status, the
 * other copies a program under a new name into a per-process temporary folder.
 */
#include "support/command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace sidecar::testing {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  // Reads until fread returns 0, at end of output or on an error.
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
    result.output.append(chunk, got);
  }
  // status stays -1 only when popen failed.
  result.status = pclose(pipe);
  return result;
}

std::string renamed(const std::string& program, const std::string& name,
                    const std::string& folder) {
  const auto dir =
      std::filesystem::temp_directory_path() / (folder + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / name;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy.string();
}

}  // namespace sidecar::testing
