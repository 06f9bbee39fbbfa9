/*
 * Checks the watchdog's rules for spotting a program that records the audio output. Session builds
 * a PipeWire graph as a daemon reports it, and each test adds clients, nodes and links to a fresh
 * session. judge then runs find_audio_captures and reduces each capture to node, kind name and
 * reason. capture_owner and pulse_capture_owner are checked against PulsePeers, which pair a pid
 * with its number of connections to the pulse socket. The later tests do the same for a PulseAudio
 * daemon's listing through find_pulse_captures.
 */
#include "watchdog/detection/audio_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// The registry of a session as recorded on Debian 12's PipeWire with pipewire-pulse and
// WirePlumber: the daemon (pid 100), the pulse server (pid 200) with its module clients, the
// session manager (pid 300) and a null sink "Speakers" whose monitor ports are 32 and 38.
struct Session {
  PipewireGraph graph;
  // Fresh port and link ids start at 1000, above every hand-picked id here. Each link() takes two:
  // the first gets port 1000 and link 1001.
  std::uint32_t next_id = 1000;

  Session() {
    // The pulse server's relayed streams also carry 200 as sec_pid, so the rule cannot treat every
    // client of pid 200 as the daemon's own.
    graph.daemon_pids = {100, 200, 300};
    client(31, 200, 200, false, "pipewire");  // the pulse server's own connection
    client(33, 300, 300, false, "WirePlumber");
    client(42, 200, 200, false, "pipewire");  // the module that made the sink
    node(43, 42, "Audio/Sink", "speakers", "Speakers");
    // The two monitor outputs that recorders link from; port 40 is the sink's input.
    port(32, 43, true, true);
    port(38, 43, true, true);
    port(40, 43, false, false);
  }

  // sec_pid is what the daemon reports for the connection and claimed is what the client says of
  // itself; for pulse clients sec_pid is the pulse server's.
  PipewireClient& client(std::uint32_t id, std::optional<std::uint32_t> sec_pid,
                         std::optional<std::uint32_t> claimed, bool pulse, std::string name) {
    PipewireClient c;
    c.id = id;
    c.sec_pid = sec_pid;
    c.claimed_pid = claimed;
    c.pulse = pulse;
    c.name = std::move(name);
    c.described = true;
    return insert(graph.clients, c);
  }
  // Every node starts at rate 1/48000, a full audio rate; the level-meter cases lower rate_denom
  // to 25.
  PipewireNode& node(std::uint32_t id, std::optional<std::uint32_t> client_id,
                     std::string media_class, std::string name, std::string description = "") {
    PipewireNode n;
    n.id = id;
    n.client_id = client_id;
    n.media_class = std::move(media_class);
    n.name = std::move(name);
    n.description = std::move(description);
    n.rate_num = 1;
    n.rate_denom = 48000;
    n.described = true;
    return insert(graph.nodes, n);
  }
  void port(std::uint32_t id, std::uint32_t node_id, bool output, bool monitor) {
    insert(graph.ports, PipewirePort{id, node_id, output, monitor});
  }
  // Links node `from`'s port `from_port` to a fresh input port of node `into`.
  void link(std::uint32_t from, std::uint32_t from_port, std::uint32_t into) {
    const std::uint32_t in_port = next_id++;
    port(in_port, into, false, false);
    insert(graph.links, PipewireLink{next_id++, from, from_port, into, in_port});
  }
  // A stream of a native client of pid `pid` that records the monitor of the sink.
  void native_recorder(std::uint32_t client_id, std::uint32_t node_id, std::uint32_t pid) {
    // Both monitor ports are linked, so a correct rule reports the node once, not once per link.
    client(client_id, pid, pid, false, "pw-cat");
    node(node_id, client_id, "Stream/Input/Audio", "pw-record");
    link(43, 32, node_id);
    link(43, 38, node_id);
  }
  // A stream relayed by the pulse server for a client that claims `claimed`.
  PipewireNode& pulse_recorder(std::uint32_t client_id, std::uint32_t node_id,
                               std::optional<std::uint32_t> claimed) {
    // sec_pid is the pulse server's 200 and pulse is set, so only `claimed` points at the real
    // program; only port 32 is linked.
    client(client_id, 200, claimed, true, "parec");
    // The reference points into graph.nodes. link() below inserts only into ports and links, so it
    // stays valid, but any later node() call may move it.
    PipewireNode& n = node(node_id, client_id, "Stream/Input/Audio", "parec");
    link(43, 32, node_id);
    return n;
  }

  template <typename T>
  static T& insert(std::vector<T>& items, T item) {
    // Keeps each vector sorted by id. An id already present gets the new item placed before the
    // old one rather than replacing it.
    const auto at = std::lower_bound(items.begin(), items.end(), item.id,
                                     [](const T& x, std::uint32_t id) { return x.id < id; });
    return *items.insert(at, std::move(item));
  }
};

struct Found {
  std::uint32_t node;
  std::string kind;
  std::string reason;
  friend bool operator==(const Found&, const Found&) = default;
};

// Captures keep find_audio_captures' order, so the expected vectors must list them in that order.
std::vector<Found> judge(const PipewireGraph& graph) {
  std::vector<Found> found;
  for (const AudioCapture& capture : find_audio_captures(graph)) {
    found.push_back(
        {capture.node_id, std::string(capture_kind_name(capture.kind)), capture_reason(capture)});
  }
  return found;
}

const std::string monitor_reason = "records the audio output (monitor of 'Speakers')";

TEST(AudioRule, EachWayOfRecordingTheOutputIsACapture) {
  {
    SCOPED_TRACE("a native recorder of the monitor");
    Session s;
    s.native_recorder(50, 51, 4000);
    // Node 51 is reported once, although links from both ports 32 and 38 reach it.
    EXPECT_EQ(judge(s.graph), (std::vector<Found>{{51, "sink_monitor", monitor_reason}}));
  }
  {
    SCOPED_TRACE("a pulse client reading the monitor");
    Session s;
    s.pulse_recorder(49, 54, 4100);
    EXPECT_EQ(judge(s.graph), (std::vector<Found>{{54, "sink_monitor", monitor_reason}}));
  }
  {
    SCOPED_TRACE("a recorder that calls itself a sink, linked to the monitor by hand");
    Session s;
    s.client(60, 4200, 4200, false, "fake");
    s.node(61, 60, "Audio/Sink", "fake-sink");
    // Its media class says sink, but its input comes from the monitor, so it is judged by its
    // links.
    s.link(43, 32, 61);
    EXPECT_EQ(judge(s.graph), (std::vector<Found>{{61, "sink_monitor", monitor_reason}}));
  }
  {
    SCOPED_TRACE("a self-declared sink linked to a playing stream");
    Session s;
    s.client(70, 4300, 4300, false, "pw-cat");
    s.node(71, 70, "Stream/Output/Audio", "pw-play", "Meeting");
    s.port(72, 71, true, false);
    s.link(71, 72, 43);  // what it plays reaches the speakers: not a capture
    s.client(80, 4400, 4400, false, "fake");
    s.node(81, 80, "Audio/Sink", "fake-sink");
    s.link(71, 72, 81);
    EXPECT_EQ(judge(s.graph),
              (std::vector<Found>{{81, "playback_stream",
                                   "records the audio output (the stream 'Meeting' played into "
                                   "it)"}}));
  }
  {
    SCOPED_TRACE("a microphone remapped from the monitor by the pulse server's loopback");
    Session s;
    s.client(51, 200, 200, false, "pipewire");  // module-remap-source, in the pulse server
    // Nodes 59 and 61 share a link_group that ties source 61 to the stream 59 reading the monitor.
    // That stream belongs to pid 200 and is not itself reported.
    s.node(59, 51, "Stream/Input/Audio", "input.remapped").link_group = "loopback-200-12";
    s.link(43, 32, 59);
    s.node(61, 51, "Audio/Source", "remapped").link_group = "loopback-200-12";
    s.port(50, 61, true, false);
    s.client(71, 200, 4500, true, "parec");
    s.node(72, 71, "Stream/Input/Audio", "parec");
    s.link(61, 50, 72);
    // The capture is the parec stream 72 reading source 61, two hops away from the monitor.
    EXPECT_EQ(judge(s.graph),
              (std::vector<Found>{{72, "remapped_monitor",
                                   "records the audio output (a source remapped from the monitor "
                                   "of 'Speakers')"}}));
  }
}

TEST(AudioRule, OrdinaryUsesAndTheDaemonsOwnAreNot) {
  {
    SCOPED_TRACE("a microphone");
    Session s;
    s.node(44, 42, "Audio/Source/Virtual", "mic", "Mic");
    s.port(45, 44, true, true);  // a virtual source's outputs are monitor ports too
    s.client(50, 4000, 4000, false, "pw-cat");
    s.node(51, 50, "Stream/Input/Audio", "pw-record");
    s.link(44, 45, 51);
    // Monitor-flagged ports alone do not make a capture, since the node feeding them here is a
    // source, not a sink.
    EXPECT_TRUE(judge(s.graph).empty());
  }
  {
    SCOPED_TRACE("playback into the sink");
    Session s;
    s.client(70, 4300, 4300, false, "pw-cat");
    s.node(71, 70, "Stream/Output/Audio", "pw-play");
    s.port(72, 71, true, false);
    s.link(71, 72, 43);
    EXPECT_TRUE(judge(s.graph).empty());
  }
  {
    SCOPED_TRACE("playback into a device node the session manager made");
    Session s;
    // Client 33 is the session manager's, pid 300.
    s.node(90, 33, "Audio/Sink", "alsa_output.pci", "Built-in Audio");
    s.client(70, 4300, 4300, true, "paplay");
    s.node(71, 70, "Stream/Output/Audio", "paplay");
    s.port(72, 71, true, false);
    s.link(71, 72, 90);
    EXPECT_TRUE(judge(s.graph).empty());
  }
  {
    SCOPED_TRACE("a level meter of the pulse server at 25 a second");
    Session s;
    PipewireNode& meter = s.pulse_recorder(49, 54, 4100);
    // Both the meter flag and the 25-a-second rate are set. WhatAClientSaysOfItselfIsNotBelieved
    // shows the flag at full rate, or both together from a native client, still count.
    meter.stream_monitor = true;
    meter.rate_denom = 25;
    EXPECT_TRUE(judge(s.graph).empty());
  }
  {
    SCOPED_TRACE("the daemon's own loopback, and a node of no client");
    Session s;
    // Client 51 carries the daemon's pid 100, so its stream on the monitor is the daemon's own;
    // node 60 has no client at all.
    s.client(51, 100, 100, false, "pipewire");
    s.node(59, 51, "Stream/Input/Audio", "echo-cancel-capture");
    s.link(43, 32, 59);
    s.node(60, std::nullopt, "Stream/Input/Audio", "internal");
    s.link(43, 38, 60);
    EXPECT_TRUE(judge(s.graph).empty());
  }
  {
    SCOPED_TRACE("a recorder whose own properties have not arrived yet");
    Session s;
    s.native_recorder(50, 51, 4000);
    // back() is the recorder's node only because 51 is the highest node id and insert keeps nodes
    // sorted.
    s.graph.nodes.back().described = false;
    EXPECT_TRUE(judge(s.graph).empty());
  }
}

TEST(AudioRule, WhatAClientSaysOfItselfIsNotBelieved) {
  {
    SCOPED_TRACE("level-meter flags at the full rate");
    Session s;
    s.pulse_recorder(49, 54, 4100).stream_monitor = true;
    EXPECT_EQ(judge(s.graph).size(), 1U);
  }
  {
    SCOPED_TRACE("a native client that sets the meter's rate and flags itself");
    Session s;
    s.native_recorder(50, 51, 4000);
    PipewireNode& n = s.graph.nodes.back();
    n.stream_monitor = true;
    n.rate_denom = 25;
    EXPECT_EQ(judge(s.graph).size(), 1U);
  }
  {
    SCOPED_TRACE("a pulse client that names itself a daemon's loopback");
    Session s;
    // The client is relayed (pulse set) and names a loopback group of pid 200, which a pulse
    // client can set for itself; it is still expected to be a capture.
    s.pulse_recorder(49, 54, 200).link_group = "loopback-200-12";
    EXPECT_EQ(judge(s.graph).size(), 1U);
  }
}

TEST(AudioRule, TheOwnerIsWhomTheDaemonOrThePulseSocketVouchesFor) {
  Session s;
  s.native_recorder(50, 51, 4000);
  s.pulse_recorder(49, 54, 4100);  // tells the truth
  s.pulse_recorder(53, 55, 1);     // claims to be init
  s.pulse_recorder(57, 58, 4100);  // claims to be the other recorder
  // A pulse client with no claimed pid and no node, used only by the owner checks.
  s.client(63, 200, std::nullopt, true, "raw");
  // Looks the client up by id and dereferences the result, so every id passed must be one this
  // session made.
  const auto owner = [&s](std::uint32_t client, const std::optional<PulsePeers>& peers) {
    const PipewireClient* c = nullptr;
    for (const PipewireClient& each : s.graph.clients) {
      if (each.id == client) c = &each;
    }
    const CaptureOwner o = capture_owner(*c, s.graph, peers);
    return std::tuple(o.pid, o.verified, o.false_claim);
  };
  using O = std::tuple<std::uint32_t, bool, std::optional<std::uint32_t>>;
  // The native client: the daemon's word, without looking at any socket.
  EXPECT_EQ(owner(50, std::nullopt), O(4000, true, std::nullopt));

  // 4100 holds one connection but two clients claim it: neither claim holds.
  const PulsePeers two_liars{{4100, 1}, {4700, 1}, {4800, 1}};
  // 4100 has one connection, but clients 49 and 57 both claim it. The claim is neither verified
  // nor dropped: pid stays 4100 and it is marked false.
  EXPECT_EQ(owner(49, two_liars), O(4100, false, 4100));
  // Once 4100 is connected twice, both claims hold.
  EXPECT_EQ(owner(49, PulsePeers{{4100, 2}, {4700, 1}}), O(4100, true, std::nullopt));
  // The false claim of init: the one connected process that no true claim accounts for.
  EXPECT_EQ(owner(53, PulsePeers{{4100, 2}, {4700, 1}}), O(4700, false, 1));
  // Two such processes: the claim stands, marked false.
  EXPECT_EQ(owner(53, two_liars), O(1, false, 1));
  // No claim at all.
  EXPECT_EQ(owner(63, PulsePeers{{4100, 2}, {4700, 1}}), O(4700, false, std::nullopt));
  // The socket could not be examined: nothing is verified, nothing called false.
  EXPECT_EQ(owner(49, std::nullopt), O(4100, false, std::nullopt));
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// A PulseAudio daemon's listing: a sink "speakers" (0) with its monitor (source 0), a microphone
// (source 1), a source remapped from the monitor by module 7 (source 2, fed by the module's own
// stream 90), and a recorder (client 5, stream 50) on the monitor.
PulseListing pulse_listing() {
  PulseListing listing;
  listing.server = {"pulseaudio", "16.1", "speakers", "mic"};
  listing.sinks = {{0, "speakers", 1U, 0U, "module-null-sink.c"}};
  listing.sources = {{0, "speakers.monitor", 1U, 0U, "module-null-sink.c"},
                     {1, "mic", 2U, std::nullopt, "module-null-source.c"},
                     {2, "remapped", 7U, std::nullopt, "module-remap-source.c"}};
  listing.modules = {{7, "module-remap-source", "master=speakers.monitor"}};
  // Client 6 stands for the host. The owner tests treat it as holding the one connection of pid
  // 42.
  listing.clients = {{5, std::nullopt, "recorder", 77U, "parec", std::nullopt},
                     {6, std::nullopt, "host", 42U, "", std::nullopt}};
  // Stream 50 belongs to client 5 and reads source 0, the monitor. Stream 90 has no client; it is
  // module 7's and also reads source 0.
  listing.source_outputs = {{50, std::nullopt, 5U, 0, 44100, "", false},
                            {90, 7U, std::nullopt, 0, 44100, "", false}};
  return listing;
}

TEST(PulseCaptureRule, AStreamOnAMonitorOrOnARemappedOneIsACaptureEachConditionSpoiledIsNot) {
  struct Case {
    const char* name;
    std::function<void(PulseListing&)> change;
    std::optional<CaptureKind> kind;
  };
  // The unchanged listing is one sink_monitor capture, and each case changes a single condition of
  // it.
  const std::vector<Case> cases = {
      {"a recorder of the monitor", [](PulseListing&) {}, CaptureKind::sink_monitor},
      {"a recorder of the microphone", [](PulseListing& l) { l.source_outputs[0].source = 1; },
       std::nullopt},
      {"the remapped source", [](PulseListing& l) { l.source_outputs[0].source = 2; },
       CaptureKind::remapped_monitor},
      {"a source of the same module name that no module stream fills",
       [](PulseListing& l) {
         // Moving module 7's stream to the microphone leaves source 2 a remap source in driver
         // only, so reading it no longer records the output.
         l.source_outputs[0].source = 2;
         l.source_outputs[1].source = 1;
       },
       std::nullopt},
      {"a level meter",
       [](PulseListing& l) {
         // Only peaks and a meter's rate together excuse the stream; peaks at 44100, the next
         // case, still capture.
         l.source_outputs[0].resample_method = "peaks";
         l.source_outputs[0].rate = 25;
       },
       std::nullopt},
      {"peaks at the source's own rate get the raw audio",
       [](PulseListing& l) { l.source_outputs[0].resample_method = "peaks"; },
       CaptureKind::sink_monitor},
      {"the daemon's own stream, without a client",
       [](PulseListing& l) { l.source_outputs[0].client.reset(); }, std::nullopt},
      {"a stream of a client not listed",
       [](PulseListing& l) { l.clients.erase(l.clients.begin()); }, std::nullopt},
  };
  // Each case starts from a fresh listing, so one case's change cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseListing listing = pulse_listing();
    c.change(listing);
    const auto captures = find_pulse_captures(listing);
    // A case without a kind expects nothing reported, not a capture of some other kind.
    if (!c.kind) {
      EXPECT_TRUE(captures.empty());
      continue;
    }
    // ASSERT ends the case before captures[0] is read when the count is wrong.
    ASSERT_EQ(captures.size(), 1U);
    EXPECT_EQ(captures[0].kind, *c.kind);
    // Every capture must name client 5 as owner, even the remapped one reached through module 7's
    // stream, and its reason must name the sink 'speakers'.
    EXPECT_EQ(captures[0].owner->index, 5U);
    EXPECT_EQ(pulse_capture_reason(captures[0]).find("'speakers'") != std::string::npos, true);
  }
}

TEST(PulseCaptureOwner, AClaimHoldsOnlyWhenTheClaimsFitTheConnectionsOtherwiseTheOneLeftOverIsIt) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> claim;
    std::optional<PulsePeers> peers;
    CaptureOwner owner;
  };
  // Pid 99 stands for the sidecar itself. Its connection is not counted as left over, which is why
  // pid 80 is the only one found beside it.
  const std::set<std::uint32_t> sidecar = {99};
  // In the host case, 42 has one connection that client 6's claim already accounts for, so client
  // 5's claim of 42 fails and 80 is named. In the two-left-over case, 80 and 81 are both
  // unexplained, so pid falls back to the claim 1, marked false.
  const std::vector<Case> cases = {
      {"a true claim", 77U, PulsePeers{{77, 1}, {42, 1}, {99, 1}}, {77, true, {}}},
      {"a claim of a process not connected: the one left over",
       1U,
       PulsePeers{{80, 1}, {42, 1}, {99, 1}},
       {80, false, 1U}},
      {"a claim of the host, already connected once for its own client",
       42U,
       PulsePeers{{80, 1}, {42, 1}, {99, 1}},
       {80, false, 42U}},
      {"no claim", std::nullopt, PulsePeers{{80, 1}, {42, 1}, {99, 1}}, {80, false, {}}},
      {"two left over: none can be named",
       1U,
       PulsePeers{{80, 1}, {81, 1}, {42, 1}},
       {1, false, 1U}},
      {"the socket could not be examined", 77U, std::nullopt, {77, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseListing listing = pulse_listing();
    // Only the recorder's claim changes from case to case; client 6 keeps its own.
    listing.clients[0].claimed_pid = c.claim;
    const auto owner = pulse_capture_owner(listing.clients[0], listing, c.peers, sidecar);
    EXPECT_EQ(owner.pid, c.owner.pid);
    EXPECT_EQ(owner.verified, c.owner.verified);
    EXPECT_EQ(owner.false_claim, c.owner.false_claim);
  }
  // A client seen connecting is its process's, whatever it claims and whoever else is connected.
  PulseListing listing = pulse_listing();
  listing.clients[0].claimed_pid = 42;
  // A connected pid outranks both the claim and the peer counts. 80 is verified although 81 is
  // also unexplained, and the claim 42 is recorded as false.
  listing.clients[0].connected_pid = 80;
  const auto seen =
      pulse_capture_owner(listing.clients[0], listing, PulsePeers{{80, 1}, {81, 1}}, sidecar);
  EXPECT_EQ(seen.pid, 80U);
  EXPECT_TRUE(seen.verified);
  EXPECT_EQ(seen.false_claim, 42U);
}

}  // namespace
}  // namespace sidecar
