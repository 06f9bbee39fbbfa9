#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/instant.h"
#include "host/x11/window_facts.h"
#include "watchdog/detection/overlay_rule.h"
#include "watchdog/linux/desktop_programs.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The overlay-window step. It remembers since when each window has been an overlay, and which
// processes run programs of the system's.
class OverlayCheck {
 public:
  // Program files and the notification service's owner are read through `platform`.
  explicit OverlayCheck(const Platform& platform);

  // The overlay windows of `windows` (nothing when there are none) that have held long enough
  // and are not the host's, with their owners' pids. A small bar of a process whose share of the
  // screen is reported (`sharing`) is that share's, not an overlay. The desktop's own windows are
  // not overlays: every window of the holder of the window manager's or the compositor's
  // selection, and the notifications of the notification service's owner, when that process runs
  // a program of the system's.
  std::vector<OverlayWindowMatch> matches(const WindowSnapshot* windows, const System& system,
                                          const HostTree& host, Instant now,
                                          const std::set<std::uint32_t>& sharing = {});

 private:
  // Whether a window is the desktop's own.
  bool of_desktop(const WindowFacts& window, const WindowSnapshot& windows, const System& system,
                  std::optional<std::uint32_t> notifier);

  std::function<std::optional<std::uint32_t>()> notification_service;
  DesktopPrograms desktop;
  OverlayClock clock;
};

}  // namespace sidecar
