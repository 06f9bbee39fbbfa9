#pragma once

#include <compare>
#include <cstdint>

namespace sidecar {

// A reading of a clock: seconds and nanoseconds below one billion. Seconds are signed, so an
// instant may lie before the clock's zero (ten seconds before a monotonic clock that started at
// boot) or before the Unix epoch (a wall clock set to 1969).
struct Instant {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A span of time that is never negative; compares seconds first, then nanoseconds.
struct Duration {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Time from `start` to `now`; zero when `now` lies before `start`.
Duration elapsed_since(Instant start, Instant now);

// `instant` moved `seconds` back, stopping at the smallest representable instant.
Instant seconds_before(Instant instant, std::int64_t seconds);

// `instant` moved `span` forward, stopping at the largest representable instant.
Instant later_by(Instant instant, Duration span);

// `span` in nanoseconds, saturating.
constexpr std::uint64_t to_nanoseconds(Duration span) {
  constexpr std::uint64_t highest = ~std::uint64_t{0};
  constexpr std::uint64_t per_second = 1'000'000'000;
  if (span.sec > (highest - span.nsec) / per_second) return highest;
  return span.sec * per_second + span.nsec;
}

// `nanoseconds` as a span.
constexpr Duration from_nanoseconds(std::uint64_t nanoseconds) {
  constexpr std::uint64_t per_second = 1'000'000'000;
  return {nanoseconds / per_second, static_cast<std::uint32_t>(nanoseconds % per_second)};
}

}  // namespace sidecar
