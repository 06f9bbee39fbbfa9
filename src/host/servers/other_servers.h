#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/pipewire/audio_facts.h"
#include "host/pulse/pulse_source.h"
#include "host/x11/screen_reads.h"
#include "host/x11/window_facts.h"

namespace sidecar {

// The latest facts of the user's servers that the environment does not name, each with where it
// is: an X display by its name (":1"), a daemon by its socket.
struct OtherDisplay {
  std::string name;
  std::shared_ptr<const WindowSnapshot> windows;
  std::shared_ptr<const ScreenReadSnapshot> reads;
};
struct OtherPipewire {
  std::string socket;
  std::shared_ptr<const AudioSnapshot> audio;
};
struct OtherPulse {
  std::string socket;
  std::shared_ptr<const PulseSnapshot> pulse;
};
struct OtherServers {
  std::vector<OtherDisplay> displays;
  std::vector<OtherPipewire> pipewire;
  std::vector<OtherPulse> pulse;
};

}  // namespace sidecar
