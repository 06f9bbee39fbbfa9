/*
 * Keeps the list of servers followed: the three the environment names, made once in the
 * constructor, and the user's other X displays, PipeWire sessions and PulseAudio daemons, found
 * again on every look. A look runs in steps on the loop: start_look searches and starts probing
 * the displays found, serve reads answers until all are in or probe_ns has passed, and finish_look
 * builds a new list. That list keeps the entries and sources of servers still found unchanged and
 * makes new ones for the rest. The list is swapped under a lock, and readers get the whole list
 * through current.
 */
#include "host/servers/server_follower.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "host/pipewire/pipewire_source.h"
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
  // Walks candidates and probes in step, stopping at the shorter list or once most are chosen. A
  // display whose X server pid is already taken, by the named server or an earlier candidate, is
  // skipped as the same server under another number. An accepted probe gives a fresh choice with
  // the probe's cookie; a silent one keeps the choice followed before, if any; any other answer
  // drops the display. Example: named pid 500, and :1 probed with pid 500, so :1 is skipped.
  for (std::size_t i = 0; i < candidates.size() && i < probes.size(); ++i) {
    if (chosen.size() == most) break;
    const unsigned number = candidates[i].number;
    // A probe without a pid is never a duplicate.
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

std::string server_label(ServerKind kind, std::string_view where) {
  std::string label;
  switch (kind) {
    case ServerKind::display:
      label = "X display ";
      break;
    case ServerKind::pipewire:
      label = "the PipeWire session at ";
      break;
    case ServerKind::pulse:
      label = "the PulseAudio daemon at ";
      break;
  }
  // Lossy, because paths and names are bytes that need not be UTF-8; display ":1" gives "X display
  // :1".
  label += to_utf8_lossy(where);
  return label;
}

namespace {

std::string display_name(unsigned number) {
  std::string name(":");
  name += std::to_string(number);
  return name;
}

// "/run/user/1000/pipewire-0" gives "/run/user/1000"; "/pipewire-0" and a path with no slash both
// give "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A display counts as unchanged only when both the access's source and its cookie match.
bool same_access(const XAccess& one, const XAccess& other) {
  return one.from_authority_file == other.from_authority_file && one.cookie == other.cookie;
}

}  // namespace

// The named servers are made once, in the order display, PipeWire, PulseAudio, so they lead every
// list; make gives them ids in that order.
ServerFollower::ServerFollower(const NamedTargets& named, Search search_in, Probe probe_in,
                               Makers makers_in, std::size_t most_in, NamedServer named_server_in)
    : search(std::move(search_in)),
      probe(std::move(probe_in)),
      makers(std::move(makers_in)),
      most(most_in),
      named_server(std::move(named_server_in)) {
  auto list = std::make_shared<List>();
  Followed display = make(ServerKind::display, true, named.display_label);
  const DisplaySources sources = makers.display(named.display);
  display.windows = sources.windows;
  display.reads = sources.reads;
  list->push_back(std::move(display));
  Followed pipewire = make(ServerKind::pipewire, true, named.pipewire_label);
  pipewire.pipewire = makers.pipewire(named.pipewire);
  list->push_back(std::move(pipewire));
  Followed pulse = make(ServerKind::pulse, true, named.pulse_label);
  pulse.pulse = makers.pulse(named.pulse);
  list->push_back(std::move(pulse));
  followed = std::move(list);
}

ServerFollower::~ServerFollower() = default;

// Each call takes a new id, so an entry made again for a server already seen gets a different id.
ServerFollower::Followed ServerFollower::make(ServerKind kind, bool named, std::string label) {
  Followed server;
  server.id = next_id++;
  server.kind = kind;
  server.named = named;
  server.label = std::move(label);
  return server;
}

// The follower waits on a socket only during a probe round; between looks it has only its
// next_look deadline.
int ServerFollower::wait_fd() const { return round ? round->wait_fd() : -1; }

short ServerFollower::wait_events() const { return round ? short{POLLIN} : short{0}; }

std::int64_t ServerFollower::deadline_ns() const { return round ? probe_until : next_look; }

void ServerFollower::serve(short, std::int64_t now_ns) {
  if (round) {
    round->read_answers();
    // A round ends when every display has answered or probe_ns has passed, whichever comes first;
    // finish gives the probes as they stand then.
    if (round->done() || now_ns >= probe_until) finish_look(round->finish(), now_ns);
    return;
  }
  if (now_ns >= next_look) start_look(now_ns);
}

void ServerFollower::start_look(std::int64_t now) {
  // found is kept until finish_look, which may run later from serve; a round with nothing to wait
  // for finishes at once.
  found = search();
  round.emplace(probe(found->displays));
  probe_until = now + probe_ns;
  if (round->done()) finish_look(round->finish(), now);
}

std::shared_ptr<const ServerFollower::List> ServerFollower::current() const {
  std::lock_guard guard(lock);
  return followed;
}

void ServerFollower::finish_look(const std::vector<DisplayProbe>& probes, std::int64_t now) {
  round.reset();
  // Scheduled from the end of this look.
  next_look = now + look_ns;
  const FoundServers servers = found ? std::move(*found) : FoundServers{};
  found.reset();
  const std::shared_ptr<const List> before = current();
  // Only servers found now are added below; those no longer found drop out of the list.
  auto after = std::make_shared<List>();
  // The named servers stay for as long as the sidecar runs.
  for (const Followed& server : *before) {
    if (server.named) after->push_back(server);
  }

  // Displays followed before, so that a silent one can keep its choice.
  std::vector<DisplayChoiceOfUser> known;
  for (const Followed& server : *before) {
    if (!server.named && server.kind == ServerKind::display) known.push_back(server.choice);
  }
  for (const DisplayChoiceOfUser& choice : displays_to_follow(
           servers.displays, probes, known, most, named_server ? named_server() : std::nullopt)) {
    // A display followed with the same access keeps its sources and what they know.
    const auto kept = std::find_if(before->begin(), before->end(), [&choice](const Followed& old) {
      return !old.named && old.kind == ServerKind::display && old.choice.number == choice.number &&
             same_access(old.choice.access, choice.access);
    });
    if (kept != before->end()) {
      after->push_back(*kept);
      continue;
    }
    // A new display, or one whose access changed, gets a new id and new sources.
    const std::string name = display_name(choice.number);
    Followed display = make(ServerKind::display, false, server_label(ServerKind::display, name));
    display.choice = choice;
    const DisplaySources sources = makers.display({name, false, choice.access});
    display.windows = sources.windows;
    display.reads = sources.reads;
    after->push_back(std::move(display));
  }
  const auto follow_daemons = [&](ServerKind kind, const std::vector<std::string>& sockets) {
    for (const std::string& socket : sockets) {
      const auto kept = std::find_if(before->begin(), before->end(), [&](const Followed& old) {
        return !old.named && old.kind == kind && old.socket == socket;
      });
      if (kept != before->end()) {
        after->push_back(*kept);
        continue;
      }
      Followed daemon = make(kind, false, server_label(kind, socket));
      daemon.socket = socket;
      // A PipeWire socket found is in its session's runtime folder.
      const DaemonTarget target{socket, kind == ServerKind::pipewire
                                            ? std::optional<std::string>(parent_of(socket))
                                            : std::nullopt};
      if (kind == ServerKind::pipewire) {
        daemon.pipewire = makers.pipewire(target);
      } else {
        daemon.pulse = makers.pulse(target);
      }
      after->push_back(std::move(daemon));
    }
  };
  // PipeWire sessions come before PulseAudio daemons, each in the order the search found them.
  follow_daemons(ServerKind::pipewire, servers.pipewire);
  follow_daemons(ServerKind::pulse, servers.pulse);

  const auto ids_of = [](const List& list) {
    std::vector<ServerId> ids;
    for (const Followed& server : list) ids.push_back(server.id);
    return ids;
  };
  // generation moves when the sequence of ids changes: a server added, dropped or replaced, or the
  // order changed; a look that keeps every entry leaves it as it was.
  if (ids_of(*after) != ids_of(*before)) ++generation;
  {
    // Only the swap is locked; readers holding the old list keep it alive until they drop it.
    std::lock_guard guard(lock);
    followed = std::move(after);
  }
  // What the look read (the process table's names, the socket listing) is given back, not kept
  // by the thread's heap until the next look.
  malloc_trim(0);
}

std::vector<ServedSource*> ServerFollower::found_sources() const {
  const std::shared_ptr<const List> now = current();
  std::vector<ServedSource*> sources;
  // Named servers come first, then the others in list order; for each server the sources go
  // windows, reads, PipeWire, PulseAudio, and the ones it lacks are skipped.
  for (const Followed& server : *now) {
    for (ServedSource* source : std::initializer_list<ServedSource*>{
             server.windows.get(), server.reads.get(), server.pipewire.get(), server.pulse.get()}) {
      if (source) sources.push_back(source);
    }
  }
  return sources;
}

ServerList ServerFollower::servers() const {
  const std::shared_ptr<const List> now = current();
  ServerList list;
  list.reserve(now->size());
  // Each snapshot is taken from its source at this call; kinds a server lacks stay null.
  for (const Followed& server : *now) {
    ServerFacts facts;
    facts.id = server.id;
    facts.kind = server.kind;
    facts.named = server.named;
    facts.label = server.label;
    if (server.windows) facts.windows = server.windows->snapshot();
    if (server.reads) facts.reads = server.reads->snapshot();
    if (server.pipewire) facts.graph = server.pipewire->snapshot();
    if (server.pulse) facts.pulse = server.pulse->snapshot();
    list.push_back(std::move(facts));
  }
  return list;
}

}  // namespace sidecar
