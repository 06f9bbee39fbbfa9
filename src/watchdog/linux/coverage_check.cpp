#include "watchdog/linux/coverage_check.h"

#include <utility>

namespace sidecar {
namespace {

// At most one coverage line in this time, however often the coverage changes.
constexpr Duration coverage_spacing{5, 0};

}  // namespace

CoveragePayload coverage_of(const WindowSnapshot* windows, const AudioSnapshot* audio,
                            const ScreenReadSnapshot* screen_reads, const PulseSnapshot* pulse) {
  CoveragePayload coverage;
  switch (windows ? windows->coverage : WindowCoverage::none) {
    case WindowCoverage::x11:
      coverage.windows = "x11";
      break;
    case WindowCoverage::xwayland:
      coverage.windows = "xwayland";
      break;
    case WindowCoverage::none:
      coverage.windows = "none";
      coverage.windows_reason = windows ? windows->reason : "no window source";
      break;
  }
  const bool pipewire = audio && audio->coverage == AudioCoverage::pipewire;
  const std::string pipewire_reason = audio ? audio->reason : "no audio source";
  if (pipewire) {
    coverage.audio = "pipewire";
  } else if (pulse && pulse->covered) {
    coverage.audio = "pulseaudio";
  } else {
    coverage.audio = "none";
    // Where the session's pulse server is PulseAudio itself, why it is not followed says more.
    const bool pulse_daemon = pipewire_reason.starts_with("a PulseAudio server runs without");
    coverage.audio_reason = pulse_daemon && pulse ? pulse->reason : pipewire_reason;
  }
  // Screen captures are seen in the same PipeWire session as audio, and in the X server's
  // recording.
  const bool x11 = screen_reads && screen_reads->recording;
  if (x11 && pipewire) {
    coverage.screen = "x11+pipewire";
  } else if (x11) {
    coverage.screen = "x11";
  } else if (pipewire) {
    coverage.screen = "pipewire";
  } else {
    coverage.screen = "none";
    coverage.screen_reason = "X11: " + (screen_reads ? screen_reads->reason : "no screen source") +
                             "; PipeWire: " + pipewire_reason;
  }
  return coverage;
}

std::optional<CoveragePayload> CoverageCheck::change(const CoveragePayload& coverage,
                                                     Instant now) const {
  if (coverage == last) return std::nullopt;
  if (last_at && elapsed_since(*last_at, now) < coverage_spacing) return std::nullopt;
  return coverage;
}

void CoverageCheck::reported(CoveragePayload coverage, Instant now) {
  last = std::move(coverage);
  last_at = now;
}

}  // namespace sidecar
