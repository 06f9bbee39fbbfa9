#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/pipewire/pipewire_facts.h"
#include "host/pulse/pulse_facts.h"
#include "host/x11/screen_reads.h"
#include "host/x11/window_facts.h"

namespace sidecar {

enum class ServerKind {
  display,   // an X display: its windows and who reads its screen
  pipewire,  // a PipeWire session: its graph of audio and screen streams
  pulse,     // a PulseAudio daemon: its listing
};

// A server followed keeps its id for as long as it is followed; one found again after it went
// is a new server with a new id.
using ServerId = std::uint32_t;

// The latest facts of one server the sidecar follows. The ones the environment names come first
// in every list, one of each kind; the user's others follow.
struct ServerFacts {
  ServerId id = 0;
  ServerKind kind = ServerKind::display;
  bool named = false;  // the environment names it
  // How reasons name it: "X display :1", "the PipeWire session at /run/user/1000/pipewire-0".
  std::string label;
  // A display's.
  std::shared_ptr<const WindowSnapshot> windows;
  std::shared_ptr<const ScreenReadSnapshot> reads;
  // A PipeWire session's.
  std::shared_ptr<const PipewireSnapshot> graph;
  // A PulseAudio daemon's.
  std::shared_ptr<const PulseSnapshot> pulse;
};

using ServerList = std::vector<ServerFacts>;

}  // namespace sidecar
