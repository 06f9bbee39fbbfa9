#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/pulse/pulse_facts.h"
#include "host/pulse/pulse_messages.h"

namespace sidecar {

class TagReader;

// One connection's conversation with a PulseAudio daemon, without the socket: bytes from the
// daemon in, bytes for it out. It authenticates, learns which server it speaks to, subscribes to
// every change and lists the daemon's objects whenever asked.
class PulseSession {
 public:
  PulseSession();

  // False once the daemon has said what the session cannot read; `error` says what.
  bool feed(std::span<const std::uint8_t> bytes);
  const std::string& error() const { return fault; }
  // What is to be sent, taken once.
  std::vector<std::uint8_t> take_output();

  // The server is PipeWire's pulse server, not PulseAudio: the PipeWire session is followed
  // instead, and this one asks nothing more.
  bool pipewire() const { return server_is_pipewire; }
  // Whether every request sent has been answered.
  bool answered() const { return awaited == 0; }
  // Asks for a listing, unless one is on its way.
  void list();
  // Asks for an answer, to learn whether the daemon still answers.
  void ping();
  // The daemon has said something changed since the last listing was asked for, and a listing
  // can be asked for now (none is on its way).
  bool list_due() const {
    return dirty && stage == Stage::ready && !server_is_pipewire && listing_asked.empty();
  }
  // The latest whole listing, taken once.
  std::optional<PulseListing> take_listing();
  // The clients the daemon has said are new since last asked, by index.
  std::vector<std::uint32_t> take_new_clients();

 private:
  void send(std::vector<std::uint8_t> bytes);
  std::uint32_t ask(std::uint32_t command);
  bool handle(std::span<const std::uint8_t> payload);
  // A subscription event: the listing is stale, and a new client's index is noted.
  void note_event(TagReader& reader);
  // A reply before the session is ready: the next step of authorising, naming and identifying.
  bool shake_hands(TagReader& reader);
  // A reply to one of the listing's requests (`tag`).
  bool take_listing_part(std::uint32_t tag, TagReader& reader);
  bool fail(std::string why);

  enum class Stage { auth, naming, identifying, ready };
  Stage stage = Stage::auth;
  pulse::Frames frames;
  std::vector<std::uint8_t> output;
  std::string fault;
  std::uint32_t next_tag = 0;
  std::uint32_t negotiated = pulse::version;
  int awaited = 0;
  bool server_is_pipewire = false;
  bool dirty = false;
  // The listing being gathered: the tags of its requests, and what has come.
  struct Asked {
    std::uint32_t tag = 0;
    std::uint32_t command = 0;
  };
  std::vector<Asked> listing_asked;
  std::optional<std::uint32_t> ping_tag;
  PulseListing gathering;
  std::optional<PulseListing> complete;
  std::vector<std::uint32_t> new_clients;
};

}  // namespace sidecar
