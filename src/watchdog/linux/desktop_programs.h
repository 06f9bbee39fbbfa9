#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "host/proc/program_origin.h"

namespace sidecar {

class System;
struct Platform;

// Which processes run a program of the system's, each judged once while it lives: a process is
// known by its pid and its start, so a pid given to another process is judged again.
class DesktopPrograms {
 public:
  explicit DesktopPrograms(const Platform& platform);

  // Whether `pid`, as `system` knows it, runs a program of the system's; false for a process the
  // table does not hold or whose origin cannot be read.
  bool is_system(const System& system, std::uint32_t pid);

 private:
  std::filesystem::path proc_root;
  std::function<std::optional<ProgramOrigin>(const std::filesystem::path&, std::uint32_t)>
      program_origin;
  // By pid: the start the verdict was made for, and the verdict.
  std::map<std::uint32_t, std::pair<std::uint64_t, bool>> verdicts;
};

}  // namespace sidecar
