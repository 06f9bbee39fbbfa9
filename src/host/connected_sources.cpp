#include "host/connected_sources.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "host/loop/connection_loop.h"
#include "host/pipewire/audio_source.h"
#include "host/pulse/pulse_source.h"
#include "host/sockets/unix_peers.h"
#include "host/x11/screen_read_source.h"
#include "host/x11/window_source.h"

namespace sidecar {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Every connected source of the process, and the loop that serves them, in the order it serves
// them. Never destroyed: the thread lives as long as the process.
struct ConnectedSources {
  AudioSource audio{variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR"), "/proc",
                    listeners_among};
  WindowSource windows{variable("DISPLAY"), !variable("WAYLAND_DISPLAY").value_or("").empty()};
  ScreenReadSource screen_reads{variable("DISPLAY")};
  PulseSource pulse{variable("PULSE_SERVER"), variable("XDG_RUNTIME_DIR"),
                    [](const std::string& path) {
                      const auto peers = peers_of("/proc", path);
                      return peers ? std::optional(peers->connections) : std::nullopt;
                    }};
  ConnectionLoop loop{{&audio, &windows, &screen_reads, &pulse}};
};

ConnectedSources& connected_sources() {
  static ConnectedSources* const sources = new ConnectedSources();
  return *sources;
}

}  // namespace

std::shared_ptr<const WindowSnapshot> read_windows() {
  return connected_sources().windows.snapshot();
}

std::shared_ptr<const AudioSnapshot> read_audio() { return connected_sources().audio.snapshot(); }

std::shared_ptr<const PulseSnapshot> read_pulse() { return connected_sources().pulse.snapshot(); }

std::shared_ptr<const ScreenReadSnapshot> read_screen_reads() {
  return connected_sources().screen_reads.snapshot();
}

}  // namespace sidecar
