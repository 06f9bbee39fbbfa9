#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar {

// Where the session bus listens, from the value of DBUS_SESSION_BUS_ADDRESS: the first unix
// address with a path or an abstract name; nothing for none (a bus reached over the network is
// none).
struct BusAddress {
  std::string name;
  bool abstract = false;
  friend bool operator==(const BusAddress&, const BusAddress&) = default;
};
std::optional<BusAddress> parse_bus_address(std::string_view value);

// What a client sends, all at once, to ask the bus which process owns `name`: the EXTERNAL
// authentication as `uid`, Hello (serial 1), then GetConnectionUnixProcessID (serial 2).
std::string owner_pid_request(std::uint32_t uid, std::string_view name);

// Reads the bus's answers to `owner_pid_request` as they come, in pieces of any size. Every byte
// is the bus's (or an impostor's): a message that does not parse, or one larger than a bus
// answering this would send, ends the reading.
class OwnerPidReply {
 public:
  enum class State {
    reading,   // more is needed
    answered,  // `pid` holds the answer; nothing when the name has no owner
    failed,    // refused, or not the protocol
  };
  State take(std::string_view bytes);
  std::optional<std::uint32_t> pid;

  static constexpr std::size_t most_bytes = 64 * 1024;

 private:
  // Reads the messages held, from the start; false when one is bad.
  bool read_messages();
  State state = State::reading;
  bool authenticated = false;
  std::string held;
};

}  // namespace sidecar
