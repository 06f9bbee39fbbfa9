#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"

namespace sidecar {

// The window types of a client's _NET_WM_WINDOW_TYPE, as bits.
enum WindowTypeBit : std::uint32_t {
  window_type_normal = 1U << 0U,
  window_type_dock = 1U << 1U,
  window_type_desktop = 1U << 2U,
  window_type_toolbar = 1U << 3U,
  window_type_menu = 1U << 4U,
  window_type_utility = 1U << 5U,
  window_type_splash = 1U << 6U,
  window_type_dialog = 1U << 7U,
  window_type_dropdown_menu = 1U << 8U,
  window_type_popup_menu = 1U << 9U,
  window_type_tooltip = 1U << 10U,
  window_type_notification = 1U << 11U,
  window_type_combo = 1U << 12U,
  window_type_dnd = 1U << 13U,
  window_type_panel = 1U << 14U,  // not in the standard; toolkits write it for their panels
};

// What the X server says of one top-level window: the child of the root (its frame, when a window
// manager has put it in one) and the client window inside it that the rules judge. Plain facts,
// read from the server; what the client says of itself (its pid property) is not among them.
struct WindowFacts {
  std::uint32_t frame = 0;   // the child of the root
  std::uint32_t client = 0;  // the client window judged; the frame itself when there is none
  // The client's process as the server knows it (X-Resource extension); nothing when it cannot
  // tell (a client over TCP, or a server without the extension).
  std::optional<std::uint32_t> owner_pid;
  std::string wm_class;  // the class part of WM_CLASS, bytes as they are (may be empty)
  // The frame's place on the root, and the client's size and depth.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  bool override_redirect = false;  // of the frame: the window manager does not manage it
  bool above = false;              // _NET_WM_STATE_ABOVE or _NET_WM_STATE_STAYS_ON_TOP
  std::uint32_t types = 0;         // WindowTypeBit
  // The lower _NET_WM_WINDOW_OPACITY of the client and its frame; nothing when neither has one.
  std::optional<std::uint32_t> opacity;
  // The client's input shape when it has one (SHAPE extension): the area it covers and the size
  // of the rectangle that bounds it.
  struct InputShape {
    std::uint64_t area = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const InputShape&, const InputShape&) = default;
  };
  std::optional<InputShape> input;

  friend bool operator==(const WindowFacts&, const WindowFacts&) = default;
};

// What the sidecar can see of windows.
enum class WindowCoverage { none, x11, xwayland };

// The latest facts of the window thread, or why there are none.
struct WindowSnapshot {
  WindowCoverage coverage = WindowCoverage::none;
  // Why nothing is seen; empty while something is.
  std::string reason;
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  // The mapped top-level windows, bottom of the stack first.
  std::vector<WindowFacts> windows;
  // The processes of the clients holding the window manager's selection (WM_S0) and the
  // compositor's (_NET_WM_CM_S0) as the server knows them; nothing when no one holds it or the
  // server cannot tell.
  std::optional<std::uint32_t> window_manager_pid;
  std::optional<std::uint32_t> compositor_pid;
  // Counts the scans, so a reader can tell a new one from the last.
  std::uint64_t generation = 0;
};

}  // namespace sidecar
