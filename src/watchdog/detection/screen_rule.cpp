/*
 * Finds who is capturing the screen, through PipeWire and through the X server.
 * find_screen_captures walks the graph's links out of video-source nodes whose client's program is
 * a known screen producer, and screen_reader then ties each capture's reader to a pid, verified by
 * the daemon's own account of its clients where it can be. For X, counted_reads folds reads of
 * window pixmaps into the counted reads unless the compositor made them. x11_share_starts,
 * x11_share_lasts and x11_screen_reason then read the resulting second-by-second bit masks through
 * a five-bit mask.
 */
#include "watchdog/detection/screen_rule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>

namespace sidecar {
namespace {

// The programs that publish a screen in PipeWire: the compositors that do it themselves (GNOME's,
// KDE's) and the portal back-ends of the wlroots compositors (sway, Hyprland), which capture
// through the compositor's own protocol and publish the result.
constexpr std::array<std::string_view, 5> screen_producers = {
    "gnome-shell", "mutter", "kwin_wayland", "xdg-desktop-portal-wlr",
    "xdg-desktop-portal-hyprland"};

}  // namespace

// "/usr/bin/mutter (deleted)" gives "mutter"; a path with no slash comes back whole.
std::string_view program_name(std::string_view exe) {
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.remove_suffix(deleted.size());
  const std::size_t slash = exe.rfind('/');
  return slash == std::string_view::npos ? exe : exe.substr(slash + 1);
}

bool is_screen_producer(std::string_view program) {
  return std::find(screen_producers.begin(), screen_producers.end(), program) !=
         screen_producers.end();
}

bool is_desktop_portal(std::string_view program) { return program == "xdg-desktop-portal"; }

std::vector<ScreenCapture> find_screen_captures(const PipewireGraph& graph,
                                                const ClientProgram& program_of) {
  std::vector<ScreenCapture> captures;
  // Most looks find no video at all: nothing to index then.
  const bool video =
      std::any_of(graph.nodes.begin(), graph.nodes.end(), [](const PipewireNode& node) {
        return node.media_class == "Video/Source" || node.media_class == "Stream/Output/Video";
      });
  // Returns at once when there is no video node or no link; otherwise indexes nodes and clients by
  // id, and emplace keeps the first of any duplicate id.
  if (!video || graph.links.empty()) return captures;
  std::unordered_map<std::uint32_t, const PipewireNode*> nodes;
  for (const PipewireNode& node : graph.nodes) nodes.emplace(node.id, &node);
  std::unordered_map<std::uint32_t, const PipewireClient*> clients;
  for (const PipewireClient& client : graph.clients) clients.emplace(client.id, &client);
  const auto client_of = [&clients](const PipewireNode& node) -> const PipewireClient* {
    if (!node.client_id) return nullptr;
    const auto found = clients.find(*node.client_id);
    return found == clients.end() ? nullptr : found->second;
  };
  // Each node's program is asked once a look.
  std::unordered_map<std::uint32_t, std::optional<std::string>> programs;
  // Caches the answer per client id, failures (nothing) included, so program_of runs at most once
  // per client each call; a null client gets the shared empty answer.
  const auto program = [&](const PipewireClient* client) -> const std::optional<std::string>& {
    static const std::optional<std::string> none;
    if (client == nullptr) return none;
    const auto found = programs.find(client->id);
    if (found != programs.end()) return found->second;
    return programs.emplace(client->id, program_of(*client)).first->second;
  };
  for (const PipewireLink& link : graph.links) {
    const auto out = nodes.find(link.output_node);
    const auto in = nodes.find(link.input_node);
    // A link whose end is not among the graph's nodes is skipped.
    if (out == nodes.end() || in == nodes.end()) continue;
    const PipewireNode& screen = *out->second;
    if (screen.media_class != "Video/Source" && screen.media_class != "Stream/Output/Video") {
      continue;
    }
    // A camera's node, or one whose own properties have not arrived yet (judged next time).
    if (screen.device || !screen.described) continue;
    // A producer must be both known and a screen producer; a node with no client or an unreadable
    // program is skipped.
    const auto& producer = program(client_of(screen));
    if (!producer || !is_screen_producer(*producer)) continue;
    // client_of(screen) cannot be null here, since its program was found; the reader is null when
    // the consumer names no known client, and a reader with the producer's vouched pid is skipped.
    const PipewireClient* reader = client_of(*in->second);
    // The desktop's own use of its screen: the producer reading what it publishes.
    if (reader != nullptr && reader->sec_pid && reader->sec_pid == client_of(screen)->sec_pid) {
      continue;
    }
    // The pointers point into `graph`, so a capture is valid only while that graph lives.
    captures.push_back({link.id, &screen, in->second, reader, *producer});
  }
  return captures;
}

// Without the portal, the daemon-vouched pid is verified and the claimed one is not. With it, each
// peer holding more connections than its own clients vouch for is surplus, leaving out
// `not_readers` and the portal. Peers {100: 2, 200: 1} with one client vouched for each gives
// surplus [100] and so {100, true}. With several, the claimed pid wins only if it is among them;
// otherwise the claim is returned unverified, or 0.
ScreenReader screen_reader(const PipewireClient& reader, bool via_portal,
                           const PipewireGraph& graph, const std::optional<PipewirePeers>& peers,
                           const std::vector<std::uint32_t>& not_readers) {
  if (!via_portal) {
    if (reader.sec_pid) return {*reader.sec_pid, true};
    return {reader.claimed_pid.value_or(0), false};
  }
  if (peers) {
    // How many of the daemon's clients each process accounts for by its own pid.
    std::map<std::uint32_t, std::uint32_t> vouched;
    for (const PipewireClient& client : graph.clients) {
      if (client.sec_pid) ++vouched[*client.sec_pid];
    }
    std::vector<std::uint32_t> surplus;
    for (const auto& [pid, connections] : *peers) {
      if (std::find(not_readers.begin(), not_readers.end(), pid) != not_readers.end()) continue;
      if (reader.sec_pid && pid == *reader.sec_pid) continue;  // the portal itself
      const auto own = vouched.find(pid);
      if (connections > (own == vouched.end() ? 0U : own->second)) surplus.push_back(pid);
    }
    if (surplus.size() == 1) return {surplus.front(), true};
    // Several: the one the client names, when it is among them.
    if (reader.claimed_pid &&
        std::find(surplus.begin(), surplus.end(), *reader.claimed_pid) != surplus.end()) {
      return {*reader.claimed_pid, true};
    }
  }
  return {reader.claimed_pid.value_or(0), false};
}

std::string screen_reason(const ScreenCapture& capture) {
  return "reads the screen published by " + capture.producer + " (PipeWire node " +
         std::to_string(capture.screen->id) + ")";
}

namespace {

constexpr std::uint32_t last_five_seconds = 0x1FU;

// Counts the set bits among the lowest five: 0b10110 gives 3.
int seconds_among_last_five(std::uint32_t seconds) {
  return std::popcount(seconds & last_five_seconds);
}

}  // namespace

X11ScreenReader counted_reads(const X11ScreenReader& reader,
                              std::optional<std::uint32_t> compositor) {
  X11ScreenReader counted = reader;
  // Counts as compositing only when the reader is the compositor and every namer is too; an empty
  // namer list counts as not compositing, so its named reads are merged.
  const bool compositing = compositor && reader.pid == compositor && !reader.namer_pids.empty() &&
                           std::all_of(reader.namer_pids.begin(), reader.namer_pids.end(),
                                       [&compositor](const std::optional<std::uint32_t>& namer) {
                                         return namer == compositor;
                                       });
  if (!compositing) {
    counted.read_seconds |= reader.named_read_seconds;
    counted.large_read_seconds |= reader.large_named_read_seconds;
  }
  // Once merged, the named counts and namers are cleared, so the result carries a single set of
  // counts.
  counted.named_read_seconds = counted.large_named_read_seconds = 0;
  counted.namer_pids.clear();
  return counted;
}

// One large read in the last five seconds starts a share even when the client has gone; otherwise
// the client must still be connected, hold Damage on the root, and have read in two of the five.
bool x11_share_starts(const X11ScreenReader& reader) {
  // A screenshot's client is often gone by the time anyone looks: its read still counts.
  if (seconds_among_last_five(reader.large_read_seconds) >= 1) return true;
  return !reader.gone && (reader.root_damage && seconds_among_last_five(reader.read_seconds) >= 2);
}

bool x11_share_lasts(const X11ScreenReader& reader) {
  return !reader.gone && seconds_among_last_five(reader.read_seconds) > 0;
}

std::string x11_screen_reason(const X11ScreenReader& reader) {
  const int seconds = seconds_among_last_five(reader.read_seconds);
  const int large = seconds_among_last_five(reader.large_read_seconds);
  // The one-off wording is only for a single read second that was large and without root Damage,
  // as with read_seconds 0b1 and large_read_seconds 0b1.
  if (seconds == 1 && large == 1 && !reader.root_damage) {
    return "read the X server's screen once (a quarter of it or more)";
  }
  std::string reason =
      "reads the X server's screen (" + std::to_string(seconds) + " of the last 5 seconds";
  if (large > 0) reason += ", a quarter of it or more in " + std::to_string(large);
  if (reader.root_damage) reason += ", told of every change to it";
  return reason + ")";
}

}  // namespace sidecar
