#include "watchdog/linux/linux_watchdog.h"

#include <utility>

#include "host/files.h"
#include "watchdog/detection/detection_utils.h"
#include "watchdog/event_loop.h"
#include "watchdog/linux/heartbeat.h"
#include "watchdog/linux/tracer.h"
#include "watchdog/linux/vm_check.h"

namespace sidecar {
namespace {

// The longest wait between polls and a second and a half for the machine's own delays.
constexpr Duration longest_unexplained_gap{4, 0};
static_assert(to_nanoseconds(longest_wait) + 1'500'000'000 == to_nanoseconds({4, 0}));

}  // namespace

LinuxWatchdog::LinuxWatchdog() : LinuxWatchdog(Platform{}) {}

LinuxWatchdog::LinuxWatchdog(Platform platform_in)
    : platform(std::move(platform_in)),
      system(System::new_all(platform.proc_root, &DetectionUtils::judge())),
      view_check(platform),
      last_poll_end(platform.monotonic_now()),
      last_heartbeat(seconds_before(platform.monotonic_now(), 10)) {}

std::optional<WatchdogEvent> LinuxWatchdog::poll() {
  auto event = run_poll_cycle(*this, emit_gate, turns);
  beat_made = event && std::holds_alternative<Heartbeat>(*event);
  last_poll_end = platform.monotonic_now();
  return event;
}

void LinuxWatchdog::refresh() {
  // The monotonic clock stands still while the machine sleeps: only a sidecar stopped or frozen
  // while the machine ran leaves a gap longer than the longest wait between polls.
  const Duration gap = elapsed_since(last_poll_end, platform.monotonic_now());
  if (gap > longest_unexplained_gap && (!unreported_stop || gap > *unreported_stop)) {
    unreported_stop = gap;
  }
  system.refresh_all();
  const auto status = read_whole_file((platform.proc_root / "self" / "status").string());
  own_status = status ? std::optional<StatusRecord>(parse_status(*status)) : std::nullopt;
}

bool LinuxWatchdog::traced() {
  return is_traced(system.process(static_cast<Pid>(platform.own_pid())), own_status);
}

std::optional<std::string_view> LinuxWatchdog::blind() {
  return view_check.check(system, platform.own_pid(), own_status);
}

std::optional<Duration> LinuxWatchdog::stopped_for() { return unreported_stop; }

void LinuxWatchdog::stop_reported() { unreported_stop.reset(); }

std::vector<std::string> LinuxWatchdog::vm_indicators() { return sidecar::vm_indicators(platform); }

std::vector<SuspiciousProcessPayload> LinuxWatchdog::suspicious_processes() {
  return DetectionUtils::check_suspicious_processes(system.entries());
}

std::vector<AiAssistantMatch> LinuxWatchdog::ai_assistants() {
  return DetectionUtils::check_ai_assistants(system.entries());
}

void LinuxWatchdog::line_written(Instant monotonic) {
  if (beat_made && last_heartbeat < monotonic) last_heartbeat = monotonic;
}

bool LinuxWatchdog::heartbeat_due() {
  return sidecar::heartbeat_due(last_heartbeat, platform.monotonic_now());
}

std::optional<HeartbeatPayload> LinuxWatchdog::heartbeat() {
  return heartbeat_step(last_heartbeat, platform.monotonic_now, platform.wall_now);
}

std::uint32_t LinuxWatchdog::own_pid() { return platform.own_pid(); }

Instant LinuxWatchdog::monotonic_now() { return platform.monotonic_now(); }

}  // namespace sidecar
