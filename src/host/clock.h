#pragma once

#include <cstdint>

#include "base/instant.h"

namespace sidecar {

// The system's monotonic clock (it starts at boot and never goes back).
Instant read_monotonic_clock();
// The same in nanoseconds, for the connected sources' deadlines.
std::int64_t monotonic_nanoseconds();
// The real-time clock: time since the Unix epoch, negative when set before it.
Instant read_wall_clock();
// Sleeps until `deadline` on the monotonic clock; a signal that interrupts the sleep does not
// shorten it.
void sleep_until_monotonic(Instant deadline);
// 64 bits from the kernel's random source; from the clocks when it cannot give them.
std::uint64_t read_random_bits();

}  // namespace sidecar
