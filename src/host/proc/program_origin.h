#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// Where a process's code comes from: its program file and the files it maps to run, as the
// kernel shows them. Plain facts; whether they make a program of the system's is for the rules.
struct ProgramOrigin {
  std::string program;      // the program file's path, bytes as the kernel gives them
  std::uint32_t owner = 0;  // the program file's owner
  std::uint32_t mode = 0;   // its permission bits and type (st_mode)
  // Its environment at start asks the loader to run more code (LD_PRELOAD, LD_AUDIT,
  // LD_LIBRARY_PATH).
  bool loader_told = false;
  // The files it maps executable besides its program, at most `most_code_files`.
  std::vector<std::string> code_files;
  static constexpr std::size_t most_code_files = 512;
};

// The origin of process `pid` under `proc_root`; nothing when its program file, environment or
// mappings cannot be read (another user's process, one gone).
std::optional<ProgramOrigin> read_program_origin(const std::filesystem::path& proc_root,
                                                 std::uint32_t pid);

}  // namespace sidecar
