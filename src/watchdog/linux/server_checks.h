#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "host/platform.h"
#include "host/servers/server_facts.h"
#include "watchdog/linux/audio_capture_check.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/linux/overlay_check.h"
#include "watchdog/linux/screen_capture_check.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The window, screen and audio steps on every server followed. Each server has checks of its
// own, made the same way for every server, which remember what they remember of it alone and are
// forgotten with it; every finding carries its server's id.
class ServerChecks {
 public:
  explicit ServerChecks(const Platform& platform);

  // This poll's facts of the servers; the checks of a server no longer followed are dropped.
  void refresh(ServerList servers);

  std::vector<OverlayWindowMatch> overlay_windows(const System& system, const HostTree& host,
                                                  Instant now);
  std::vector<AudioCaptureMatch> audio_captures(const System& system, const HostTree& host);
  // The endings of shares reported before come first, on every server.
  std::vector<ScreenShareMatch> screen_shares(const System& system, const HostTree& host);
  // A finding of `screen_shares` has been written: its server's check remembers it.
  void screen_reported(const ScreenShareMatch& match);

  // What the servers let the sidecar see, worked out for each and folded into one.
  CoveragePayload coverage() const;

  // What a finding on `server` adds to its reason to say where it is: nothing for the servers the
  // environment names, "; on X display :1" for the others.
  std::string where(ServerId server) const;

 private:
  struct Checks {
    explicit Checks(const Platform& platform)
        : overlay(platform), audio(platform), screen(platform) {}
    OverlayCheck overlay;
    AudioCaptureCheck audio;
    ScreenCaptureCheck screen;
  };
  Checks& checks_of(const ServerFacts& server);
  // Who reads the screen that `display` shows, as its checks and, for the named display, the
  // named PipeWire session's know.
  std::set<std::uint32_t> sharing(const ServerFacts& display);

  const Platform& platform;
  ServerList current;
  std::map<ServerId, std::unique_ptr<Checks>> checks;
};

}  // namespace sidecar
