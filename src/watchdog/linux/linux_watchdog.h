#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "host/platform.h"
#include "host/proc/system.h"
#include "watchdog/detection/emit_gate.h"
#include "watchdog/linux/audio_capture_check.h"
#include "watchdog/linux/coverage_check.h"
#include "watchdog/linux/heartbeat.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/linux/other_servers_check.h"
#include "watchdog/linux/overlay_check.h"
#include "watchdog/linux/screen_capture_check.h"
#include "watchdog/linux/stop_check.h"
#include "watchdog/linux/view_check.h"
#include "watchdog/poll_cycle.h"
#include "watchdog/watchdog.h"

namespace sidecar {

// The Linux watchdog: it composes the steps of a poll and the gate. What a step remembers between
// polls lives in the step's own object; the watchdog itself holds only the process table and
// this poll's readings (its own status file, the connected sources' latest facts).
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
  std::vector<ScreenShareMatch> screen_shares() override;
  void screen_reported(const ScreenSharePayload& payload, const std::string& server) override;
  std::optional<CoveragePayload> coverage_change() override;
  CoveragePayload coverage() const;
  void coverage_reported() override;
  bool heartbeat_due() override;
  std::optional<HeartbeatPayload> heartbeat() override;
  std::uint32_t own_pid() override;
  Instant monotonic_now() override;

  Platform platform;
  System system;
  // This poll's readings: the own status file, read and parsed once for the tracer and the view
  // checks, and the connected sources' latest facts.
  std::optional<StatusRecord> own_status;
  HostTree host_tree;
  std::shared_ptr<const WindowSnapshot> windows;
  std::shared_ptr<const AudioSnapshot> audio;
  std::shared_ptr<const ScreenReadSnapshot> screen_reads;
  std::shared_ptr<const PulseSnapshot> pulse;
  // The steps that remember something between polls.
  ViewCheck view_check;
  StopCheck stop_check;
  OverlayCheck overlay_check;
  AudioCaptureCheck audio_capture_check;
  ScreenCaptureCheck screen_capture_check;
  OtherServersCheck other_servers_check;
  CoverageCheck coverage_check;
  HeartbeatClock heartbeat_clock;
  EmitGate emit_gate;
  StepTurns turns;
};

}  // namespace sidecar
