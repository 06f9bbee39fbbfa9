// The PipeWire session and the POD reader under it: any bytes from a daemon, whole or in pieces,
// against the session's own bounds, and the capture rule on whatever graph they make.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.h"
#include "host/pipewire/pipewire_session.h"
#include "watchdog/detection/audio_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  sidecar::PipewireSession whole;
  const bool whole_ok = whole.feed(bytes);
  // The same bytes in pieces of seven make the same session.
  sidecar::PipewireSession pieces;
  bool pieces_ok = true;
  for (std::size_t at = 0; at < size && pieces_ok; at += 7)
    pieces_ok = pieces.feed(bytes.subspan(at, std::min<std::size_t>(7, size - at)));
  FUZZ_CHECK(whole_ok == pieces_ok);
  FUZZ_CHECK(whole.error() == pieces.error());
  const sidecar::PipewireGraph graph = whole.graph();
  FUZZ_CHECK(graph == pieces.graph());
  FUZZ_CHECK(whole.complete() == pieces.complete());
  FUZZ_CHECK(graph.clients.size() + graph.nodes.size() + graph.ports.size() + graph.links.size() <=
             sidecar::PipewireSession::most_objects);
  for (const auto& client : graph.clients)
    FUZZ_CHECK(client.name.size() <= sidecar::PipewireSession::longest_value);
  for (const auto& node : graph.nodes) {
    FUZZ_CHECK(node.media_class.size() <= sidecar::PipewireSession::longest_value);
    FUZZ_CHECK(node.link_group.size() <= sidecar::PipewireSession::longest_value);
  }
  for (const auto& capture : sidecar::find_audio_captures(graph)) {
    FUZZ_CHECK(capture.owner != nullptr);
    (void)sidecar::capture_owner(*capture.owner, graph, sidecar::PulsePeers{{1, 1}});
    (void)sidecar::capture_reason(capture);
  }
  return 0;
}
