#include "watchdog/linux/linux_watchdog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "host/files.h"
#include "watchdog/detection/detection_utils.h"
#include "watchdog/event_loop.h"
#include "watchdog/linux/heartbeat.h"
#include "watchdog/linux/tracer.h"
#include "watchdog/linux/vm_check.h"

namespace sidecar {
namespace {

// At most one coverage line in this time, however often the coverage changes.
constexpr Duration coverage_spacing{5, 0};

// The longest wait between polls and a second and a half for the machine's own delays.
constexpr Duration longest_unexplained_gap{4, 0};
static_assert(to_nanoseconds(longest_wait) + 1'500'000'000 == to_nanoseconds({4, 0}));

}  // namespace

LinuxWatchdog::LinuxWatchdog() : LinuxWatchdog(Platform{}) {}

LinuxWatchdog::LinuxWatchdog(Platform platform_in)
    : platform(std::move(platform_in)),
      system(System::new_all(platform.proc_root, &DetectionUtils::judge())),
      view_check(platform),
      last_poll_end(platform.monotonic_now()),
      last_heartbeat(seconds_before(platform.monotonic_now(), 10)) {}

std::optional<WatchdogEvent> LinuxWatchdog::poll() {
  auto event = run_poll_cycle(*this, emit_gate, turns);
  beat_made = event && std::holds_alternative<Heartbeat>(*event);
  last_poll_end = platform.monotonic_now();
  return event;
}

void LinuxWatchdog::refresh() {
  // The monotonic clock stands still while the machine sleeps: only a sidecar stopped or frozen
  // while the machine ran leaves a gap longer than the longest wait between polls.
  const Duration gap = elapsed_since(last_poll_end, platform.monotonic_now());
  if (gap > longest_unexplained_gap && (!unreported_stop || gap > *unreported_stop)) {
    unreported_stop = gap;
  }
  system.refresh_all();
  const auto status = read_whole_file((platform.proc_root / "self" / "status").string());
  own_status = status ? std::optional<StatusRecord>(parse_status(*status)) : std::nullopt;
}

bool LinuxWatchdog::traced() {
  return is_traced(system.process(static_cast<Pid>(platform.own_pid())), own_status);
}

std::optional<std::string_view> LinuxWatchdog::blind() {
  return view_check.check(system, platform.own_pid(), own_status);
}

std::vector<OverlayWindowMatch> LinuxWatchdog::overlay_windows() {
  windows = platform.windows();
  std::vector<OverlayWindowMatch> matches;
  if (!windows || windows->windows.empty()) {
    overlay_clock.held({}, platform.monotonic_now());
    return matches;
  }
  struct Found {
    const WindowFacts* facts;
    OverlayJudgement judgement;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::uint32_t, bool>> overlays;
  for (const WindowFacts& window : windows->windows) {
    auto judgement = judge_window(window, windows->screen_width, windows->screen_height);
    if (!judgement) continue;
    overlays.emplace_back(window.client, judgement->transient);
    found.push_back({&window, std::move(*judgement)});
  }
  const auto held = overlay_clock.held(overlays, platform.monotonic_now());
  if (held.empty()) return matches;
  for (const Found& window : found) {
    if (std::find(held.begin(), held.end(), window.facts->client) == held.end()) continue;
    const std::uint32_t owner = window.facts->owner_pid.value_or(0);
    // The host's own windows are its parent's and its descendants'.
    if (owner != 0 && belongs_to_host(static_cast<Pid>(owner))) continue;
    const Process* entry = owner != 0 ? system.process(static_cast<Pid>(owner)) : nullptr;
    StealthOverlayPayload payload;
    payload.severity = window.judgement.high ? "high" : "medium";
    payload.owner_name = entry                             ? entry->name
                         : !window.facts->wm_class.empty() ? to_utf8_lossy(window.facts->wm_class)
                                                           : "unknown";
    payload.owner_pid = owner;
    payload.window_layer = window.judgement.layer;
    payload.window_alpha = window.judgement.alpha;
    payload.matched_list = "window_rule";
    payload.capture_excluded = false;
    payload.method = "x11_window";
    payload.reason = window.judgement.reason;
    payload.os_note = windows->coverage == WindowCoverage::xwayland ? "xwayland" : "x11";
    matches.push_back({owner, std::move(payload)});
  }
  return matches;
}

bool LinuxWatchdog::belongs_to_host(Pid pid) const {
  const Process* self = system.process(static_cast<Pid>(platform.own_pid()));
  const Pid host = self && self->parent_pid ? *self->parent_pid : 0;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == host) return true;
    const Process* entry = system.process(pid);
    if (!entry || !entry->parent_pid) return false;
    pid = *entry->parent_pid;
  }
  return false;
}

std::vector<AudioCaptureMatch> LinuxWatchdog::audio_captures() {
  audio = platform.audio();
  std::vector<AudioCaptureMatch> matches;
  if (!audio || audio->coverage != AudioCoverage::pipewire) {
    capture_owners.clear();
    return matches;
  }
  const AudioGraph& graph = audio->graph;
  // Owners verified for clients that have gone are forgotten.
  std::erase_if(capture_owners, [&graph](const auto& entry) {
    return std::none_of(graph.clients.begin(), graph.clients.end(),
                        [&entry](const AudioClient& client) { return client.id == entry.first; });
  });
  // Who is connected to the pulse socket: the claimed process first, which settles a true
  // claim cheaply; every process only when a claim does not hold, at most once a poll.
  const auto connected = [this, &graph](std::optional<std::set<std::uint32_t>> only) {
    const auto found = platform.socket_peers(platform.proc_root, graph.pulse_socket, only);
    return found ? std::optional<PulsePeers>(found->connections) : std::nullopt;
  };
  std::optional<std::optional<PulsePeers>> everyone;
  for (const AudioCapture& capture : find_audio_captures(graph)) {
    const AudioClient& client = *capture.owner;
    auto known = capture_owners.find(client.id);
    if (known == capture_owners.end() || known->second.claimed != client.claimed_pid ||
        known->second.sec != client.sec_pid) {
      CaptureOwner owner = capture_owner(client, graph, std::nullopt);
      if (relayed_by_pulse(client, graph)) {
        if (client.claimed_pid) {
          owner = capture_owner(client, graph, connected(std::set{*client.claimed_pid}));
        }
        if (!owner.verified) {
          if (!everyone) everyone = connected(std::nullopt);
          owner = capture_owner(client, graph, *everyone);
        }
      }
      std::optional<std::string> exe;
      if (owner.pid != 0) {
        exe = read_link((platform.proc_root / std::to_string(owner.pid) / "exe").string());
        if (exe) exe = to_utf8_lossy(*exe);
      }
      known = capture_owners
                  .insert_or_assign(client.id, VerifiedOwner{client.sec_pid, client.claimed_pid,
                                                             owner, std::move(exe)})
                  .first;
    }
    const CaptureOwner& owner = known->second.owner;
    if (owner.verified && owner.pid != 0 && belongs_to_host(static_cast<Pid>(owner.pid))) continue;
    AudioCapturePayload payload;
    payload.pid = owner.pid;
    const Process* entry = owner.pid != 0 ? system.process(static_cast<Pid>(owner.pid)) : nullptr;
    payload.name =
        entry ? entry->name : to_utf8_lossy(client.name.empty() ? "unknown" : client.name);
    payload.exe = known->second.exe;
    payload.captures = capture_kind_name(capture.kind);
    payload.pid_verified = owner.verified;
    payload.reason = to_utf8_lossy(capture_reason(capture));
    if (owner.false_claim) {
      payload.reason += "; its claimed pid " + std::to_string(*owner.false_claim) + " was false";
    } else if (!owner.verified) {
      payload.reason += "; its pid could not be confirmed";
    }
    matches.push_back({owner.pid, std::move(payload)});
  }
  return matches;
}

CoveragePayload LinuxWatchdog::current_coverage() {
  if (!windows) windows = platform.windows();
  CoveragePayload coverage;
  switch (windows ? windows->coverage : WindowCoverage::none) {
    case WindowCoverage::x11:
      coverage.windows = "x11";
      break;
    case WindowCoverage::xwayland:
      coverage.windows = "xwayland";
      break;
    case WindowCoverage::none:
      coverage.windows = "none";
      coverage.windows_reason = windows ? windows->reason : "no window source";
      break;
  }
  if (!audio) audio = platform.audio();
  if (audio && audio->coverage == AudioCoverage::pipewire) {
    coverage.audio = "pipewire";
  } else {
    coverage.audio = "none";
    coverage.audio_reason = audio ? audio->reason : "no audio source";
  }
  return coverage;
}

std::optional<CoveragePayload> LinuxWatchdog::coverage_change() {
  CoveragePayload coverage = current_coverage();
  if (coverage == reported_coverage) return std::nullopt;
  if (coverage_reported_at &&
      elapsed_since(*coverage_reported_at, platform.monotonic_now()) < coverage_spacing) {
    return std::nullopt;
  }
  return coverage;
}

void LinuxWatchdog::coverage_reported() {
  reported_coverage = current_coverage();
  coverage_reported_at = platform.monotonic_now();
}

std::optional<Duration> LinuxWatchdog::stopped_for() { return unreported_stop; }

void LinuxWatchdog::stop_reported() { unreported_stop.reset(); }

std::vector<std::string> LinuxWatchdog::vm_indicators() { return sidecar::vm_indicators(platform); }

std::vector<SuspiciousProcessPayload> LinuxWatchdog::suspicious_processes() {
  return DetectionUtils::check_suspicious_processes(system.entries());
}

std::vector<AiAssistantMatch> LinuxWatchdog::ai_assistants() {
  return DetectionUtils::check_ai_assistants(system.entries());
}

void LinuxWatchdog::line_written(Instant monotonic) {
  if (beat_made && last_heartbeat < monotonic) last_heartbeat = monotonic;
}

bool LinuxWatchdog::heartbeat_due() {
  return sidecar::heartbeat_due(last_heartbeat, platform.monotonic_now());
}

std::optional<HeartbeatPayload> LinuxWatchdog::heartbeat() {
  return heartbeat_step(last_heartbeat, platform.monotonic_now, platform.wall_now);
}

std::uint32_t LinuxWatchdog::own_pid() { return platform.own_pid(); }

Instant LinuxWatchdog::monotonic_now() { return platform.monotonic_now(); }

}  // namespace sidecar
