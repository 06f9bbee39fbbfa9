#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace sidecar {

// Reads the tagged values of a PulseAudio native-protocol message, front to back. Every value is
// the daemon's bytes, and the clients' where it relays what they said of themselves: a value of
// the wrong tag, one cut short or one past the bounds below fails the reader, and a failed reader
// fails every read after, so a caller checks once at the end of a record.
class TagReader {
 public:
  explicit TagReader(std::span<const std::uint8_t> bytes) : rest(bytes) {}

  // The longest string, and property value, kept; longer ones fail the reader.
  static constexpr std::size_t longest_text = 4096;
  // The most properties a list may hold.
  static constexpr std::size_t most_properties = 256;

  std::uint32_t u32();
  std::uint8_t u8();
  std::uint64_t u64();  // 'R'; `usec` for 'U'
  std::uint64_t usec();
  bool boolean();
  // A string, or nothing for a null one.
  std::optional<std::string> string();
  struct SampleSpec {
    std::uint8_t format = 0;
    std::uint8_t channels = 0;
    std::uint32_t rate = 0;
  };
  SampleSpec sample_spec();
  void channel_map();
  void cvolume();
  void volume();
  // A property list; values that are text (ending in a NUL byte) are kept without it, the others
  // as they are.
  std::map<std::string, std::string> proplist();
  void format_info();

  // A value that reads but makes no sense fails the reader too.
  void fail() { broken = true; }
  bool failed() const { return broken; }
  bool at_end() const { return rest.empty(); }

 private:
  bool tag(std::uint8_t expected);
  bool take(std::size_t count, const std::uint8_t** bytes);
  std::uint32_t raw_u32();
  std::uint64_t raw_u64();

  std::span<const std::uint8_t> rest;
  bool broken = false;
};

}  // namespace sidecar
