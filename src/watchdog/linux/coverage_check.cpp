#include "watchdog/linux/coverage_check.h"

#include <utility>

namespace sidecar {
namespace {

// At most one coverage line in this time, however often the coverage changes.
constexpr Duration coverage_spacing{5, 0};

}  // namespace

CoveragePayload coverage_of(const WindowSnapshot* windows, const AudioSnapshot* audio) {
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
  // Screen captures are seen in the same PipeWire session as audio.
  if (audio && audio->coverage == AudioCoverage::pipewire) {
    coverage.audio = coverage.screen = "pipewire";
  } else {
    coverage.audio = coverage.screen = "none";
    coverage.audio_reason = coverage.screen_reason = audio ? audio->reason : "no audio source";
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
