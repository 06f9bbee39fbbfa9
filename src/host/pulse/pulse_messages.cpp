/*
 * Builds the frames the sidecar sends to a PulseAudio daemon and reads what the daemon sends back.
 * Writer lays out tagged values, each a type byte followed by big-endian words or a zero-ended
 * string, and framed() puts the payload behind a 20-byte header. Frames gathers the incoming byte
 * stream, checks each header as soon as it is whole, and hands out payloads in order. A TagReader
 * over one payload then gives its head through read_head and the record fields through the parse
 * functions, which read past every field they do not keep.
 */
#include "host/pulse/pulse_messages.h"

#include <charconv>
#include <utility>

#include "host/pulse/tag_reader.h"

namespace sidecar::pulse {
namespace {

constexpr std::uint32_t control_channel = 0xFFFFFFFFU;
constexpr std::uint32_t invalid_index = 0xFFFFFFFFU;
// Five 32-bit words: the payload length, the channel and three zero words, as framed() writes
// them.
constexpr std::size_t header_size = 20;
constexpr std::size_t cookie_size = 256;
// The most records a list may hold, and ports and formats a device.
constexpr std::size_t most_records = 4096;
constexpr std::uint32_t most_ports = 256;

// Writes tagged values, as the daemon reads them.
class Writer {
 public:
  // 'L', then the value as four big-endian bytes.
  Writer& u32(std::uint32_t value) {
    bytes.push_back('L');
    return raw(value);
  }
  // 't', the text's bytes, then a terminating zero.
  Writer& string(const std::string& text) {
    bytes.push_back('t');
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  // 'x', the length as a raw word, then the bytes themselves with no terminator.
  Writer& arbitrary(std::span<const std::uint8_t> data) {
    bytes.push_back('x');
    raw(static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  // Each property is its key as a string, then the value's length counting a terminating zero,
  // then the value with that zero as arbitrary bytes. 'N' ends the list, and entries go in the
  // map's key order. For {"application.name": "ab"}: 't' application.name 0, 'L' 3, 'x' 3 'a' 'b'
  // 0.
  Writer& proplist(const std::map<std::string, std::string>& properties) {
    bytes.push_back('P');
    for (const auto& [key, value] : properties) {
      std::vector<std::uint8_t> text(value.begin(), value.end());
      text.push_back(0);
      string(key).u32(static_cast<std::uint32_t>(text.size())).arbitrary(text);
    }
    bytes.push_back('N');
    return *this;
  }
  // The payload in its frame.
  std::vector<std::uint8_t> framed() && {
    // A fresh Writer is used so the header comes before the payload. The length word counts only
    // the payload, not the 20 header bytes.
    Writer frame;
    frame.raw(static_cast<std::uint32_t>(bytes.size())).raw(control_channel).raw(0).raw(0).raw(0);
    frame.bytes.insert(frame.bytes.end(), bytes.begin(), bytes.end());
    return std::move(frame.bytes);
  }

 private:
  Writer& raw(std::uint32_t value) {
    // Most significant byte first: 0x01020304 is written as 01 02 03 04.
    for (const unsigned shift : {24U, 16U, 8U, 0U}) {
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

std::optional<std::uint32_t> index_of(std::uint32_t value) {
  return value == invalid_index ? std::nullopt : std::optional<std::uint32_t>(value);
}

std::string text_of(const std::optional<std::string>& text) { return text.value_or(""); }

// Reads the records of a list, one `read` each, until the reply ends.
template <typename Record, typename Read>
std::optional<std::vector<Record>> records(TagReader& reader, Read read) {
  std::vector<Record> found;
  while (!reader.at_end()) {
    // The limit is checked before each read, so a list with a 4097th record is refused whole
    // instead of being cut short.
    if (found.size() >= most_records) return std::nullopt;
    Record record = read();
    // One failed field makes the whole list nothing, and the record read so far is dropped.
    if (reader.failed()) return std::nullopt;
    found.push_back(std::move(record));
  }
  return found;
}

}  // namespace

// The code, then the tag, then each argument as a tagged u32 in the given order.
std::vector<std::uint8_t> command(std::uint32_t code, std::uint32_t tag,
                                  std::span<const std::uint32_t> arguments) {
  Writer writer;
  writer.u32(code).u32(tag);
  for (const std::uint32_t argument : arguments) writer.u32(argument);
  return std::move(writer).framed();
}

std::vector<std::uint8_t> auth(std::uint32_t tag) {
  // A zero-filled cookie of cookie_size bytes, sent after the requested version.
  const std::vector<std::uint8_t> cookie(cookie_size, 0);
  Writer writer;
  writer.u32(command_auth).u32(tag).u32(version).arbitrary(cookie);
  return std::move(writer).framed();
}

std::vector<std::uint8_t> set_client_name(std::uint32_t tag,
                                          const std::map<std::string, std::string>& properties) {
  Writer writer;
  writer.u32(command_set_client_name).u32(tag).proplist(properties);
  return std::move(writer).framed();
}

// Once broken, Frames refuses all further input, and next() yields nothing.
bool Frames::feed(std::span<const std::uint8_t> bytes) {
  if (broken) return false;
  // What has been read is dropped before the buffer grows.
  if (read_at > 0 && read_at == buffer.size()) {
    buffer.clear();
    read_at = 0;
  } else if (read_at > 65536) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read_at));
    read_at = 0;
  }
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  // Every header that has come is checked at once, so a bad one is refused before its payload.
  std::size_t at = read_at;
  while (buffer.size() - at >= header_size) {
    const std::uint8_t* h = buffer.data() + at;
    const auto word = [h](std::size_t i) {
      return std::uint32_t{h[i]} << 24U | std::uint32_t{h[i + 1]} << 16U |
             std::uint32_t{h[i + 2]} << 8U | h[i + 3];
    };
    const std::uint32_t length = word(0);
    // Only the length and channel words are checked; the three remaining header words are never
    // read.
    if (length > longest_frame || word(4) != control_channel) {
      broken = true;
      return false;
    }
    // Subtracting first keeps the sum from overflowing. For example, with 30 bytes buffered from
    // `at` and a length of 16, 30 - 20 = 10 < 16, so the scan waits for more.
    if (buffer.size() - at - header_size < length) break;
    at += header_size + length;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> Frames::next() {
  // Only the length is read here; feed() has already checked every header that next() can reach.
  if (broken || buffer.size() - read_at < header_size) return std::nullopt;
  const std::uint8_t* h = buffer.data() + read_at;
  const std::uint32_t length =
      std::uint32_t{h[0]} << 24U | std::uint32_t{h[1]} << 16U | std::uint32_t{h[2]} << 8U | h[3];
  if (buffer.size() - read_at - header_size < length) return std::nullopt;
  const auto start = buffer.begin() + static_cast<std::ptrdiff_t>(read_at + header_size);
  std::vector<std::uint8_t> payload(start, start + length);
  // The payload is copied out, and the buffer keeps those bytes until a later feed() drops them.
  read_at += header_size + length;
  return payload;
}

std::optional<Head> read_head(TagReader& reader) {
  Head head;
  head.command = reader.u32();
  head.tag = reader.u32();
  // Both words are read before the check, so a payload shorter than two tagged words yields
  // nothing.
  if (reader.failed()) return std::nullopt;
  return head;
}

// User, host, sample spec, cookie and channel map are read only to move past them, in the daemon's
// order. A failure anywhere makes the whole answer nothing.
std::optional<PulseServer> parse_server_info(TagReader& reader) {
  PulseServer server;
  server.name = text_of(reader.string());
  server.version = text_of(reader.string());
  reader.string();  // user
  reader.string();  // host
  reader.sample_spec();
  server.default_sink = text_of(reader.string());
  server.default_source = text_of(reader.string());
  reader.u32();  // cookie
  reader.channel_map();
  if (reader.failed()) return std::nullopt;
  return server;
}

std::optional<std::vector<PulseDevice>> parse_devices(TagReader& reader, std::uint32_t negotiated) {
  return records<PulseDevice>(reader, [&reader, negotiated] {
    PulseDevice device;
    device.index = reader.u32();
    device.name = text_of(reader.string());
    reader.string();  // description
    reader.sample_spec();
    reader.channel_map();
    device.owner_module = index_of(reader.u32());
    reader.cvolume();
    reader.boolean();  // mute
    device.monitor = index_of(reader.u32());
    reader.string();  // the monitor's name
    reader.usec();    // latency
    device.driver = text_of(reader.string());
    reader.u32();  // flags
    reader.proplist();
    reader.usec();  // configured latency
    reader.volume();
    reader.u32();  // state
    reader.u32();  // volume steps
    reader.u32();  // card
    // More than most_ports ports marks the reader failed. The loop below is then skipped, and the
    // record, and with it the list, is refused.
    const std::uint32_t ports = reader.u32();
    if (ports > most_ports) reader.fail();
    for (std::uint32_t i = 0; i < ports && !reader.failed(); ++i) {
      reader.string();  // name
      reader.string();  // description
      reader.u32();     // priority
      reader.u32();     // available
      // Protocol 34 and later add two fields to each port.
      if (negotiated >= 34) {
        reader.string();  // availability group
        reader.u32();     // type
      }
    }
    reader.string();  // active port
    // The format count is one byte, so at most 255 entries follow; each loop stops at the first
    // failed read.
    const std::uint8_t formats = reader.u8();
    for (std::uint8_t i = 0; i < formats && !reader.failed(); ++i) reader.format_info();
    return device;
  });
}

std::optional<std::vector<PulseSourceOutput>> parse_source_outputs(TagReader& reader) {
  return records<PulseSourceOutput>(reader, [&reader] {
    PulseSourceOutput output;
    output.index = reader.u32();
    reader.string();  // name
    output.owner_module = index_of(reader.u32());
    output.client = index_of(reader.u32());
    output.source = reader.u32();
    // Only the rate of the stream's sample spec is kept.
    output.rate = reader.sample_spec().rate;
    reader.channel_map();
    reader.usec();  // buffer
    reader.usec();  // source
    output.resample_method = text_of(reader.string());
    reader.string();  // driver
    reader.proplist();
    output.corked = reader.boolean();
    reader.cvolume();
    reader.boolean();  // mute
    reader.boolean();  // has volume
    reader.boolean();  // volume writable
    reader.format_info();
    return output;
  });
}

std::optional<std::vector<PulseClient>> parse_clients(TagReader& reader) {
  return records<PulseClient>(reader, [&reader] {
    PulseClient client;
    client.index = reader.u32();
    client.name = text_of(reader.string());
    client.owner_module = index_of(reader.u32());
    reader.string();  // driver
    const auto properties = reader.proplist();
    // The name read above is replaced when the properties carry application.name.
    if (const auto name = properties.find("application.name"); name != properties.end()) {
      client.name = name->second;
    }
    if (const auto pid = properties.find("application.process.id"); pid != properties.end()) {
      std::uint32_t value = 0;
      const char* end = pid->second.data() + pid->second.size();
      // The pid is kept only when the whole value is decimal digits that fit 32 bits. "1234" gives
      // 1234, "12a" stops before the end, and "" or "-1" fail, each leaving claimed_pid empty.
      const auto [stop, error] = std::from_chars(pid->second.data(), end, value);
      if (error == std::errc() && stop == end) client.claimed_pid = value;
    }
    if (const auto binary = properties.find("application.process.binary");
        binary != properties.end()) {
      client.binary = binary->second;
    }
    return client;
  });
}

std::optional<std::vector<PulseModule>> parse_modules(TagReader& reader) {
  return records<PulseModule>(reader, [&reader] {
    PulseModule module;
    module.index = reader.u32();
    module.name = text_of(reader.string());
    module.argument = text_of(reader.string());
    reader.u32();  // used
    reader.proplist();
    return module;
  });
}

}  // namespace sidecar::pulse
