/*
 * Thin wrappers over clock_gettime, clock_nanosleep and getrandom that speak in Instant values. A
 * failed clock read gives the zero instant, and random bits fall back to a mix of the two clocks.
 */
#include "host/clock.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

namespace sidecar {
namespace {

Instant read_clock(clockid_t id) {
  timespec now{};
  // On failure, callers see the zero instant rather than an error.
  if (clock_gettime(id, &now) != 0) return {};
  return {now.tv_sec, now.tv_nsec};
}

}  // namespace

Instant read_monotonic_clock() { return read_clock(CLOCK_MONOTONIC); }

std::int64_t monotonic_nanoseconds() {
  const Instant now = read_monotonic_clock();
  // Seconds scaled by a billion, plus nanoseconds. For example, 12 s and 5 ns give 12000000005.
  return now.sec * 1'000'000'000 + now.nsec;
}

Instant read_wall_clock() { return read_clock(CLOCK_REALTIME); }

void sleep_until_monotonic(Instant deadline) {
  timespec until{};
  until.tv_sec = deadline.sec;
  until.tv_nsec = deadline.nsec;
  // An absolute deadline: a sleep woken early by a signal goes back to sleep for what remains.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

std::uint64_t read_random_bits() {
  std::uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's source is not ready.
  // Such a failure, or a short read, falls through to the clock mix.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  const Instant now = read_monotonic_clock();
  const Instant wall = read_wall_clock();
  // Combines both clocks' nanoseconds and the wall clock's seconds by multiplying, shifting and
  // xoring.
  return static_cast<std::uint64_t>(now.nsec) * 0x9E3779B97F4A7C15ULL ^
         static_cast<std::uint64_t>(wall.nsec) << 21U ^ static_cast<std::uint64_t>(wall.sec);
}

}  // namespace sidecar
