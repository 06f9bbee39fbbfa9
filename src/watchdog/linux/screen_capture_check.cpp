/*
 * Finds screen shares from two sources: streams in a PipeWire graph and X clients that read the
 * screen. `matches` runs both and records each reader as a `ShareKey` of source and pid in
 * `reading`, so each reader yields one finding per source. It then puts "ended" findings first for
 * shares in `active` that are no longer read. `active` changes only through `reported`, which the
 * caller invokes once a finding is written. Three caches (`readers` by link, `producer_programs`
 * by PipeWire client, `x11_programs` by X client) each drop an entry when its key disappears or
 * its pid changes.
 */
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

constexpr std::string_view pipewire_method = "pipewire_screencast";
constexpr std::string_view x11_method = "x11_capture";

}  // namespace

std::optional<std::uint32_t> compositor_of(const WindowSnapshot* windows) {
  // A null snapshot gives no compositor.
  return windows ? windows->compositor_pid : std::nullopt;
}

ScreenCaptureCheck::ScreenCaptureCheck(const Platform& platform)
    : proc_root(platform.proc_root), desktop(platform), socket_peers(platform.socket_peers) {}

std::optional<std::string> ScreenCaptureCheck::program_of_pid(std::uint32_t pid) const {
  // Reads the `exe` link under `proc_root`, which tests can point somewhere other than the live
  // system.
  return read_link((proc_root / std::to_string(pid) / "exe").string());
}

const ScreenCaptureCheck::KnownReader& ScreenCaptureCheck::reader_of(const ScreenCapture& capture,
                                                                     const PipewireGraph& graph) {
  const PipewireClient* client = capture.reader;
  const auto known = readers.find(capture.link_id);
  // A cached reader is reused only when the link's client has the same id, security pid and
  // claimed pid. Any change, or a missing client, means it is worked out again.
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
    // A stream counts as going through the portal when PipeWire marks it so, or when its security
    // pid runs a desktop-portal program.
    const bool via_portal =
        client->portal || (program && is_desktop_portal(program_name(*program)));
    std::optional<PipewirePeers> peers;
    // The socket's peers are looked up only for portal streams, and only when the graph names its
    // socket.
    if (via_portal && !graph.pipewire_socket.empty()) {
      if (const auto connected = socket_peers(proc_root, graph.pipewire_socket, std::nullopt)) {
        peers = connected->connections;
      }
    }
    found.reader = screen_reader(*client, via_portal, graph, peers, graph.daemon_pids);
  }
  // The exe is read only for a known reader pid.
  if (found.reader.pid != 0) {
    found.exe = program_of_pid(found.reader.pid);
    if (found.exe) found.exe = to_utf8_lossy(*found.exe);
  }
  return readers.insert_or_assign(capture.link_id, std::move(found)).first->second;
}

void ScreenCaptureCheck::pipewire_shares(const PipewireGraph& graph, const System& system,
                                         const HostTree& host,
                                         std::vector<ScreenShareMatch>& shares,
                                         std::set<ShareKey>& reading) {
  // A node's owner's program is read once for each client, not on every look.
  std::erase_if(producer_programs, [&graph](const auto& entry) {
    // A program stays cached only while a client with the same id and the same security pid is
    // still in the graph.
    return std::none_of(graph.clients.begin(), graph.clients.end(),
                        [&entry](const PipewireClient& client) {
                          return client.id == entry.first && client.sec_pid == entry.second.pid;
                        });
  });
  const auto captures = find_screen_captures(
      graph, [this](const PipewireClient& client) -> std::optional<std::string> {
        const auto known = producer_programs.find(client.id);
        // Failed lookups are cached as well, so a client whose exe could not be read is not
        // retried until its pid changes.
        if (known != producer_programs.end() && known->second.pid == client.sec_pid) {
          return known->second.program;
        }
        std::optional<std::string> program;
        if (client.sec_pid) {
          if (const auto exe = program_of_pid(*client.sec_pid)) program = program_name(*exe);
        }
        producer_programs.insert_or_assign(client.id, ClientProgram{client.sec_pid, program});
        return program;
      });
  // Readers of links that have gone are forgotten.
  std::erase_if(readers, [&captures](const auto& entry) {
    return std::none_of(captures.begin(), captures.end(), [&entry](const ScreenCapture& capture) {
      return capture.link_id == entry.first;
    });
  });
  for (const ScreenCapture& capture : captures) {
    const KnownReader& known = reader_of(capture, graph);
    const ScreenReader& reader = known.reader;
    // Only a verified pid is trusted to be the host's. An unconfirmed reader inside the host tree
    // is still reported.
    if (reader.verified && reader.pid != 0 && host.contains(reader.pid)) {
      continue;
    }
    // One finding a reader, however many streams it reads.
    if (!reading.insert({false, reader.pid}).second) continue;
    ScreenSharePayload payload;
    payload.is_active = true;
    payload.method = pipewire_method;
    payload.pid = reader.pid;
    const Process* entry = reader.pid != 0 ? system.process(static_cast<Pid>(reader.pid)) : nullptr;
    const std::string own_name = capture.reader ? capture.reader->name : std::string();
    payload.name = entry ? entry->name : to_utf8_lossy(own_name.empty() ? "unknown" : own_name);
    payload.exe = known.exe;
    payload.pid_verified = reader.verified;
    payload.reason = to_utf8_lossy(screen_reason(capture));
    // An unconfirmed pid is still reported, and the reason notes it.
    if (!reader.verified) payload.reason += "; its pid could not be confirmed";
    shares.push_back({reader.pid, std::move(payload), {}});
  }
}

void ScreenCaptureCheck::x11_shares(const ScreenReadSnapshot& reads, const System& system,
                                    const HostTree& host, std::optional<std::uint32_t> compositor,
                                    std::vector<ScreenShareMatch>& shares,
                                    std::set<ShareKey>& reading) {
  // Only a compositor that runs a system program is passed on to `counted_reads`.
  if (compositor && !desktop.is_system(system, *compositor)) compositor.reset();
  // An entry stays only while an X reader with the same client id and pid still exists.
  std::erase_if(x11_programs, [&reads](const auto& entry) {
    return std::none_of(reads.readers.begin(), reads.readers.end(),
                        [&entry](const X11ScreenReader& reader) {
                          return reader.client == entry.first && reader.pid == entry.second.pid;
                        });
  });
  for (const X11ScreenReader& read : reads.readers) {
    const X11ScreenReader reader = counted_reads(read, compositor);
    const std::uint32_t pid = reader.pid.value_or(0);
    // A share reported goes on while the client reads at all; a new one must read a lot.
    const bool sharing =
        active.contains({true, pid}) ? x11_share_lasts(reader) : x11_share_starts(reader);
    if (!sharing) continue;
    if (pid != 0 && host.contains(pid)) continue;
    if (!reading.insert({true, pid}).second) continue;
    auto program = x11_programs.find(reader.client);
    if (program == x11_programs.end()) {
      // The program looked up as it read, when its process has gone since.
      std::optional<std::string> exe = pid != 0 ? program_of_pid(pid) : std::nullopt;
      if (!exe) exe = reader.exe;
      if (exe) exe = to_utf8_lossy(*exe);
      program =
          x11_programs.insert_or_assign(reader.client, ClientProgram{pid, std::move(exe)}).first;
    }
    ScreenSharePayload payload;
    payload.is_active = true;
    payload.method = x11_method;
    payload.pid = pid;
    const Process* entry = pid != 0 ? system.process(static_cast<Pid>(pid)) : nullptr;
    payload.name = entry                 ? entry->name
                   : reader.name.empty() ? std::string("unknown")
                                         : to_utf8_lossy(reader.name);
    payload.exe = program->second.program;
    // The server knows a local client's pid from its socket, not from the client.
    payload.pid_verified = reader.pid.has_value();
    payload.reason = x11_screen_reason(reader);
    if (!reader.pid) payload.reason += "; the X server cannot tell its pid";
    shares.push_back({pid, std::move(payload), {}});
  }
}

std::vector<ScreenShareMatch> ScreenCaptureCheck::matches(const PipewireSnapshot* session,
                                                          const ScreenReadSnapshot* reads,
                                                          const System& system,
                                                          const HostTree& host,
                                                          std::optional<std::uint32_t> compositor) {
  const bool pipewire_seen = session && session->coverage == PipewireCoverage::pipewire;
  const bool x11_seen = reads && reads->recording;
  std::set<ShareKey> reading;
  std::vector<ScreenShareMatch> shares;
  if (pipewire_seen) pipewire_shares(session->graph, system, host, shares, reading);
  if (x11_seen) x11_shares(*reads, system, host, compositor, shares, reading);
  // Shares reported before that no reader holds any more have ended: said first.
  std::vector<ScreenShareMatch> found;
  for (const auto& [key, last] : active) {
    // A share ends only if its source was seen this poll. When a source is not seen, its shares
    // stay active rather than being reported as ended.
    if (reading.contains(key) || !(key.x11 ? x11_seen : pipewire_seen)) continue;
    ScreenSharePayload ended = last;
    ended.is_active = false;
    // An X share ends with fixed text. A PipeWire share ends with "no longer " followed by its
    // stored reason, which is why `reported` must receive that reason without any server suffix.
    ended.reason = key.x11 ? "no longer reads the X server's screen" : "no longer " + last.reason;
    found.push_back({key.pid, std::move(ended), {}});
  }
  // Ended shares come before current ones in the result.
  found.insert(found.end(), std::make_move_iterator(shares.begin()),
               std::make_move_iterator(shares.end()));
  return found;
}

std::set<std::uint32_t> ScreenCaptureCheck::sharing(const ScreenReadSnapshot* reads) const {
  std::set<std::uint32_t> pids;
  for (const auto& [key, payload] : active) {
    // Pids of shares from both sources that are still in `active` count. Pid 0 is left out because
    // it names no process.
    if (key.pid != 0) pids.insert(key.pid);
  }
  if (reads && reads->recording) {
    for (const X11ScreenReader& reader : reads->readers) {
      // X readers that currently pass the "lasts" test also count, even if they have not been
      // reported yet.
      if (reader.pid && x11_share_lasts(reader)) pids.insert(*reader.pid);
    }
  }
  return pids;
}

void ScreenCaptureCheck::reported(const ScreenSharePayload& payload) {
  // The method string decides the source, so a finding is matched back to the same key `matches`
  // gave it. An inactive finding removes the share from `active`.
  const ShareKey key{payload.method == x11_method, payload.pid};
  if (payload.is_active) {
    active.insert_or_assign(key, payload);
  } else {
    active.erase(key);
  }
}

}  // namespace sidecar
