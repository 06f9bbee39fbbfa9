#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/servers/server_facts.h"

namespace sidecar {

// The latest facts of every server the sidecar follows: the display, PipeWire session and
// PulseAudio daemon the process's environment names (DISPLAY, WAYLAND_DISPLAY, PIPEWIRE_REMOTE,
// PULSE_SERVER, XDG_RUNTIME_DIR) first, then the user's others, looked for at start and then
// every half minute. The sources and the one thread that serves them all start on the first
// call, and last as long as the process.
ServerList read_servers();

// The folders the user's servers put their sockets in: the X displays', and the runtime folder
// of the audio daemons (when XDG_RUNTIME_DIR names one).
std::vector<std::string> read_server_folders();
// The process that owns the notification service on the user's session bus, as the bus last
// answered (asked at start and then every half minute by the same thread).
std::optional<std::uint32_t> read_notification_service();

}  // namespace sidecar
