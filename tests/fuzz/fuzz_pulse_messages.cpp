// The PulseAudio protocol reader: any bytes from a daemon, framed whole or in pieces, make the same
// frames, and every record parser stays within its bounds on every payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "host/pulse/pulse_messages.h"
#include "host/pulse/tag_reader.h"

namespace {

// Feeds `bytes` to one Frames reader in slices of `piece` bytes and drains every complete frame
// after each slice; 10 bytes with a piece of 3 are fed as 3, 3, 3 and 1. `ok` goes false at the
// first slice that feed refuses, and no later slice is fed.
std::vector<std::vector<std::uint8_t>> frames_of(std::span<const std::uint8_t> bytes,
                                                 std::size_t piece, bool& ok) {
  sidecar::pulse::Frames frames;
  std::vector<std::vector<std::uint8_t>> found;
  ok = true;
  for (std::size_t at = 0; at < bytes.size() && ok; at += piece) {
    ok = frames.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    while (auto payload = frames.next()) found.push_back(std::move(*payload));
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  bool whole_ok = false, pieces_ok = false;
  // A piece of 0 would never advance `at`, so an empty input uses 1, and the loop then runs zero
  // times.
  const auto whole = frames_of(bytes, size == 0 ? 1 : size, whole_ok);
  const auto pieces = frames_of(bytes, 3, pieces_ok);
  // Slicing must not change whether the stream is accepted, and an accepted stream must give the
  // same frames either way.
  FUZZ_CHECK(whole_ok == pieces_ok);
  if (whole_ok) FUZZ_CHECK(whole == pieces);
  for (const auto& payload : whole) {
    FUZZ_CHECK(payload.size() <= sidecar::pulse::longest_frame);
    // Each parser gets a fresh reader over the same payload, so read_head sees the same bytes each
    // time and a payload whose head fails to read ends the loop for every kind.
    for (int kind = 0; kind < 6; ++kind) {
      sidecar::TagReader reader(payload);
      if (!sidecar::pulse::read_head(reader)) break;
      switch (kind) {
        case 0:
          (void)sidecar::pulse::parse_server_info(reader);
          break;
        case 1:
          (void)sidecar::pulse::parse_devices(reader, 35);
          break;
        case 2:
          (void)sidecar::pulse::parse_devices(reader, 32);
          break;
        case 3:
          (void)sidecar::pulse::parse_source_outputs(reader);
          break;
        case 4:
          (void)sidecar::pulse::parse_clients(reader);
          break;
        default:
          (void)sidecar::pulse::parse_modules(reader);
          break;
      }
    }
  }
  return 0;
}
