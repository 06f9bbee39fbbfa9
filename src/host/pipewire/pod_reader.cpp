/*
 * Decodes PipeWire values from a byte buffer. PodReader::next takes one header (a 32-bit size,
 * then a 32-bit type) and its body off the front of the remaining span, and the typed helpers read
 * one value and convert it through Pod's accessors. Every Pod body and nested reader is a span
 * into the caller's buffer, so that buffer must outlive them.
 */
#include "host/pipewire/pod_reader.h"

#include <cstring>

namespace sidecar {
namespace {

// memcpy rather than a pointer cast, because a value may start at any alignment; it reads in host
// byte order.
std::uint32_t read_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::optional<std::uint32_t> Pod::as_u32() const {
  if ((!is(PodType::integer) && !is(PodType::id)) || body.size() < 4) return std::nullopt;
  return read_u32(body.data());
}

std::optional<std::int64_t> Pod::as_i64() const {
  if (is(PodType::long_integer) && body.size() >= 8) {
    std::int64_t value = 0;
    std::memcpy(&value, body.data(), sizeof value);
    return value;
  }
  if (is(PodType::integer) && body.size() >= 4) {
    std::int32_t value = 0;
    std::memcpy(&value, body.data(), sizeof value);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Pod::as_string() const {
  if (is(PodType::none)) return std::string_view();
  if (!is(PodType::string) || body.empty()) return std::nullopt;
  const auto* chars = reinterpret_cast<const char*>(body.data());
  // The view ends at the first NUL, so any later bytes are dropped; without a NUL the body is
  // refused instead of being read past its end.
  const void* nul = std::memchr(chars, '\0', body.size());
  if (nul == nullptr) return std::nullopt;
  return std::string_view(chars, static_cast<std::size_t>(static_cast<const char*>(nul) - chars));
}

std::optional<Pod> PodReader::next() {
  if (rest.size() < 8) return std::nullopt;
  const std::uint32_t size = read_u32(rest.data());
  const std::uint32_t type = read_u32(rest.data() + 4);
  const std::size_t available = rest.size() - 8;
  // Clearing `rest` makes every later call return nothing as well, so a cut-off buffer ends the
  // sequence for good.
  if (size > available) {
    rest = {};
    return std::nullopt;
  }
  Pod pod{type, rest.subspan(8, size)};
  // Values are padded to 8 bytes; the last one may end without its padding.
  const std::size_t padded = (std::size_t{size} + 7U) & ~std::size_t{7U};
  // With 12 bytes after the header and size 5, padding rounds to 8 and 16 bytes are skipped; with
  // only 5 bytes after the header, min keeps the skip at 13 and `rest` ends empty.
  rest = rest.subspan(8 + std::min(padded, available));
  return pod;
}

std::optional<PodReader> PodReader::next_struct() {
  const auto pod = next();
  // A value of another type is still consumed.
  if (!pod || !pod->is(PodType::structure)) return std::nullopt;
  return PodReader(pod->body);
}

std::optional<std::uint32_t> PodReader::next_u32() {
  const auto pod = next();
  if (!pod) return std::nullopt;
  return pod->as_u32();
}

std::optional<std::string_view> PodReader::next_string() {
  const auto pod = next();
  if (!pod) return std::nullopt;
  return pod->as_string();
}

}  // namespace sidecar
