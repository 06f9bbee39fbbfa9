/*
 * Wraps each kind of finding in an Offer: an event, a gate key, an optional callback run once the
 * event is written, and an optional maker that builds the event late. run_poll_cycle takes from
 * each row the first offer the gate would allow, and StepTurns picks the ready row that has waited
 * longest. The chosen offer is then made, recorded in the gate and its callback run, so each cycle
 * emits at most one event. An offer with an empty key bypasses the gate.
 */
#include "watchdog/poll_cycle.h"

#include <string>
#include <string_view>
#include <utility>

#include "watchdog/detection/emit_gate.h"

namespace sidecar {
namespace {

constexpr float vm_confidence = 0.8F;

StealthOverlayPayload overlay_payload(AiAssistantMatch match) {
  StealthOverlayPayload payload;
  payload.severity = "high";
  // The reason is built from the name before the name is moved into owner_name just below.
  payload.reason = "running process matches AI-assistant denylist: '" + match.name + "'";
  payload.owner_name = std::move(match.name);
  payload.owner_pid = match.pid;
  payload.window_layer = 0;
  payload.window_alpha = 1.0F;
  payload.matched_list = "denylist";
  payload.capture_excluded = false;
  payload.method = "process_name";
  return payload;
}

Offer self_finding(std::string key, std::uint32_t own_pid, std::string reason) {
  // A self finding names "self" as the process and has neither a callback nor a maker.
  return {std::move(key), SuspiciousProcessDetected{{own_pid, "self", std::move(reason)}}, {}, {}};
}

}  // namespace

Offer::Offer(std::string key_in, WatchdogEvent event_in, std::function<void()> written_in,
             std::function<std::optional<WatchdogEvent>()> make_in)
    : key(std::move(key_in)),
      event(std::move(event_in)),
      written(std::move(written_in)),
      make(std::move(make_in)) {}
Offer::Offer(Offer&& other) noexcept = default;
Offer::~Offer() = default;

std::string stopped_reason(Duration gap) {
  // Only whole seconds are shown: a gap of {7, 400000000} reads "7 s".
  return "Process did not run for " + std::to_string(gap.sec) + " s (gap between polls)";
}

Offer tracer_offer(std::uint32_t own_pid) {
  return self_finding("debugger", own_pid, "Process is being traced (status/TracerPid)");
}

Offer blind_offer(std::uint32_t own_pid, std::string_view reason) {
  return self_finding("blind", own_pid, std::string(reason));
}

Offer stop_offer(std::uint32_t own_pid, Duration gap, std::function<void()> written) {
  Offer offer = self_finding("stopped", own_pid, stopped_reason(gap));
  // The stop check's callback is attached here, so its gap is cleared only once the event has
  // actually been written.
  offer.written = std::move(written);
  return offer;
}

Offer vm_offer(std::vector<std::string> indicators) {
  return {"vm", VmDetected{{true, vm_confidence, std::move(indicators)}}, {}, {}};
}

Offer process_offer(SuspiciousProcessPayload record) {
  // The key holds only the name, so every process with that name shares one gate slot.
  std::string key = "suspicious:" + record.name;
  return {std::move(key), SuspiciousProcessDetected{std::move(record)}, {}, {}};
}

Offer assistant_offer(AiAssistantMatch match) {
  std::string key = "overlay:" + match.name;
  return {std::move(key), StealthOverlayDetected{overlay_payload(std::move(match))}, {}, {}};
}

Offer window_offer(OverlayWindowMatch match, std::string_view where) {
  match.payload.reason += where;
  return {"window:" + std::to_string(match.owner_pid),
          StealthOverlayDetected{std::move(match.payload)},
          {},
          {}};
}

Offer audio_offer(AudioCaptureMatch match, std::string_view where) {
  match.payload.reason += where;
  return {
      "audio:" + std::to_string(match.pid), AudioCaptureDetected{std::move(match.payload)}, {}, {}};
}

Offer screen_offer(ScreenShareMatch match, std::string_view where,
                   std::function<void(const ScreenShareMatch&)> written) {
  // The match is copied before the location is appended, so the callback hands back the finding
  // exactly as the check produced it.
  ScreenSharePayload payload = match.payload;
  payload.reason += where;
  // An ended share gets an empty key, so the gate never holds back the report that it has ended.
  std::string key = match.payload.is_active ? "screen:" + std::to_string(match.pid) : "";
  return {std::move(key),
          ScreenShareDetected{std::move(payload)},
          [written = std::move(written), match = std::move(match)] { written(match); },
          {}};
}

Offer coverage_offer(CoveragePayload coverage, std::function<void()> written) {
  return {{}, Coverage{std::move(coverage)}, std::move(written), {}};
}

Offer heartbeat_offer(std::function<std::optional<HeartbeatPayload>()> beat) {
  // Heartbeat{} is a placeholder. If beat yields nothing, the cycle emits nothing, even though
  // this row used its turn.
  return {{}, Heartbeat{}, {}, [beat = std::move(beat)]() -> std::optional<WatchdogEvent> {
            if (auto payload = beat()) return Heartbeat{*payload};
            return std::nullopt;
          }};
}

std::optional<std::size_t> StepTurns::pick(const std::vector<bool>& ready) {
  ++poll;
  // Newly added steps start with no wait recorded.
  waiting_since.resize(ready.size());
  std::optional<std::size_t> chosen;
  for (std::size_t step = 0; step < ready.size(); ++step) {
    // A step that stops being ready loses its place and queues again from the back.
    if (!ready[step]) {
      waiting_since[step].reset();
      continue;
    }
    // A step's wait dates from the first poll it was ready and stays ready. Ties go to the lower
    // index because the comparison is strict: steps waiting since polls 3 and 2 give step 1, and
    // two steps waiting since poll 2 give step 0.
    if (!waiting_since[step]) waiting_since[step] = poll;
    if (!chosen || *waiting_since[step] < *waiting_since[*chosen]) chosen = step;
  }
  // The served step rejoins as new, so a step that stays ready cannot take every turn.
  if (chosen) waiting_since[*chosen].reset();
  return chosen;
}

std::optional<WatchdogEvent> run_poll_cycle(const std::vector<PollRow>& rows, EmitGate& gate,
                                            StepTurns& turns, Instant now) {
  std::vector<std::optional<Offer>> candidates(rows.size());
  std::vector<bool> ready(rows.size(), false);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (Offer& offer : rows[row].offers()) {
      // Later offers in a row wait until the earlier ones are no longer allowed or no longer
      // offered.
      if (!offer.key.empty() && !gate.would_allow(offer.key, now)) continue;
      candidates[row].emplace(std::move(offer));
      ready[row] = true;
      break;
    }
  }
  const auto chosen = turns.pick(ready);
  if (!chosen) return std::nullopt;
  Offer& served = *candidates[*chosen];
  // The maker runs only for the chosen offer, so unchosen rows never build their event.
  std::optional<WatchdogEvent> event =
      served.make ? served.make() : std::optional<WatchdogEvent>(std::move(served.event));
  // With no event, the gate and the callback are left alone, so nothing counts as sent.
  if (!event) return std::nullopt;
  // The gate records a key only after its event exists, and the callback runs last, once the event
  // is certain to be returned.
  if (!served.key.empty()) gate.allow(served.key, now);
  if (served.written) served.written();
  return event;
}

}  // namespace sidecar
