#include "host/connected_sources.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/clock.h"
#include "host/dbus/notification_service.h"
#include "host/loop/connection_loop.h"
#include "host/loop/latest_facts.h"
#include "host/pipewire/audio_source.h"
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
// How long the look for displays may wait for their answers.
constexpr int probe_budget_ms = 250;

PulseSource::ConnectionCounter pulse_connections() {
  return [](const std::string& path) {
    const auto peers = peers_of("/proc", path);
    return peers ? std::optional(peers->connections) : std::nullopt;
  };
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

ServerFollower::Search search_of_user() {
  SearchPlaces places;
  places.uid = getuid();
  places.home = variable("HOME");
  places.xauthority = variable("XAUTHORITY");
  const auto display = variable("DISPLAY");
  if (const auto named = choose_display(display ? display->c_str() : nullptr).display) {
    places.named_display = named->number;
  }
  places.named_pipewire =
      choose_audio_endpoint(variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR"))
          .pipewire_socket;
  places.named_pulse =
      choose_pulse_endpoint(variable("PULSE_SERVER"), variable("XDG_RUNTIME_DIR")).socket;
  return [places, lookout = machine_lookout("/proc", places.uid)] {
    return search_servers(lookout, places, servers_of_a_kind - 1);
  };
}

std::vector<DisplayProbe> probe_displays(const std::vector<DisplayCandidate>& candidates) {
  std::vector<DisplayOffers> offers;
  for (const DisplayCandidate& candidate : candidates) {
    offers.push_back({LocalDisplay{candidate.number}, candidate.cookies});
  }
  return probe_displays_access(offers, probe_budget_ms);
}

std::string display_name(unsigned number) {
  std::string name(":");
  name += std::to_string(number);
  return name;
}

ServerFollower::Makers makers_of_sources() {
  ServerFollower::Makers makers;
  makers.windows = [](unsigned number, const XAccess& access) {
    return std::make_shared<WindowSource>(display_name(number), false, access);
  };
  makers.reads = [](unsigned number, const XAccess& access) {
    return std::make_shared<ScreenReadSource>(display_name(number), access);
  };
  makers.pipewire = [](const std::string& socket) {
    return std::make_shared<AudioSource>(socket, parent_of(socket), "/proc", listeners_among);
  };
  makers.pulse = [](const std::string& socket) {
    return std::make_shared<PulseSource>(socket, std::nullopt, pulse_connections());
  };
  return makers;
}

std::optional<std::uint32_t> named_display_server() {
  const auto display = variable("DISPLAY");
  const auto named = choose_display(display ? display->c_str() : nullptr).display;
  return named ? display_server_pid(*named) : std::nullopt;
}

// Every connected source of the process, and the loop that serves them, in the order it serves
// them. Never destroyed: the thread lives as long as the process.
struct ConnectedSources {
  AudioSource audio{variable("PIPEWIRE_REMOTE"), variable("XDG_RUNTIME_DIR"), "/proc",
                    listeners_among};
  WindowSource windows{variable("DISPLAY"), !variable("WAYLAND_DISPLAY").value_or("").empty()};
  ScreenReadSource screen_reads{variable("DISPLAY")};
  PulseSource pulse{variable("PULSE_SERVER"), variable("XDG_RUNTIME_DIR"), pulse_connections()};
  // The user's other servers, which the environment does not name.
  ServerFollower others{search_of_user(), probe_displays, makers_of_sources(),
                        servers_of_a_kind - 1, named_display_server};
  NotificationServiceSource notifications{variable("DBUS_SESSION_BUS_ADDRESS"),
                                          variable("XDG_RUNTIME_DIR"), getuid()};
  ConnectionLoop loop{{&audio, &windows, &screen_reads, &pulse, &others, &notifications}};
};

ConnectedSources& connected_sources() {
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
  loop.cancel_held_up(now, cancel_after_ns);
  if (!facts || loop.held_up_for(now) <= held_up_after_ns) return facts;
  return LatestFacts<Snapshot>::only(*facts, "the sidecar's connected sources are held up");
}

}  // namespace

std::shared_ptr<const WindowSnapshot> read_windows() {
  return fresh(connected_sources().windows.snapshot());
}

std::shared_ptr<const AudioSnapshot> read_audio() {
  return fresh(connected_sources().audio.snapshot());
}

std::shared_ptr<const PulseSnapshot> read_pulse() {
  return fresh(connected_sources().pulse.snapshot());
}

std::shared_ptr<const ScreenReadSnapshot> read_screen_reads() {
  return fresh(connected_sources().screen_reads.snapshot());
}

std::optional<std::uint32_t> read_notification_service() {
  return connected_sources().notifications.snapshot()->pid;
}

OtherServers read_other_servers() {
  OtherServers servers = connected_sources().others.others();
  for (OtherDisplay& display : servers.displays) {
    display.windows = fresh(std::move(display.windows));
    display.reads = fresh(std::move(display.reads));
  }
  for (OtherPipewire& session : servers.pipewire) session.audio = fresh(std::move(session.audio));
  for (OtherPulse& daemon : servers.pulse) daemon.pulse = fresh(std::move(daemon.pulse));
  return servers;
}

}  // namespace sidecar
