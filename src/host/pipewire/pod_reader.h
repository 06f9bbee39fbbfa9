#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sidecar {

// The types of PipeWire's binary values (PODs) that the sidecar reads.
enum class PodType : std::uint32_t {
  none = 1,
  boolean = 2,
  id = 3,
  integer = 4,
  long_integer = 5,
  string = 8,
  structure = 14,
  fd = 18,
};

// One value: its type and its body, which lies inside the buffer it was read from.
struct Pod {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> body;

  // An Int or an Id; nothing for any other type or a short body.
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::int64_t> as_i64() const;  // a Long, or an Int widened
  // A String without its terminating NUL; an empty view for None. Nothing for any other type or
  // a body without a NUL.
  std::optional<std::string_view> as_string() const;
  bool is(PodType wanted) const { return type == static_cast<std::uint32_t>(wanted); }
};

// Reads a sequence of values from a buffer, front to back. Every size is checked against what
// is left, so no input makes it read outside the buffer; a value that does not fit ends the
// sequence.
class PodReader {
 public:
  explicit PodReader(std::span<const std::uint8_t> data) : rest(data) {}

  // The next value; nothing at the end or when the rest does not hold a whole value.
  std::optional<Pod> next();
  // The next value's fields, when it is a Struct.
  std::optional<PodReader> next_struct();
  std::optional<std::uint32_t> next_u32();
  std::optional<std::string_view> next_string();

 private:
  std::span<const std::uint8_t> rest;
};

}  // namespace sidecar
