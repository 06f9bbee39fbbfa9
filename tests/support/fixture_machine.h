#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/instant.h"
#include "host/platform.h"
#include "watchdog/linux/view_check.h"
#include "watchdog/watchdog.h"

namespace sidecar::testing {

// What the servers the environment names show (a display, a PipeWire session and a PulseAudio
// daemon, none reachable unless a test says otherwise), and the user's other servers after them.
struct FixtureServers {
  std::function<std::shared_ptr<const WindowSnapshot>()> windows = [] {
    auto none = std::make_shared<WindowSnapshot>();
    none->reason = "DISPLAY is not set";
    return std::shared_ptr<const WindowSnapshot>(std::move(none));
  };
  std::function<std::shared_ptr<const ScreenReadSnapshot>()> reads = [] {
    auto none = std::make_shared<ScreenReadSnapshot>();
    none->reason = "DISPLAY is not set";
    return std::shared_ptr<const ScreenReadSnapshot>(std::move(none));
  };
  std::function<std::shared_ptr<const PipewireSnapshot>()> graph = [] {
    auto none = std::make_shared<PipewireSnapshot>();
    none->reason = "XDG_RUNTIME_DIR is not set";
    return std::shared_ptr<const PipewireSnapshot>(std::move(none));
  };
  std::function<std::shared_ptr<const PulseSnapshot>()> pulse = [] {
    auto none = std::make_shared<PulseSnapshot>();
    none->reason = "XDG_RUNTIME_DIR is not set";
    return std::shared_ptr<const PulseSnapshot>(std::move(none));
  };
  // Ids from 10 on.
  std::function<ServerList()> others = [] { return ServerList{}; };
};

inline std::function<ServerList()> servers_of(FixtureServers fixture) {
  return [fixture = std::move(fixture)] {
    ServerList servers(3);
    servers[0] = {0,
                  ServerKind::display,
                  true,
                  "X display :0",
                  fixture.windows(),
                  fixture.reads(),
                  nullptr,
                  nullptr};
    servers[1] = {1,       ServerKind::pipewire, true,   "the PipeWire session", nullptr,
                  nullptr, fixture.graph(),      nullptr};
    servers[2] = {2,       ServerKind::pulse, true,    "the PulseAudio daemon",
                  nullptr, nullptr,           nullptr, fixture.pulse()};
    for (ServerFacts& other : fixture.others()) servers.push_back(std::move(other));
    return servers;
  };
}

// A physical machine with a fake monotonic clock `mono`: no hypervisor flag, no network card, no
// firmware files, and the process table of `proc_root`, taken to be proc in the initial PID
// namespace with a mount table that never changes. Tests spoil single members.
inline Platform physical_machine(const std::filesystem::path& proc_root, Instant& mono) {
  Platform platform;
  platform.file_system_type = [](const std::string&) { return proc_super_magic; };
  platform.inode_of = [](const std::string&) { return initial_pid_namespace; };
  platform.mount_table_changed = [](int) { return false; };
  platform.mount_id_of = [](const std::string&) { return std::uint64_t{22}; };
  platform.own_pid = [] { return 42U; };
  platform.proc_root = proc_root;
  platform.sys_root = proc_root / "no-sys";
  platform.cpuid = [](std::uint32_t) { return std::optional<CpuidLeaf>(CpuidLeaf{1, 0, 0, 0}); };
  platform.mac_address = [] { return std::optional<MacAddress>(); };
  platform.monotonic_now = [&mono] { return mono; };
  platform.wall_now = [] { return Instant{1'765'319'742, 123'000'000}; };
  platform.servers = servers_of({});
  platform.notification_service = [] { return std::optional<std::uint32_t>(); };
  platform.program_origin = [](const std::filesystem::path&, std::uint32_t) {
    return std::optional<ProgramOrigin>();
  };
  platform.socket_peers = [](const std::filesystem::path&, const std::string&,
                             const std::optional<std::set<std::uint32_t>>&) {
    return std::optional<SocketPeers>();
  };
  return platform;
}

// A fixture machine shows no display and no audio session: the first poll with nothing else to
// report says so. Takes that poll, so a test starts where its subject does.
inline void take_coverage(Watchdog& watchdog) {
  const auto event = watchdog.poll();
  ASSERT_TRUE(event && std::holds_alternative<Coverage>(*event));
  EXPECT_EQ(std::get<Coverage>(*event).payload,
            (CoveragePayload{"none", std::string("DISPLAY is not set"), "none",
                             std::string("XDG_RUNTIME_DIR is not set"), "none",
                             std::string("X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is "
                                         "not set")}));
}

}  // namespace sidecar::testing
