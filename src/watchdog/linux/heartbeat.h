#pragma once

#include <functional>
#include <optional>

#include "base/instant.h"
#include "events/watchdog_event.h"

namespace sidecar {

inline constexpr Duration heartbeat_interval{5, 0};

// Whole milliseconds from the Unix epoch to `wall`; 0 for a reading before the epoch.
u128 epoch_millis(Instant wall);

// Whether `heartbeat_interval` has passed since `last_heartbeat` at `now`.
bool heartbeat_due(Instant last_heartbeat, Instant now);

// Nothing until `heartbeat_interval` has passed since `last_heartbeat`. Then `last_heartbeat`
// moves to a fresh monotonic reading and the payload carries the wall-clock time.
std::optional<HeartbeatPayload> heartbeat_step(Instant& last_heartbeat,
                                               const std::function<Instant()>& monotonic_now,
                                               const std::function<Instant()>& wall_now);

// The heartbeat step. It remembers when the last heartbeat left, and whether the last poll made
// one: its interval counts from when its line left, which the loop may have held back for the
// spacing of lines.
class HeartbeatClock {
 public:
  // Starts ten seconds back, so the first poll that reaches the heartbeat step reports one.
  explicit HeartbeatClock(Instant start);

  bool due(Instant now) const { return heartbeat_due(last, now); }
  std::optional<HeartbeatPayload> beat(const std::function<Instant()>& monotonic_now,
                                       const std::function<Instant()>& wall_now) {
    return heartbeat_step(last, monotonic_now, wall_now);
  }
  void poll_made(bool heartbeat) { made = heartbeat; }
  void line_written(Instant monotonic) {
    if (made && last < monotonic) last = monotonic;
  }

 private:
  Instant last;
  bool made = false;
};

}  // namespace sidecar
