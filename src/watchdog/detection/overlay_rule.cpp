/*
 * Decides, from what the X server knows of a window, whether it is an overlay, explains why in a
 * readable reason, and times how long each client has stayed one. judge_window drops small
 * windows, docks along an edge and desktop windows, then requires a window that both stays above
 * and can be seen through, and fills an OverlayJudgement. fits_share_indicator is a separate size
 * test the caller applies to an overlay already found. OverlayClock::held is meant to be called
 * once per look with that look's overlays, and replaces its map each time.
 */
#include "watchdog/detection/overlay_rule.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace sidecar {
namespace {

// Overlays of these types wait for the longer transient hold and are never marked high.
constexpr std::uint32_t transient_types =
    window_type_tooltip | window_type_menu | window_type_dropdown_menu | window_type_popup_menu |
    window_type_combo | window_type_dnd | window_type_notification | window_type_splash;

// Window types by name, in the order of WindowTypeBit.
constexpr std::array<std::string_view, 15> type_names = {
    "normal",  "dock",         "desktop", "toolbar",       "menu",
    "utility", "splash",       "dialog",  "dropdown menu", "popup menu",
    "tooltip", "notification", "combo",   "dnd",           "panel"};

// Uses the frame size, not the client size: a window at x = 1800 with frame width 120 on a
// 1920-wide screen has right edge 1920 and so touches the edge.
bool touches_edge(const WindowFacts& window, std::uint32_t screen_width,
                  std::uint32_t screen_height) {
  // Summing in 64 bits keeps a large coordinate plus a large width from overflowing.
  const std::int64_t right = std::int64_t{window.x} + window.frame_width;
  const std::int64_t bottom = std::int64_t{window.y} + window.frame_height;
  return window.x <= 0 || window.y <= 0 || right >= std::int64_t{screen_width} ||
         bottom >= std::int64_t{screen_height};
}

}  // namespace

bool fits_share_indicator(const WindowFacts& window, std::uint32_t screen_width,
                          std::uint32_t screen_height) {
  // Area times 20 within the screen's area means a twentieth or less: on 1920x1080 (2,073,600), a
  // 1000x100 bar gives 2,000,000 and fits, while 1100x100 does not.
  const std::uint64_t area = std::uint64_t{window.width} * window.height;
  return window.height <= 100 && area * 20 <= std::uint64_t{screen_width} * screen_height;
}

std::optional<OverlayJudgement> judge_window(const WindowFacts& window, std::uint32_t screen_width,
                                             std::uint32_t screen_height) {
  const std::uint64_t area = std::uint64_t{window.width} * window.height;
  // Both sides must reach 32 and the area 16,000, so a 100x150 window (15,000) is dropped although
  // each side passes.
  if (window.width < 32 || window.height < 32 || area < 16'000) return std::nullopt;
  const bool dock = (window.types & window_type_dock) != 0;
  // A dock that touches no edge floats over other windows and counts as staying above; one along
  // an edge is a panel and is dropped unless it is override-redirect.
  const bool floating_dock = dock && !touches_edge(window, screen_width, screen_height);
  if (dock && !floating_dock && !window.override_redirect) return std::nullopt;
  if ((window.types & window_type_desktop) != 0 && !window.override_redirect) return std::nullopt;
  const bool stays_above = window.override_redirect || window.above || floating_dock;
  const bool argb = window.depth == 32;
  // Only an opacity property below its largest value is translucent; a window with no property is
  // opaque.
  const bool translucent = window.opacity && *window.opacity < 0xFFFFFFFFU;
  // Click-through when the input shape covers under 1 % of the window: a 1x1 input over a 200x200
  // window gives 100 < 40,000.
  const bool click_through = window.input && window.input->area * 100 < area;
  if (!stays_above || !(argb || translucent || click_through)) return std::nullopt;

  OverlayJudgement judgement;
  judgement.transient = (window.types & transient_types) != 0;
  judgement.high = (click_through || translucent) && !judgement.transient;
  judgement.layer = window.override_redirect ? 2 : window.above ? 1 : 0;
  // Opacity as a fraction of its largest value: 0x7FFFFFFF gives about 0.50.
  judgement.alpha = translucent ? static_cast<float>(static_cast<double>(*window.opacity) /
                                                     static_cast<double>(0xFFFFFFFFU))
                                : 1.0F;
  std::string& reason = judgement.reason;
  reason = window.override_redirect ? "override-redirect"
           : window.above           ? "always-on-top"
                                    : "floating dock";
  if (click_through) reason += " click-through";
  if (translucent) reason += " translucent";
  reason += " window (";
  std::string details;
  const auto add = [&details](std::string_view detail) {
    if (!details.empty()) details += ", ";
    details += detail;
  };
  if (argb) add("ARGB");
  if (translucent) {
    std::array<char, 32> opacity{};
    std::snprintf(opacity.data(), opacity.size(), "opacity %.2f",
                  static_cast<double>(judgement.alpha));
    add(opacity.data());
  }
  if (click_through) {
    add(window.input->area == 0 ? std::string("input empty")
                                : "input " + std::to_string(window.input->width) + "x" +
                                      std::to_string(window.input->height));
  }
  // Bit 0 is "normal", which says nothing, so it is left out of the details.
  for (std::size_t bit = 0; bit < type_names.size(); ++bit) {
    if ((window.types & (1U << bit)) != 0 && bit != 0) add("type " + std::string(type_names[bit]));
  }
  reason += details + ")";
  return judgement;
}

// Builds a fresh map from the current overlays only, so a client absent from this call loses its
// start time. A client already present keeps its earlier start; a new one starts now and has held
// for nothing yet, so with holds of 5 and 60 seconds it is never returned on its first look.
std::vector<std::uint32_t> OverlayClock::held(
    const std::vector<std::pair<std::uint32_t, bool>>& overlays, Instant now) {
  std::map<std::uint32_t, Instant> next;
  std::vector<std::uint32_t> long_enough;
  for (const auto& [client, transient] : overlays) {
    const auto found = since.find(client);
    const Instant start = found != since.end() ? found->second : now;
    next.emplace(client, start);
    if (elapsed_since(start, now) >= (transient ? transient_overlay_hold : overlay_hold)) {
      long_enough.push_back(client);
    }
  }
  since = std::move(next);
  return long_enough;
}

}  // namespace sidecar
