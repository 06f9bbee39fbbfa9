#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/pipewire/audio_facts.h"
#include "host/platform.h"
#include "watchdog/detection/screen_rule.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The screen-capture step. It remembers who reads each capture, as last found (by link, with the
// client's pids then: socket diagnostics run only for a link not seen before), and the shares it
// has reported as active, to say once when each has ended.
class ScreenCaptureCheck {
 public:
  // Socket diagnostics and program files are read through `platform`.
  explicit ScreenCaptureCheck(const Platform& platform);

  // The readers of the screen in `session`'s graph that are not the host's, and the endings of
  // shares reported before, the endings first. Without a session nothing is known: no share is
  // said to have ended.
  std::vector<ScreenShareMatch> matches(const AudioSnapshot* session, const System& system,
                                        std::uint32_t own_pid);
  // A finding of `matches` has been written.
  void reported(const ScreenSharePayload& payload);

 private:
  struct KnownReader {
    std::uint32_t client = 0;
    std::optional<std::uint32_t> sec;
    std::optional<std::uint32_t> claimed;
    ScreenReader reader;
    std::optional<std::string> exe;  // read when it was found
  };
  std::optional<std::string> program_of_pid(std::uint32_t pid) const;
  const KnownReader& reader_of(const ScreenCapture& capture, const AudioGraph& graph);

  std::filesystem::path proc_root;
  decltype(Platform::socket_peers) socket_peers;
  std::map<std::uint32_t, KnownReader> readers;  // by link id
  // The last active finding reported for each reader's pid, while its share lasts.
  std::map<std::uint32_t, ScreenSharePayload> active;
};

}  // namespace sidecar
