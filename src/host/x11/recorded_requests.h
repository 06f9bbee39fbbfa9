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
inline constexpr std::uint8_t render_create_picture = 4;
inline constexpr std::uint8_t render_composite = 8;
}  // namespace x_request

// Whose requests a recorded request is: the core protocol's, or an extension's (whose major
// opcode the server chooses).
enum class RequestFamily : std::uint8_t { core, shm, composite, damage, xfixes, render };

// How closely a client is watched: what every client has recorded, then also the copies of the
// clients there were when the recording started (one of them may be sharing already), then
// everything that can carry the screen, of a suspect's.
enum class Watch : std::uint8_t { reads, copies, suspect };

struct RecordedRequest {
  RequestFamily family;
  std::uint8_t opcode;  // the major opcode of a core request, the minor of an extension's
  Watch from;           // recorded of clients watched this closely or more
};

inline constexpr std::array<RecordedRequest, 15> recorded_requests{{
    {RequestFamily::core, x_request::get_image, Watch::reads},
    {RequestFamily::core, x_request::copy_area, Watch::copies},
    {RequestFamily::core, x_request::copy_plane, Watch::copies},
    {RequestFamily::shm, x_request::shm_get_image, Watch::reads},
    {RequestFamily::shm, x_request::shm_create_pixmap, Watch::reads},
    {RequestFamily::composite, x_request::composite_redirect_window, Watch::reads},
    {RequestFamily::composite, x_request::composite_redirect_subwindows, Watch::reads},
    {RequestFamily::composite, x_request::composite_name_window_pixmap, Watch::reads},
    {RequestFamily::damage, x_request::damage_create, Watch::reads},
    {RequestFamily::damage, x_request::damage_destroy, Watch::reads},
    {RequestFamily::xfixes, x_request::xfixes_get_cursor_image, Watch::reads},
    {RequestFamily::xfixes, x_request::xfixes_get_cursor_image_and_name, Watch::reads},
    // Pictures are made rarely, and whose drawable each shows must be known before a client is
    // suspected; pictures are composited all the time, by every toolkit, and only a suspect's
    // compositing is recorded.
    {RequestFamily::render, x_request::render_create_picture, Watch::reads},
    {RequestFamily::render, x_request::render_composite, Watch::suspect},
}};

}  // namespace sidecar
