/*
 * Speaks the client half of PipeWire's native protocol on byte buffers. send() frames each
 * outgoing message into `out` with PodWriter, and feed() splits incoming bytes into messages that
 * handle() routes to the core, the registry or a bound proxy. Registry globals land in per-type
 * maps keyed by global id. Clients, and audio or video nodes, are also bound to a proxy id, and
 * their info events fill in properties the registry listing leaves out. `bound`, `proxy_of_global`
 * and `released_ids` track proxy ids; remove_global and core_remove_id keep them in step. Each
 * change raises `changed`, which the caller drains with take_changed() and reads through graph().
 */
#include "host/pipewire/pipewire_session.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "host/pipewire/pod_reader.h"

namespace sidecar {
namespace {

constexpr std::uint32_t core_id = 0;
constexpr std::uint32_t client_id = 1;
// The id the constructor asks GetRegistry to give the registry, so registry events arrive under
// it.
constexpr std::uint32_t registry_id = 2;
constexpr std::uint32_t protocol_version = 3;
// send() writes four 32-bit words here: the id, the opcode and size packed together, the sequence,
// and a word always 0. feed() reads only the first two.
constexpr std::size_t header_size = 16;

// Core methods and events, registry methods and events, as numbered on the wire.
constexpr std::uint8_t core_hello = 1, core_sync = 2, core_pong = 3, core_get_registry = 5;
constexpr std::uint8_t core_done = 1, core_ping = 2, core_error = 3, core_remove_id = 4;
constexpr std::uint8_t client_update_properties = 2;
constexpr std::uint8_t registry_bind = 1;
constexpr std::uint8_t registry_global = 0, registry_global_remove = 1;
constexpr std::uint8_t info_event = 0;
// Change-mask bits in client and node info events that mark the properties as present; handle_info
// ignores an event without its bit.
constexpr std::uint64_t client_change_props = 1U << 0U;
constexpr std::uint64_t node_change_props = 1U << 3U;
// Sync answers carry the sequence with this bit, as libpipewire sends them.
constexpr std::uint32_t async_bit = 1U << 30U;

// add_global compares these exactly; a global of any other type only goes into other_globals.
constexpr std::string_view client_type = "PipeWire:Interface:Client";
constexpr std::string_view node_type = "PipeWire:Interface:Node";
constexpr std::string_view port_type = "PipeWire:Interface:Port";
constexpr std::string_view link_type = "PipeWire:Interface:Link";

// Host byte order; memcpy allows reading at any offset of `in`, aligned or not.
std::uint32_t read_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Writes the fields of one Struct value.
class PodWriter {
 public:
  // Holds a reference and appends to the caller's vector, so the vector must outlive the writer.
  explicit PodWriter(std::vector<std::uint8_t>& into_in) : into(into_in) {}

  // A 4-byte body padded to 8 bytes, so each integer field takes 16 bytes with its head.
  void integer(std::uint32_t value) { add(4, &value, sizeof value); }
  // The body's zero padding holds the terminating NUL.
  void string(std::string_view text) {
    const std::size_t at = begin(8, text.size() + 1);  // before data(): it may reallocate
    std::memcpy(into.data() + at, text.data(), text.size());
  }
  // A nested Struct whose fields `fields` writes.
  template <typename Fields>
  void structure(Fields fields) {
    // The head is reserved now and its size filled in last, once the fields are written; the size
    // excludes the 8-byte head.
    const std::size_t head = into.size();
    into.resize(head + 8);
    const std::uint32_t type = 14;
    std::memcpy(into.data() + head + 4, &type, 4);
    // Only offsets into `into` are kept across this call, so reallocation while the fields append
    // does no harm.
    fields(*this);
    const auto size = static_cast<std::uint32_t>(into.size() - head - 8);
    std::memcpy(into.data() + head, &size, 4);
  }

 private:
  void add(std::uint32_t type, const void* body, std::size_t size) {
    const std::size_t at = begin(type, size);
    std::memcpy(into.data() + at, body, size);
  }
  // Writes a value's head and makes room for its padded body; where the body goes.
  std::size_t begin(std::uint32_t type, std::size_t size) {
    const auto size32 = static_cast<std::uint32_t>(size);
    const std::size_t head = into.size();
    // The body is padded with zeros to a multiple of 8: size 4 takes 8, size 17 takes 24, size 0
    // takes none.
    into.resize(head + 8 + ((size + 7U) & ~std::size_t{7U}), 0);
    std::memcpy(into.data() + head, &size32, 4);
    std::memcpy(into.data() + head + 4, &type, 4);
    return head + 8;
  }
  std::vector<std::uint8_t>& into;
};

// A dictionary's items: a Struct of the count, then keys and values as Strings.
template <typename Visit>
void for_each_item(PodReader dict, Visit visit) {
  // Stops at a missing count or at the first key or value that cannot be read; items visited
  // before that stay applied.
  const auto count = dict.next_u32();
  if (!count) return;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto key = dict.next_string();
    const auto value = dict.next_string();
    if (!key || !value) return;
    visit(*key, *value);
  }
}

std::optional<std::uint32_t> number(std::string_view text) {
  return parse_digits<std::uint32_t>(text);
}

// Copies at most longest_value bytes, so a 300-byte value keeps its first 128.
std::string kept(std::string_view text) {
  return std::string(text.substr(0, PipewireSession::longest_value));
}

}  // namespace

// The header is reserved first and filled last, once the body's size is known; that size excludes
// the 16-byte header.
template <typename Fields>
void PipewireSession::send(std::uint32_t id, std::uint8_t opcode, Fields fields) {
  const std::size_t head = out.size();
  out.resize(head + header_size);
  PodWriter writer(out);
  writer.structure(fields);
  const auto size = static_cast<std::uint32_t>(out.size() - head - header_size);
  // The opcode takes the top 8 bits and the size the low 24: opcode 5 with a 24-byte body gives
  // 0x05000018. `sequence` counts every message sent.
  const std::uint32_t words[4] = {id, (std::uint32_t{opcode} << 24U) | size, sequence++, 0};
  std::memcpy(out.data() + head, words, sizeof words);
}

// Only queues bytes in `out`; nothing reaches the daemon until the caller sends output(). The
// closing sync is answered after the registry listing, which moves `answers` to 1.
PipewireSession::PipewireSession() {
  send(core_id, core_hello, [](PodWriter& w) { w.integer(protocol_version); });
  send(client_id, client_update_properties, [](PodWriter& w) {
    // A dictionary Struct: the item count 1, then one key and its value.
    w.structure([](PodWriter& dict) {
      dict.integer(1);
      dict.string("application.name");
      dict.string("watchdog-sidecar");
    });
  });
  send(core_id, core_get_registry, [](PodWriter& w) {
    w.integer(protocol_version);
    w.integer(registry_id);
  });
  sync();
}

void PipewireSession::sync() {
  // At most one sync is outstanding; a call while one waits does nothing.
  if (pending_sync != 0) return;
  // The counter runs from 1 to 2^30−1 and skips 0 when it wraps, so pending_sync is never 0, which
  // means no sync waits; counter 1 gives 0x40000001.
  sync_counter = (sync_counter + 1) & (async_bit - 1);
  if (sync_counter == 0) sync_counter = 1;
  pending_sync = sync_counter | async_bit;
  send(core_id, core_sync, [this](PodWriter& w) {
    w.integer(core_id);
    w.integer(pending_sync);
  });
}

bool PipewireSession::take_changed() { return std::exchange(changed, false); }

// Keeps only the first reason. Clearing `in` drops unread bytes, and feed() refuses all later
// input once `failure` holds a reason.
bool PipewireSession::fail(std::string reason) {
  if (failure.empty()) failure = std::move(reason);
  in.clear();
  return false;
}

bool PipewireSession::feed(std::span<const std::uint8_t> bytes) {
  if (!failure.empty()) return false;
  in.insert(in.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  // Loops while a whole header is buffered; a body still arriving breaks out and waits for the
  // next feed.
  while (in.size() - at >= header_size) {
    const std::uint32_t id = read_u32(in.data() + at);
    const std::uint32_t word = read_u32(in.data() + at + 4);
    const std::size_t size = word & 0xFFFFFFU;
    const auto opcode = static_cast<std::uint8_t>(word >> 24U);
    // A declared size over largest_message is refused at once instead of being buffered toward.
    if (size > largest_message) return fail("the PipeWire daemon sent a message too large to read");
    if (in.size() - at - header_size < size) break;
    const std::span<const std::uint8_t> body(in.data() + at + header_size, size);
    // Returns at once on failure: fail() has already cleared `in`, so the erase below must not
    // run.
    if (!handle(id, opcode, body)) return false;
    at += header_size + size;
  }
  // Drops only the messages consumed; a partial message stays at the front for the next call.
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool PipewireSession::handle(std::uint32_t id, std::uint8_t opcode,
                             std::span<const std::uint8_t> body) {
  if (id == core_id) return handle_core(opcode, body);
  if (id == registry_id) return handle_registry(opcode, body);
  // Any other id is a bound proxy. Only its info event is read, and events for unknown ids are
  // skipped without error.
  const auto found = bound.find(id);
  if (found != bound.end() && opcode == info_event) handle_info(found->second, body);
  return true;
}

bool PipewireSession::handle_core(std::uint8_t opcode, std::span<const std::uint8_t> body) {
  // Each core event body must be a Struct; anything else ends the session.
  auto fields = PodReader(body).next_struct();
  if (!fields) return fail("the PipeWire daemon sent a message the sidecar cannot read");
  switch (opcode) {
    case core_done: {
      const auto id = fields->next_u32();
      const auto seq = fields->next_u32();
      // Only the Done that answers the current pending sync counts; stale or unrelated Done events
      // are ignored.
      if (id == core_id && seq == pending_sync && pending_sync != 0) {
        pending_sync = 0;
        // The first answer ends the registry's listing; the second, the answers to the binds
        // that the listing made.
        if (++answers == 1) sync();
        if (answers == 2) changed = true;
      }
      return true;
    }
    case core_ping: {
      const auto id = fields->next_u32();
      const auto seq = fields->next_u32();
      // A ping missing a field is dropped; otherwise its id and sequence are echoed back in a
      // pong.
      if (!id || !seq) return true;
      send(core_id, core_pong, [&](PodWriter& w) {
        w.integer(*id);
        w.integer(*seq);
      });
      return true;
    }
    case core_error: {
      const auto id = fields->next_u32();
      // A bind that came too late for its global fails on its own; anything else ends the
      // session.
      if (id && *id != core_id && *id != registry_id) return true;
      // Skips the two fields between the id and the message string.
      fields->next();
      fields->next();
      const auto message = fields->next_string();
      return fail("the PipeWire daemon refused the sidecar: " +
                  kept(message.value_or("no reason given")));
    }
    case core_remove_id: {
      const auto id = fields->next_u32();
      // Ids 0 to 2 and ids never handed out are ignored.
      if (!id || *id <= registry_id || *id >= next_id) return true;
      if (const auto found = bound.find(*id); found != bound.end()) {
        if (found->second.global != 0) proxy_of_global.erase(found->second.global);
        bound.erase(found);
      }
      // A repeated release adds no second copy to the reuse list.
      if (std::find(released_ids.begin(), released_ids.end(), *id) == released_ids.end())
        released_ids.push_back(*id);
      return true;
    }
    default:
      return true;
  }
}

bool PipewireSession::handle_registry(std::uint8_t opcode, std::span<const std::uint8_t> body) {
  auto fields = PodReader(body).next_struct();
  if (!fields) return fail("the PipeWire daemon sent a message the sidecar cannot read");
  if (opcode == registry_global) {
    const auto id = fields->next_u32();
    fields->next();  // permissions
    const auto type = fields->next_string();
    fields->next();  // version
    auto props = fields->next_struct();
    // A global without an id or a type is skipped, not treated as an error.
    if (!id || !type) return true;
    // Checked before adding: once 4096 globals are followed, the next one ends the session.
    if (clients.size() + nodes.size() + ports.size() + links.size() + other_globals.size() >=
        most_objects) {
      return fail("the PipeWire session holds more objects than the sidecar follows");
    }
    // A global without properties gets an empty reader, so the property loops visit nothing.
    add_global(*id, *type, props.value_or(PodReader({})));
  } else if (opcode == registry_global_remove) {
    if (const auto id = fields->next_u32()) remove_global(*id);
  }
  return true;
}

void PipewireSession::add_global(std::uint32_t id, std::string_view type, PodReader props) {
  // The daemon reuses the ids of removed globals: a new global replaces whatever had its id.
  remove_global(id);
  if (type != client_type && type != node_type && type != port_type && type != link_type) {
    other_globals.insert(id);
    return;
  }
  changed = true;
  if (type == client_type) {
    // operator[] creates a fresh entry, since remove_global has just erased any old one, so no
    // stale fields carry over.
    PipewireClient& client = clients[id];
    client.id = id;
    apply_client(client, props);
    // Each client is bound; its info event later sets `described`.
    bind(id, client_type, Kind::client);
  } else if (type == node_type) {
    PipewireNode& node = nodes[id];
    node.id = id;
    apply_node(node, props);
    // Every audio and video node, for the properties the registry leaves out (its link group,
    // its rate, its device).
    if (node.media_class.find("Audio") != std::string::npos ||
        node.media_class.find("Video") != std::string::npos) {
      bind(id, node_type, Kind::node);
    }
  } else if (type == port_type) {
    PipewirePort& port = ports[id];
    port.id = id;
    for_each_item(props, [&port](std::string_view key, std::string_view value) {
      // A node.id that is not a number gives 0.
      if (key == "node.id") port.node_id = number(value).value_or(0);
      if (key == "port.direction") port.output = value == "out";
      if (key == "port.monitor") port.monitor = value == "true";
    });
  } else if (type == link_type) {
    PipewireLink& link = links[id];
    link.id = id;
    for_each_item(props, [&link](std::string_view key, std::string_view value) {
      // A value that is not a number gives 0 for whichever of the four ids it sets.
      const std::uint32_t n = number(value).value_or(0);
      if (key == "link.output.node") link.output_node = n;
      if (key == "link.output.port") link.output_port = n;
      if (key == "link.input.node") link.input_node = n;
      if (key == "link.input.port") link.input_port = n;
    });
  }
}

void PipewireSession::remove_global(std::uint32_t id) {
  // Sums the erasures across all maps; 0 means the id was never followed, and nothing is marked
  // changed.
  const std::size_t removed = clients.erase(id) + nodes.erase(id) + ports.erase(id) +
                              links.erase(id) + other_globals.erase(id);
  if (removed == 0) return;
  changed = true;
  // A bound proxy of the global stays until the daemon releases its id; its facts go now.
  if (const auto found = proxy_of_global.find(id); found != proxy_of_global.end()) {
    bound[found->second].global = 0;
    proxy_of_global.erase(found);
  }
}

void PipewireSession::bind(std::uint32_t global, std::string_view type, Kind kind) {
  // The proxy is recorded before the bind is queued, so the info event that answers it finds its
  // global.
  const std::uint32_t proxy = new_proxy_id();
  bound[proxy] = Bound{global, kind};
  proxy_of_global[global] = proxy;
  send(registry_id, registry_bind, [&](PodWriter& w) {
    w.integer(global);
    w.string(type);
    w.integer(protocol_version);
    w.integer(proxy);
  });
}

std::uint32_t PipewireSession::new_proxy_id() {
  // Reuses the most recently released id first; otherwise takes the next fresh one, counting up
  // from 3.
  if (!released_ids.empty()) {
    const std::uint32_t id = released_ids.back();
    released_ids.pop_back();
    return id;
  }
  return next_id++;
}

void PipewireSession::handle_info(const Bound& what, std::span<const std::uint8_t> body) {
  // Global 0 marks a proxy whose global was removed; its late events are dropped.
  if (what.global == 0) return;
  auto fields = PodReader(body).next_struct();
  if (!fields) return;
  if (what.kind == Kind::client) {
    const auto found = clients.find(what.global);
    fields->next();  // id
    const auto mask = fields->next();
    auto props = fields->next_struct();
    if (found == clients.end() || !mask || !props) return;
    // The mask is read as a signed 64-bit integer and cast; a missing or non-integer value gives
    // 0, and the event is ignored.
    if ((static_cast<std::uint64_t>(mask->as_i64().value_or(0)) & client_change_props) == 0) return;
    apply_client(found->second, *props);
    found->second.described = true;
    changed = true;
  } else if (what.kind == Kind::node) {
    const auto found = nodes.find(what.global);
    for (int skip = 0; skip < 3; ++skip) fields->next();  // id, most input and output ports
    const auto mask = fields->next();
    for (int skip = 0; skip < 4; ++skip) fields->next();  // ports, state, error
    auto props = fields->next_struct();
    if (found == nodes.end() || !mask || !props) return;
    if ((static_cast<std::uint64_t>(mask->as_i64().value_or(0)) & node_change_props) == 0) return;
    apply_node(found->second, *props);
    found->second.described = true;
    changed = true;
  }
}

void PipewireSession::apply_client(PipewireClient& client, PodReader props) {
  for_each_item(props, [&client](std::string_view key, std::string_view value) {
    // A pid value that is not a number leaves that pid empty.
    if (key == "pipewire.sec.pid") client.sec_pid = number(value);
    if (key == "application.process.id") client.claimed_pid = number(value);
    // The pulse server marks each client it relays; the client may change the value, but not
    // take the key away.
    if (key == "pulse.server.type") client.pulse = true;
    if (key == "application.name") client.name = kept(value);
    // Only the exact value "portal" sets the flag; any other value clears it.
    if (key == "pipewire.access") client.portal = value == "portal";
  });
}

void PipewireSession::apply_node(PipewireNode& node, PodReader props) {
  for_each_item(props, [&node](std::string_view key, std::string_view value) {
    if (key == "client.id") node.client_id = number(value);
    if (key == "media.class") node.media_class = kept(value);
    if (key == "node.name") node.name = kept(value);
    if (key == "node.description") node.description = kept(value);
    if (key == "node.link-group") node.link_group = kept(value);
    if (key == "stream.monitor") node.stream_monitor = value == "true";
    // A camera's node carries its device's keys; a screen's never does.
    if (key.starts_with("api.v4l2.") || key.starts_with("api.libcamera.") ||
        key.starts_with("device.")) {
      node.device = true;
    }
    // "1/48000" gives 1 and 48000; "48000" with no slash, or a part that is not a number, gives 0
    // and 0.
    if (key == "node.rate") {
      const std::size_t slash = value.find('/');
      const auto num = number(value.substr(0, slash));
      const auto denom =
          slash == std::string_view::npos ? std::nullopt : number(value.substr(slash + 1));
      node.rate_num = num && denom ? *num : 0;
      node.rate_denom = num && denom ? *denom : 0;
    }
  });
}

// Copies each map in ascending id order; daemon pids and socket paths are left for the caller to
// fill.
PipewireGraph PipewireSession::graph() const {
  PipewireGraph graph;
  for (const auto& [id, client] : clients) graph.clients.push_back(client);
  for (const auto& [id, node] : nodes) graph.nodes.push_back(node);
  for (const auto& [id, port] : ports) graph.ports.push_back(port);
  for (const auto& [id, link] : links) graph.links.push_back(link);
  return graph;
}

}  // namespace sidecar
