#include "watchdog/linux/screen_capture_check.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "host/files.h"
#include "host/proc/system.h"
#include "watchdog/linux/host_tree.h"

namespace sidecar {
namespace {

constexpr std::string_view method = "pipewire_screencast";

}  // namespace

ScreenCaptureCheck::ScreenCaptureCheck(const Platform& platform)
    : proc_root(platform.proc_root), socket_peers(platform.socket_peers) {}

std::optional<std::string> ScreenCaptureCheck::program_of_pid(std::uint32_t pid) const {
  return read_link((proc_root / std::to_string(pid) / "exe").string());
}

const ScreenCaptureCheck::KnownReader& ScreenCaptureCheck::reader_of(const ScreenCapture& capture,
                                                                     const AudioGraph& graph) {
  const AudioClient* client = capture.reader;
  const auto known = readers.find(capture.link_id);
  if (known != readers.end() && client != nullptr && known->second.client == client->id &&
      known->second.sec == client->sec_pid && known->second.claimed == client->claimed_pid) {
    return known->second;
  }
  KnownReader found;
  if (client != nullptr) {
    found.client = client->id;
    found.sec = client->sec_pid;
    found.claimed = client->claimed_pid;
    std::optional<std::string> program;
    if (client->sec_pid) program = program_of_pid(*client->sec_pid);
    const bool via_portal =
        client->portal || (program && is_desktop_portal(program_name(*program)));
    std::optional<PipewirePeers> peers;
    if (via_portal && !graph.pipewire_socket.empty()) {
      if (const auto connected = socket_peers(proc_root, graph.pipewire_socket, std::nullopt)) {
        peers = connected->connections;
      }
    }
    found.reader = screen_reader(*client, via_portal, graph, peers, graph.daemon_pids);
  }
  if (found.reader.pid != 0) {
    found.exe = program_of_pid(found.reader.pid);
    if (found.exe) found.exe = to_utf8_lossy(*found.exe);
  }
  return readers.insert_or_assign(capture.link_id, std::move(found)).first->second;
}

std::vector<ScreenShareMatch> ScreenCaptureCheck::matches(const AudioSnapshot* session,
                                                          const System& system,
                                                          std::uint32_t own_pid) {
  std::vector<ScreenShareMatch> found;
  if (!session || session->coverage != AudioCoverage::pipewire) return found;
  const AudioGraph& graph = session->graph;
  const auto captures =
      find_screen_captures(graph, [this](const AudioClient& client) -> std::optional<std::string> {
        if (!client.sec_pid) return std::nullopt;
        const auto exe = program_of_pid(*client.sec_pid);
        if (!exe) return std::nullopt;
        return std::string(program_name(*exe));
      });
  // Readers of links that have gone are forgotten.
  std::erase_if(readers, [&captures](const auto& entry) {
    return std::none_of(captures.begin(), captures.end(), [&entry](const ScreenCapture& capture) {
      return capture.link_id == entry.first;
    });
  });
  std::set<std::uint32_t> reading;
  std::vector<ScreenShareMatch> shares;
  for (const ScreenCapture& capture : captures) {
    const KnownReader& known = reader_of(capture, graph);
    const ScreenReader& reader = known.reader;
    if (reader.verified && reader.pid != 0 &&
        belongs_to_host(system, own_pid, static_cast<Pid>(reader.pid))) {
      continue;
    }
    // One finding a reader, however many streams it reads.
    if (!reading.insert(reader.pid).second) continue;
    ScreenSharePayload payload;
    payload.is_active = true;
    payload.method = method;
    payload.pid = reader.pid;
    const Process* entry = reader.pid != 0 ? system.process(static_cast<Pid>(reader.pid)) : nullptr;
    const std::string own_name = capture.reader ? capture.reader->name : std::string();
    payload.name = entry ? entry->name : to_utf8_lossy(own_name.empty() ? "unknown" : own_name);
    payload.exe = known.exe;
    payload.pid_verified = reader.verified;
    payload.reason = to_utf8_lossy(screen_reason(capture));
    if (!reader.verified) payload.reason += "; its pid could not be confirmed";
    shares.push_back({reader.pid, std::move(payload)});
  }
  // Shares reported before that no reader holds any more have ended: said first.
  for (const auto& [pid, last] : active) {
    if (reading.contains(pid)) continue;
    ScreenSharePayload ended = last;
    ended.is_active = false;
    ended.reason = "no longer " + last.reason;
    found.push_back({pid, std::move(ended)});
  }
  found.insert(found.end(), std::make_move_iterator(shares.begin()),
               std::make_move_iterator(shares.end()));
  return found;
}

void ScreenCaptureCheck::reported(const ScreenSharePayload& payload) {
  if (payload.is_active) {
    active.insert_or_assign(payload.pid, payload);
  } else {
    active.erase(payload.pid);
  }
}

}  // namespace sidecar
