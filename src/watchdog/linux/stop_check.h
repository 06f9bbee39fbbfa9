#pragma once

#include <optional>

#include "base/instant.h"

namespace sidecar {

// The stop step. It remembers when the last poll ended, and the longest stretch without a poll
// not yet reported.
class StopCheck {
 public:
  explicit StopCheck(Instant start);

  // A poll starts at `now`: a gap since the last one longer than any wait between polls explains
  // is remembered until reported.
  void poll_started(Instant now);
  void poll_ended(Instant now);
  std::optional<Duration> stopped_for() const { return unreported; }
  void reported() { unreported.reset(); }

 private:
  Instant last_poll_end;
  std::optional<Duration> unreported;
};

}  // namespace sidecar
