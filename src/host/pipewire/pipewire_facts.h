#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// What a PipeWire session's registry says of its graph of audio and video: plain facts, read from
// the daemon.
// What a client says of itself is kept apart from what the daemon vouches for.

// A process connected to the daemon.
struct PipewireClient {
  std::uint32_t id = 0;
  // Set by the daemon from the socket's peer credentials; a client cannot change it. Nothing for
  // a client the daemon runs itself.
  std::optional<std::uint32_t> sec_pid;
  // What the client says its process is (application.process.id): its own word.
  std::optional<std::uint32_t> claimed_pid;
  // A PulseAudio-protocol client relayed by the pulse server: it carries pulse.server.type,
  // whatever its value.
  bool pulse = false;
  std::string name;  // application.name, as the client says
  // pipewire.access is "portal": the desktop portal opened the connection and handed it over,
  // so `sec_pid` is the portal's, not the process that uses it.
  bool portal = false;
  bool described = false;  // its own properties have arrived, not only the registry's summary

  friend bool operator==(const PipewireClient&, const PipewireClient&) = default;
};

// A node of the graph: a device, a virtual sink or source, or a client's stream; audio or video.
struct PipewireNode {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> client_id;  // who made it; nothing for the daemon's own
  std::string media_class;                 // "Audio/Sink", "Stream/Input/Audio", ...
  std::string name;                        // node.name
  std::string description;                 // node.description
  std::string link_group;                  // node.link-group: the halves of a loopback share one
  bool stream_monitor = false;             // stream.monitor: the stream says it only meters
  bool device = false;  // it carries a device's keys (api.v4l2.*, api.libcamera.*, device.*)
  // node.rate as a fraction: samples per second are denominator / numerator.
  std::uint32_t rate_num = 0;
  std::uint32_t rate_denom = 0;
  bool described = false;  // its own properties have arrived, not only the registry's summary

  friend bool operator==(const PipewireNode&, const PipewireNode&) = default;
};

struct PipewirePort {
  std::uint32_t id = 0;
  std::uint32_t node_id = 0;
  bool output = false;   // port.direction is "out"
  bool monitor = false;  // port.monitor: it carries what its sink plays

  friend bool operator==(const PipewirePort&, const PipewirePort&) = default;
};

struct PipewireLink {
  std::uint32_t id = 0;
  std::uint32_t output_node = 0;
  std::uint32_t output_port = 0;
  std::uint32_t input_node = 0;
  std::uint32_t input_port = 0;

  friend bool operator==(const PipewireLink&, const PipewireLink&) = default;
};

// The graph as one moment of the registry shows it.
struct PipewireGraph {
  std::vector<PipewireClient> clients;
  std::vector<PipewireNode> nodes;
  std::vector<PipewirePort> ports;
  std::vector<PipewireLink> links;
  // The processes of the audio daemons: the PipeWire daemon (the peer of the connection) and the
  // pulse server (the process that holds the pulse socket). Their own nodes are not findings.
  std::vector<std::uint32_t> daemon_pids;
  // Where the session's pulse server and the PipeWire daemon listen, to learn who is connected.
  std::string pulse_socket;
  std::string pipewire_socket;

  friend bool operator==(const PipewireGraph&, const PipewireGraph&) = default;
};

// What the sidecar can see of audio.
enum class PipewireCoverage { none, pipewire };

// The PipeWire source's latest facts (its audio and screen streams), or why there are none.
struct PipewireSnapshot {
  PipewireCoverage coverage = PipewireCoverage::none;
  std::string reason;  // why nothing is seen; empty while something is
  // No PipeWire socket, but a PulseAudio daemon's in the runtime folder.
  bool pulseaudio_alone = false;
  PipewireGraph graph;
  // When the daemon last answered (monotonic nanoseconds): how old the facts are.
  std::int64_t as_of_ns = 0;
  std::uint64_t generation = 0;  // counts the snapshots published
};

}  // namespace sidecar
