#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/servers/other_servers.h"

namespace sidecar {

struct WindowSnapshot;
struct AudioSnapshot;
struct ScreenReadSnapshot;
struct PulseSnapshot;

// The latest facts of the process-wide connected sources. The sources and the one thread that
// serves them all start on the first call, with the process's environment (DISPLAY,
// WAYLAND_DISPLAY, PIPEWIRE_REMOTE, PULSE_SERVER, XDG_RUNTIME_DIR), and last as long as the
// process.
std::shared_ptr<const WindowSnapshot> read_windows();
std::shared_ptr<const AudioSnapshot> read_audio();
std::shared_ptr<const ScreenReadSnapshot> read_screen_reads();
std::shared_ptr<const PulseSnapshot> read_pulse();
// The latest facts of the user's displays and audio daemons that the environment does not name,
// looked for at start and then every half minute by the same thread.
OtherServers read_other_servers();
// The process that owns the notification service on the user's session bus, as the bus last
// answered (asked at start and then every half minute by the same thread).
std::optional<std::uint32_t> read_notification_service();

}  // namespace sidecar
