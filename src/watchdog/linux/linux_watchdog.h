#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "host/platform.h"
#include "host/proc/system.h"
#include "watchdog/detection/emit_gate.h"
#include "watchdog/linux/coverage_check.h"
#include "watchdog/linux/heartbeat.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/linux/server_checks.h"
#include "watchdog/linux/stop_check.h"
#include "watchdog/linux/view_check.h"
#include "watchdog/poll_cycle.h"
#include "watchdog/watchdog.h"

namespace sidecar {

// The Linux watchdog: it composes the steps of a poll, one row each, and the gate. What a step
// remembers between polls lives in the step's own object; the watchdog itself holds only the
// process table and this poll's readings (its own status file, the servers' latest facts).
class LinuxWatchdog final : public Watchdog {
 public:
  LinuxWatchdog();
  // The door for tests: the same watchdog, looking at the machine through `platform`.
  explicit LinuxWatchdog(Platform platform);
  LinuxWatchdog(const LinuxWatchdog&) = delete;
  LinuxWatchdog& operator=(const LinuxWatchdog&) = delete;

  std::optional<WatchdogEvent> poll() override;
  void line_written(Instant monotonic) override;

  // The names of the poll's steps, in the order they are asked and served among equals.
  std::vector<std::string_view> step_names() const;

 private:
  // Brings the process table and the servers' facts up to date; runs first in every poll.
  void refresh();
  std::vector<PollRow> make_rows();

  Platform platform;
  System system;
  // This poll's readings: the own status file, read and parsed once for the tracer and the view
  // checks, and the host's tree of processes.
  std::optional<StatusRecord> own_status;
  HostTree host_tree;
  // The steps that remember something between polls.
  ViewCheck view_check;
  StopCheck stop_check;
  ServerChecks server_checks;
  CoverageCheck coverage_check;
  HeartbeatClock heartbeat_clock;
  EmitGate emit_gate;
  StepTurns turns;
  const std::vector<PollRow> rows;
};

}  // namespace sidecar
