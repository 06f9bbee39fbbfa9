/*
 * Keeps separate overlay, audio and screen checks for each user server the environment does not
 * name, keyed by a text label such as "X display :1". `refresh` stores this poll's facts and drops
 * the checks of servers that are gone, so what a check remembers lasts only as long as its server.
 * Each match method reads the facts last given to `refresh`, gets or creates each server's checks
 * through `checks_of`, and adds "; on <label>" to every finding's reason. `screen_reported`
 * removes that suffix again before passing a finding back to its server's check. `widen` fills in
 * coverage values the named servers lack and lists the other servers in each reason.
 */
#include "watchdog/linux/other_servers_check.h"

#include <set>
#include <utility>

#include "base/utf8.h"

namespace sidecar {
namespace {

// A PulseAudio socket that is PipeWire's pulse server is the PipeWire session's: not followed.
bool pipewire_pulse(const OtherPulse& daemon) {
  // Matches only when the daemon has pulse facts, is not covered, and its reason is exactly this
  // text. Such daemons are skipped by both `audio_captures` and `widen`, so no checks are ever
  // created for them.
  return daemon.pulse && !daemon.pulse->covered &&
         daemon.pulse->reason == "the pulse server is PipeWire's";
}

// A null snapshot counts as not seen. In `widen` this same test also decides whether a PipeWire
// session counts for screen coverage.
bool audio_seen(const AudioSnapshot* audio) {
  return audio && audio->coverage == AudioCoverage::pipewire;
}

// `screen_reported` strips exactly this suffix, so the two must build it the same way.
std::string where(const std::string& label) { return "; on " + label; }

// "also following A, B (why not)": each server, with why it is not seen where it is not.
std::string also_following(const std::vector<std::pair<std::string, std::string>>& servers) {
  // For example, {("X display :1", ""), ("X display :2", "not reached yet")} gives "also following
  // X display :1, X display :2 (not reached yet)". An empty second element means the server is
  // seen, so no parenthesis is added.
  std::string text = "also following ";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) text += ", ";
    text += servers[i].first;
    if (!servers[i].second.empty()) text += " (" + servers[i].second + ")";
  }
  return text;
}

void add_reason(std::optional<std::string>& reason,
                const std::vector<std::pair<std::string, std::string>>& servers) {
  // With no other servers the reason stays as it was, even when it is empty. Otherwise the list
  // follows any existing reason after "; ".
  if (servers.empty()) return;
  const std::string also = also_following(servers);
  reason = reason ? *reason + "; " + also : also;
}

}  // namespace

std::string display_label(const OtherDisplay& display) {
  // The label is also the key in `checks`. Two displays whose names convert to the same text
  // therefore share one set of checks.
  std::string label = "X display ";
  label += to_utf8_lossy(display.name);
  return label;
}

std::string pipewire_label(const OtherPipewire& session) {
  std::string label = "the PipeWire session at ";
  label += to_utf8_lossy(session.socket);
  return label;
}

std::string pulse_label(const OtherPulse& daemon) {
  std::string label = "the PulseAudio daemon at ";
  label += to_utf8_lossy(daemon.socket);
  return label;
}

OtherServersCheck::OtherServersCheck(const Platform& platform_in) : platform(platform_in) {}

void OtherServersCheck::refresh(OtherServers servers) {
  // Checks of servers still present keep their memory. Checks for new servers are only created on
  // first use, in `checks_of`.
  current = std::move(servers);
  std::set<std::string> labels;
  for (const OtherDisplay& display : current.displays) labels.insert(display_label(display));
  for (const OtherPipewire& session : current.pipewire) labels.insert(pipewire_label(session));
  for (const OtherPulse& daemon : current.pulse) labels.insert(pulse_label(daemon));
  // Any label not built from this poll's servers loses its checks. If the server returns later,
  // its checks start again with no memory.
  std::erase_if(checks, [&labels](const auto& entry) { return !labels.contains(entry.first); });
}

OtherServersCheck::Checks& OtherServersCheck::checks_of(const std::string& server) {
  // `operator[]` inserts an empty pointer for an unknown label, and the next line fills it. So any
  // label asked for gets checks.
  auto& slot = checks[server];
  if (!slot) slot = std::make_unique<Checks>(platform);
  return *slot;
}

std::vector<OverlayWindowMatch> OtherServersCheck::overlay_windows(const System& system,
                                                                   const HostTree& host,
                                                                   Instant now) {
  std::vector<OverlayWindowMatch> found;
  for (const OtherDisplay& display : current.displays) {
    const std::string label = display_label(display);
    Checks& server = checks_of(label);
    // Pids whose screen share this display's screen check reports or sees going on are passed to
    // the overlay check. That lets it excuse their small share-indicator bars.
    for (OverlayWindowMatch& match :
         server.overlay.matches(display.windows.get(), system, host, now,
                                server.screen.sharing(display.reads.get()))) {
      match.payload.reason += where(label);
      found.push_back(std::move(match));
    }
  }
  return found;
}

std::vector<AudioCaptureMatch> OtherServersCheck::audio_captures(const System& system,
                                                                 const HostTree& host) {
  std::vector<AudioCaptureMatch> found;
  const auto add = [&found](std::vector<AudioCaptureMatch> matches, const std::string& label) {
    for (AudioCaptureMatch& match : matches) {
      match.payload.reason += where(label);
      found.push_back(std::move(match));
    }
  };
  for (const OtherPipewire& session : current.pipewire) {
    const std::string label = pipewire_label(session);
    // A PipeWire session's checks get its snapshot. A PulseAudio daemon's checks get no snapshot
    // and its pulse facts instead.
    add(checks_of(label).audio.matches(session.audio.get(), system, host), label);
  }
  for (const OtherPulse& daemon : current.pulse) {
    if (pipewire_pulse(daemon)) continue;
    const std::string label = pulse_label(daemon);
    add(checks_of(label).audio.matches(nullptr, system, host, daemon.pulse.get()), label);
  }
  return found;
}

std::vector<ScreenShareMatch> OtherServersCheck::screen_shares(const System& system,
                                                               const HostTree& host) {
  std::vector<ScreenShareMatch> found;
  const auto add = [&found](std::vector<ScreenShareMatch> matches, const std::string& label) {
    for (ScreenShareMatch& match : matches) {
      match.payload.reason += where(label);
      // The label is stored so the caller can later hand it back to `screen_reported` as the
      // server's key.
      match.server = label;
      found.push_back(std::move(match));
    }
  };
  for (const OtherDisplay& display : current.displays) {
    const std::string label = display_label(display);
    // A display is checked only for X screen reads, with its compositor's pid. A PipeWire session
    // is checked only through its graph. PulseAudio daemons have no screen step.
    add(checks_of(label).screen.matches(nullptr, display.reads.get(), system, host,
                                        compositor_of(display.windows.get())),
        label);
  }
  for (const OtherPipewire& session : current.pipewire) {
    const std::string label = pipewire_label(session);
    add(checks_of(label).screen.matches(session.audio.get(), nullptr, system, host), label);
  }
  return found;
}

void OtherServersCheck::screen_reported(const ScreenSharePayload& payload,
                                        const std::string& server) {
  const auto found = checks.find(server);
  // A server forgotten by `refresh` since the finding was made is ignored.
  if (found == checks.end()) return;
  // The check remembers its own finding, without the server's name, to say when it ends.
  ScreenSharePayload own = payload;
  const std::string suffix = where(server);
  // Without this, an ended PipeWire share would read "no longer …; on X; on X", because the check
  // builds its ended reason from the stored reason and `screen_shares` then appends the suffix
  // again.
  if (own.reason.ends_with(suffix)) own.reason.resize(own.reason.size() - suffix.size());
  found->second->screen.reported(own);
}

CoveragePayload OtherServersCheck::widen(CoveragePayload coverage) const {
  // Empty when seen. Otherwise it is the snapshot's own reason, or "not reached yet" when there is
  // no snapshot.
  const auto why = [](bool seen, const auto* snapshot) {
    if (seen) return std::string();
    return snapshot ? snapshot->reason : std::string("not reached yet");
  };
  std::vector<std::pair<std::string, std::string>> displays;
  std::vector<std::pair<std::string, std::string>> screens;
  std::vector<std::pair<std::string, std::string>> daemons;
  std::string windows_value;
  bool x11_reads = false;
  bool pipewire_screens = false;
  std::string audio_value;
  for (const OtherDisplay& display : current.displays) {
    const WindowSnapshot* windows = display.windows.get();
    const bool seen = windows && windows->coverage != WindowCoverage::none;
    // Only the first display seen gives the windows value. Later ones still appear in the reason
    // list.
    if (seen && windows_value.empty()) {
      windows_value = windows->coverage == WindowCoverage::xwayland ? "xwayland" : "x11";
    }
    displays.emplace_back(display_label(display), why(seen, windows));
    const ScreenReadSnapshot* reads = display.reads.get();
    // A display counts for screen coverage only while its reads snapshot says it is recording.
    const bool recording = reads && reads->recording;
    x11_reads = x11_reads || recording;
    screens.emplace_back(display_label(display), why(recording, reads));
  }
  for (const OtherPipewire& session : current.pipewire) {
    const bool seen = audio_seen(session.audio.get());
    if (seen && audio_value.empty()) audio_value = "pipewire";
    pipewire_screens = pipewire_screens || seen;
    daemons.emplace_back(pipewire_label(session), why(seen, session.audio.get()));
    // A PipeWire session is listed for both audio and screen, with the same `seen` flag, so its
    // screen coverage follows its audio coverage.
    screens.emplace_back(pipewire_label(session), why(seen, session.audio.get()));
  }
  for (const OtherPulse& daemon : current.pulse) {
    if (pipewire_pulse(daemon)) continue;
    // A PulseAudio daemon counts as seen only when its pulse facts say it is covered.
    const bool seen = daemon.pulse && daemon.pulse->covered;
    if (seen && audio_value.empty()) audio_value = "pulseaudio";
    daemons.emplace_back(pulse_label(daemon), why(seen, daemon.pulse.get()));
  }
  // The named server's value stands; only where it sees nothing does the first other one seen
  // give it.
  if (coverage.windows == "none" && !windows_value.empty()) coverage.windows = windows_value;
  if (coverage.audio == "none" && !audio_value.empty()) coverage.audio = audio_value;
  // For example, one recording display plus one seen PipeWire session gives "x11+pipewire", while
  // the display alone gives "x11". Nothing changes when the named value is not "none".
  if (coverage.screen == "none" && (x11_reads || pipewire_screens)) {
    coverage.screen = x11_reads && pipewire_screens ? "x11+pipewire"
                      : x11_reads                   ? "x11"
                                                    : "pipewire";
  }
  // Reasons are extended whether or not a value was replaced. Every other server is listed, and
  // seen ones have no parenthesis.
  add_reason(coverage.windows_reason, displays);
  add_reason(coverage.audio_reason, daemons);
  add_reason(coverage.screen_reason, screens);
  return coverage;
}

}  // namespace sidecar
