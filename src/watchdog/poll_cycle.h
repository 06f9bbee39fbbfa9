#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "host/servers/server_facts.h"
#include "watchdog/detection/detection_utils.h"

namespace sidecar {

class EmitGate;

// An overlay window found by the window rule, and the finding it makes.
struct OverlayWindowMatch {
  std::uint32_t owner_pid = 0;
  StealthOverlayPayload payload;
  ServerId server = 0;  // the display it is on
};

// A process found recording the audio output, and the finding it makes.
struct AudioCaptureMatch {
  std::uint32_t pid = 0;
  AudioCapturePayload payload;
  ServerId server = 0;  // the daemon it records from
};

// A process found reading the screen, or one reported before that has stopped, and the finding
// it makes.
struct ScreenShareMatch {
  std::uint32_t pid = 0;
  ScreenSharePayload payload;
  ServerId server = 0;  // the server whose screen it reads
};

// A finding a step offers to the poll.
struct Offer {
  Offer(std::string key, WatchdogEvent event, std::function<void()> written = {},
        std::function<std::optional<WatchdogEvent>()> make = {});
  // Out of line: a poll moves offers often, and the event's every alternative comes with them.
  Offer(Offer&& other) noexcept;
  Offer& operator=(Offer&& other) = delete;
  ~Offer();

  std::string key;  // the gate's key; empty for a finding that is not gated
  WatchdogEvent event;
  // What the step remembers once its finding has been written; may be empty.
  std::function<void()> written;
  // For a finding made only when it is chosen (the heartbeat starts the next interval when it is
  // made): makes it, in place of `event`; nothing when none can be made after all.
  std::function<std::optional<WatchdogEvent>()> make;
};

// One step of the poll: what it offers now, in the order it prefers (the poll takes the first
// that is not gated or that the gate allows, so a cooling finding never hides the next one).
struct PollRow {
  std::string_view name;
  std::function<std::vector<Offer>()> offers;
};

// The findings of the steps, with their gate keys and what each step remembers once written.
Offer tracer_offer(std::uint32_t own_pid);
Offer blind_offer(std::uint32_t own_pid, std::string_view reason);
Offer stop_offer(std::uint32_t own_pid, Duration gap, std::function<void()> written);
Offer vm_offer(std::vector<std::string> indicators);
Offer process_offer(SuspiciousProcessPayload record);
Offer assistant_offer(AiAssistantMatch match);
// `where` is added to the reason: which server, for those the environment does not name.
Offer window_offer(OverlayWindowMatch match, std::string_view where);
Offer audio_offer(AudioCaptureMatch match, std::string_view where);
// An ended share is not gated: it is said once, whatever the cooldown. `written` is told the
// match as it was found.
Offer screen_offer(ScreenShareMatch match, std::string_view where,
                   std::function<void(const ScreenShareMatch&)> written);
Offer coverage_offer(CoveragePayload coverage, std::function<void()> written);
Offer heartbeat_offer(std::function<std::optional<HeartbeatPayload>()> beat);

// Which steps of the poll have had something to report that was not served, and since which
// poll: the step waiting longest is served next, so that no stream of findings from one step
// keeps another's out, nor the heartbeat.
class StepTurns {
 public:
  // The step to serve this poll among those that have something (`ready`, one per row): the one
  // waiting longest, earlier steps first among equals; nothing when none is ready. Every other
  // ready step waits on; a step that is not ready waits no more.
  std::optional<std::size_t> pick(const std::vector<bool>& ready);

 private:
  std::uint64_t poll = 0;
  std::vector<std::optional<std::uint64_t>> waiting_since;
};

// The reason of a finding that the sidecar did not run for `gap`, in whole seconds.
std::string stopped_reason(Duration gap);

// One poll over `rows`, in their order: every row is asked what it offers, and the first offer of
// each that the gate would allow at `now` is its candidate. One of the rows with a candidate is
// served, as `turns` decides; only its finding is recorded by the gate, and its step is told it
// has been written.
std::optional<WatchdogEvent> run_poll_cycle(const std::vector<PollRow>& rows, EmitGate& gate,
                                            StepTurns& turns, Instant now);

}  // namespace sidecar
