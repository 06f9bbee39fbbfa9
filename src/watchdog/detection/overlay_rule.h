#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "host/x11/window_facts.h"

namespace sidecar {

// What makes a window an overlay, judged on what the X server knows of it, never on what its
// client says of itself (its pid property, its name).
struct OverlayJudgement {
  bool transient = false;  // a tooltip, menu, combo, drag-and-drop, notification or splash
  bool high = false;       // click-through or translucent, and not transient
  std::int64_t layer = 0;  // 2 override-redirect, 1 above others, 0 a floating dock
  float alpha = 1.0F;      // the opacity property over its largest value
  std::string reason;      // "always-on-top click-through window (ARGB, input 1x1)"

  friend bool operator==(const OverlayJudgement&, const OverlayJudgement&) = default;
};

// An overlay is a window at least 32 x 32 and 16,000 square pixels that stays above others
// (override-redirect, _NET_WM_STATE_ABOVE or _STAYS_ON_TOP, or a dock that touches no edge of the
// screen) and can be seen through (a 32-bit visual, an opacity below full, or an input shape
// covering under 1 % of it); not a dock along an edge of the screen, nor a desktop window unless
// it is override-redirect. Nothing when `window` is none. Whose it is, and for how long it has
// been one, are for the caller.
std::optional<OverlayJudgement> judge_window(const WindowFacts& window, std::uint32_t screen_width,
                                             std::uint32_t screen_height);

// Whether an overlay may be the small bar a program shows while it shares the screen (a browser
// shows one, always on top and a little translucent): no more than 100 pixels high and a twentieth
// of the screen. It only stands aside for the program whose share of the screen is being reported;
// an assistant's answers do not fit in it.
bool fits_share_indicator(const WindowFacts& window, std::uint32_t screen_width,
                          std::uint32_t screen_height);

// How long a window must be an overlay before it is reported.
inline constexpr Duration overlay_hold{5, 0};
inline constexpr Duration transient_overlay_hold{60, 0};

// Since when each window has been an overlay without a break: a window that stops being one, or
// goes, starts again from nothing.
class OverlayClock {
 public:
  // Records this look at the windows (`overlays` are the clients judged overlays now, with
  // whether each is transient) and returns the clients that have been overlays long enough.
  std::vector<std::uint32_t> held(const std::vector<std::pair<std::uint32_t, bool>>& overlays,
                                  Instant now);

 private:
  std::map<std::uint32_t, Instant> since;
};

}  // namespace sidecar
