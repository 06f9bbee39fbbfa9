#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "host/servers/server_facts.h"

namespace sidecar {

// What one server lets the sidecar see, and why not where it sees nothing.
struct ServerCoverage {
  ServerKind kind = ServerKind::display;
  bool named = false;
  std::string label;
  // "x11" or "xwayland" for a display's windows, "pipewire", "pulseaudio"; empty when nothing.
  std::string value;
  // Why `value` is empty; nothing when the server has no facts at all yet.
  std::optional<std::string> reason;
  // Whether its screen's readers are seen (a display's recording, a PipeWire session's graph),
  // and why not for a display.
  bool screen = false;
  std::optional<std::string> screen_reason;
  // A PipeWire session's folder holds a PulseAudio daemon's socket and no PipeWire socket.
  bool pulseaudio_alone = false;
  // A PulseAudio socket that PipeWire serves: that session's, not a daemon of its own.
  bool pipewires_pulse = false;
};
ServerCoverage coverage_of(const ServerFacts& server);

// What the sidecar sees of windows, audio and the screen: the named servers give the values and
// reasons; where the named one of a kind sees nothing, the first other one that does gives the
// value, and the reasons say which others are followed (and why not seen, where they are not).
CoveragePayload fold_coverage(const std::vector<ServerCoverage>& servers);

// The coverage step. It remembers what it last reported, and when.
class CoverageCheck {
 public:
  // `coverage` when it differs from what was last reported and the last report is at least 5 s
  // old; nothing otherwise.
  std::optional<CoveragePayload> change(const CoveragePayload& coverage, Instant now) const;
  void reported(CoveragePayload coverage, Instant now);

 private:
  std::optional<CoveragePayload> last;
  std::optional<Instant> last_at;
};

}  // namespace sidecar
