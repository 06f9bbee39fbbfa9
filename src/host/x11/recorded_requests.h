#pragma once

#include <array>
#include <cstdint>

namespace sidecar {

// The X requests the screen-read recording asks the server for, and the ledger decodes: one
// table, so that what is recorded and what is understood cannot drift apart.
namespace x_request {
// Core requests, by major opcode.
inline constexpr std::uint8_t copy_area = 62;
inline constexpr std::uint8_t copy_plane = 63;
inline constexpr std::uint8_t get_image = 73;
// Extension requests, by minor opcode.
inline constexpr std::uint8_t shm_get_image = 4;
inline constexpr std::uint8_t shm_create_pixmap = 5;
inline constexpr std::uint8_t composite_redirect_window = 1;
inline constexpr std::uint8_t composite_redirect_subwindows = 2;
inline constexpr std::uint8_t composite_name_window_pixmap = 6;
inline constexpr std::uint8_t damage_create = 1;
inline constexpr std::uint8_t damage_destroy = 2;
inline constexpr std::uint8_t xfixes_get_cursor_image = 4;
inline constexpr std::uint8_t xfixes_get_cursor_image_and_name = 25;
}  // namespace x_request

// Whose requests a recorded request is: the core protocol's, or an extension's (whose major
// opcode the server chooses).
enum class RequestFamily : std::uint8_t { core, shm, composite, damage, xfixes };

struct RecordedRequest {
  RequestFamily family;
  std::uint8_t opcode;  // the major opcode of a core request, the minor of an extension's
  bool suspects_only;   // recorded only of clients suspected of reading the screen
};

inline constexpr std::array<RecordedRequest, 12> recorded_requests{{
    {RequestFamily::core, x_request::get_image, false},
    {RequestFamily::core, x_request::copy_area, true},
    {RequestFamily::core, x_request::copy_plane, true},
    {RequestFamily::shm, x_request::shm_get_image, false},
    {RequestFamily::shm, x_request::shm_create_pixmap, false},
    {RequestFamily::composite, x_request::composite_redirect_window, false},
    {RequestFamily::composite, x_request::composite_redirect_subwindows, false},
    {RequestFamily::composite, x_request::composite_name_window_pixmap, false},
    {RequestFamily::damage, x_request::damage_create, false},
    {RequestFamily::damage, x_request::damage_destroy, false},
    {RequestFamily::xfixes, x_request::xfixes_get_cursor_image, false},
    {RequestFamily::xfixes, x_request::xfixes_get_cursor_image_and_name, false},
}};

}  // namespace sidecar
