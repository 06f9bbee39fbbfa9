/*
 * Builds one process-wide set of connected sources on first use and hands out their latest facts.
 * The set is a follower of display, PipeWire and PulseAudio servers plus a watcher of the
 * notification service's owner, all served by one ConnectionLoop. read_servers passes each
 * server's facts through fresh. fresh first ends any serving that has run ten seconds, then, when
 * the loop has been held up for more than five, swaps the facts for a copy that says so. The
 * environment is read when the sources are built; only read_server_folders reads it again on each
 * call.
 */
#include "host/connected_sources.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/clock.h"
#include "host/dbus/notification_service.h"
#include "host/loop/connection_loop.h"
#include "host/loop/latest_facts.h"
#include "host/pipewire/pipewire_source.h"
#include "host/pulse/pulse_source.h"
#include "host/servers/server_follower.h"
#include "host/sockets/unix_peers.h"
#include "host/x11/screen_read_source.h"
#include "host/x11/window_source.h"

namespace sidecar {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// At most this many servers of each kind are followed, the named one included.
constexpr std::size_t servers_of_a_kind = 4;

// Counts the connections to the socket at `path` from the process table under /proc; gives nothing
// when peers_of finds none.
PulseSource::ConnectionCounter pulse_connections() {
  return [](const std::string& path) {
    const auto peers = peers_of("/proc", path);
    return peers ? std::optional(peers->connections) : std::nullopt;
  };
}

// The places are read from the environment once, here, and captured by value, so every later
// search uses them.
ServerFollower::Search search_of_user() {
  SearchPlaces places;
  places.uid = getuid();
  places.home = variable("HOME");
  places.xauthority = variable("XAUTHORITY");
  const auto display = variable("DISPLAY");
  // With DISPLAY unset, choose_display gets a null pointer; named_display is set only when it
  // yields a display.
  if (const auto named = choose_display(display ? display->c_str() : nullptr).display) {
    places.named_display = named->number;
  }
  places.named_pipewire =
      choose_pipewire_endpoint(variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR"))
          .pipewire_socket;
  places.named_pulse =
      choose_pulse_endpoint(variable("PULSE_SERVER"), variable("XDG_RUNTIME_DIR")).socket;
  // The lookout is built once, when the search is made, and reused on every call. The limit is 3,
  // leaving the fourth place of each kind to the named server.
  return [places, lookout = machine_lookout("/proc", places.uid)] {
    return search_servers(lookout, places, servers_of_a_kind - 1);
  };
}

// One offer per candidate, in candidate order, carrying its number and cookies.
DisplayProbeRound probe_displays(const std::vector<DisplayCandidate>& candidates) {
  std::vector<DisplayOffers> offers;
  for (const DisplayCandidate& candidate : candidates) {
    offers.push_back({LocalDisplay{candidate.number}, candidate.cookies});
  }
  return DisplayProbeRound(offers);
}

ServerFollower::Makers makers_of_sources() {
  ServerFollower::Makers makers;
  // Each display gets two sources that share its name and access.
  makers.display = [](const DisplayTarget& target) {
    return ServerFollower::DisplaySources{
        std::make_shared<WindowSource>(target.name, target.wayland, target.access),
        std::make_shared<ScreenReadSource>(target.name, target.access)};
  };
  makers.pipewire = [](const DaemonTarget& target) {
    return std::make_shared<PipewireSource>(target.address, target.runtime_dir, "/proc",
                                            listeners_among);
  };
  makers.pulse = [](const DaemonTarget& target) {
    return std::make_shared<PulseSource>(target.address, target.runtime_dir, pulse_connections());
  };
  return makers;
}

// The servers the environment names, and how reasons name them.
NamedTargets named_by_environment() {
  NamedTargets named;
  const auto display = variable("DISPLAY");
  // The Wayland flag is set only when WAYLAND_DISPLAY is set and not empty.
  named.display = {display, !variable("WAYLAND_DISPLAY").value_or("").empty(), XAccess{}};
  // Reasons still name the display when DISPLAY is unset, using the fallback text.
  named.display_label = server_label(ServerKind::display, display.value_or("(DISPLAY not set)"));
  named.pipewire = {variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR")};
  named.pipewire_label = server_label(
      ServerKind::pipewire,
      choose_pipewire_endpoint(named.pipewire.address, named.pipewire.runtime_dir).pipewire_socket);
  named.pulse = {variable("PULSE_SERVER"), variable("XDG_RUNTIME_DIR")};
  named.pulse_label =
      server_label(ServerKind::pulse,
                   choose_pulse_endpoint(named.pulse.address, named.pulse.runtime_dir).socket);
  return named;
}

// The pid of the named display's server, or nothing when DISPLAY names no display or
// display_server_pid finds none.
std::optional<std::uint32_t> named_display_server() {
  const auto display = variable("DISPLAY");
  const auto named = choose_display(display ? display->c_str() : nullptr).display;
  return named ? display_server_pid(*named) : std::nullopt;
}

// Every connected source of the process, and the loop that serves them. Never destroyed: the
// thread lives as long as the process.
struct ConnectedSources {
  // Members are built in declaration order, so servers and notifications exist before loop takes
  // their addresses; loop must stay the last member.
  ServerFollower servers{named_by_environment(), search_of_user(),      probe_displays,
                         makers_of_sources(),    servers_of_a_kind - 1, named_display_server};
  NotificationServiceSource notifications{variable("DBUS_SESSION_BUS_ADDRESS"),
                                          variable("XDG_RUNTIME_DIR"), getuid()};
  ConnectionLoop loop{{&servers, &notifications}};
};

ConnectedSources& connected_sources() {
  // A function-local static is built once on first call, with thread-safe initialization under C++
  // rules. It is allocated with new and never deleted, so the loop's thread never runs against a
  // destroyed object at exit.
  static ConnectedSources* const sources = new ConnectedSources();
  return *sources;
}

}  // namespace

namespace {

// A serving of one source that lasts this long is ended (a server that stalls the connection it
// let open); while one has lasted the shorter time, every source's facts say they are held up.
constexpr std::int64_t cancel_after_ns = 10'000'000'000;
constexpr std::int64_t held_up_after_ns = 5'000'000'000;

template <typename Snapshot>
std::shared_ptr<const Snapshot> fresh(std::shared_ptr<const Snapshot> facts) {
  ConnectionLoop& loop = connected_sources().loop;
  const std::int64_t now = monotonic_nanoseconds();
  // The cancel comes before the held-up check, so a serving past ten seconds is ended on this
  // call.
  loop.cancel_held_up(now, cancel_after_ns);
  // Null facts pass through unchanged. Otherwise, a hold-up of up to 5 s keeps the facts, while
  // one of 7 s swaps them for a copy carrying the reason.
  if (!facts || loop.held_up_for(now) <= held_up_after_ns) return facts;
  return LatestFacts<Snapshot>::only(*facts, "the sidecar's connected sources are held up");
}

}  // namespace

ServerList read_servers() {
  ServerList servers = connected_sources().servers.servers();
  for (ServerFacts& server : servers) {
    // Each of the four kinds goes through fresh separately, and each call reads the clock again.
    server.windows = fresh(std::move(server.windows));
    server.reads = fresh(std::move(server.reads));
    server.graph = fresh(std::move(server.graph));
    server.pulse = fresh(std::move(server.pulse));
  }
  return servers;
}

std::optional<std::uint32_t> read_notification_service() {
  return connected_sources().notifications.snapshot()->pid;
}

std::vector<std::string> read_server_folders() {
  // The X socket folder always comes first; the runtime folder is added only when XDG_RUNTIME_DIR
  // is set.
  std::vector<std::string> folders = {"/tmp/.X11-unix"};
  if (auto runtime = variable("XDG_RUNTIME_DIR")) folders.push_back(std::move(*runtime));
  return folders;
}

}  // namespace sidecar
