#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/instant.h"
#include "events/watchdog_event.h"
#include "host/platform.h"
#include "host/servers/other_servers.h"
#include "watchdog/linux/audio_capture_check.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/linux/overlay_check.h"
#include "watchdog/linux/screen_capture_check.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The window, screen and audio steps on the user's servers that the environment does not name.
// Each server has checks of its own, which remember what they remember of it alone and are
// forgotten with it; every finding says in its reason which server it is on.
class OtherServersCheck {
 public:
  explicit OtherServersCheck(const Platform& platform);

  // This poll's facts of the other servers.
  void refresh(OtherServers servers);

  std::vector<OverlayWindowMatch> overlay_windows(const System& system, const HostTree& host,
                                                  Instant now);
  std::vector<AudioCaptureMatch> audio_captures(const System& system, const HostTree& host);
  std::vector<ScreenShareMatch> screen_shares(const System& system, const HostTree& host);
  // A finding of `screen_shares` has been written: its server's check remembers it.
  void screen_reported(const ScreenSharePayload& payload, const std::string& server);

  // `coverage` of the named servers, with the others: where the named server of a kind is not
  // seen, the first other one that is gives the value; the reasons say which others are followed.
  CoveragePayload widen(CoveragePayload coverage) const;

  const OtherServers& servers() const { return current; }

 private:
  struct Checks {
    explicit Checks(const Platform& platform)
        : overlay(platform), audio(platform), screen(platform) {}
    OverlayCheck overlay;
    AudioCaptureCheck audio;
    ScreenCaptureCheck screen;
  };
  Checks& checks_of(const std::string& server);

  const Platform& platform;
  OtherServers current;
  // By server: "X display :1", "the PipeWire session at …", "the PulseAudio daemon at …".
  std::map<std::string, std::unique_ptr<Checks>> checks;
};

// How a server other than the named ones is named in reasons.
std::string display_label(const OtherDisplay& display);
std::string pipewire_label(const OtherPipewire& session);
std::string pulse_label(const OtherPulse& daemon);

}  // namespace sidecar
