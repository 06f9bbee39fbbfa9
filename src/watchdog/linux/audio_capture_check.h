#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/pipewire/pipewire_facts.h"
#include "host/platform.h"
#include "watchdog/detection/audio_rule.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The audio-capture step. It remembers who owns each capturing client as last verified: by client
// id, with the pids that client had then (the daemon reuses ids) and the owner's program file.
class AudioCaptureCheck {
 public:
  // Socket diagnostics and program files are read through `platform`.
  explicit AudioCaptureCheck(const Platform& platform);

  // The processes of `audio` (nothing when there is none), or of the PulseAudio daemon's `pulse`
  // listing when the session runs no PipeWire, that record the audio output and are not the
  // host's, with their pids.
  std::vector<AudioCaptureMatch> matches(const PipewireSnapshot* audio, const System& system,
                                         const HostTree& host,
                                         const PulseSnapshot* pulse = nullptr);

 private:
  struct VerifiedOwner {
    std::optional<std::uint32_t> sec;
    std::optional<std::uint32_t> claimed;
    CaptureOwner owner;
    // Its program file, read when it was verified: the client's connection ends with the
    // program, so the file cannot change under it.
    std::optional<std::string> exe;
  };
  // Who is connected to a socket, asked at most once a poll, and only when a check needs it.
  class PeersOnce {
   public:
    template <typename Ask>
    const std::optional<PulsePeers>& get(Ask ask) {
      if (!asked) peers = ask();
      asked = true;
      return peers;
    }

   private:
    bool asked = false;
    std::optional<PulsePeers> peers;
  };
  // The owner of a capturing client, verified again when its pids have changed since.
  const VerifiedOwner& owner_of(const PipewireClient& client, const PipewireGraph& graph,
                                PeersOnce& everyone);
  std::optional<PulsePeers> pulse_peers(const PipewireGraph& graph,
                                        std::optional<std::set<std::uint32_t>> only) const;

  std::vector<AudioCaptureMatch> pulse_matches(const PulseSnapshot& pulse, const System& system,
                                               const HostTree& host);
  // A PulseAudio client's owner, verified again when its claim has changed since; by client
  // index, with the claim.
  struct PulseOwner {
    std::optional<std::uint32_t> claimed;
    CaptureOwner owner;
    std::optional<std::string> exe;
  };
  std::map<std::uint32_t, PulseOwner> pulse_owners;
  std::filesystem::path proc_root;
  decltype(Platform::socket_peers) socket_peers;
  std::map<std::uint32_t, VerifiedOwner> owners;
};

}  // namespace sidecar
