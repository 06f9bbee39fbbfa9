/*
 * Tests the PipeWire protocol session without a socket: the tests feed it daemon messages built by
 * support helpers and read what it wants to send from its output buffer. Opening sends four
 * messages, among them Hello, GetRegistry and a sync. Each registry global it follows is bound as
 * the next proxy id, and a second sync goes out; the session is complete only once Done has come
 * for both syncs. Further tests cover pings, removals, reuse of released ids, a failed bind, and
 * the protocol breaks that end the session with a reason.
 */
#include "host/pipewire/pipewire_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/pipewire/pod_reader.h"
#include "support/pipewire_messages.h"

namespace sidecar {
namespace {

using testing::done;
using testing::global;
using testing::message;
using testing::Pods;

// The messages the session has sent, as (id, opcode, first Int of the body), taken from its
// output.
struct Sent {
  std::uint32_t id;
  std::uint32_t opcode;
  // Every pod of the body that reads as a u32, in order, not just the first.
  std::vector<std::uint32_t> ints;
  std::vector<std::string> strings;
};
// Walks the output as 16-byte headers: word 0 is the id, and word 1 holds the opcode in its top 8
// bits and the payload size in its low 24 bits, so 0x05000010 is opcode 5 with 16 payload bytes.
// It stops when fewer than 16 bytes are left, then clears the output so the next call sees only
// newer messages.
std::vector<Sent> take_sent(PipewireSession& session) {
  std::vector<Sent> sent;
  std::vector<std::uint8_t>& out = session.output();
  std::size_t at = 0;
  while (out.size() - at >= 16) {
    std::uint32_t words[4];
    std::memcpy(words, out.data() + at, 16);
    const std::size_t size = words[1] & 0xFFFFFF;
    Sent one{words[0], words[1] >> 24, {}, {}};
    // A payload that is not a struct leaves `ints` and `strings` empty, but its id and opcode are
    // still recorded.
    if (auto fields = PodReader({out.data() + at + 16, size}).next_struct()) {
      while (auto pod = fields->next()) {
        if (auto n = pod->as_u32()) one.ints.push_back(*n);
        if (pod->is(PodType::string)) one.strings.emplace_back(*pod->as_string());
      }
    }
    sent.push_back(std::move(one));
    at += 16 + size;
  }
  out.clear();
  return sent;
}

// Feeds the opening's answers: the registry's globals, then Done for both of the session's syncs.
void open_with(PipewireSession& session, const std::vector<std::vector<std::uint8_t>>& globals) {
  // Drops the opening messages so that callers see only what the session sends later.
  take_sent(session);
  for (const auto& bytes : globals) ASSERT_TRUE(session.feed(bytes));
  // The two Done messages answer, in order, the opening sync and the sync sent after the binds.
  ASSERT_TRUE(session.feed(done((1U << 30) | 1)));
  ASSERT_TRUE(session.feed(done((1U << 30) | 2)));
}

TEST(PipewireSession, SaysHelloListsTheRegistryAndBindsWhatItReads) {
  PipewireSession session;
  const auto opening = take_sent(session);
  ASSERT_EQ(opening.size(), 4U);
  EXPECT_EQ(opening[0].id, 0U);  // Core Hello, version 3
  EXPECT_EQ(opening[0].opcode, 1U);
  EXPECT_EQ(opening[0].ints, std::vector<std::uint32_t>{3});
  EXPECT_EQ(opening[2].opcode, 5U);  // GetRegistry as proxy 2
  EXPECT_EQ(opening[2].ints, (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(opening[3].opcode, 2U);  // Sync

  // In pieces as small as a byte: a client, an audio node, a video node, a port and a link.
  std::vector<std::uint8_t> stream;
  for (const auto& bytes :
       {global(49, "PipeWire:Interface:Client", {{"pipewire.sec.pid", "27127"}}),
        global(54, "PipeWire:Interface:Node",
               {{"media.class", "Stream/Input/Audio"}, {"client.id", "49"}}),
        global(60, "PipeWire:Interface:Node", {{"media.class", "Video/Source"}}),
        global(32, "PipeWire:Interface:Port",
               {{"node.id", "43"}, {"port.direction", "out"}, {"port.monitor", "true"}}),
        global(74, "PipeWire:Interface:Link",
               {{"link.output.node", "43"},
                {"link.output.port", "32"},
                {"link.input.node", "54"},
                {"link.input.port", "66"}}),
        done((1U << 30) | 1)}) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // Feeding single bytes checks that framing holds across any split of the stream.
  for (const std::uint8_t byte : stream) ASSERT_TRUE(session.feed({&byte, 1}));
  const auto binds = take_sent(session);
  ASSERT_EQ(binds.size(), 4U);  // the client, the audio and video nodes, and the second sync
  // The last int of each bind is the new proxy id: 3, 4 and then 5, in the order the globals came.
  EXPECT_EQ(binds[0].ints, (std::vector<std::uint32_t>{49, 3, 3}));
  EXPECT_EQ(binds[0].strings, std::vector<std::string>{"PipeWire:Interface:Client"});
  EXPECT_EQ(binds[1].ints, (std::vector<std::uint32_t>{54, 3, 4}));
  EXPECT_EQ(binds[2].ints, (std::vector<std::uint32_t>{60, 3, 5}));
  EXPECT_FALSE(session.complete());

  // The bound objects describe themselves; the client's claim and the node's group arrive.
  ASSERT_TRUE(session.feed(
      message(3, 0,
              Pods().i(49).l(1).dict({{"pipewire.sec.pid", "27127"},
                                      {"application.process.id", "4100"},
                                      {"pulse.server.type", "unix"},
                                      {"application.name", std::string(1000, 'x')}}))));
  // Info for proxy 4, the audio node: "1/25" gives a rate denominator of 25, and link group and
  // monitor flag come from its props.
  ASSERT_TRUE(session.feed(message(
      4, 0,
      Pods().i(54).i(0).i(0).l(8).i(1).i(1).i(3).none().dict({{"node.link-group", "loopback-1"},
                                                              {"stream.monitor", "true"},
                                                              {"node.rate", "1/25"}}))));
  ASSERT_TRUE(session.feed(done((1U << 30) | 2)));
  EXPECT_TRUE(session.complete());

  const PipewireGraph graph = session.graph();
  ASSERT_EQ(graph.clients.size(), 1U);
  EXPECT_EQ(graph.clients[0].sec_pid, 27127U);
  EXPECT_EQ(graph.clients[0].claimed_pid, 4100U);
  EXPECT_TRUE(graph.clients[0].pulse);
  EXPECT_EQ(graph.clients[0].name.size(), PipewireSession::longest_value);
  ASSERT_EQ(graph.nodes.size(), 2U);
  EXPECT_EQ(graph.nodes[0].client_id, 49U);
  EXPECT_EQ(graph.nodes[0].link_group, "loopback-1");
  EXPECT_TRUE(graph.nodes[0].stream_monitor && graph.nodes[0].described);
  EXPECT_EQ(graph.nodes[0].rate_denom, 25U);
  EXPECT_FALSE(graph.nodes[1].described);  // not audio: never bound
  EXPECT_EQ(graph.ports, (std::vector<PipewirePort>{{32, 43, true, true}}));
  // The link is its global id, then output node, output port, input node and input port, as its
  // props gave them.
  EXPECT_EQ(graph.links, (std::vector<PipewireLink>{{74, 43, 32, 54, 66}}));
}

TEST(PipewireSession, AnswersPingsFollowsRemovalsAndReusesReleasedIds) {
  PipewireSession session;
  open_with(session, {global(49, "PipeWire:Interface:Client", {})});
  take_sent(session);

  // Core id 0, opcode 2, carrying 77; the answer goes out as opcode 3 with {0, 77}.
  ASSERT_TRUE(session.feed(message(0, 2, Pods().i(0).i(77))));
  const auto pong = take_sent(session);
  ASSERT_EQ(pong.size(), 1U);
  EXPECT_EQ(pong[0].opcode, 3U);
  EXPECT_EQ(pong[0].ints, (std::vector<std::uint32_t>{0, 77}));

  // The global goes, an info for its old proxy comes late, and the daemon releases the id.
  ASSERT_TRUE(session.feed(message(2, 1, Pods().i(49))));
  ASSERT_TRUE(session.feed(message(3, 0, Pods().i(49).l(1).dict({{"pipewire.sec.pid", "1"}}))));
  EXPECT_TRUE(session.graph().clients.empty());
  ASSERT_TRUE(session.feed(message(0, 4, Pods().i(3))));
  // The same global id now names another client, bound as the released proxy 3.
  ASSERT_TRUE(session.feed(global(49, "PipeWire:Interface:Client", {})));
  const auto bind = take_sent(session);
  ASSERT_EQ(bind.size(), 1U);
  EXPECT_EQ(bind[0].ints, (std::vector<std::uint32_t>{49, 3, 3}));
  // A bind that fails on its own leaves the session going.
  ASSERT_TRUE(session.feed(
      message(0, 3, Pods().i(3).i(0).i(static_cast<std::uint32_t>(-2)).s("no global"))));
  EXPECT_TRUE(session.error().empty());
}

TEST(PipewireSession, ADaemonThatBreaksTheProtocolEndsTheSessionWithAReason) {
  // The refusal carries -13 and its text; the second message's header promises a payload that does
  // not read; the third's low 24 bits, ff ff ff, give a size past what it reads.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"the PipeWire daemon refused the sidecar: access denied",
       message(0, 3, Pods().i(0).i(0).i(static_cast<std::uint32_t>(-13)).s("access denied"))},
      {"the PipeWire daemon sent a message the sidecar cannot read",
       {0, 0, 0, 0, 16, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
        4, 0, 0, 0, 4,  0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"the PipeWire daemon sent a message too large to read",
       {0, 0, 0, 0, 0xff, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [reason, bytes] : cases) {
    SCOPED_TRACE(reason);
    PipewireSession session;
    EXPECT_FALSE(session.feed(bytes));
    EXPECT_EQ(session.error(), reason);
    // Once ended, the session refuses every later feed.
    EXPECT_FALSE(session.feed(done(1)));
  }
}

TEST(PipewireSession, ARegistryThatGrowsPastTheLimitEndsTheSession) {
  PipewireSession session;
  std::vector<std::uint8_t> many;
  // `<=` makes most_objects + 1 globals, one past the limit, all in a single feed.
  for (std::uint32_t id = 0; id <= PipewireSession::most_objects; ++id) {
    const auto bytes = global(id, "PipeWire:Interface:Factory", {});
    many.insert(many.end(), bytes.begin(), bytes.end());
  }
  EXPECT_FALSE(session.feed(many));
  EXPECT_EQ(session.error(), "the PipeWire session holds more objects than the sidecar follows");
}

}  // namespace
}  // namespace sidecar
