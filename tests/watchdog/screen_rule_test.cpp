/*
 * Checks the rules that decide whether a process is reading the screen. A PipeWire graph fixture
 * has one capture, and each case spoils one condition of it. Other tests pin down which process a
 * portal-opened connection belongs to, judged by counts of socket connections per pid, and the
 * name helpers for programs. X11 tests cover the bitmask thresholds for starting and keeping a
 * share, and how a compositor's reads of pixmaps it named itself are discounted.
 */
#include "watchdog/detection/screen_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "support/pipewire_graph.h"

namespace sidecar {
namespace {

using testing::described_client;
using testing::described_node;

// A screen published by the wlroots portal back-end (client 10, pid 100), read by client 11
// (pid 200) over link 30.
struct ScreenGraph {
  PipewireGraph graph;
  // Maps pids to program names; captures() looks names up by each client's sec_pid, so erasing or
  // changing an entry changes what the rule sees as the producer.
  std::map<std::uint32_t, std::string> programs{{100, "xdg-desktop-portal-wlr"}, {200, "notes"}};
  ScreenGraph() {
    graph.clients = {described_client(10, 100), described_client(11, 200)};
    graph.nodes = {described_node(20, 10, "Video/Source"),
                   described_node(21, 11, "Stream/Input/Video")};
    // Link 30 is the one that each capturing case expects find_screen_captures to report.
    graph.links = {{30, 20, 0, 21, 0}};
  }
  std::vector<ScreenCapture> captures() const {
    return find_screen_captures(
        graph, [this](const PipewireClient& c) -> std::optional<std::string> {
          // A client without a sec_pid, or with a pid absent from the map, gets nullopt; the
          // "program cannot be read" case relies on this.
          const auto found = c.sec_pid ? programs.find(*c.sec_pid) : programs.end();
          if (found == programs.end()) return std::nullopt;
          return found->second;
        });
  }
};

// Each case builds a fresh ScreenGraph before its spoil, so no change leaks from one case into the
// next.
TEST(ScreenRule, ALinkOutOfAScreenThatAProducerPublishesIsACaptureEachConditionSpoiled) {
  const struct {
    const char* what;
    std::function<void(ScreenGraph&)> spoil;
    bool capture;
  } cases[] = {
      {"the portal back-end's screen, read by another process", [](ScreenGraph&) {}, true},
      {"mutter's own stream",
       [](ScreenGraph& g) {
         // A gnome-shell producer whose node is Stream/Output/Video still counts, so a producer's
         // screen may carry either media class.
         g.programs[100] = "gnome-shell";
         g.graph.nodes[0].media_class = "Stream/Output/Video";
       },
       true},
      {"a webcam: its node carries a device's keys",
       [](ScreenGraph& g) { g.graph.nodes[0].device = true; }, false},
      {"a virtual camera: any name, but not a producer's program",
       [](ScreenGraph& g) {
         // The node's name copies the portal back-end's program name, yet no capture is found: the
         // program behind the publishing client decides, not the node's name.
         g.programs[100] = "gst-launch-1.0";
         g.graph.nodes[0].name = "xdg-desktop-portal-wlr";
       },
       false},
      {"a producer whose program cannot be read", [](ScreenGraph& g) { g.programs.erase(100); },
       false},
      {"the compositor reading its own screen",
       [](ScreenGraph& g) { g.graph.clients[1].sec_pid = 100; }, false},
      {"an audio source", [](ScreenGraph& g) { g.graph.nodes[0].media_class = "Audio/Source"; },
       false},
      {"a screen whose own properties have not arrived yet",
       [](ScreenGraph& g) { g.graph.nodes[0].described = false; }, false},
      {"no link", [](ScreenGraph& g) { g.graph.links.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenGraph g;
    c.spoil(g);
    const auto found = g.captures();
    // ASSERT rather than EXPECT, so found[0] is never read when nothing was found.
    ASSERT_EQ(found.size(), c.capture ? 1U : 0U);
    if (!c.capture) continue;
    EXPECT_EQ(found[0].link_id, 30U);
    // The reader is compared by address, so it must point into this graph's own client vector.
    EXPECT_EQ(found[0].reader, &g.graph.clients[1]);
    EXPECT_EQ(screen_reason(found[0]),
              "reads the screen published by " + found[0].producer + " (PipeWire node 20)");
  }
}

TEST(ScreenRule, APortalsConnectionIsReadByTheOneProcessHoldingMoreThanItsClientsAccountFor) {
  PipewireGraph graph;
  graph.clients = {described_client(10, 100), described_client(11, 300), described_client(12, 300),
                   described_client(13, 200)};
  // Clients 11 and 12 both belong to pid 300, so that pid accounts for two connections; client 11
  // names pid 1, which no case's surplus holder matches.
  graph.clients[1].portal = true;  // the reader's connection, opened by the portal (pid 300)
  graph.clients[1].claimed_pid = 1;
  // Pid 7 holds three connections in the first case, yet 400 is still chosen, so pids listed here
  // are left out of the surplus count.
  const std::vector<std::uint32_t> daemons{7};
  const struct {
    const char* what;
    std::optional<PipewirePeers> peers;
    ScreenReader expected;
  } cases[] = {
      {"the reader holds one connection no client of its own accounts for",
       PipewirePeers{{7, 3}, {100, 1}, {300, 1}, {200, 1}, {400, 1}},
       {400, true}},
      {"the portal kept a duplicate: still the reader alone",
       PipewirePeers{{100, 1}, {300, 3}, {200, 1}, {400, 1}},
       {400, true}},
      {"nobody holds a surplus: the client's word, unconfirmed",
       PipewirePeers{{100, 1}, {300, 2}, {200, 1}},
       {1, false}},
      {"two hold a surplus and the client names neither",
       PipewirePeers{{400, 1}, {500, 1}},
       {1, false}},
      {"the sockets cannot be examined", std::nullopt, {1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is true for this portal-opened connection and false for the direct
    // reader below; with no surplus, an ambiguous surplus or no peers, the result falls back to
    // claimed_pid 1, unverified.
    const ScreenReader reader = screen_reader(graph.clients[1], true, graph, c.peers, daemons);
    EXPECT_EQ(reader.pid, c.expected.pid);
    EXPECT_EQ(reader.verified, c.expected.verified);
  }
  // A reader that connected by itself is the pid the daemon vouches for.
  const ScreenReader direct = screen_reader(graph.clients[3], false, graph, std::nullopt, daemons);
  // Client 13 connected by itself, so its own sec_pid, 200, is taken as verified without examining
  // any peers.
  EXPECT_EQ(direct.pid, 200U);
  EXPECT_TRUE(direct.verified);
}

TEST(ScreenRule, ProgramNamesAreFileNamesWithoutTheKernelsDeletedMark) {
  EXPECT_EQ(program_name("/usr/libexec/xdg-desktop-portal-wlr"), "xdg-desktop-portal-wlr");
  EXPECT_EQ(program_name("/usr/bin/gnome-shell (deleted)"), "gnome-shell");
  EXPECT_EQ(program_name("mutter"), "mutter");
  // The portal front-end is a portal but not a producer of screens, unlike kwin_wayland.
  EXPECT_TRUE(is_screen_producer("kwin_wayland"));
  EXPECT_FALSE(is_screen_producer("xdg-desktop-portal"));
  EXPECT_TRUE(is_desktop_portal("xdg-desktop-portal"));
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// Bit 0 of each mask is the latest second and five bits make the window: 0b10000 still starts a
// share, while 0b11100000 neither starts nor keeps one. Any large read in the window starts a
// share, and so does Damage with reads in two seconds (0b00110), but not Damage with one
// (0b00001). Any read keeps a share unless the client is gone.
TEST(X11ShareRule, ALargeReadOrDamageWithReadsStartsAShareAnyReadKeepsIt) {
  struct Case {
    const char* name;
    X11ScreenReader reader;
    bool starts, lasts;
  };
  const auto reads = [](std::uint32_t any, std::uint32_t large, bool damage = false,
                        bool gone = false) {
    X11ScreenReader reader;
    // The client id is the same in every case and plays no part in any verdict.
    reader.client = 0x600000;
    reader.read_seconds = any;
    reader.large_read_seconds = large;
    reader.root_damage = damage;
    reader.gone = gone;
    return reader;
  };
  const std::vector<Case> cases = {
      {"a capture: large reads in 3 of 5 seconds", reads(0b10101, 0b10101), true, true},
      {"two large reads", reads(0b00011, 0b00011), true, true},
      {"a screenshot", reads(0b00001, 0b00001), true, true},
      {"a screenshot four seconds ago", reads(0b10000, 0b10000), true, true},
      {"large reads long ago", reads(0b11100000, 0b11100000), false, false},
      {"a magnifier's small reads every second", reads(0b11111, 0), false, true},
      {"changed areas read under Damage", reads(0b00110, 0, true), true, true},
      {"Damage and one read", reads(0b00001, 0, true), false, true},
      {"a capture that has disconnected", reads(0b11111, 0b11111, true, true), true, false},
      {"Damage and reads, disconnected", reads(0b11111, 0, true, true), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11_share_starts(c.reader), c.starts);
    EXPECT_EQ(x11_share_lasts(c.reader), c.lasts);
  }
  // The counts are set bits of the window: 0b11110 gives 4 seconds of reads, 0b01110 gives 3 of
  // large ones, and Damage adds the clause about every change.
  EXPECT_EQ(x11_screen_reason(reads(0b11110, 0b01110, true)),
            "reads the X server's screen (4 of the last 5 seconds, a quarter of it or more in 3, "
            "told of every change to it)");
  EXPECT_EQ(x11_screen_reason(reads(0b00001, 0b00001)),
            "read the X server's screen once (a quarter of it or more)");
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

TEST(ScreenRule, TheCompositorReadingPixmapsItNamedIsCompositingItsOtherReadsAreReads) {
  X11ScreenReader compositing;  // gnome-shell's second connection, five seconds of it
  compositing.pid = 1700;
  // Only named reads are set, large in all five seconds, so whether a share starts depends on
  // counted_reads discounting them.
  compositing.named_read_seconds = compositing.large_named_read_seconds = 0b11111;
  compositing.namer_pids = {1700};
  X11ScreenReader also_root = compositing;
  also_root.read_seconds = also_root.large_read_seconds = 0b111;
  X11ScreenReader others_pixmaps = compositing;  // pixmaps someone else named
  others_pixmaps.namer_pids = {1700, 2400};
  X11ScreenReader unknown_namer = compositing;
  unknown_namer.namer_pids = {std::nullopt};
  struct Case {
    const char* name;
    const X11ScreenReader& reader;
    std::optional<std::uint32_t> compositor;
    bool share;
  };
  const Case cases[] = {
      {"the compositor reading pixmaps it named", compositing, 1700, false},
      {"the same reads with no compositor of the system's", compositing, std::nullopt, true},
      {"the same reads by another process", compositing, 1800, true},
      {"the compositor reading the root", also_root, 1700, true},
      {"the compositor reading pixmaps another named", others_pixmaps, 1700, true},
      {"pixmaps of a namer the server cannot tell", unknown_namer, 1700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named reads are dropped only when the compositor pid equals the reader's pid and every namer
    // is that pid; root reads, another namer, or a namer the server cannot tell (nullopt) keep
    // them counted.
    EXPECT_EQ(x11_share_starts(counted_reads(c.reader, c.compositor)), c.share);
  }
}

}  // namespace
}  // namespace sidecar
