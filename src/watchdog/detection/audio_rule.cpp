/*
 * Decides which audio streams record what the speakers play, in a PipeWire graph and in a
 * PulseAudio listing, and who owns each one. find_audio_captures walks the graph's links in three
 * passes, then filters the readers it found. find_pulse_captures does the same from a listing's
 * source outputs. capture_owner and pulse_capture_owner settle an owner's pid, and both use
 * owner_by_claims for clients whose pid is only their own claim, checked against the connection
 * counts on the pulse socket. capture_reason builds the text, and pulse_capture_reason reuses it.
 */
#include "watchdog/detection/audio_rule.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace sidecar {
namespace {

// Needs `items` sorted by ascending id: lower_bound finds the first item not below `id`, and an
// absent id gives null.
template <typename T>
const T* by_id(const std::vector<T>& items, std::uint32_t id) {
  const auto found =
      std::lower_bound(items.begin(), items.end(), id,
                       [](const T& item, std::uint32_t key) { return item.id < key; });
  return found != items.end() && found->id == id ? &*found : nullptr;
}

bool is_sink(const PipewireNode& node) {
  // The prefix also takes any class that begins with Audio/Sink; Audio/Duplex must match exactly.
  return std::string_view(node.media_class).starts_with("Audio/Sink") ||
         node.media_class == "Audio/Duplex";
}

bool is_source(const PipewireNode& node) {
  return std::string_view(node.media_class).starts_with("Audio/Source");
}

std::string label(const PipewireNode& node) {
  // Falls back to the name when the description is empty.
  return node.description.empty() ? node.name : node.description;
}

bool is_daemon(std::optional<std::uint32_t> pid, const PipewireGraph& graph) {
  return pid && std::find(graph.daemon_pids.begin(), graph.daemon_pids.end(), *pid) !=
                    graph.daemon_pids.end();
}

}  // namespace

std::string_view capture_kind_name(CaptureKind kind) {
  switch (kind) {
    case CaptureKind::sink_monitor:
      return "sink_monitor";
    case CaptureKind::playback_stream:
      return "playback_stream";
    case CaptureKind::remapped_monitor:
      return "remapped_monitor";
  }
  // Reached only by a value outside the enumerators.
  return "sink_monitor";
}

bool relayed_by_pulse(const PipewireClient& client, const PipewireGraph& graph) {
  return client.pulse && is_daemon(client.sec_pid, graph);
}

std::vector<AudioCapture> find_audio_captures(const PipewireGraph& graph) {
  // The owner of a node, and whether that owner is one of the audio daemons.
  const auto owner_of = [&graph](const PipewireNode& node) -> const PipewireClient* {
    return node.client_id ? by_id(graph.clients, *node.client_id) : nullptr;
  };
  const auto daemon_owned = [&](const PipewireNode& node) {
    // A node with no client id counts as the daemon's. A client relayed by the pulse server is
    // never daemon-owned, even when its pid is the daemon's.
    if (!node.client_id) return true;
    const PipewireClient* owner = owner_of(node);
    return owner != nullptr && !owner->pulse && is_daemon(owner->sec_pid, graph);
  };

  // First pass: every node that reads a sink's monitor or a playing stream, daemons' included,
  // since a daemon's loopback feeds the sources that the third kind reads.
  struct Reading {
    CaptureKind kind;
    const PipewireNode* from;
  };
  // The map keeps node ids sorted, and emplace keeps the first reading of a node, so later links
  // into the same node change nothing.
  std::map<std::uint32_t, Reading> reads;
  for (const PipewireLink& link : graph.links) {
    const PipewireNode* from = by_id(graph.nodes, link.output_node);
    const PipewireNode* into = by_id(graph.nodes, link.input_node);
    const PipewirePort* port = by_id(graph.ports, link.output_port);
    // Links to unknown nodes, and a node linked to itself, are skipped.
    if (from == nullptr || into == nullptr || from == into) continue;
    // The output port must be a monitor port of the sink node the link starts from. A missing port
    // rules out this case but still allows the stream case below.
    if (port != nullptr && port->monitor && port->node_id == from->id && is_sink(*from)) {
      reads.emplace(into->id, Reading{CaptureKind::sink_monitor, from});
    } else if (from->media_class == "Stream/Output/Audio" && !daemon_owned(*into)) {
      reads.emplace(into->id, Reading{CaptureKind::playback_stream, from});
    }
  }
  // The link groups of daemons' loopbacks that read the output: a source in such a group plays
  // what the speakers play.
  std::map<std::string, const PipewireNode*> remapped_groups;
  // Each link group keeps what the reader with the lowest node id in it reads.
  for (const auto& [id, reading] : reads) {
    const PipewireNode* node = by_id(graph.nodes, id);
    if (node != nullptr && !node->link_group.empty())
      remapped_groups.emplace(node->link_group, reading.from);
  }
  for (const PipewireLink& link : graph.links) {
    const PipewireNode* from = by_id(graph.nodes, link.output_node);
    const PipewireNode* into = by_id(graph.nodes, link.input_node);
    // Only links out of a source node that belongs to a link group can carry remapped output.
    if (from == nullptr || into == nullptr || !is_source(*from) || from->link_group.empty()) {
      continue;
    }
    const auto group = remapped_groups.find(from->link_group);
    // Links that stay inside the group are skipped. Example: a loopback's capture node in group g
    // reads sink S, and g's source node links into node A, so A records S as remapped_monitor.
    if (group == remapped_groups.end() || into->link_group == from->link_group) continue;
    // A node already found reading directly keeps its first kind.
    reads.emplace(into->id, Reading{CaptureKind::remapped_monitor, group->second});
  }

  std::vector<AudioCapture> captures;
  for (const auto& [id, reading] : reads) {
    const PipewireNode* node = by_id(graph.nodes, id);
    // Nodes whose properties have not arrived, and daemon-owned nodes, are skipped before their
    // owner is looked up.
    if (node == nullptr || !node->described || daemon_owned(*node)) continue;
    const PipewireClient* owner = owner_of(*node);
    // A client not yet listed, or not yet described, is judged on the next look.
    if (owner == nullptr || !owner->described) continue;
    // The product is taken in 64 bits. Example: rate 1/25 gives 25 <= 100, a meter; 1/48000 gives
    // 48000 > 100, not one. A zero numerator never counts as a meter.
    const bool meter = node->stream_monitor && node->rate_num != 0 &&
                       node->rate_denom <= std::uint64_t{100} * node->rate_num;
    // Only meters relayed by the pulse server are dropped; the same properties on a native client
    // still count as a capture.
    if (meter && relayed_by_pulse(*owner, graph)) continue;
    // For remapped_monitor, `from` is the sink the loopback reads, not the remapped source.
    captures.push_back({id, reading.kind, owner, label(*reading.from)});
  }
  return captures;
}

namespace {

// A pulse client's owner from its claim: the claim holds when the process is connected at least
// as often as the clients claim it (`claims`); otherwise the one connected process that no true
// claim accounts for, unverified; failing that, the claim stands, unverified. `not_owners` are
// never owners.
CaptureOwner owner_by_claims(const std::optional<std::uint32_t>& claimed,
                             std::map<std::uint32_t, std::uint32_t>& claims,
                             const std::optional<PulsePeers>& peers,
                             const std::set<std::uint32_t>& not_owners) {
  // Example: pid 42 claimed by two clients but connected once gives 2 > 1, so the claim fails.
  // claims[pid] inserts a zero count for a peer nobody claims.
  const auto holds = [&](std::uint32_t pid) {
    if (!peers || not_owners.contains(pid)) return false;
    const auto found = peers->find(pid);
    return found != peers->end() && claims[pid] <= found->second;
  };
  if (claimed && holds(*claimed)) return {*claimed, true, {}};
  // Until a better owner is found, the claim, or 0 when there is none, stands unverified and is
  // marked false.
  CaptureOwner result{claimed.value_or(0), false, claimed};
  if (!peers) {
    // Without peers, nothing can be shown false, so false_claim is cleared.
    result.false_claim.reset();
    return result;
  }
  // The connected processes that no client's true claim accounts for.
  std::set<std::uint32_t> unaccounted;
  for (const auto& [pid, connections] : *peers) {
    if (not_owners.contains(pid)) continue;
    // A pid with more connections than clients claiming it is left over.
    if (!claims.contains(pid) || claims[pid] < connections) unaccounted.insert(pid);
  }
  // The claimed pid is removed, so the fallback never picks the claim itself.
  if (claimed) unaccounted.erase(*claimed);
  // Example: peers {10:1, 20:1}, claims {10:1}, claimed 30 leaves {20}, so the owner is 20,
  // unverified, with 30 as false_claim. With two or more candidates, the pid stays the claim.
  if (unaccounted.size() == 1) result.pid = *unaccounted.begin();
  return result;
}

}  // namespace

CaptureOwner capture_owner(const PipewireClient& owner, const PipewireGraph& graph,
                           const std::optional<PulsePeers>& peers) {
  // A native client's sec_pid is taken as verified; without one, the pid is 0 and unverified.
  if (!relayed_by_pulse(owner, graph))
    return {owner.sec_pid.value_or(0), owner.sec_pid.has_value(), {}};
  // How often each pid is claimed by the pulse server's clients.
  std::map<std::uint32_t, std::uint32_t> claims;
  for (const PipewireClient& client : graph.clients) {
    // Only clients relayed by the pulse server add to the counts.
    if (relayed_by_pulse(client, graph) && client.claimed_pid) ++claims[*client.claimed_pid];
  }
  return owner_by_claims(owner.claimed_pid, claims, peers, {});
}

std::string capture_reason(const AudioCapture& capture) {
  switch (capture.kind) {
    case CaptureKind::sink_monitor:
      return "records the audio output (monitor of '" + capture.source + "')";
    case CaptureKind::playback_stream:
      return "records the audio output (the stream '" + capture.source + "' played into it)";
    case CaptureKind::remapped_monitor:
      return "records the audio output (a source remapped from the monitor of '" + capture.source +
             "')";
  }
  return {};
}

namespace {

bool is_remapping_module(std::string_view name) {
  return name == "module-remap-source" || name == "module-virtual-source";
}

// A linear search, so `items` may be in any order.
template <typename Item>
const Item* by_index(const std::vector<Item>& items, std::uint32_t index) {
  const auto found = std::find_if(items.begin(), items.end(),
                                  [index](const Item& item) { return item.index == index; });
  return found == items.end() ? nullptr : &*found;
}

}  // namespace

std::vector<PulseCapture> find_pulse_captures(const PulseListing& listing) {
  std::vector<PulseCapture> captures;
  // The sink whose monitor a source is, by the source's index.
  const auto monitored_sink = [&listing](std::uint32_t source_index) -> const PulseDevice* {
    const PulseDevice* source = by_index(listing.sources, source_index);
    if (source == nullptr || !source->monitor) return nullptr;
    return by_index(listing.sinks, *source->monitor);
  };
  const auto sink_name = [](const PulseDevice* sink, std::uint32_t source_index) {
    // When the monitored sink is unknown, the label names the source by its index.
    return sink != nullptr ? sink->name : "source " + std::to_string(source_index);
  };
  for (const PulseSourceOutput& output : listing.source_outputs) {
    // Source outputs without a client are the daemon's module streams.
    if (!output.client) continue;
    const PulseClient* client = by_index(listing.clients, *output.client);
    if (client == nullptr) continue;
    // Example: "peaks" at 25 is skipped as a meter; "peaks" at 48000 is kept.
    if (output.resample_method == "peaks" && output.rate <= 200) continue;
    const PulseDevice* source = by_index(listing.sources, output.source);
    if (source == nullptr) continue;
    if (source->monitor) {
      captures.push_back({output.index, CaptureKind::sink_monitor, client,
                          sink_name(monitored_sink(output.source), output.source)});
      continue;
    }
    if (!source->owner_module) continue;
    const PulseModule* module = by_index(listing.modules, *source->owner_module);
    if (module == nullptr || !is_remapping_module(module->name)) continue;
    // The module's own stream that fills the source, on a monitor.
    for (const PulseSourceOutput& feed : listing.source_outputs) {
      // The feed must have no client and the same owner module as the source. Only the first feed
      // found on a monitor is used.
      if (feed.client || feed.owner_module != source->owner_module) continue;
      const PulseDevice* fed_from = by_index(listing.sources, feed.source);
      if (fed_from == nullptr || !fed_from->monitor) continue;
      captures.push_back({output.index, CaptureKind::remapped_monitor, client,
                          sink_name(monitored_sink(feed.source), feed.source)});
      break;
    }
  }
  return captures;
}

CaptureOwner pulse_capture_owner(const PulseClient& owner, const PulseListing& listing,
                                 const std::optional<PulsePeers>& peers,
                                 const std::set<std::uint32_t>& not_owners) {
  // Seen connecting as the daemon announced it: whatever it claims.
  if (owner.connected_pid && !not_owners.contains(*owner.connected_pid)) {
    CaptureOwner seen{*owner.connected_pid, true, {}};
    // A claim that differs from the connected pid is recorded as false; having no claim records
    // nothing.
    if (owner.claimed_pid && owner.claimed_pid != owner.connected_pid) {
      seen.false_claim = owner.claimed_pid;
    }
    return seen;
  }
  std::map<std::uint32_t, std::uint32_t> claims;
  for (const PulseClient& client : listing.clients) {
    // Every client's claim is counted, including clients whose connected pid is known.
    if (client.claimed_pid) ++claims[*client.claimed_pid];
  }
  return owner_by_claims(owner.claimed_pid, claims, peers, not_owners);
}

std::string pulse_capture_reason(const PulseCapture& capture) {
  // Only kind and source are set, since capture_reason reads only these.
  AudioCapture same;
  same.kind = capture.kind;
  same.source = capture.source;
  return capture_reason(same);
}

}  // namespace sidecar
