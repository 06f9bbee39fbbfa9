// A window manager for the window tests that nests each client two levels below its frame, as
// KWin does (frame, wrapper, client): it takes the screen's manager selection, frames every
// window that asks to be mapped, marks the client with WM_STATE and lists it in _NET_CLIENT_LIST.
// It prints "managing" once it holds the screen, then runs until killed.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/x_atom.h"

using sidecar::testing::atom;

// Registers as the window manager of the first screen, prints "managing", then frames each client
// whose map request it gets, until the connection ends.
int main() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t root = screen->root;
  // Only one client at a time may select SUBSTRUCTURE_REDIRECT on the root window. The checked
  // request fails if another client already has, and this program then exits with 2.
  const std::uint32_t redirect =
      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_generic_error_t* error = xcb_request_check(
      connection,
      xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &redirect));
  if (error != nullptr) return 2;  // another manager runs
  // The owner is a 1x1 input-only window placed at -1,-1. It exists only to hold the selection and
  // the check property.
  const xcb_window_t owner = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, owner, root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(connection, owner, atom(connection, "WM_S0"), XCB_CURRENT_TIME);
  const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
  // Both root and owner point at owner, the pair EWMH clients check to find a running manager.
  for (const xcb_window_t window : {root, owner}) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, check, XCB_ATOM_WINDOW, 32, 1,
                        &owner);
  }
  const xcb_atom_t wm_state = atom(connection, "WM_STATE");
  const xcb_atom_t client_list = atom(connection, "_NET_CLIENT_LIST");
  std::vector<xcb_window_t> clients;
  // Flushes before printing, so the selection and properties have been sent before a test reacts
  // to "managing".
  xcb_flush(connection);
  std::printf("managing\n");
  std::fflush(stdout);

  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    // Clears the high bit, which marks events sent with SendEvent.
    const std::uint8_t type = event->response_type & 0x7FU;
    if (type == XCB_MAP_REQUEST) {
      const xcb_window_t client = reinterpret_cast<xcb_map_request_event_t*>(event)->window;
      xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(connection, xcb_get_geometry(connection, client), nullptr);
      // Falls back to 100x100 at 0,0 when the geometry query fails.
      const std::uint16_t width = geometry != nullptr ? geometry->width : 100;
      const std::uint16_t height = geometry != nullptr ? geometry->height : 100;
      const std::int16_t x = geometry != nullptr ? geometry->x : 0;
      const std::int16_t y = geometry != nullptr ? geometry->y : 0;
      std::free(geometry);
      const xcb_window_t frame = xcb_generate_id(connection);
      const xcb_window_t wrapper = xcb_generate_id(connection);
      // The frame is 20 pixels taller than the client and holds the wrapper at y=20, with the
      // client at 0,0 inside the wrapper. A 400x300 client gets a 400x320 frame.
      xcb_create_window(connection, XCB_COPY_FROM_PARENT, frame, root, x, y, width,
                        static_cast<std::uint16_t>(height + 20), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_create_window(connection, XCB_COPY_FROM_PARENT, wrapper, frame, 0, 20, width, height, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_reparent_window(connection, client, wrapper, 0, 0);
      // WM_STATE is set to NormalState (1) with no icon window.
      const std::uint32_t normal[] = {1, XCB_NONE};
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, client, wm_state, wm_state, 32, 2,
                          normal);
      clients.push_back(client);
      // Rewrites the whole list of every client framed so far.
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, client_list, XCB_ATOM_WINDOW, 32,
                          static_cast<std::uint32_t>(clients.size()), clients.data());
      // Client and wrapper are mapped before the frame, so the client is already visible inside
      // the frame when the frame appears.
      xcb_map_window(connection, client);
      xcb_map_window(connection, wrapper);
      xcb_map_window(connection, frame);
    } else if (type == XCB_CONFIGURE_REQUEST) {
      const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
      const std::uint32_t size[] = {request->width, request->height};
      // Only width and height are honoured; position, border and stacking requests are dropped.
      xcb_configure_window(connection, request->window,
                           XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    }
    std::free(event);
    xcb_flush(connection);
  }
  // Reached when xcb_wait_for_event returns null, which means the connection has broken.
  xcb_disconnect(connection);
  return 0;
}
