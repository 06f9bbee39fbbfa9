#include "watchdog/linux/linux_watchdog.h"

#include <iterator>
#include <utility>

#include "host/files.h"
#include "watchdog/detection/detection_utils.h"
#include "watchdog/linux/tracer.h"
#include "watchdog/linux/vm_check.h"

namespace sidecar {

LinuxWatchdog::LinuxWatchdog() : LinuxWatchdog(Platform{}) {}

LinuxWatchdog::LinuxWatchdog(Platform platform_in)
    : platform(std::move(platform_in)),
      system(System::new_all(platform.proc_root, &DetectionUtils::judge())),
      host_tree(platform.own_pid()),
      view_check(platform),
      stop_check(platform.monotonic_now()),
      overlay_check(platform),
      audio_capture_check(platform),
      screen_capture_check(platform),
      other_servers_check(platform),
      heartbeat_clock(platform.monotonic_now()) {}

std::optional<WatchdogEvent> LinuxWatchdog::poll() {
  auto event = run_poll_cycle(*this, emit_gate, turns);
  heartbeat_clock.poll_made(event && std::holds_alternative<Heartbeat>(*event));
  stop_check.poll_ended(platform.monotonic_now());
  return event;
}

void LinuxWatchdog::refresh() {
  stop_check.poll_started(platform.monotonic_now());
  system.refresh_all();
  host_tree.refresh(system);
  const auto status = read_whole_file((platform.proc_root / "self" / "status").string());
  own_status = status ? std::optional<StatusRecord>(parse_status(*status)) : std::nullopt;
  windows = platform.windows();
  audio = platform.audio();
  screen_reads = platform.screen_reads();
  pulse = platform.pulse_audio();
  other_servers_check.refresh(platform.other_servers());
}

bool LinuxWatchdog::traced() {
  return is_traced(system.process(static_cast<Pid>(platform.own_pid())), own_status);
}

std::optional<std::string_view> LinuxWatchdog::blind() {
  return view_check.check(system, platform.own_pid(), own_status);
}

std::optional<Duration> LinuxWatchdog::stopped_for() { return stop_check.stopped_for(); }

void LinuxWatchdog::stop_reported() { stop_check.reported(); }

std::vector<std::string> LinuxWatchdog::vm_indicators() { return sidecar::vm_indicators(platform); }

std::vector<SuspiciousProcessPayload> LinuxWatchdog::suspicious_processes() {
  return DetectionUtils::check_suspicious_processes(system.entries());
}

std::vector<AiAssistantMatch> LinuxWatchdog::ai_assistants() {
  return DetectionUtils::check_ai_assistants(system.entries());
}

namespace {

// The matches on the named servers first, then those on the others.
template <typename Match>
std::vector<Match> joined(std::vector<Match> named, std::vector<Match> others) {
  named.insert(named.end(), std::make_move_iterator(others.begin()),
               std::make_move_iterator(others.end()));
  return named;
}

}  // namespace

std::vector<OverlayWindowMatch> LinuxWatchdog::overlay_windows() {
  const Instant now = platform.monotonic_now();
  return joined(overlay_check.matches(windows.get(), system, host_tree, now,
                                      screen_capture_check.sharing(screen_reads.get())),
                other_servers_check.overlay_windows(system, host_tree, now));
}

std::vector<AudioCaptureMatch> LinuxWatchdog::audio_captures() {
  return joined(audio_capture_check.matches(audio.get(), system, host_tree, pulse.get()),
                other_servers_check.audio_captures(system, host_tree));
}

std::vector<ScreenShareMatch> LinuxWatchdog::screen_shares() {
  return joined(screen_capture_check.matches(audio.get(), screen_reads.get(), system, host_tree),
                other_servers_check.screen_shares(system, host_tree));
}

void LinuxWatchdog::screen_reported(const ScreenSharePayload& payload, const std::string& server) {
  if (server.empty()) {
    screen_capture_check.reported(payload);
  } else {
    other_servers_check.screen_reported(payload, server);
  }
}

CoveragePayload LinuxWatchdog::coverage() const {
  return other_servers_check.widen(
      coverage_of(windows.get(), audio.get(), screen_reads.get(), pulse.get()));
}

std::optional<CoveragePayload> LinuxWatchdog::coverage_change() {
  return coverage_check.change(coverage(), platform.monotonic_now());
}

void LinuxWatchdog::coverage_reported() {
  coverage_check.reported(coverage(), platform.monotonic_now());
}

void LinuxWatchdog::line_written(Instant monotonic) { heartbeat_clock.line_written(monotonic); }

bool LinuxWatchdog::heartbeat_due() { return heartbeat_clock.due(platform.monotonic_now()); }

std::optional<HeartbeatPayload> LinuxWatchdog::heartbeat() {
  return heartbeat_clock.beat(platform.monotonic_now, platform.wall_now);
}

std::uint32_t LinuxWatchdog::own_pid() { return platform.own_pid(); }

Instant LinuxWatchdog::monotonic_now() { return platform.monotonic_now(); }

}  // namespace sidecar
