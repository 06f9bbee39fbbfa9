/*
 * Finds overlay windows in a window snapshot and reports the ones that have stayed long enough.
 * Each window is judged by `judge_window`, and the desktop's own windows are dropped. The
 * `(client, transient)` pairs go to `OverlayClock`, which returns the clients that have held long
 * enough. Those windows are then filtered for the host's own and for share-indicator bars, and a
 * payload is built for each that remains.
 */
#include "watchdog/linux/overlay_check.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "host/platform.h"
#include "host/proc/system.h"
#include "watchdog/linux/host_tree.h"

namespace sidecar {

OverlayCheck::OverlayCheck(const Platform& platform)
    : notification_service(platform.notification_service), desktop(platform) {}

bool OverlayCheck::of_desktop(const WindowFacts& window, const WindowSnapshot& windows,
                              const System& system, std::optional<std::uint32_t> notifier) {
  // A window without an owner pid is never the desktop's.
  if (!window.owner_pid) return false;
  const std::uint32_t owner = *window.owner_pid;
  const bool holder = owner == windows.window_manager_pid || owner == windows.compositor_pid;
  // `notifier` is optional, so this is false when there is no notification service owner.
  const bool notification = owner == notifier && (window.types & window_type_notification) != 0;
  // Holding a selection or being the notifier is not enough: the owner must also run a program of
  // the system's.
  return (holder || notification) && desktop.is_system(system, owner);
}

std::vector<OverlayWindowMatch> OverlayCheck::matches(const WindowSnapshot* windows,
                                                      const System& system, const HostTree& host,
                                                      Instant now,
                                                      const std::set<std::uint32_t>& sharing) {
  std::vector<OverlayWindowMatch> found_matches;
  if (!windows || windows->windows.empty()) {
    // The clock is still told that nothing is an overlay, so its timing restarts once windows come
    // back.
    clock.held({}, now);
    return found_matches;
  }
  struct Found {
    const WindowFacts* facts;
    OverlayJudgement judgement;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::uint32_t, bool>> overlays;
  // The notification service owner is asked once per call, not once per window.
  const std::optional<std::uint32_t> notifier = notification_service();
  for (const WindowFacts& window : windows->windows) {
    auto judgement = judge_window(window, windows->screen_width, windows->screen_height);
    if (!judgement || of_desktop(window, *windows, system, notifier)) continue;
    overlays.emplace_back(window.client, judgement->transient);
    found.push_back({&window, std::move(*judgement)});
  }
  const auto held = clock.held(overlays, now);
  // An empty `held` means no overlay has lasted long enough yet, so nothing is reported this poll.
  if (held.empty()) return found_matches;
  for (const Found& window : found) {
    if (std::find(held.begin(), held.end(), window.facts->client) == held.end()) continue;
    // A missing owner pid becomes 0. Such a window can never be excused as the host's or as a
    // share bar.
    const std::uint32_t owner = window.facts->owner_pid.value_or(0);
    // The host's own windows are its parent's and its descendants'.
    if (owner != 0 && host.contains(owner)) continue;
    if (owner != 0 && sharing.contains(owner) &&
        fits_share_indicator(*window.facts, windows->screen_width, windows->screen_height)) {
      continue;
    }
    const Process* entry = owner != 0 ? system.process(static_cast<Pid>(owner)) : nullptr;
    StealthOverlayPayload payload;
    payload.severity = window.judgement.high ? "high" : "medium";
    // The name comes from the running process if there is one, then the window's WM_CLASS, then
    // "unknown".
    payload.owner_name = entry                             ? entry->name
                         : !window.facts->wm_class.empty() ? to_utf8_lossy(window.facts->wm_class)
                                                           : "unknown";
    payload.owner_pid = owner;
    payload.window_layer = window.judgement.layer;
    payload.window_alpha = window.judgement.alpha;
    payload.matched_list = "window_rule";
    payload.capture_excluded = false;
    payload.method = "x11_window";
    payload.reason = window.judgement.reason;
    payload.os_note = windows->coverage == WindowCoverage::xwayland ? "xwayland" : "x11";
    found_matches.push_back({owner, std::move(payload)});
  }
  return found_matches;
}

}  // namespace sidecar
