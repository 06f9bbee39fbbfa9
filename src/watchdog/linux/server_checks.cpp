/*
 * Keeps one set of overlay, audio and screen checks for each server id, built on first use by
 * checks_of and dropped by refresh once the server leaves the list. refresh has to run each poll
 * before the step methods, since they all walk `current`, the list it stores. Each step goes
 * through the current servers, runs the check that fits the server's kind, and stamps that
 * server's id on every finding. screen_reported uses that id to route a written finding back to
 * the same check.
 */
#include "watchdog/linux/server_checks.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "watchdog/linux/coverage_check.h"

namespace sidecar {

ServerChecks::ServerChecks(const Platform& platform_in) : platform(platform_in) {}

void ServerChecks::refresh(ServerList servers) {
  current = std::move(servers);
  // A check is kept only while some server in the new list has its id, so a server that drops out
  // and later returns starts again with empty checks.
  std::erase_if(checks, [this](const auto& entry) {
    return std::none_of(current.begin(), current.end(),
                        [&entry](const ServerFacts& server) { return server.id == entry.first; });
  });
}

ServerChecks::Checks& ServerChecks::checks_of(const ServerFacts& server) {
  // operator[] inserts an empty pointer for an id not seen before, and the next line fills it, so
  // every slot handed out holds checks.
  auto& slot = checks[server.id];
  if (!slot) slot = std::make_unique<Checks>(platform);
  return *slot;
}

std::set<std::uint32_t> ServerChecks::sharing(const ServerFacts& display) {
  std::set<std::uint32_t> pids = checks_of(display).screen.sharing(display.reads.get());
  // An unnamed display counts only its own X readers. The named display also merges the reported,
  // still-active shares of every named PipeWire session.
  if (!display.named) return pids;
  for (const ServerFacts& server : current) {
    if (!server.named || server.kind != ServerKind::pipewire) continue;
    // With no X reads passed, the session's check gives back only the pids of shares it has
    // reported and not seen end.
    pids.merge(checks_of(server).screen.sharing(nullptr));
  }
  return pids;
}

std::vector<OverlayWindowMatch> ServerChecks::overlay_windows(const System& system,
                                                              const HostTree& host, Instant now) {
  std::vector<OverlayWindowMatch> found;
  for (const ServerFacts& server : current) {
    if (server.kind != ServerKind::display) continue;
    // The overlay check is handed who reads this display, so it can take those readers into
    // account when judging windows.
    const std::set<std::uint32_t> readers = sharing(server);
    for (OverlayWindowMatch& match :
         checks_of(server).overlay.matches(server.windows.get(), system, host, now, readers)) {
      match.server = server.id;
      found.push_back(std::move(match));
    }
  }
  return found;
}

std::vector<AudioCaptureMatch> ServerChecks::audio_captures(const System& system,
                                                            const HostTree& host) {
  std::vector<AudioCaptureMatch> found;
  for (const ServerFacts& server : current) {
    std::vector<AudioCaptureMatch> matches;
    if (server.kind == ServerKind::pipewire) {
      matches = checks_of(server).audio.matches(server.graph.get(), system, host);
    } else if (server.kind == ServerKind::pulse) {
      // PipeWire's pulse server is its session's: followed there.
      if (server.pulse && server.pulse->served_by_pipewire) continue;
      matches = checks_of(server).audio.matches(nullptr, system, host, server.pulse.get());
    }
    for (AudioCaptureMatch& match : matches) {
      match.server = server.id;
      found.push_back(std::move(match));
    }
  }
  return found;
}

std::vector<ScreenShareMatch> ServerChecks::screen_shares(const System& system,
                                                          const HostTree& host) {
  std::vector<ScreenShareMatch> found;
  for (const ServerFacts& server : current) {
    std::vector<ScreenShareMatch> matches;
    if (server.kind == ServerKind::display) {
      // A display passes only its X reads and its compositor, and a PipeWire server only its
      // graph, so each check sees a single source of shares.
      matches = checks_of(server).screen.matches(nullptr, server.reads.get(), system, host,
                                                 compositor_of(server.windows.get()));
    } else if (server.kind == ServerKind::pipewire) {
      matches = checks_of(server).screen.matches(server.graph.get(), nullptr, system, host);
    }
    for (ScreenShareMatch& match : matches) {
      match.server = server.id;
      found.push_back(std::move(match));
    }
  }
  // A share that has ended is said first, whichever server it was on.
  std::stable_partition(found.begin(), found.end(),
                        [](const ScreenShareMatch& match) { return !match.payload.is_active; });
  return found;
}

void ServerChecks::screen_reported(const ScreenShareMatch& match) {
  // find is used, not checks_of, so a finding for a server dropped since it was made is ignored
  // instead of building fresh checks for it.
  const auto found = checks.find(match.server);
  if (found != checks.end()) found->second->screen.reported(match.payload);
}

CoveragePayload ServerChecks::coverage() const {
  std::vector<ServerCoverage> each;
  each.reserve(current.size());
  for (const ServerFacts& server : current) each.push_back(coverage_of(server));
  return fold_coverage(each);
}

std::string ServerChecks::where(ServerId server) const {
  for (const ServerFacts& facts : current) {
    // The same empty string is returned for a named server and for an id not in the list.
    if (facts.id == server) return facts.named ? std::string() : "; on " + facts.label;
  }
  return {};
}

}  // namespace sidecar
