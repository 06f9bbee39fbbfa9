/*
 * Finds processes recording audio output and leaves out those of the host's tree. It works from a
 * PipeWire graph, or from a PulseAudio daemon's client listing when the session has no PipeWire.
 * Each capturing client's owner is checked against who is connected to the pulse socket. The
 * result is cached by client id or index, with the pids or claim it had, so unchanged clients are
 * not checked again. PeersOnce limits the full socket scan to one per poll, shared by all clients.
 * `matches` picks the source and clears the other source's cache, and `capture_match` turns each
 * owner into a finding.
 */
#include "watchdog/linux/audio_capture_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "host/files.h"
#include "host/proc/system.h"
#include "watchdog/linux/host_tree.h"

namespace sidecar {

AudioCaptureCheck::AudioCaptureCheck(const Platform& platform)
    : proc_root(platform.proc_root), socket_peers(platform.socket_peers) {}

std::optional<PulsePeers> AudioCaptureCheck::pulse_peers(
    const PipewireGraph& graph, std::optional<std::set<std::uint32_t>> only) const {
  // Only the socket's connections are kept; a failed query gives nothing rather than an empty set.
  const auto found = socket_peers(proc_root, graph.pulse_socket, only);
  return found ? std::optional<PulsePeers>(found->connections) : std::nullopt;
}

const AudioCaptureCheck::VerifiedOwner& AudioCaptureCheck::owner_of(const PipewireClient& client,
                                                                    const PipewireGraph& graph,
                                                                    PeersOnce& everyone) {
  auto known = owners.find(client.id);
  // The cache is reused only while both the claimed pid and the security pid equal those verified;
  // the daemon reuses ids, so any change means the owner is judged again.
  if (known != owners.end() && known->second.claimed == client.claimed_pid &&
      known->second.sec == client.sec_pid) {
    return known->second;
  }
  // Who is connected to the pulse socket: the claimed process first, which settles a true claim
  // cheaply; every process only when a claim does not hold, at most once a poll.
  CaptureOwner owner = capture_owner(client, graph, std::nullopt);
  if (relayed_by_pulse(client, graph)) {
    if (client.claimed_pid) {
      owner = capture_owner(client, graph, pulse_peers(graph, std::set{*client.claimed_pid}));
    }
    // The narrow scan did not confirm the claim, so every peer is consulted; PeersOnce reuses the
    // result for the other clients of this poll.
    if (!owner.verified) {
      owner = capture_owner(client, graph,
                            everyone.get([&] { return pulse_peers(graph, std::nullopt); }));
    }
  }
  std::optional<std::string> exe;
  // Pid 0 means no owner was found, so there is no program file to read.
  if (owner.pid != 0) {
    exe = read_link((proc_root / std::to_string(owner.pid) / "exe").string());
    if (exe) exe = to_utf8_lossy(*exe);
  }
  // The returned reference points into `owners`; std::map nodes do not move on later inserts, and
  // erasing happens before the caller's loop.
  return owners
      .insert_or_assign(client.id,
                        VerifiedOwner{client.sec_pid, client.claimed_pid, owner, std::move(exe)})
      .first->second;
}

namespace {

// The finding of a capture by `owner`, or nothing for the host's own; `client_name` names a
// process that is not in the table.
std::optional<AudioCaptureMatch> capture_match(const CaptureOwner& owner,
                                               const std::optional<std::string>& exe,
                                               const std::string& client_name, CaptureKind kind,
                                               const std::string& reason, const System& system,
                                               const HostTree& host) {
  // Only a verified owner inside the host tree is excused; an unconfirmed pid is reported even
  // when it falls in the tree.
  if (owner.verified && owner.pid != 0 && host.contains(owner.pid)) {
    return std::nullopt;
  }
  AudioCapturePayload payload;
  payload.pid = owner.pid;
  const Process* entry = owner.pid != 0 ? system.process(static_cast<Pid>(owner.pid)) : nullptr;
  // The table's name is preferred; otherwise the client's own name, or "unknown" when that is
  // empty.
  payload.name = entry ? entry->name : to_utf8_lossy(client_name.empty() ? "unknown" : client_name);
  payload.exe = exe;
  payload.captures = capture_kind_name(kind);
  payload.pid_verified = owner.verified;
  payload.reason = to_utf8_lossy(reason);
  // A false claim is named in place of the weaker "could not be confirmed" note.
  if (owner.false_claim) {
    payload.reason += "; its claimed pid " + std::to_string(*owner.false_claim) + " was false";
  } else if (!owner.verified) {
    payload.reason += "; its pid could not be confirmed";
  }
  return AudioCaptureMatch{owner.pid, std::move(payload)};
}

}  // namespace

std::vector<AudioCaptureMatch> AudioCaptureCheck::pulse_matches(const PulseSnapshot& pulse,
                                                                const System& system,
                                                                const HostTree& host) {
  const PulseListing& listing = pulse.listing;
  // Forgets cached owners whose index is gone or now carries a different claimed pid.
  std::erase_if(pulse_owners, [&listing](const auto& entry) {
    return std::none_of(
        listing.clients.begin(), listing.clients.end(), [&entry](const PulseClient& client) {
          return client.index == entry.first && client.claimed_pid == entry.second.claimed;
        });
  });
  std::vector<AudioCaptureMatch> found;
  // Who is connected to the pulse socket, examined at most once a poll and only for a capturing
  // client not verified before.
  PeersOnce everyone;
  for (const PulseCapture& capture : find_pulse_captures(listing)) {
    const PulseClient& client = *capture.owner;
    auto known = pulse_owners.find(client.index);
    // Only an uncached client is verified; a cached one keeps its owner without touching the
    // socket.
    if (known == pulse_owners.end()) {
      const auto& peers = everyone.get([&] {
        const auto connected = socket_peers(proc_root, pulse.socket, std::nullopt);
        return connected ? std::optional<PulsePeers>(connected->connections) : std::nullopt;
      });
      PulseOwner verified{
          client.claimed_pid, pulse_capture_owner(client, listing, peers, {host.own_pid()}), {}};
      if (verified.owner.pid != 0) {
        verified.exe = read_link((proc_root / std::to_string(verified.owner.pid) / "exe").string());
        if (verified.exe) verified.exe = to_utf8_lossy(*verified.exe);
      }
      // Cached even when the owner stays unverified, so the same client is not scanned again while
      // its claim holds.
      known = pulse_owners.insert_or_assign(client.index, std::move(verified)).first;
    }
    const CaptureOwner& owner = known->second.owner;
    if (auto match = capture_match(owner, known->second.exe, client.name, capture.kind,
                                   pulse_capture_reason(capture), system, host)) {
      found.push_back(std::move(*match));
    }
  }
  return found;
}

std::vector<AudioCaptureMatch> AudioCaptureCheck::matches(const PipewireSnapshot* audio,
                                                          const System& system,
                                                          const HostTree& host,
                                                          const PulseSnapshot* pulse) {
  std::vector<AudioCaptureMatch> found;
  // Without PipeWire coverage the PipeWire cache is dropped; the pulse listing is used only when
  // covered, otherwise both caches are dropped and nothing is found.
  if (!audio || audio->coverage != PipewireCoverage::pipewire) {
    owners.clear();
    if (pulse && pulse->covered) return pulse_matches(*pulse, system, host);
    pulse_owners.clear();
    return found;
  }
  // The pulse cache is dropped while PipeWire is followed, so a later switch back verifies every
  // client afresh.
  pulse_owners.clear();
  const PipewireGraph& graph = audio->graph;
  // Owners verified for clients that have gone are forgotten.
  std::erase_if(owners, [&graph](const auto& entry) {
    return std::none_of(
        graph.clients.begin(), graph.clients.end(),
        [&entry](const PipewireClient& client) { return client.id == entry.first; });
  });
  PeersOnce everyone;
  for (const AudioCapture& capture : find_audio_captures(graph)) {
    const PipewireClient& client = *capture.owner;
    // `everyone` is shared across the loop, so at most one full peer scan happens per call.
    const VerifiedOwner& verified = owner_of(client, graph, everyone);
    const CaptureOwner& owner = verified.owner;
    if (auto match = capture_match(owner, verified.exe, client.name, capture.kind,
                                   capture_reason(capture), system, host)) {
      found.push_back(std::move(*match));
    }
  }
  return found;
}

}  // namespace sidecar
