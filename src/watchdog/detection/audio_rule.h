#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/pipewire/pipewire_facts.h"
#include "host/pulse/pulse_facts.h"

namespace sidecar {

// How a capture reaches what the speakers play.
enum class CaptureKind {
  sink_monitor,     // a link out of a monitor port of a sink
  playback_stream,  // a link out of a playing stream into a node an ordinary client owns
  remapped_monitor  // a capture of a source fed by a daemon's capture of a sink's monitor
};

// "sink_monitor", "playback_stream", "remapped_monitor".
std::string_view capture_kind_name(CaptureKind kind);

// A node that records the audio output, and the client that owns it.
struct AudioCapture {
  std::uint32_t node_id = 0;
  CaptureKind kind = CaptureKind::sink_monitor;
  const PipewireClient* owner = nullptr;  // into the graph judged; never null
  // What it records: the description (else the name) of the sink or stream it reads.
  std::string source;
};

// Every capture of the audio output in `graph`, judged on its ports, links and owners, never on
// what a node calls itself. Not captures: nodes the audio daemons own (their loopbacks and echo
// cancellers), level meters of the pulse server (stream.monitor with a rate of at most 100 per
// second, which the pulse server sets and a client cannot), and nodes whose own properties have
// not arrived yet (they are judged on the next look). One capture per node, the first way found.
std::vector<AudioCapture> find_audio_captures(const PipewireGraph& graph);

// Whether the client speaks through the session's pulse server, so that its pid is its own word.
bool relayed_by_pulse(const PipewireClient& client, const PipewireGraph& graph);

// Who owns a capture, as far as the sidecar can tell.
struct CaptureOwner {
  std::uint32_t pid = 0;
  bool verified = false;
  // The pid the client claimed, when the sidecar found it false.
  std::optional<std::uint32_t> false_claim;
};

// Who is connected to the pulse server: each process with its number of connections.
using PulsePeers = std::map<std::uint32_t, std::uint32_t>;

// A native client's owner is the pid the daemon vouches for. A pulse client's claimed pid holds
// when the process is connected to the pulse socket at least as often as the pulse server's
// clients claim it; otherwise the one connected process that no other client accounts for is
// the owner, unverified; failing that, the claim stands, unverified. Nothing is verified without
// `peers` (the socket could not be examined).
CaptureOwner capture_owner(const PipewireClient& owner, const PipewireGraph& graph,
                           const std::optional<PulsePeers>& peers);

// "records the audio output (monitor of 'Built-in Audio Analog Stereo')".
std::string capture_reason(const AudioCapture& capture);

// A recording stream of a PulseAudio daemon that records the audio output, and its client.
struct PulseCapture {
  std::uint32_t output_index = 0;
  CaptureKind kind = CaptureKind::sink_monitor;
  const PulseClient* owner = nullptr;  // into the listing judged; never null
  std::string source;                  // the sink whose monitor it reads
};

// Every recording stream of a client in `listing` that reads a sink's monitor source, or a source
// that one of the daemon's remapping modules (module-remap-source, module-virtual-source) fills
// from its own stream on a monitor. Not captures: streams on microphones, the daemon's own module
// streams (no client), and level meters (the "peaks" resampler at a rate of 200 or less, which
// only ever sees peaks; one at a source's own rate gets the raw audio and is a capture).
std::vector<PulseCapture> find_pulse_captures(const PulseListing& listing);

// A PulseAudio client's owner: the process seen opening its connection as the daemon announced
// it (verified, and a different claim is false). Otherwise, the daemon keeping no pid, its claimed
// pid holds only when that
// process is connected to the pulse socket at least as often as the clients claim it; otherwise
// the one connected process that no client accounts for (leaving out `not_owners`: the sidecar
// itself) is the owner, unverified; failing that, the claim stands, unverified. Nothing is
// verified without `peers`.
CaptureOwner pulse_capture_owner(const PulseClient& owner, const PulseListing& listing,
                                 const std::optional<PulsePeers>& peers,
                                 const std::set<std::uint32_t>& not_owners);

// "records the audio output (monitor of 'speakers')".
std::string pulse_capture_reason(const PulseCapture& capture);

}  // namespace sidecar
