#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// What a PulseAudio daemon says of its sinks, sources, streams, clients and modules: plain facts,
// read from the daemon. The daemon keeps no process for a client: what a client says of itself
// (its pid, its name) is only its word.

struct PulseServer {
  std::string name;  // "pulseaudio"; PipeWire's pulse server says "PulseAudio (on PipeWire ...)"
  std::string version;
  std::string default_sink;
  std::string default_source;

  friend bool operator==(const PulseServer&, const PulseServer&) = default;
};

// A sink or a source. A sink's monitor is a source; a monitor source names its sink.
struct PulseDevice {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::uint32_t> owner_module;  // nothing for one no module made
  // A sink's monitor source; a source's sink, when it is a monitor.
  std::optional<std::uint32_t> monitor;
  std::string driver;

  friend bool operator==(const PulseDevice&, const PulseDevice&) = default;
};

// A recording stream.
struct PulseSourceOutput {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> owner_module;  // the daemon's own stream
  std::optional<std::uint32_t> client;
  std::uint32_t source = 0;
  std::uint32_t rate = 0;  // of the stream's sample spec
  std::string resample_method;
  bool corked = false;

  friend bool operator==(const PulseSourceOutput&, const PulseSourceOutput&) = default;
};

struct PulseClient {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> owner_module;
  std::string name;                          // application.name, or the client's name
  std::optional<std::uint32_t> claimed_pid;  // application.process.id: its own word
  std::string binary;                        // application.process.binary: its own word
  // The process that opened the client's connection, when the sidecar saw it connect: the one
  // process whose connections to the pulse socket grew by one as the daemon announced the client.
  std::optional<std::uint32_t> connected_pid;

  friend bool operator==(const PulseClient&, const PulseClient&) = default;
};

struct PulseModule {
  std::uint32_t index = 0;
  std::string name;  // "module-remap-source"
  std::string argument;

  friend bool operator==(const PulseModule&, const PulseModule&) = default;
};

// The daemon as one listing shows it.
struct PulseListing {
  PulseServer server;
  std::vector<PulseDevice> sinks;
  std::vector<PulseDevice> sources;
  std::vector<PulseSourceOutput> source_outputs;
  std::vector<PulseClient> clients;
  std::vector<PulseModule> modules;

  friend bool operator==(const PulseListing&, const PulseListing&) = default;
};

// What the sidecar sees of a PulseAudio daemon: its listing, or why there is none.
struct PulseSnapshot {
  bool covered = false;  // a PulseAudio daemon (not PipeWire's pulse server) is followed
  std::string reason;    // why not; empty while covered
  // The server at the socket is PipeWire's pulse server: its session is followed as PipeWire.
  bool served_by_pipewire = false;
  PulseListing listing;
  std::string socket;  // where the daemon listens, to learn who is connected to it
  std::uint64_t generation = 0;
};

}  // namespace sidecar
