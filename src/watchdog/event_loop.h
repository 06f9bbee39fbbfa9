#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/instant.h"

namespace sidecar {

class Watchdog;

// Receives one whole line (JSON text and its line feed) and writes it out; failures are its own.
using LineWriter = std::function<void(std::string_view line)>;

// The shortest and longest wait between two polls, and the least time between two lines.
inline constexpr Duration shortest_wait{0, 100'000'000};
inline constexpr Duration longest_wait{2, 500'000'000};
inline constexpr Duration line_spacing{0, 900'000'000};
// The mean of the exponential distribution the waits are drawn from; cut to the bounds above,
// the waits then average one second.
inline constexpr double wait_scale_seconds = 1.115;

// The wait before the next poll for a uniform draw `u` in [0, 1): exponential, so that the time
// since the last poll says nothing about when the next comes, cut to [shortest_wait,
// longest_wait].
Duration poll_wait(double u);

// A uniform draw in [0, 1) from 53 random bits.
double uniform_from_bits(std::uint64_t bits);

// The loop's clock, its sleep and its source of randomness; tests fake them.
struct LoopClock {
  std::function<Instant()> now;
  // Returns at `deadline` (on the clock of `now`) or later.
  std::function<void(Instant deadline)> sleep_until;
  std::function<std::uint64_t()> random_bits;
};

// The event loop: poll, write the event (if any) as one line, wait a random time, again. A line
// is never written less than `line_spacing` after the one before: the turn that found it waits
// until then, and the wait to the next poll counts from the end of the poll.
class EventLoop {
 public:
  EventLoop(Watchdog& watchdog, LineWriter write_line, LoopClock clock);

  // One turn: poll, write, wait.
  void turn();
  [[noreturn]] void run();

 private:
  Watchdog& watchdog;
  LineWriter write_line;
  LoopClock clock;
  std::optional<Instant> last_line;
};

}  // namespace sidecar
