// The X11 screen-read ledger: recorded elements of any bytes, from clients of any ids, in any byte
// order, at any times: it stays within its bounds and its readers make sense.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.h"
#include "host/x11/read_ledger.h"
#include "watchdog/detection/screen_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sidecar::fuzzing::FuzzInput input(data, size);
  sidecar::RecordedServer server;
  server.resource_id_mask = 0x1FFFFF;
  server.roots = {0x3B6};
  server.screen_width = input.take<std::uint16_t>();
  server.screen_height = input.take<std::uint16_t>();
  server.shm = 130;
  server.composite = 142;
  server.damage = 143;
  server.xfixes = 138;
  server.render = 139;
  sidecar::ReadLedger ledger(server);
  // A wallpaper of one of the clients' ids.
  ledger.set_wallpapers({(2U << 21U) | 1U});
  std::int64_t now = 1'000'000'000;
  while (!input.remaining().empty()) {
    const auto category = static_cast<std::uint8_t>(input.take<std::uint8_t>() % 4);
    const bool swapped = (input.take<std::uint8_t>() & 1U) != 0;
    // A few clients, so that their elements meet.
    const std::uint32_t client = (input.take<std::uint8_t>() % 8U + 1U) << 21U;
    now += input.take<std::uint8_t>() * 50'000'000LL;
    const std::string bytes = input.take_text();
    ledger.read_element(
        category, swapped, client,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), now);
    for (const auto& change : ledger.take_registrations(now)) FUZZ_CHECK(change.client != 0);
    for (const std::uint32_t asked : ledger.take_pid_questions())
      ledger.set_pid(asked, asked >> 21U);
    for (const auto& [unnamed, pid] : ledger.take_unnamed()) {
      FUZZ_CHECK(pid == unnamed >> 21U);
      ledger.set_program(unnamed, "reader", std::nullopt);
    }
    for (const auto& reader : ledger.readers(now)) {
      FUZZ_CHECK((reader.large_read_seconds & ~reader.read_seconds) == 0);
      (void)sidecar::x11_share_starts(reader);
      (void)sidecar::x11_screen_reason(reader);
    }
  }
  return 0;
}
