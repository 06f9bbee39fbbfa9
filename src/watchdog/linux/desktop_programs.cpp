/*
 * Caches, per pid, whether a process runs a system program. Each verdict is keyed by the process's
 * start time, so a reused pid is judged afresh. The cache holds at most `most_verdicts` entries.
 */
#include "watchdog/linux/desktop_programs.h"

#include "host/platform.h"
#include "host/proc/system.h"
#include "watchdog/detection/desktop_rule.h"

namespace sidecar {
namespace {

// The most processes remembered: the desktop has a handful.
constexpr std::size_t most_verdicts = 64;

}  // namespace

DesktopPrograms::DesktopPrograms(const Platform& platform)
    : proc_root(platform.proc_root), program_origin(platform.program_origin) {}

bool DesktopPrograms::is_system(const System& system, std::uint32_t pid) {
  const Process* entry = pid != 0 ? system.process(static_cast<Pid>(pid)) : nullptr;
  if (entry == nullptr) return false;
  const auto known = verdicts.find(pid);
  // A matching start time means the same process; a different one means the pid was reused.
  if (known != verdicts.end() && known->second.first == entry->start_time_since_boot) {
    return known->second.second;
  }
  const auto origin = program_origin(proc_root, pid);
  const bool system_program = origin && is_system_program(*origin);
  // When full, pids the table no longer holds are evicted; if it is still full, the verdict is
  // returned but not cached.
  if (verdicts.size() >= most_verdicts) {
    std::erase_if(verdicts, [&system](const auto& verdict) {
      return system.process(static_cast<Pid>(verdict.first)) == nullptr;
    });
  }
  if (verdicts.size() < most_verdicts) {
    verdicts.insert_or_assign(pid, std::pair{entry->start_time_since_boot, system_program});
  }
  return system_program;
}

}  // namespace sidecar
