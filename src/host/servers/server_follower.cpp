#include "host/servers/server_follower.h"

#include <malloc.h>

#include <algorithm>
#include <set>
#include <utility>

#include "host/pipewire/audio_source.h"
#include "host/pulse/pulse_source.h"
#include "host/x11/screen_read_source.h"
#include "host/x11/window_source.h"

namespace sidecar {

std::vector<DisplayChoiceOfUser> displays_to_follow(
    const std::vector<DisplayCandidate>& candidates, const std::vector<DisplayProbe>& probes,
    const std::vector<DisplayChoiceOfUser>& followed, std::size_t most,
    std::optional<std::uint32_t> named_server) {
  std::vector<DisplayChoiceOfUser> chosen;
  std::set<std::uint32_t> servers;
  if (named_server) servers.insert(*named_server);
  for (std::size_t i = 0; i < candidates.size() && i < probes.size(); ++i) {
    if (chosen.size() == most) break;
    const unsigned number = candidates[i].number;
    if (probes[i].server_pid && !servers.insert(*probes[i].server_pid).second) continue;
    if (probes[i].answer == DisplayAnswer::accepted) {
      chosen.push_back({number, XAccess{false, probes[i].cookie}});
      continue;
    }
    if (probes[i].answer != DisplayAnswer::silent) continue;
    const auto known = std::find_if(
        followed.begin(), followed.end(),
        [number](const DisplayChoiceOfUser& choice) { return choice.number == number; });
    if (known != followed.end()) chosen.push_back(*known);
  }
  return chosen;
}

ServerFollower::ServerFollower(Search search_in, Probe probe_in, Makers makers_in,
                               std::size_t most_in, NamedServer named_server_in)
    : search(std::move(search_in)),
      probe(std::move(probe_in)),
      makers(std::move(makers_in)),
      most(most_in),
      named_server(std::move(named_server_in)),
      followed(std::make_shared<Followed>()) {}

ServerFollower::~ServerFollower() = default;

void ServerFollower::serve(short, std::int64_t now_ns) {
  if (now_ns < next_look) return;
  look();
  next_look = now_ns + look_ns;
  // What the look read (the process table's names, the socket listing) is given back, not kept
  // by the thread's heap until the next look.
  malloc_trim(0);
}

void ServerFollower::look() {
  const FoundServers found = search();
  std::shared_ptr<const Followed> before;
  {
    std::lock_guard guard(lock);
    before = followed;
  }
  auto after = std::make_shared<Followed>();

  std::vector<DisplayChoiceOfUser> known;
  for (const FollowedDisplay& display : before->displays) known.push_back(display.choice);
  for (const DisplayChoiceOfUser& choice :
       displays_to_follow(found.displays, probe(found.displays), known, most,
                          named_server ? named_server() : std::nullopt)) {
    // A display followed with the same access keeps its sources and what they know.
    const auto kept = std::find_if(
        before->displays.begin(), before->displays.end(), [&choice](const FollowedDisplay& old) {
          return old.choice.number == choice.number &&
                 old.choice.access.from_authority_file == choice.access.from_authority_file &&
                 old.choice.access.cookie == choice.access.cookie;
        });
    if (kept != before->displays.end()) {
      after->displays.push_back(*kept);
    } else {
      after->displays.push_back({choice, makers.windows(choice.number, choice.access),
                                 makers.reads(choice.number, choice.access)});
    }
  }
  const auto follow_daemons = [](const std::vector<std::string>& sockets,
                                 const std::vector<FollowedDaemon>& old, auto make) {
    std::vector<FollowedDaemon> daemons;
    for (const std::string& socket : sockets) {
      const auto kept =
          std::find_if(old.begin(), old.end(),
                       [&socket](const FollowedDaemon& daemon) { return daemon.socket == socket; });
      daemons.push_back(kept != old.end() ? *kept : make(socket));
    }
    return daemons;
  };
  after->pipewire =
      follow_daemons(found.pipewire, before->pipewire, [this](const std::string& socket) {
        return FollowedDaemon{socket, makers.pipewire(socket), nullptr};
      });
  after->pulse = follow_daemons(found.pulse, before->pulse, [this](const std::string& socket) {
    return FollowedDaemon{socket, nullptr, makers.pulse(socket)};
  });

  const auto sources_of = [](const Followed& servers) {
    std::vector<const void*> sources;
    for (const FollowedDisplay& display : servers.displays) {
      sources.push_back(display.windows.get());
      sources.push_back(display.reads.get());
    }
    for (const FollowedDaemon& daemon : servers.pipewire) sources.push_back(daemon.pipewire.get());
    for (const FollowedDaemon& daemon : servers.pulse) sources.push_back(daemon.pulse.get());
    return sources;
  };
  if (sources_of(*after) != sources_of(*before)) ++generation;
  std::lock_guard guard(lock);
  followed = std::move(after);
}

std::vector<ServedSource*> ServerFollower::found_sources() const {
  std::shared_ptr<const Followed> now;
  {
    std::lock_guard guard(lock);
    now = followed;
  }
  std::vector<ServedSource*> sources;
  for (const FollowedDisplay& display : now->displays) {
    if (display.windows) sources.push_back(display.windows.get());
    if (display.reads) sources.push_back(display.reads.get());
  }
  for (const FollowedDaemon& daemon : now->pipewire) {
    if (daemon.pipewire) sources.push_back(daemon.pipewire.get());
  }
  for (const FollowedDaemon& daemon : now->pulse) {
    if (daemon.pulse) sources.push_back(daemon.pulse.get());
  }
  return sources;
}

OtherServers ServerFollower::others() const {
  std::shared_ptr<const Followed> now;
  {
    std::lock_guard guard(lock);
    now = followed;
  }
  OtherServers servers;
  for (const FollowedDisplay& display : now->displays) {
    std::string name(":");
    name += std::to_string(display.choice.number);
    servers.displays.push_back({std::move(name),
                                display.windows ? display.windows->snapshot() : nullptr,
                                display.reads ? display.reads->snapshot() : nullptr});
  }
  for (const FollowedDaemon& daemon : now->pipewire) {
    servers.pipewire.push_back(
        {daemon.socket, daemon.pipewire ? daemon.pipewire->snapshot() : nullptr});
  }
  for (const FollowedDaemon& daemon : now->pulse) {
    servers.pulse.push_back({daemon.socket, daemon.pulse ? daemon.pulse->snapshot() : nullptr});
  }
  return servers;
}

}  // namespace sidecar
