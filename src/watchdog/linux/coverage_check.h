#pragma once

#include <optional>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "host/pipewire/audio_facts.h"
#include "host/pulse/pulse_source.h"
#include "host/x11/screen_reads.h"
#include "host/x11/window_facts.h"

namespace sidecar {

// What the sidecar sees of windows, audio and the screen; a missing snapshot is no source at all.
CoveragePayload coverage_of(const WindowSnapshot* windows, const AudioSnapshot* audio,
                            const ScreenReadSnapshot* screen_reads,
                            const PulseSnapshot* pulse = nullptr);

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
