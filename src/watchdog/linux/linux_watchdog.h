#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "host/platform.h"
#include "host/proc/system.h"
#include "watchdog/detection/audio_rule.h"
#include "watchdog/detection/emit_gate.h"
#include "watchdog/detection/overlay_rule.h"
#include "watchdog/linux/view_check.h"
#include "watchdog/poll_cycle.h"
#include "watchdog/watchdog.h"

namespace sidecar {

// The Linux watchdog. Its whole memory between polls is the process table, the gate's record of
// allowed findings, which steps wait for their turn, the times of the last heartbeat and of the
// last poll, and what it knows of its own view (its PID namespace and the mount table's verdict,
// watched for changes).
class LinuxWatchdog final : public Watchdog, private PollSteps {
 public:
  LinuxWatchdog();
  // The door for tests: the same watchdog, looking at the machine through `platform`.
  explicit LinuxWatchdog(Platform platform);

  std::optional<WatchdogEvent> poll() override;
  void line_written(Instant monotonic) override;

 private:
  void refresh() override;
  bool traced() override;
  std::optional<std::string_view> blind() override;
  std::optional<Duration> stopped_for() override;
  void stop_reported() override;
  std::vector<std::string> vm_indicators() override;
  std::vector<SuspiciousProcessPayload> suspicious_processes() override;
  std::vector<AiAssistantMatch> ai_assistants() override;
  std::vector<OverlayWindowMatch> overlay_windows() override;
  std::vector<AudioCaptureMatch> audio_captures() override;
  // Whether `pid` is the host (the sidecar's parent) or one of its descendants.
  bool belongs_to_host(Pid pid) const;
  std::optional<CoveragePayload> coverage_change() override;
  void coverage_reported() override;
  CoveragePayload current_coverage();
  bool heartbeat_due() override;
  std::optional<HeartbeatPayload> heartbeat() override;
  std::uint32_t own_pid() override;
  Instant monotonic_now() override;

  Platform platform;
  System system;
  ViewCheck view_check;
  // This poll's own status file, read and parsed once for the tracer and the view checks.
  std::optional<StatusRecord> own_status;
  // When the last poll ended, and the longest stretch without a poll not yet reported.
  Instant last_poll_end;
  std::optional<Duration> unreported_stop;
  // This poll's window facts, the clock of each overlay, and the coverage last reported.
  std::shared_ptr<const WindowSnapshot> windows;
  OverlayClock overlay_clock;
  // This poll's audio facts, and who owns each capturing client as last verified: by client id,
  // with the pids that client had then (the daemon reuses ids) and the owner's program file.
  std::shared_ptr<const AudioSnapshot> audio;
  struct VerifiedOwner {
    std::optional<std::uint32_t> sec;
    std::optional<std::uint32_t> claimed;
    CaptureOwner owner;
    // Its program file, read when it was verified: the client's connection ends with the
    // program, so the file cannot change under it.
    std::optional<std::string> exe;
  };
  std::map<std::uint32_t, VerifiedOwner> capture_owners;
  std::optional<CoveragePayload> reported_coverage;
  std::optional<Instant> coverage_reported_at;
  // The last poll made a heartbeat: its interval counts from when its line left, which the
  // loop may have held back for the spacing of lines.
  bool beat_made = false;
  // Starts ten seconds back, so the first poll that reaches the heartbeat step reports one.
  Instant last_heartbeat;
  EmitGate emit_gate;
  StepTurns turns;
};

}  // namespace sidecar
