// A window made the way assistant overlays make theirs, for the window tests:
//   overlay-window panel SECONDS     an ARGB window, always on top, with a 1x1 input shape
//                                    (click-through) and the toolkit's panel type
//   overlay-window override SECONDS  an override-redirect window at opacity 0.85 that claims,
//                                    in _NET_WM_PID, to belong to process 1
//   overlay-window plain SECONDS     an ordinary window
//   overlay-window many SECONDS N    N ordinary windows, for the costs of a desktop of N windows
//   overlay-window churn SECONDS     an ordinary window made and destroyed every 100 ms
// It prints "mapped" once the server has the window, then stays for SECONDS.
#include <poll.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "support/x_atom.h"

namespace {

using sidecar::testing::atom;

// Sets `property` to one atom, interning both names with a round trip each.
void set_atoms(xcb_connection_t* connection, xcb_window_t window, const char* property,
               const char* value) {
  const xcb_atom_t item = atom(connection, value);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, property),
                      XCB_ATOM_ATOM, 32, 1, &item);
}

void set_cardinal(xcb_connection_t* connection, xcb_window_t window, const char* property,
                  std::uint32_t value) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, property),
                      XCB_ATOM_CARDINAL, 32, 1, &value);
}

// A 32-bit TrueColor visual of the screen, or 0.
xcb_visualid_t argb_visual(const xcb_screen_t* screen) {
  // Returns the first TrueColor visual among the depth-32 visuals.
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return visuals.data->visual_id;
    }
  }
  return 0;
}

}  // namespace

// Exit codes: 2 when arguments are missing, 3 when the connection fails, 4 when panel mode finds
// no 32-bit visual. A non-numeric SECONDS becomes 0, so the program exits right after printing
// "mapped".
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const long seconds = std::atol(argv[2]);
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) return 3;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  if (mode == "panel") {
    const xcb_visualid_t visual = argb_visual(screen);
    if (visual == 0) return 4;
    const xcb_colormap_t colormap = xcb_generate_id(connection);
    // A depth-32 window that differs from the root's depth needs its own colormap and border
    // pixel, or window creation fails with BadMatch.
    xcb_create_colormap(connection, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
    // Values follow the mask's bit order: background, border pixel, colormap.
    const std::uint32_t values[] = {0x40000000U, 0, colormap};
    xcb_create_window(connection, 32, window, screen->root, 200, 150, 420, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
    set_atoms(connection, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
    set_atoms(connection, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_PANEL");
    const xcb_rectangle_t one{0, 0, 1, 1};
    // Sets the input region to the top-left pixel alone, so input anywhere else in the window goes
    // through to what lies below.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                         XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 1, &one);
  } else if (mode == "override") {
    // Background pixel, then override_redirect set to 1, in mask bit order.
    const std::uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 600, 100, 320, 240, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // 0.85 of the full 0xFFFFFFFF scale.
    set_cardinal(connection, window, "_NET_WM_WINDOW_OPACITY", 0xD9999999U);
    set_cardinal(connection, window, "_NET_WM_PID", 1);
  } else if (mode == "many" || mode == "churn") {
    // Only many mode takes the count, so churn makes no extra windows.
    const int count = mode == "many" && argc > 3 ? std::atoi(argv[3]) : 0;
    const std::uint32_t values[] = {screen->white_pixel};
    for (int i = 0; i < count; ++i) {
      const xcb_window_t extra = xcb_generate_id(connection);
      // Positions step by 10 pixels and wrap every 50 windows across and every 40 down. For
      // example, i=53 lands at (30, 130).
      xcb_create_window(
          connection, XCB_COPY_FROM_PARENT, extra, screen->root,
          static_cast<std::int16_t>(10 * (i % 50)), static_cast<std::int16_t>(10 * (i % 40)), 300,
          200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
      xcb_map_window(connection, extra);
    }
    // Churn prints "mapped" before its first window exists. It never creates `window` and returns
    // from inside this branch.
    if (mode == "churn") {
      std::printf("mapped\n");
      std::fflush(stdout);
      // Each round takes about 100 ms: 50 ms mapped, then 50 ms destroyed. The loop stops early if
      // the connection breaks.
      for (const auto until = time(nullptr) + seconds; time(nullptr) < until;) {
        const xcb_window_t passing = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, passing, screen->root, 100, 100, 300,
                          200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        xcb_map_window(connection, passing);
        xcb_flush(connection);
        usleep(50'000);
        xcb_destroy_window(connection, passing);
        xcb_flush(connection);
        usleep(50'000);
        if (xcb_connection_has_error(connection) != 0) break;
      }
      xcb_disconnect(connection);
      return 0;
    }
    // Many mode also maps one ordinary 400x300 window at 50,50 beside the extras.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 50, 50, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
  } else {
    const std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 50, 50, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
  }
  // WM_CLASS holds the instance name and then the class, each NUL-terminated; sizeof counts the
  // final NUL, 16 bytes in all.
  const char wm_class[] = "overlay\0Overlay";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                      8, sizeof wm_class, wm_class);
  xcb_map_window(connection, window);
  // The reply to GetInputFocus arrives only after the server has handled every earlier request, so
  // "mapped" is printed after the map has taken effect.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  std::printf("mapped\n");
  std::fflush(stdout);
  // Stays for `seconds`, or until its server has gone.
  pollfd wait{xcb_get_file_descriptor(connection), POLLIN, 0};
  // Time is counted in whole seconds. Each pass waits up to a second on the connection, then
  // drains queued events so they do not pile up.
  for (const auto until = time(nullptr) + seconds; time(nullptr) < until;) {
    poll(&wait, 1, 1000);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
    if (xcb_connection_has_error(connection) != 0) break;
  }
  xcb_disconnect(connection);
  return 0;
}
