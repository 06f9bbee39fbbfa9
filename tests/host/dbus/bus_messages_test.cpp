/*
 * Tests the D-Bus helpers: parsing a bus address string, building the request that authenticates
 * and asks for the process id of a name's owner, and reading the reply stream. The local helpers
 * build wire messages by hand in either byte order: a fixed header, a header-field array holding
 * REPLY_SERIAL, SENDER and SIGNATURE padded to 8 bytes, then the body. Each reply case is fed
 * whole and then a byte at a time, so its result must not depend on how the bytes arrive.
 */
#include "host/dbus/bus_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sidecar {
namespace {

using namespace std::string_literals;

// Writes the four bytes most significant first when `big`, least significant first otherwise; 20
// little-endian is 14 00 00 00.
void put_u32(std::string& out, std::uint32_t value, bool big) {
  for (int i = 0; i < 4; ++i) {
    const unsigned shift = big ? static_cast<unsigned>(24 - 8 * i) : static_cast<unsigned>(8 * i);
    out += static_cast<char>((value >> shift) & 0xFFU);
  }
}

// D-Bus aligns each header field and the body to 8 bytes, so NULs are added until the size is a
// multiple of 8.
void pad(std::string& out) {
  while (out.size() % 8 != 0) out += '\0';
}

// A message as the bus sends one: its type, the serial it answers, a sender, and a body.
std::string bus_message(std::uint8_t type, std::uint32_t reply_serial, const std::string& body,
                        bool big = false) {
  std::string fields;
  // Each field is its code, a signature of length 1 with its type letter and a NUL, then the
  // value.
  fields += "\x05\x01u\0"s;  // REPLY_SERIAL
  put_u32(fields, reply_serial, big);
  pad(fields);
  fields += "\x07\x01s\0"s;  // SENDER
  // 20 is the length of "org.freedesktop.DBus" without the NUL that follows it.
  put_u32(fields, 20, big);
  fields += "org.freedesktop.DBus"s + '\0';
  pad(fields);
  // The last field is not padded; its value, the signature "u", says the body is one u32.
  fields += "\x08\x01g\0\x01u\0"s;  // SIGNATURE
  // The header is the byte-order mark, the message type, flags 0 and protocol version 1.
  std::string message(1, big ? 'B' : 'l');
  message += static_cast<char>(type);
  message += "\0\x01"s;
  put_u32(message, static_cast<std::uint32_t>(body.size()), big);
  put_u32(message, 7, big);
  // The array length counts the fields as built, without the padding that `pad(message)` adds
  // after them.
  put_u32(message, static_cast<std::uint32_t>(fields.size()), big);
  message += fields;
  pad(message);
  return message + body;
}

// A body holding just the process id, written in the message's byte order.
std::string pid_body(std::uint32_t pid, bool big = false) {
  std::string body;
  put_u32(body, pid, big);
  return body;
}

TEST(BusAddress, TheFirstUnixAddressWithAPathOrAnAbstractName) {
  struct Case {
    const char* value;
    std::optional<BusAddress> address;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", BusAddress{"/run/user/1000/bus", false}},
      {"unix:abstract=/tmp/dbus-X1,guid=ab12", BusAddress{"/tmp/dbus-X1", true}},
      {"tcp:host=example.org,port=1;unix:path=/run/bus%2cx", BusAddress{"/run/bus,x", false}},
      {"unix:guid=ab,path=/run/a", BusAddress{"/run/a", false}},
      {"tcp:host=localhost,port=4000", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path=/run/%zz", std::nullopt},
      {"", std::nullopt},
  };
  // The cases expect the first unix address with a non-empty path or abstract name, %-escapes
  // decoded as in %2c to a comma, and nothing for a bad escape or a tcp-only address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_bus_address(c.value), c.address);
  }
}

TEST(OwnerPidReply, ReadsTheAnswerInAnyPiecesAndStopsAtWhatIsNotTheProtocol) {
  const std::string ok = "OK 1234deadbeef\r\n";
  // `hello` is a method return answering serial 1 with the string ":1.42"; `acquired` is a signal,
  // type 4, which answers no serial.
  const std::string hello = bus_message(2, 1, "\x05\0\0\0:1.42\0"s);
  const std::string acquired = bus_message(4, 0, "");
  using State = OwnerPidReply::State;
  struct Case {
    const char* name;
    std::string stream;
    State state;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"the answer after Hello and a signal",
       ok + hello + acquired + bus_message(2, 2, pid_body(812)), State::answered, 812},
      {"a big-endian bus", ok + bus_message(2, 2, pid_body(77, true), true), State::answered, 77},
      {"no one owns the name", ok + hello + bus_message(3, 2, ""), State::answered, std::nullopt},
      {"not yet", ok + hello, State::reading, std::nullopt},
      {"refused", "REJECTED EXTERNAL\r\n", State::failed, std::nullopt},
      {"not the protocol", ok + "GET / HTTP/1.1\r\n\r\n", State::failed, std::nullopt},
      {"an answer without its body", ok + bus_message(2, 2, ""), State::failed, std::nullopt},
      {"a greeting without end", std::string(600, 'O'), State::failed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then a byte at a time.
    for (const std::size_t piece : {c.stream.size(), std::size_t{1}}) {
      OwnerPidReply reply;
      State state = State::reading;
      // Feeding stops once the state leaves `reading`, so no bytes are offered after an answer or
      // a failure.
      for (std::size_t at = 0; at < c.stream.size() && state == State::reading; at += piece) {
        state = reply.take(std::string_view(c.stream).substr(at, piece));
      }
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(reply.pid, c.pid);
    }
  }
}

TEST(OwnerPidReply, AMessageLargerThanAnyAnswerEndsTheReadingAtOnce) {
  // The header claims a body of 0x7FFFFFF0 bytes; the reader must fail on the header alone instead
  // of waiting for that body.
  std::string huge = "OK 1\r\nl\x02\0\x01"s;
  put_u32(huge, 0x7FFFFFF0U, false);  // body length
  put_u32(huge, 9, false);
  put_u32(huge, 0, false);
  OwnerPidReply reply;
  EXPECT_EQ(reply.take(huge), OwnerPidReply::State::failed);
  OwnerPidReply flood;
  OwnerPidReply::State state = flood.take("OK 1\r\n");
  const std::string chunk(4096, 'l');
  // The reader must give up within 100 chunks of 4096 bytes, that is 409,600 bytes.
  for (int i = 0; i < 100 && state == OwnerPidReply::State::reading; ++i) state = flood.take(chunk);
  EXPECT_EQ(state, OwnerPidReply::State::failed);
}

TEST(OwnerPidRequest, AuthenticatesAsTheUserThenAsksTheBus) {
  const std::string request = owner_pid_request(1000, "org.freedesktop.Notifications");
  // EXTERNAL sends the uid as hex of its ASCII digits, so "1000" becomes 31303030, after a leading
  // NUL byte.
  EXPECT_TRUE(request.starts_with("\0AUTH EXTERNAL 31303030\r\nBEGIN\r\nl\x01"s));
  EXPECT_NE(request.find("GetConnectionUnixProcessID"), std::string::npos);
  EXPECT_NE(request.find("org.freedesktop.Notifications"), std::string::npos);
}

}  // namespace
}  // namespace sidecar
