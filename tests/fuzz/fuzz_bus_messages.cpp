// The session bus's answer reader: any bytes, whole or in pieces, give the same state and pid, and
// it never holds more than its bound; the bus address reader takes any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "host/dbus/bus_messages.h"

namespace {

sidecar::OwnerPidReply read_in(std::string_view bytes, std::size_t piece,
                               sidecar::OwnerPidReply::State& state) {
  sidecar::OwnerPidReply reply;
  state = sidecar::OwnerPidReply::State::reading;
  for (std::size_t at = 0; at < bytes.size() && state == sidecar::OwnerPidReply::State::reading;
       at += piece) {
    state = reply.take(bytes.substr(at, piece));
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sidecar::OwnerPidReply::State whole_state{}, pieces_state{};
  const auto whole = read_in(bytes, size == 0 ? 1 : size, whole_state);
  const auto pieces = read_in(bytes, 5, pieces_state);
  FUZZ_CHECK(whole_state == pieces_state);
  FUZZ_CHECK(whole.pid == pieces.pid);
  if (whole_state != sidecar::OwnerPidReply::State::answered) FUZZ_CHECK(!whole.pid);
  (void)sidecar::parse_bus_address(bytes);
  return 0;
}
