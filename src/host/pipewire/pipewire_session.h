#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/pipewire/pipewire_facts.h"

namespace sidecar {

class PodReader;

// The client side of PipeWire's native protocol, as far as following the registry needs: bytes
// in, bytes out, facts kept. It says hello, lists the registry, binds clients and audio nodes for
// their properties, answers pings, and follows globals as they come and go. Nothing here touches
// a socket, so every byte a daemon could send can be fed to it in a test.
class PipewireSession {
 public:
  // Queues the opening: Hello, the client's name, GetRegistry and a Sync.
  PipewireSession();

  // Feeds bytes as they arrive, in any pieces. False once the daemon has broken the protocol or
  // sent more than the session follows; `error()` then says what, and the session is done.
  bool feed(std::span<const std::uint8_t> bytes);

  // Bytes to send, in order; the caller takes what it has sent from the front.
  std::vector<std::uint8_t>& output() { return out; }

  // Asks the daemon for a Done; `answered()` is false until it comes.
  void sync();
  bool answered() const { return pending_sync == 0; }
  // Whether the registry has been listed whole and the first bound objects have answered.
  bool complete() const { return answers >= 2; }
  // Whether the facts have changed since the last call.
  bool take_changed();

  const std::string& error() const { return failure; }
  PipewireGraph graph() const;

  // The most objects followed (a desktop's session holds a few hundred); a registry that grows
  // past it ends the session, and the sidecar says it cannot hear.
  static constexpr std::size_t most_objects = 4096;
  // The largest message read; PipeWire's own messages are far smaller.
  static constexpr std::size_t largest_message = 1U << 20U;
  // The longest property value kept; longer ones are cut.
  static constexpr std::size_t longest_value = 128;

 private:
  enum class Kind : std::uint8_t { client, node, port, link };
  struct Bound {
    std::uint32_t global = 0;
    Kind kind = Kind::client;
  };

  bool handle(std::uint32_t id, std::uint8_t opcode, std::span<const std::uint8_t> body);
  bool handle_core(std::uint8_t opcode, std::span<const std::uint8_t> body);
  bool handle_registry(std::uint8_t opcode, std::span<const std::uint8_t> body);
  void handle_info(const Bound& bound, std::span<const std::uint8_t> body);
  void add_global(std::uint32_t id, std::string_view type, PodReader props);
  void remove_global(std::uint32_t id);
  void bind(std::uint32_t global, std::string_view type, Kind kind);
  void apply_client(PipewireClient& client, PodReader props);
  void apply_node(PipewireNode& node, PodReader props);
  std::uint32_t new_proxy_id();
  bool fail(std::string reason);

  // Appends one message: header, then a Struct whose fields `fields` writes.
  template <typename Fields>
  void send(std::uint32_t id, std::uint8_t opcode, Fields fields);

  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  std::uint32_t sequence = 0;  // of messages sent
  std::uint32_t pending_sync = 0;
  std::uint32_t sync_counter = 0;
  bool changed = true;
  std::string failure;

  // Proxy ids: 0 is the core, 1 the client itself, 2 the registry. Ids the daemon has released
  // are taken again first, as the daemon expects.
  std::uint32_t next_id = 3;
  std::vector<std::uint32_t> released_ids;
  std::map<std::uint32_t, Bound> bound;  // by proxy id
  std::map<std::uint32_t, std::uint32_t> proxy_of_global;
  int answers = 0;  // Done events for the session's syncs

  std::map<std::uint32_t, PipewireClient> clients;  // by global id
  std::map<std::uint32_t, PipewireNode> nodes;
  std::map<std::uint32_t, PipewirePort> ports;
  std::map<std::uint32_t, PipewireLink> links;
  std::set<std::uint32_t> other_globals;  // everything else, counted against the limit
};

}  // namespace sidecar
