/*
 * Decodes PulseAudio's tagged values front to back: each read checks a one-byte tag, then takes
 * big-endian fixed-size data or NUL-terminated text. take is the one length check; a short message
 * or a wrong tag sets broken, after which every read returns zero, empty or nothing without
 * consuming bytes. Channel maps, volumes and format info are only stepped over.
 */
#include "host/pulse/tag_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sidecar {
namespace {

constexpr std::uint8_t tag_string = 't';
constexpr std::uint8_t tag_string_null = 'N';
constexpr std::uint8_t tag_u32 = 'L';
constexpr std::uint8_t tag_u8 = 'B';
constexpr std::uint8_t tag_u64 = 'R';
constexpr std::uint8_t tag_sample_spec = 'a';
constexpr std::uint8_t tag_arbitrary = 'x';
constexpr std::uint8_t tag_true = '1';
constexpr std::uint8_t tag_false = '0';
constexpr std::uint8_t tag_usec = 'U';
constexpr std::uint8_t tag_channel_map = 'm';
constexpr std::uint8_t tag_cvolume = 'v';
constexpr std::uint8_t tag_proplist = 'P';
constexpr std::uint8_t tag_volume = 'V';
constexpr std::uint8_t tag_format_info = 'f';

}  // namespace

// Refuses even zero bytes once broken, which keeps a failure sticky.
bool TagReader::take(std::size_t count, const std::uint8_t** bytes) {
  if (broken || rest.size() < count) {
    broken = true;
    return false;
  }
  *bytes = rest.data();
  rest = rest.subspan(count);
  return true;
}

bool TagReader::tag(std::uint8_t expected) {
  const std::uint8_t* byte = nullptr;
  if (!take(1, &byte)) return false;
  if (*byte != expected) broken = true;
  return !broken;
}

std::uint32_t TagReader::raw_u32() {
  const std::uint8_t* b = nullptr;
  if (!take(4, &b)) return 0;
  // Big-endian: bytes 00 00 01 02 give 258.
  return std::uint32_t{b[0]} << 24U | std::uint32_t{b[1]} << 16U | std::uint32_t{b[2]} << 8U | b[3];
}

std::uint64_t TagReader::raw_u64() {
  // Held in its own variable so that the high word is read before the low one.
  const std::uint64_t high = raw_u32();
  return high << 32U | raw_u32();
}

std::uint32_t TagReader::u32() { return tag(tag_u32) ? raw_u32() : 0; }

std::uint8_t TagReader::u8() {
  const std::uint8_t* b = nullptr;
  return tag(tag_u8) && take(1, &b) ? *b : std::uint8_t{0};
}

std::uint64_t TagReader::u64() { return tag(tag_u64) ? raw_u64() : 0; }

std::uint64_t TagReader::usec() { return tag(tag_usec) ? raw_u64() : 0; }

bool TagReader::boolean() {
  const std::uint8_t* b = nullptr;
  if (!take(1, &b)) return false;
  // The tag byte is the value itself; anything but '1' or '0' fails the reader.
  if (*b == tag_true) return true;
  if (*b != tag_false) broken = true;
  return false;
}

std::optional<std::string> TagReader::string() {
  const std::uint8_t* b = nullptr;
  if (!take(1, &b)) return std::nullopt;
  // A null string is valid: nothing comes back and the reader stays whole, so callers tell it from
  // a failure by failed().
  if (*b == tag_string_null) return std::nullopt;
  if (*b != tag_string) {
    broken = true;
    return std::nullopt;
  }
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  const auto length = static_cast<std::size_t>(end - rest.begin());
  // A missing NUL, or more than longest_text bytes before it, fails the reader; the NUL is
  // consumed along with the text.
  if (end == rest.end() || length > longest_text) {
    broken = true;
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(rest.data()), length);
  rest = rest.subspan(length + 1);
  return text;
}

TagReader::SampleSpec TagReader::sample_spec() {
  SampleSpec spec;
  const std::uint8_t* b = nullptr;
  if (!tag(tag_sample_spec) || !take(2, &b)) return spec;
  spec.format = b[0];
  spec.channels = b[1];
  spec.rate = raw_u32();
  return spec;
}

void TagReader::channel_map() {
  const std::uint8_t* b = nullptr;
  if (!tag(tag_channel_map) || !take(1, &b)) return;
  // A count byte, then one byte per channel.
  take(*b, &b);
}

void TagReader::cvolume() {
  const std::uint8_t* b = nullptr;
  if (!tag(tag_cvolume) || !take(1, &b)) return;
  // Four bytes per channel.
  take(std::size_t{*b} * 4, &b);
}

void TagReader::volume() {
  if (tag(tag_volume)) raw_u32();
}

std::map<std::string, std::string> TagReader::proplist() {
  std::map<std::string, std::string> properties;
  if (!tag(tag_proplist)) return properties;
  // Each entry is a key string, a u32 length, then an 'x' blob repeating that length; a null key
  // ends the list. Example: "a", 2, 'x' 2 "b\0" stores a = "b".
  for (;;) {
    auto key = string();
    if (broken) return {};
    if (!key) return properties;
    const std::uint32_t length = u32();
    const std::uint8_t* b = nullptr;
    if (!tag(tag_arbitrary)) return {};
    // Any failure drops the whole list; the size check fails the entry that comes after the
    // most_properties-th.
    if (raw_u32() != length || length > longest_text || !take(length, &b) ||
        properties.size() >= most_properties) {
      broken = true;
      return {};
    }
    std::string value(reinterpret_cast<const char*>(b), length);
    if (!value.empty() && value.back() == '\0') value.pop_back();
    // A repeated key keeps its last value.
    properties.insert_or_assign(std::move(*key), std::move(value));
  }
}

void TagReader::format_info() {
  if (!tag(tag_format_info)) return;
  u8();
  proplist();
}

}  // namespace sidecar
