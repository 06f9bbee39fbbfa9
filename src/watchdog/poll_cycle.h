#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "watchdog/detection/detection_utils.h"

namespace sidecar {

class EmitGate;

// An overlay window found by the window rule, and the finding it makes.
struct OverlayWindowMatch {
  std::uint32_t owner_pid = 0;
  StealthOverlayPayload payload;
};

// A process found recording the audio output, and the finding it makes.
struct AudioCaptureMatch {
  std::uint32_t pid = 0;
  AudioCapturePayload payload;
};

// A process found reading the screen, or one reported before that has stopped, and the finding
// it makes.
struct ScreenShareMatch {
  std::uint32_t pid = 0;
  ScreenSharePayload payload;
  std::string server;  // which server's check found it; empty for the named ones
};

// The checks of one poll, asked in a fixed order on every poll.
class PollSteps {
 public:
  virtual ~PollSteps() = default;

  // Brings the process table up to date; runs first in every poll.
  virtual void refresh() = 0;
  virtual bool traced() = 0;
  // Why the sidecar cannot trust its view of the machine, or nothing when it can.
  virtual std::optional<std::string_view> blind() = 0;
  // How long the sidecar did not run (stopped, frozen) when that is longer than any wait between
  // polls explains, until `stop_reported` says it has been reported.
  virtual std::optional<Duration> stopped_for() = 0;
  virtual void stop_reported() = 0;
  virtual std::vector<std::string> vm_indicators() = 0;
  virtual std::vector<SuspiciousProcessPayload> suspicious_processes() = 0;
  virtual std::vector<AiAssistantMatch> ai_assistants() = 0;
  // Overlay windows that have held long enough and are not the host's, with their owners' pids.
  virtual std::vector<OverlayWindowMatch> overlay_windows() = 0;
  // Processes that record the audio output and are not the host's, with their pids.
  virtual std::vector<AudioCaptureMatch> audio_captures() = 0;
  // Processes that read the screen and are not the host's (`is_active` true), and those reported
  // before that have stopped (`is_active` false), until `screen_reported` says one has been.
  virtual std::vector<ScreenShareMatch> screen_shares() = 0;
  virtual void screen_reported(const ScreenSharePayload& payload, const std::string& server) = 0;
  // What the sidecar sees of windows and audio, when that differs from what was last reported and
  // may be reported now, until `coverage_reported` says it has been.
  virtual std::optional<CoveragePayload> coverage_change() = 0;
  virtual void coverage_reported() = 0;
  // Not gated: it keeps its own spacing. `heartbeat_due` only looks; `heartbeat` makes one and
  // starts the next interval.
  virtual bool heartbeat_due() = 0;
  virtual std::optional<HeartbeatPayload> heartbeat() = 0;

  virtual std::uint32_t own_pid() = 0;
  virtual Instant monotonic_now() = 0;
};

// Which steps of the poll have had something to report that was not served, and since which
// poll: the step waiting longest is served next, so that no stream of findings from one step
// keeps another's out, nor the heartbeat.
class StepTurns {
 public:
  // tracer, view, stop, vm, processes, assistants, windows, audio, screen, coverage, beat
  static constexpr std::size_t step_count = 11;

  // The step to serve this poll among those that have something (`ready`): the one waiting
  // longest, earlier steps first among equals; nothing when none is ready. Every other ready step
  // waits on; a step that is not ready waits no more.
  std::optional<std::size_t> pick(const std::array<bool, step_count>& ready);

 private:
  std::uint64_t poll = 0;
  std::array<std::optional<std::uint64_t>, step_count> waiting_since{};
};

// The reason of a finding that the sidecar did not run for `gap`, in whole seconds.
std::string stopped_reason(Duration gap);

// One poll: refresh, then tracer ("debugger"), a view that cannot be trusted ("blind"), a stretch
// in which the sidecar did not run ("stopped"), virtual machine ("vm"), suspicious processes
// ("suspicious:" + name), AI assistants ("overlay:" + name), overlay windows ("window:" + the
// owner's pid), captures of the audio output ("audio:" + the pid), readers of the screen
// ("screen:" + the pid; an ended one is not gated), what it sees of windows, audio and the screen
// (not gated: reported when it changes, at most once in 5 s) and the heartbeat. Every step is
// asked; a step with several matches offers the first that the gate would allow, so a cooling match
// never hides another. One of the steps that have something is served, as `turns` decides, and only
// its finding is recorded by the gate.
std::optional<WatchdogEvent> run_poll_cycle(PollSteps& steps, EmitGate& gate, StepTurns& turns);

}  // namespace sidecar
