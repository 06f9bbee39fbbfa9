/*
 * Clock arithmetic that saturates instead of overflowing. Elapsed time clamps at zero, moving back
 * stops at the lowest instant, and moving forward stops at the largest. The two functions that
 * combine nanoseconds borrow or carry one second to keep them below one billion.
 */
#include "base/instant.h"

#include <limits>

namespace sidecar {
namespace {
constexpr std::int64_t nanos_per_second = 1'000'000'000;
}

Duration elapsed_since(Instant start, Instant now) {
  // Equal instants land here too and give a zero span.
  if (now <= start) return {};
  // Unsigned arithmetic: the difference of two signed seconds always fits in 64 unsigned bits.
  auto sec = static_cast<std::uint64_t>(now.sec) - static_cast<std::uint64_t>(start.sec);
  std::int64_t nsec = now.nsec - start.nsec;
  // Borrow one second. For example, start 1 s 900000000 ns and now 3 s 100000000 ns give 2 s and
  // -800000000 ns, which becomes 1 s 200000000 ns.
  if (nsec < 0) {
    nsec += nanos_per_second;
    sec -= 1;
  }
  return {sec, static_cast<std::uint32_t>(nsec)};
}

Instant seconds_before(Instant instant, std::int64_t seconds) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  // Compared against lowest + seconds so that instant.sec - seconds is only computed when it stays
  // at or above the minimum.
  if (instant.sec < lowest + seconds) return {lowest, 0};
  return {instant.sec - seconds, instant.nsec};
}

Instant later_by(Instant instant, Duration span) {
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  std::int64_t nsec = instant.nsec + static_cast<std::int64_t>(span.nsec);
  std::uint64_t carry = 0;
  // Both nanosecond parts are below one billion, so their sum is below two billion and one carry
  // is enough.
  if (nsec >= nanos_per_second) {
    nsec -= nanos_per_second;
    carry = 1;
  }
  const std::uint64_t add = span.sec + carry;
  // add < span.sec catches a carry that wraps a maximal span.sec. Only a positive start is checked
  // against the room left above it.
  const bool overflows =
      add < span.sec ||
      (instant.sec > 0 && add > static_cast<std::uint64_t>(highest - instant.sec));
  if (overflows) {
    return {highest, nanos_per_second - 1};
  }
  // Unsigned arithmetic: wraps into the right signed result for a negative start.
  return {static_cast<std::int64_t>(static_cast<std::uint64_t>(instant.sec) + add), nsec};
}

}  // namespace sidecar
