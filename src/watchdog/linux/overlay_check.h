#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/instant.h"
#include "host/x11/window_facts.h"
#include "watchdog/detection/overlay_rule.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The overlay-window step. It remembers since when each window has been an overlay.
class OverlayCheck {
 public:
  // The overlay windows of `windows` (nothing when there are none) that have held long enough
  // and are not the host's, with their owners' pids. A small bar of a process whose share of the
  // screen is reported (`sharing`) is that share's, not an overlay.
  std::vector<OverlayWindowMatch> matches(const WindowSnapshot* windows, const System& system,
                                          std::uint32_t own_pid, Instant now,
                                          const std::set<std::uint32_t>& sharing = {});

 private:
  OverlayClock clock;
};

}  // namespace sidecar
