/*
 * Runs the sidecar's output loop. Each turn polls the watchdog and writes any event as one JSON
 * line, held back until `line_spacing` has passed since the previous line. It then sleeps a
 * random, exponentially drawn time counted from the end of the poll.
 */
#include "watchdog/event_loop.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "events/json_writer.h"
#include "watchdog/watchdog.h"

namespace sidecar {

Duration poll_wait(double u) {
  // Inverse-CDF draw: clamping `u` below 1 keeps log1p's argument above -1. For u = 0.5 the draw
  // is 1.115 × ln 2 ≈ 0.773 s, inside the bounds.
  const double drawn = -wait_scale_seconds * std::log1p(-std::clamp(u, 0.0, 0.999999999));
  const double shortest = static_cast<double>(to_nanoseconds(shortest_wait)) / 1e9;
  const double longest = static_cast<double>(to_nanoseconds(longest_wait)) / 1e9;
  const double seconds = std::clamp(drawn, shortest, longest);
  return from_nanoseconds(static_cast<std::uint64_t>(seconds * 1e9));
}

double uniform_from_bits(std::uint64_t bits) {
  // Keeps the top 53 bits and scales them by 2^-53, so every result is exact as a double and below
  // 1.
  return static_cast<double>(bits >> 11U) * 0x1.0p-53;
}

EventLoop::EventLoop(Watchdog& watchdog_in, LineWriter write_line_in, LoopClock clock_in)
    : watchdog(watchdog_in), write_line(std::move(write_line_in)), clock(std::move(clock_in)) {}

// Only the loop writes standard output, from the main thread: a line cannot be split by another
// writer, and needs no lock.
void EventLoop::turn() {
  const auto event = watchdog.poll();
  const Instant polled = clock.now();
  if (event) {
    std::string text = to_json(*event);
    text += '\n';
    if (last_line) {
      const Instant allowed = later_by(*last_line, line_spacing);
      if (polled < allowed) clock.sleep_until(allowed);
    }
    write_line(text);
    // Read after the write, so the spacing counts from when the line actually left.
    last_line = clock.now();
    watchdog.line_written(*last_line);
  }
  clock.sleep_until(later_by(polled, poll_wait(uniform_from_bits(clock.random_bits()))));
}

void EventLoop::run() {
  for (;;) turn();
}

}  // namespace sidecar
