/*
 * Builds PipeWire daemon messages as test input. Pods appends typed items: each is an 8-byte
 * header holding the body size and a type code, then the body zero-padded to a multiple of 8.
 * message() wraps one builder's items in a single Struct behind a 16-byte header. global() and
 * done() are fixed message shapes built on message().
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sidecar::testing {

// Builds what a PipeWire daemon sends: messages whose bodies are Structs of Ints, Longs, Strings
// and nested Structs.
class Pods {
 public:
  Pods& i(std::uint32_t value) { return add(4, &value, 4); }
  Pods& l(std::uint64_t value) { return add(5, &value, 8); }
  // The terminating NUL is counted in the recorded size.
  Pods& s(const std::string& text) { return add(8, text.c_str(), text.size() + 1); }
  Pods& none() { return add(1, nullptr, 0); }
  // A nested Struct's body is the other builder's encoded bytes as they stand, each item's header
  // and padding included.
  Pods& st(const Pods& fields) { return add(14, fields.bytes.data(), fields.bytes.size()); }
  // A dictionary: a Struct of the count, then keys and values.
  Pods& dict(const std::vector<std::pair<std::string, std::string>>& items) {
    Pods fields;
    fields.i(static_cast<std::uint32_t>(items.size()));
    for (const auto& [key, value] : items) fields.s(key).s(value);
    return st(fields);
  }
  std::vector<std::uint8_t> bytes;

 private:
  // Values are copied in host byte order.
  Pods& add(std::uint32_t type, const void* body, std::size_t size) {
    const auto size32 = static_cast<std::uint32_t>(size);
    const std::size_t at = bytes.size();
    // The header records the true size, but the space taken is rounded up and zero-filled: s("ab")
    // records size 3 yet takes 8 + 8 = 16 bytes.
    bytes.resize(at + 8 + ((size + 7) & ~std::size_t{7}), 0);
    std::memcpy(bytes.data() + at, &size32, 4);
    std::memcpy(bytes.data() + at + 4, &type, 4);
    if (size != 0) std::memcpy(bytes.data() + at + 8, body, size);
    return *this;
  }
};

inline std::vector<std::uint8_t> message(std::uint32_t id, std::uint8_t opcode,
                                         const Pods& fields) {
  Pods body;
  body.st(fields);
  std::vector<std::uint8_t> out(16);
  const std::uint32_t words[4] = {
      id, (std::uint32_t{opcode} << 24) | static_cast<std::uint32_t>(body.bytes.size()), 0, 0};
  std::memcpy(out.data(), words, 16);
  out.insert(out.end(), body.bytes.begin(), body.bytes.end());
  return out;
}

inline std::vector<std::uint8_t> global(
    std::uint32_t id, const std::string& type,
    const std::vector<std::pair<std::string, std::string>>& props) {
  return message(2, 0, Pods().i(id).i(0x1ff).s(type).i(3).dict(props));
}
inline std::vector<std::uint8_t> done(std::uint32_t seq) {
  return message(0, 1, Pods().i(0).i(seq));
}

}  // namespace sidecar::testing
