#include "host/pulse/pulse_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/pulse/pulse_session.h"
#include "host/pulse/tag_reader.h"

namespace sidecar {
namespace {

// Tagged values as the daemon writes them.
struct Tags {
  std::vector<std::uint8_t> bytes;

  Tags& raw(std::uint32_t v) {
    for (const unsigned shift : {24U, 16U, 8U, 0U})
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  Tags& u32(std::uint32_t v) {
    bytes.push_back('L');
    return raw(v);
  }
  Tags& u8(std::uint8_t v) {
    bytes.push_back('B');
    bytes.push_back(v);
    return *this;
  }
  Tags& usec(std::uint64_t v) {
    bytes.push_back('U');
    return raw(static_cast<std::uint32_t>(v >> 32U)).raw(static_cast<std::uint32_t>(v));
  }
  Tags& boolean(bool v) {
    bytes.push_back(v ? '1' : '0');
    return *this;
  }
  Tags& string(const std::string& text) {
    bytes.push_back('t');
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  Tags& null() {
    bytes.push_back('N');
    return *this;
  }
  Tags& spec(std::uint32_t rate) {
    bytes.insert(bytes.end(), {'a', 3, 2});
    return raw(rate);
  }
  Tags& map() {
    bytes.insert(bytes.end(), {'m', 2, 1, 2});
    return *this;
  }
  Tags& cvolume() {
    bytes.insert(bytes.end(), {'v', 2});
    return raw(0x10000).raw(0x10000);
  }
  Tags& volume() {
    bytes.push_back('V');
    return raw(0x10000);
  }
  Tags& props(const std::map<std::string, std::string>& properties) {
    bytes.push_back('P');
    for (const auto& [key, value] : properties) {
      string(key).u32(static_cast<std::uint32_t>(value.size() + 1));
      bytes.push_back('x');
      raw(static_cast<std::uint32_t>(value.size() + 1));
      bytes.insert(bytes.end(), value.begin(), value.end());
      bytes.push_back(0);
    }
    return null();
  }
  Tags& format() {
    bytes.push_back('f');
    return u8(1).props({});
  }
  // A source (or sink) record with one port, as the given version writes it.
  Tags& device(std::uint32_t index, const std::string& name, std::uint32_t monitor,
               std::uint32_t version) {
    u32(index).string(name).string("a device").spec(48000).map().u32(0xFFFFFFFFU).cvolume();
    boolean(false).u32(monitor).string("other").usec(0).string("module-null-sink.c").u32(0);
    props({{"device.class", "abstract"}}).usec(0).volume().u32(0).u32(65537).u32(0xFFFFFFFFU);
    u32(1).string("port").string("a port").u32(0).u32(0);
    if (version >= 34) string("group").u32(0);
    return string("port").u8(1).format();
  }
  Tags& source_output(std::uint32_t index, std::uint32_t client, std::uint32_t source,
                      std::uint32_t rate, const std::string& resample) {
    u32(index).string("record").u32(0xFFFFFFFFU).u32(client).u32(source).spec(rate).map();
    usec(0).usec(0).string(resample).string("protocol-native.c").props({{"media.name", "x"}});
    return boolean(false).cvolume().boolean(false).boolean(true).boolean(true).format();
  }
  Tags& client(std::uint32_t index, const std::map<std::string, std::string>& properties) {
    return u32(index)
        .string("native")
        .u32(0xFFFFFFFFU)
        .string("protocol-native.c")
        .props(properties);
  }
  // The bytes in a frame on the control channel.
  std::vector<std::uint8_t> framed(std::uint32_t channel = 0xFFFFFFFFU) const {
    Tags frame;
    frame.raw(static_cast<std::uint32_t>(bytes.size())).raw(channel).raw(0).raw(0).raw(0);
    frame.bytes.insert(frame.bytes.end(), bytes.begin(), bytes.end());
    return frame.bytes;
  }
};

TEST(PulseFrames, AFrameFedAByteAtATimeIsTheWholeOneAndForeignOrHugeFramesEndTheStream) {
  const auto reply = Tags{}.u32(pulse::command_reply).u32(7).u32(35).framed();
  pulse::Frames frames;
  for (const std::uint8_t byte : reply) {
    EXPECT_FALSE(frames.next());
    ASSERT_TRUE(frames.feed(std::span(&byte, 1)));
  }
  const auto payload = frames.next();
  ASSERT_TRUE(payload);
  TagReader reader(*payload);
  const auto head = pulse::read_head(reader);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->command, pulse::command_reply);
  EXPECT_EQ(head->tag, 7U);
  EXPECT_EQ(reader.u32(), 35U);
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(frames.next());

  // Audio on a stream's channel, which the sidecar never asks for, and a frame too long to take.
  pulse::Frames audio;
  EXPECT_FALSE(audio.feed(Tags{}.u32(1).framed(3)));
  Tags huge;
  huge.raw(pulse::longest_frame + 1).raw(0xFFFFFFFFU).raw(0).raw(0).raw(0);
  pulse::Frames too_long;
  EXPECT_FALSE(too_long.feed(huge.bytes));
  EXPECT_FALSE(too_long.next());

  // What the sidecar sends reads back as it was meant.
  pulse::Frames sent;
  ASSERT_TRUE(sent.feed(pulse::auth(1)));
  const auto auth = sent.next();
  ASSERT_TRUE(auth);
  TagReader auth_reader(*auth);
  EXPECT_EQ(pulse::read_head(auth_reader)->command, pulse::command_auth);
  EXPECT_EQ(auth_reader.u32(), pulse::version);
}

TEST(PulseRecords, ListsParseAndACutRecordAWrongTagOrAnotherVersionsLayoutFailsTheList) {
  Tags outputs;
  outputs.source_output(3, 9, 1, 44100, "speex-float-1")
      .source_output(4, 0xFFFFFFFFU, 2, 200, "peaks");
  TagReader reader(outputs.bytes);
  const auto parsed = pulse::parse_source_outputs(reader);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2U);
  EXPECT_EQ((*parsed)[0],
            (PulseSourceOutput{3, std::nullopt, 9U, 1, 44100, "speex-float-1", false}));
  EXPECT_EQ((*parsed)[1].client, std::nullopt);
  EXPECT_EQ((*parsed)[1].resample_method, "peaks");

  auto cut = outputs.bytes;
  cut.pop_back();
  TagReader cut_reader(cut);
  EXPECT_FALSE(pulse::parse_source_outputs(cut_reader));
  auto wrong = outputs.bytes;
  wrong[5] = 'Z';  // the name's tag
  TagReader wrong_reader(wrong);
  EXPECT_FALSE(pulse::parse_source_outputs(wrong_reader));

  // Ports have six values from version 34, four before.
  for (const std::uint32_t written : {32U, 35U}) {
    for (const std::uint32_t negotiated : {32U, 35U}) {
      SCOPED_TRACE(std::to_string(written) + " read as " + std::to_string(negotiated));
      Tags sources;
      sources.device(0, "speakers.monitor", 1, written).device(1, "mic", 0xFFFFFFFFU, written);
      TagReader sources_reader(sources.bytes);
      const auto devices = pulse::parse_devices(sources_reader, negotiated);
      if ((written >= 34) != (negotiated >= 34)) {
        EXPECT_FALSE(devices);
        continue;
      }
      ASSERT_TRUE(devices);
      ASSERT_EQ(devices->size(), 2U);
      EXPECT_EQ((*devices)[0],
                (PulseDevice{0, "speakers.monitor", std::nullopt, 1U, "module-null-sink.c"}));
      EXPECT_EQ((*devices)[1].monitor, std::nullopt);
    }
  }
}

TEST(PulseRecords, AClientsWordsAreKeptAsItsWordsAndAPidThatIsNoNumberIsNone) {
  Tags clients;
  clients.client(5, {{"application.name", "zoom"},
                     {"application.process.id", "1"},
                     {"application.process.binary", "notes"}});
  clients.client(6, {{"application.process.id", "12x"}});
  TagReader reader(clients.bytes);
  const auto parsed = pulse::parse_clients(reader);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2U);
  EXPECT_EQ((*parsed)[0], (PulseClient{5, std::nullopt, "zoom", 1U, "notes", std::nullopt}));
  EXPECT_EQ((*parsed)[1], (PulseClient{6, std::nullopt, "native", std::nullopt, "", std::nullopt}));

  Tags server;
  server.string("pulseaudio").string("16.1").string("me").string("host").spec(44100);
  server.string("speakers").string("mic").u32(1).map();
  TagReader server_reader(server.bytes);
  EXPECT_EQ(pulse::parse_server_info(server_reader),
            (PulseServer{"pulseaudio", "16.1", "speakers", "mic"}));
}

// The commands a session has sent, in order.
std::vector<std::uint32_t> sent_commands(PulseSession& session) {
  pulse::Frames frames;
  EXPECT_TRUE(frames.feed(session.take_output()));
  std::vector<std::uint32_t> commands;
  while (auto payload = frames.next()) {
    TagReader reader(*payload);
    commands.push_back(pulse::read_head(reader)->command);
  }
  return commands;
}

Tags server_info(const std::string& name) {
  Tags tags;
  tags.string(name).string("16.1").string("me").string("host").spec(44100);
  return tags.string("speakers").string("mic").u32(1).map();
}

TEST(PulseSession, ItAuthenticatesTellsPipeWiresServerApartSubscribesAndLists) {
  using namespace pulse;
  const auto reply = [](std::uint32_t tag, const Tags& body = {}) {
    Tags tags;
    tags.u32(command_reply).u32(tag);
    tags.bytes.insert(tags.bytes.end(), body.bytes.begin(), body.bytes.end());
    return tags.framed();
  };
  {
    PulseSession old;
    EXPECT_EQ(sent_commands(old), (std::vector<std::uint32_t>{command_auth}));
    EXPECT_FALSE(old.feed(reply(0, Tags{}.u32(31))));
    EXPECT_EQ(old.error(), "the PulseAudio daemon speaks a protocol older than the sidecar reads");
  }
  for (const std::string name : {"PulseAudio (on PipeWire 0.3.65)", "pulseaudio"}) {
    SCOPED_TRACE(name);
    PulseSession session;
    sent_commands(session);
    ASSERT_TRUE(session.feed(reply(0, Tags{}.u32(0x80000000U | 35U))));
    EXPECT_EQ(sent_commands(session), (std::vector<std::uint32_t>{command_set_client_name}));
    ASSERT_TRUE(session.feed(reply(1, Tags{}.u32(3))));
    EXPECT_EQ(sent_commands(session), (std::vector<std::uint32_t>{command_get_server_info}));
    ASSERT_TRUE(session.feed(reply(2, server_info(name))));
    if (name != "pulseaudio") {
      EXPECT_TRUE(session.pipewire());
      EXPECT_FALSE(session.list_due());
      continue;
    }
    EXPECT_EQ(sent_commands(session), (std::vector<std::uint32_t>{command_subscribe}));
    ASSERT_TRUE(session.list_due());
    session.list();
    EXPECT_EQ(sent_commands(session),
              (std::vector<std::uint32_t>{
                  command_get_server_info, command_get_sink_info_list, command_get_source_info_list,
                  command_get_source_output_info_list, command_get_client_info_list,
                  command_get_module_info_list}));
    // The answers, the subscription's among them, in any order; a change comes meanwhile.
    ASSERT_TRUE(session.feed(reply(3)));
    ASSERT_TRUE(session.feed(reply(5, Tags{}.device(0, "speakers", 0, 35))));
    Tags event;
    event.u32(command_subscribe_event).u32(0xFFFFFFFFU).u32(0x22).u32(1);
    ASSERT_TRUE(session.feed(event.framed()));
    ASSERT_TRUE(session.feed(reply(4, server_info(name))));
    for (const std::uint32_t tag : {6U, 7U, 8U}) {
      EXPECT_FALSE(session.take_listing());
      EXPECT_FALSE(session.list_due());  // one listing at a time
      ASSERT_TRUE(session.feed(reply(tag)));
    }
    ASSERT_TRUE(session.feed(reply(9)));
    const auto listing = session.take_listing();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->server.name, "pulseaudio");
    ASSERT_EQ(listing->sinks.size(), 1U);
    EXPECT_TRUE(session.list_due());  // the change that came meanwhile
    EXPECT_TRUE(session.answered());
    // A refused request ends the session.
    session.list();
    Tags error;
    error.u32(command_error).u32(10).u32(3);
    EXPECT_FALSE(session.feed(error.framed()));
    EXPECT_EQ(session.error(), "the PulseAudio daemon refused a request");
  }
}

}  // namespace
}  // namespace sidecar
