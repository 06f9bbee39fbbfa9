// Reads the X screen the ways capturers do, for the screen tests and measurements:
//   screen_grabber getimage FPS   core GetImage of the whole root, FPS times a second
//   screen_grabber copy FPS [bar W H]
//                                 asks for the cursor's image, then copies the whole root into a
//                                 pixmap of its own, FPS times a second (a browser's share); with
//                                 `bar`, it shows a W x H window as a browser shows while it
//                                 shares: always on top, at opacity 0.96
//   screen_grabber ownpixmap FPS  copies the whole root into a pixmap of its own and reads that
//                                 pixmap back, FPS times a second
//   screen_grabber strips FPS     core GetImage of the root in 8 strips, FPS frames a second
// An FPS of 0 reads as fast as the server answers (copies: as fast as it takes them). Runs until
// killed.
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// XFIXES GetCursorImage, sent without the extension's library.
void ask_cursor_image(xcb_connection_t* connection) {
  static xcb_extension_t xfixes = {"XFIXES", 0};
  // QueryVersion first: the server answers nothing else of XFIXES before it.
  struct {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint32_t client_major, client_minor;
  } version{0, 0, 3, 5, 0};
  // libxcb writes into the two slots before the request's own.
  iovec parts[3];
  parts[2] = {&version, sizeof version};
  xcb_protocol_request_t request = {1, &xfixes, 0, 0};
  const unsigned asked = xcb_send_request(connection, 0, parts + 2, &request);
  free(xcb_wait_for_reply(connection, asked, nullptr));
  struct {
    std::uint8_t major, minor;
    std::uint16_t length;
  } cursor{0, 0, 1};
  parts[2] = {&cursor, sizeof cursor};
  request = {1, &xfixes, 4, 0};
  free(xcb_wait_for_reply(connection, xcb_send_request(connection, 0, parts + 2, &request),
                          nullptr));
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return found;
}

void show_bar(xcb_connection_t* connection, const xcb_screen_t* screen, std::uint16_t width,
              std::uint16_t height) {
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root,
                    static_cast<std::int16_t>((screen->width_in_pixels - width) / 2),
                    static_cast<std::int16_t>(screen->height_in_pixels - height), width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const xcb_atom_t above = atom(connection, "_NET_WM_STATE_ABOVE");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_STATE"),
                      XCB_ATOM_ATOM, 32, 1, &above);
  const std::uint32_t opacity = 0xF4F4F4F4U;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                      atom(connection, "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                      &opacity);
  xcb_map_window(connection, window);
  xcb_flush(connection);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const int fps = argc > 2 ? std::atoi(argv[2]) : 0;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const auto width = screen->width_in_pixels, height = screen->height_in_pixels;
  const auto frame = [&] {
    if (fps > 0) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps));
  };
  if (mode == "getimage") {
    while (xcb_connection_has_error(connection) == 0) {
      free(xcb_get_image_reply(connection,
                               xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0,
                                             0, width, height, ~0U),
                               nullptr));
      frame();
    }
  } else if (mode == "ownpixmap") {
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    const std::uint32_t include = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_create_gc(connection, gc, pixmap, XCB_GC_SUBWINDOW_MODE, &include);
    while (xcb_connection_has_error(connection) == 0) {
      xcb_copy_area(connection, screen->root, pixmap, gc, 0, 0, 0, 0, width, height);
      free(xcb_get_image_reply(
          connection,
          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, width, height, ~0U),
          nullptr));
      frame();
    }
  } else if (mode == "strips") {
    const auto strip = static_cast<std::uint16_t>(height / 8);
    while (xcb_connection_has_error(connection) == 0) {
      for (int i = 0; i < 8; ++i) {
        free(xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0,
                          static_cast<std::int16_t>(i * strip), width, strip, ~0U),
            nullptr));
      }
      frame();
    }
  } else if (mode == "copy") {
    if (argc > 5 && std::string(argv[3]) == "bar") {
      show_bar(connection, screen, static_cast<std::uint16_t>(std::atoi(argv[4])),
               static_cast<std::uint16_t>(std::atoi(argv[5])));
    }
    ask_cursor_image(connection);
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    const std::uint32_t include = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_change_gc(connection, gc, XCB_GC_SUBWINDOW_MODE, &include);
    for (unsigned n = 0; xcb_connection_has_error(connection) == 0; ++n) {
      xcb_copy_area(connection, screen->root, pixmap, gc, 0, 0, 0, 0, width, height);
      // A round trip now and then, so that a flood is not only in the socket.
      if (fps > 0 || n % 1024 == 0) {
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
      }
      frame();
    }
  }
  xcb_disconnect(connection);
  return 0;
}
