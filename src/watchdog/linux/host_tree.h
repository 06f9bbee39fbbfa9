#pragma once

#include <cstdint>

#include "host/proc/process.h"

namespace sidecar {

class System;

// Whether `pid` is the host (the parent of the sidecar, whose pid is `own_pid`) or one of its
// descendants, as the table knows them.
bool belongs_to_host(const System& system, std::uint32_t own_pid, Pid pid);

}  // namespace sidecar
