#include "watchdog/linux/stop_check.h"

#include "watchdog/event_loop.h"

namespace sidecar {
namespace {

// The longest wait between polls and a second and a half for the machine's own delays.
constexpr Duration longest_unexplained_gap{4, 0};
static_assert(to_nanoseconds(longest_wait) + 1'500'000'000 == to_nanoseconds({4, 0}));

}  // namespace

StopCheck::StopCheck(Instant start) : last_poll_end(start) {}

void StopCheck::poll_started(Instant now) {
  // The monotonic clock stands still while the machine sleeps: only a sidecar stopped or frozen
  // while the machine ran leaves a gap longer than the longest wait between polls.
  const Duration gap = elapsed_since(last_poll_end, now);
  if (gap > longest_unexplained_gap && (!unreported || gap > *unreported)) unreported = gap;
}

void StopCheck::poll_ended(Instant now) { last_poll_end = now; }

}  // namespace sidecar
