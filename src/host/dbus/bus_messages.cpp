/*
 * Speaks just enough of the D-Bus wire protocol to ask the bus which process owns a name. It picks
 * a unix socket from a bus address list and writes the EXTERNAL authentication, a Hello call and
 * GetConnectionUnixProcessID as one request. OwnerPidReply::take buffers the reply bytes up to
 * most_bytes and checks the authentication answer line. read_messages then parses whole messages
 * one at a time until a reply to serial 2 arrives. A method return gives the pid; an error reply
 * ends the reading without one.
 */
#include "host/dbus/bus_messages.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sidecar {
namespace {

constexpr std::uint8_t method_return = 2;
constexpr std::uint8_t error_reply = 3;
constexpr std::uint8_t field_reply_serial = 5;
constexpr std::uint32_t asked_serial = 2;

// The value of one key of an address, its %XX escapes undone; nothing when it is not there.
std::optional<std::string> address_value(std::string_view address, std::string_view key) {
  // Starts after the transport's colon; the key=value pairs are separated by commas.
  std::size_t at = address.find(':');
  while (at != std::string_view::npos) {
    const std::string_view rest = address.substr(at + 1);
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    // The key must be followed by '=', so "path" does not match a pair named "pathx".
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      std::string value;
      const std::string_view raw = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
          value += raw[i];
          continue;
        }
        // A % needs two characters after it; a trailing "%4" makes the whole value unusable.
        if (i + 2 >= raw.size()) return std::nullopt;
        unsigned code = 0;
        // Reads the two characters as hex. For example, "%2f" becomes '/'.
        if (std::sscanf(std::string(raw.substr(i + 1, 2)).c_str(), "%2x", &code) != 1) {
          return std::nullopt;
        }
        value += static_cast<char>(code);
        i += 2;
      }
      return value;
    }
    // Moves to the comma, so the next round's substr(at + 1) begins just after it.
    at = comma == std::string_view::npos ? std::string_view::npos : at + 1 + comma;
  }
  return std::nullopt;
}

// Low byte first. For example, 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
  for (unsigned shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((value >> shift) & 0xFFU);
  }
}

void pad(std::string& out, std::size_t to) {
  while (out.size() % to != 0) out += '\0';
}

// A header field of type STRING, OBJECT_PATH (four-byte length) or SIGNATURE (one-byte length).
void put_field(std::string& out, std::uint8_t code, char type, std::string_view value) {
  // fields is appended at offset 16 of the message, a multiple of 8, so padding relative to its
  // own start aligns each field within the message too.
  pad(out, 8);
  out += static_cast<char>(code);
  // The field's variant signature: a length of 1, the type character, then a nul.
  out += '\1';
  out += type;
  out += '\0';
  // A signature carries a one-byte length, while strings and object paths carry four bytes.
  if (type == 'g') {
    out += static_cast<char>(value.size());
  } else {
    put_u32(out, static_cast<std::uint32_t>(value.size()));
  }
  out += value;
  out += '\0';
}

// A method call on the bus itself, little-endian, with one string argument or none.
std::string bus_call(std::uint32_t serial, std::string_view member,
                     std::optional<std::string_view> argument) {
  std::string fields;
  // Header field codes of the D-Bus specification: 1 path, 2 interface, 3 member, 6 destination, 8
  // body signature.
  put_field(fields, 1, 'o', "/org/freedesktop/DBus");
  put_field(fields, 2, 's', "org.freedesktop.DBus");
  put_field(fields, 3, 's', member);
  put_field(fields, 6, 's', "org.freedesktop.DBus");
  if (argument) put_field(fields, 8, 'g', "s");
  std::string body;
  if (argument) {
    put_u32(body, static_cast<std::uint32_t>(argument->size()));
    body += *argument;
    body += '\0';
  }
  // The 16-byte fixed header: 'l' for little-endian, type, flags 0, version, body length, serial,
  // then the length of the fields array.
  std::string message = "l";
  message += '\1';  // a method call
  message += '\0';
  message += '\1';  // protocol version
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  put_u32(message, serial);
  put_u32(message, static_cast<std::uint32_t>(fields.size()));
  message += fields;
  // The body must start at an eight-byte boundary after the fields.
  pad(message, 8);
  return message + body;
}

// Reads fields of one message in its byte order.
class Reader {
 public:
  Reader(std::string_view bytes_in, bool big_in) : bytes(bytes_in), big(big_in) {}
  // A read past the end gives nothing. `big` picks which end of the four bytes is most
  // significant.
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (at + 4 > bytes.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[big ? at + i : at + 3 - i]);
      value = value << 8U | byte;
    }
    return value;
  }

 private:
  std::string_view bytes;
  bool big;
};

// Rounds up to a multiple. For example, aligned(13, 8) is 16 and aligned(16, 8) stays 16.
std::size_t aligned(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

}  // namespace

// Entries are separated by ';'. The first unix entry with a non-empty path wins, then one with an
// abstract name; other transports are skipped.
std::optional<BusAddress> parse_bus_address(std::string_view value) {
  while (!value.empty()) {
    const std::size_t semicolon = value.find(';');
    const std::string_view address = value.substr(0, semicolon);
    value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
    if (!address.starts_with("unix:")) continue;
    if (auto path = address_value(address, "path"); path && !path->empty()) {
      return BusAddress{std::move(*path), false};
    }
    if (auto name = address_value(address, "abstract"); name && !name->empty()) {
      return BusAddress{std::move(*name), true};
    }
  }
  return std::nullopt;
}

std::string owner_pid_request(std::uint32_t uid, std::string_view name) {
  // The explicit length 15 keeps the leading nul byte, which the protocol expects before AUTH;
  // construction from a plain char pointer would stop at it.
  std::string request("\0AUTH EXTERNAL ", 15);
  for (const char digit : std::to_string(uid)) {
    std::array<char, 3> hex{};
    // Each decimal digit of the uid becomes its ASCII code in two hex digits. For example, uid
    // 1000 gives "31303030".
    std::snprintf(hex.data(), hex.size(), "%02x", static_cast<unsigned>(digit));
    request += hex.data();
  }
  request += "\r\nBEGIN\r\n";
  // Hello takes serial 1 and the question serial 2; only a reply to serial 2 is looked at.
  request += bus_call(1, "Hello", std::nullopt);
  request += bus_call(asked_serial, "GetConnectionUnixProcessID", name);
  return request;
}

OwnerPidReply::State OwnerPidReply::take(std::string_view bytes) {
  // Taken in slices that fit the bound, each read before the next: only a message larger than
  // the bound fills it, however the bytes came.
  constexpr std::size_t longest_greeting = 512;
  while (state == State::reading && !bytes.empty()) {
    const std::size_t room = most_bytes - held.size();
    // A full buffer with bytes still arriving means a message larger than the bound, so the
    // reading fails.
    if (room == 0) return state = State::failed;
    const std::size_t taken = std::min(room, bytes.size());
    held.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (!authenticated) {
      const std::size_t end = held.find("\r\n");
      // With no CRLF yet, it fails once more than 512 bytes are held; with one, it fails when the
      // CRLF lies beyond 512.
      if (end == std::string::npos ? held.size() > longest_greeting : end > longest_greeting) {
        return state = State::failed;
      }
      if (end == std::string::npos) continue;
      // Any answer other than OK, such as a rejection, ends the reading.
      if (!held.starts_with("OK ")) return state = State::failed;
      authenticated = true;
      // Drops the answer line and its CRLF; what follows is already message bytes.
      held.erase(0, end + 2);
    }
    // Parses every complete message held; a partial one waits for the next slice.
    if (!read_messages()) state = State::failed;
  }
  return state;
}

bool OwnerPidReply::read_messages() {
  // The 16 fixed bytes must be present before the lengths can be read, which is why the two
  // dereferences below are in range.
  while (held.size() >= 16 && state == State::reading) {
    const char order = held[0];
    if (order != 'l' && order != 'B') return false;
    const Reader reader(held, order == 'B');
    const auto type = static_cast<std::uint8_t>(held[1]);
    const std::uint32_t body_length = *reader.u32(4);
    const std::uint32_t fields_length = *reader.u32(12);
    // Each length is bounded on its own before they are added, so the sums below stay small.
    if (body_length > most_bytes || fields_length > most_bytes) return false;
    // For example, fields_length 61 puts the body at aligned(77, 8) = 80, and a 4-byte body makes
    // total 84.
    const std::size_t body_at = aligned(16 + std::size_t{fields_length}, 8);
    const std::size_t total = body_at + body_length;
    if (total > most_bytes) return false;
    // Incomplete message: returning true keeps reading, and take supplies more bytes later.
    if (held.size() < total) return true;
    // The header fields: (code, signature, value), each at an eight-byte boundary.
    std::optional<std::uint32_t> reply_serial;
    std::size_t at = 16;
    const std::size_t fields_end = 16 + std::size_t{fields_length};
    while (at < fields_end) {
      at = aligned(at, 8);
      if (at + 3 > fields_end) return false;
      const auto code = static_cast<std::uint8_t>(held[at]);
      const auto signature_length = static_cast<std::uint8_t>(held[at + 1]);
      // Each field's variant signature must be a single type character.
      if (signature_length != 1 || at + 4 > fields_end) return false;
      const char kind = held[at + 2];
      at += 4;
      if (kind == 'u') {
        at = aligned(at, 4);
        const auto value = reader.u32(at);
        if (!value || at + 4 > fields_end) return false;
        // Only the reply serial matters; the other u32 fields are stepped over.
        if (code == field_reply_serial) reply_serial = value;
        at += 4;
      } else if (kind == 's' || kind == 'o') {
        at = aligned(at, 4);
        const auto length = reader.u32(at);
        // The string's four-byte length, its bytes and its terminating nul must all fit inside the
        // fields.
        if (!length || *length > fields_end || at + 4 + *length + 1 > fields_end) return false;
        at += 4 + *length + 1;
      } else if (kind == 'g') {
        if (at >= fields_end) return false;
        // A signature is one length byte, its characters and a nul, hence + 2.
        at += std::size_t{static_cast<std::uint8_t>(held[at])} + 2;
        if (at > fields_end) return false;
      } else {
        return false;
      }
    }
    if (reply_serial == asked_serial && type == method_return) {
      // The pid is the body's first u32; a body shorter than four bytes fails.
      const auto value = body_length >= 4 ? reader.u32(body_at) : std::nullopt;
      if (!value) return false;
      pid = *value;
      state = State::answered;
    } else if (reply_serial == asked_serial && type == error_reply) {
      // An error reply to the question still ends the reading, with pid left unset.
      state = State::answered;  // no one owns the name
    }
    // Every other message, such as Hello's reply, is dropped whole, and the loop moves on to the
    // next.
    held.erase(0, total);
  }
  return true;
}

}  // namespace sidecar
