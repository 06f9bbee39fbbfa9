/*
 * Builds the coverage report. `coverage_of` reduces each server's facts to what it shows of
 * windows, audio and screen readers, and why not. `fold_coverage` takes values and reasons from
 * the servers the environment names. It fills a kind that shows nothing from the first other
 * server that shows something, and appends an "also following" list of the others. CoverageCheck
 * then gates the result: a changed payload is offered only when the last report is at least
 * `coverage_spacing` old. `reported` records what was sent and when.
 */
#include "watchdog/linux/coverage_check.h"

#include <utility>

namespace sidecar {
namespace {

// At most one coverage line in this time, however often the coverage changes.
constexpr Duration coverage_spacing{5, 0};

std::string screen_value(bool x11, bool pipewire) {
  if (x11 && pipewire) return "x11+pipewire";
  if (x11) return "x11";
  if (pipewire) return "pipewire";
  return "none";
}

// Returns the first named server of that kind; unnamed servers are never picked here.
const ServerCoverage* named(const std::vector<ServerCoverage>& servers, ServerKind kind) {
  for (const ServerCoverage& server : servers) {
    if (server.named && server.kind == kind) return &server;
  }
  return nullptr;
}

// The values and reasons of the servers the environment names.
CoveragePayload named_coverage(const std::vector<ServerCoverage>& servers) {
  const ServerCoverage* display = named(servers, ServerKind::display);
  const ServerCoverage* pipewire = named(servers, ServerKind::pipewire);
  const ServerCoverage* pulse = named(servers, ServerKind::pulse);
  CoveragePayload coverage;
  if (display && !display->value.empty()) {
    coverage.windows = display->value;
  } else {
    coverage.windows = "none";
    // The display's own reason when it has one; otherwise "no window source", which also covers no
    // named display at all.
    coverage.windows_reason = display && display->reason ? *display->reason : "no window source";
  }
  // A non-empty PipeWire value is set by `coverage_of` only when the graph's coverage is PipeWire.
  const bool pipewire_seen = pipewire && !pipewire->value.empty();
  const std::string pipewire_reason =
      pipewire && pipewire->reason ? *pipewire->reason : "no audio source";
  if (pipewire_seen) {
    coverage.audio = "pipewire";
  } else if (pulse && !pulse->value.empty()) {
    coverage.audio = "pulseaudio";
  } else {
    coverage.audio = "none";
    // Where the session's pulse server is PulseAudio itself, why it is not followed says more.
    coverage.audio_reason = pipewire && pipewire->pulseaudio_alone && pulse && pulse->reason
                                ? *pulse->reason
                                : pipewire_reason;
  }
  // The screen counts as seen through PipeWire exactly when its audio is seen, since both follow
  // the graph's coverage.
  const bool x11 = display && display->screen;
  coverage.screen = screen_value(x11, pipewire_seen);
  if (coverage.screen == "none") {
    // With neither source seen and no servers named, this reads "X11: no screen source; PipeWire:
    // no audio source".
    coverage.screen_reason =
        "X11: " +
        (display && display->screen_reason ? *display->screen_reason : "no screen source") +
        "; PipeWire: " + pipewire_reason;
  }
  return coverage;
}

// "A, B (why not)": each server, with why it is not seen where it is not.
using Followed = std::vector<std::pair<std::string, std::string>>;

// For [("a", ""), ("b", "down")] the text is "also following a, b (down)". It is appended after ";
// " to an existing reason, or becomes the reason.
void add_also_following(std::optional<std::string>& reason, const Followed& servers) {
  if (servers.empty()) return;
  std::string text = "also following ";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) text += ", ";
    text += servers[i].first;
    if (!servers[i].second.empty()) text += " (" + servers[i].second + ")";
  }
  reason = reason ? *reason + "; " + text : text;
}

}  // namespace

ServerCoverage coverage_of(const ServerFacts& server) {
  ServerCoverage coverage;
  coverage.kind = server.kind;
  coverage.named = server.named;
  coverage.label = server.label;
  switch (server.kind) {
    case ServerKind::display:
      if (server.windows) {
        // Any other window coverage leaves the value empty and copies the source's reason instead.
        coverage.value = server.windows->coverage == WindowCoverage::x11        ? "x11"
                         : server.windows->coverage == WindowCoverage::xwayland ? "xwayland"
                                                                                : "";
        if (coverage.value.empty()) coverage.reason = server.windows->reason;
      }
      // The screen counts only when reads exist and are recording; absent reads leave no screen
      // reason.
      coverage.screen = server.reads && server.reads->recording;
      if (server.reads && !coverage.screen) coverage.screen_reason = server.reads->reason;
      break;
    case ServerKind::pipewire:
      if (server.graph) {
        coverage.screen = server.graph->coverage == PipewireCoverage::pipewire;
        if (coverage.screen) coverage.value = "pipewire";
        if (!coverage.screen) coverage.reason = server.graph->reason;
        coverage.pulseaudio_alone = server.graph->pulseaudio_alone;
      }
      break;
    case ServerKind::pulse:
      if (server.pulse) {
        if (server.pulse->covered) coverage.value = "pulseaudio";
        if (!server.pulse->covered) coverage.reason = server.pulse->reason;
        // A socket PipeWire serves is marked so `fold_coverage` does not list it as a separate
        // daemon.
        coverage.pipewires_pulse = server.pulse->served_by_pipewire;
      }
      break;
  }
  return coverage;
}

CoveragePayload fold_coverage(const std::vector<ServerCoverage>& servers) {
  CoveragePayload coverage = named_coverage(servers);
  // Seen servers get an empty explanation; one without facts yet gets "not reached yet".
  const auto why = [](bool seen, const std::optional<std::string>& reason) {
    if (seen) return std::string();
    return reason ? *reason : std::string("not reached yet");
  };
  Followed displays;
  Followed screens;
  Followed daemons;
  std::string windows_value;
  std::string audio_value;
  bool x11_reads = false;
  bool pipewire_screens = false;
  for (const ServerCoverage& server : servers) {
    // Named servers already gave their values and reasons through `named_coverage`.
    if (server.named) continue;
    switch (server.kind) {
      case ServerKind::display:
        // Keeps being overwritten while empty, so it ends as the first non-empty value among the
        // unnamed displays.
        if (windows_value.empty()) windows_value = server.value;
        displays.emplace_back(server.label, why(!server.value.empty(), server.reason));
        x11_reads = x11_reads || server.screen;
        screens.emplace_back(server.label, why(server.screen, server.screen_reason));
        break;
      case ServerKind::pipewire:
        if (audio_value.empty()) audio_value = server.value;
        pipewire_screens = pipewire_screens || server.screen;
        // A PipeWire session is listed both as an audio daemon and as a screen source, judged by
        // its graph's coverage.
        daemons.emplace_back(server.label, why(server.screen, server.reason));
        screens.emplace_back(server.label, why(server.screen, server.reason));
        break;
      case ServerKind::pulse:
        if (server.pipewires_pulse) break;
        if (audio_value.empty()) audio_value = server.value;
        daemons.emplace_back(server.label, why(!server.value.empty(), server.reason));
        break;
    }
  }
  // The named server's value stands; only where it sees nothing does the first other one seen
  // give it.
  if (coverage.windows == "none" && !windows_value.empty()) coverage.windows = windows_value;
  if (coverage.audio == "none" && !audio_value.empty()) coverage.audio = audio_value;
  // The screen value may be replaced, but the named servers' screen reason is kept and only
  // extended.
  if (coverage.screen == "none") coverage.screen = screen_value(x11_reads, pipewire_screens);
  add_also_following(coverage.windows_reason, displays);
  add_also_following(coverage.audio_reason, daemons);
  add_also_following(coverage.screen_reason, screens);
  return coverage;
}

std::optional<CoveragePayload> CoverageCheck::change(const CoveragePayload& coverage,
                                                     Instant now) const {
  // An identical payload is never reported again, however long ago the last report was.
  if (coverage == last) return std::nullopt;
  // Before any report `last_at` is empty, so the first change passes at once.
  if (last_at && elapsed_since(*last_at, now) < coverage_spacing) return std::nullopt;
  return coverage;
}

void CoverageCheck::reported(CoveragePayload coverage, Instant now) {
  last = std::move(coverage);
  last_at = now;
}

}  // namespace sidecar
