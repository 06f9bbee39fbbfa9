#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/pipewire/pipewire_facts.h"
#include "host/platform.h"
#include "host/x11/screen_reads.h"
#include "host/x11/window_facts.h"
#include "watchdog/detection/screen_rule.h"
#include "watchdog/linux/desktop_programs.h"
#include "watchdog/linux/host_tree.h"
#include "watchdog/poll_cycle.h"

namespace sidecar {

class System;

// The holder of the compositor's selection on a display, as its window facts say; nothing
// without them.
std::optional<std::uint32_t> compositor_of(const WindowSnapshot* windows);

// The screen-capture step. It remembers who reads each PipeWire capture, as last found (by link,
// with the client's pids then: socket diagnostics run only for a link not seen before), the
// program of each X client reading the screen, and the shares it has reported as active, to say
// once when each has ended.
class ScreenCaptureCheck {
 public:
  // Socket diagnostics and program files are read through `platform`.
  explicit ScreenCaptureCheck(const Platform& platform);

  // The readers of the screen in `session`'s graph and among the X server's clients (`reads`)
  // that are not the host's, and the endings of shares reported before, the endings first.
  // Without a session, or without the X server's recording, nothing is known of its shares: none
  // is said to have ended.
  // `compositor` is the holder of the display's compositor selection, whose compositing is not a
  // read of the screen when it runs a program of the system's.
  std::vector<ScreenShareMatch> matches(const PipewireSnapshot* session,
                                        const ScreenReadSnapshot* reads, const System& system,
                                        const HostTree& host,
                                        std::optional<std::uint32_t> compositor = std::nullopt);
  // The pids that read the screen: whose shares have been reported and have not ended, and the X
  // clients' that have read it in the last 5 seconds (`reads`), whose shares may not be reported
  // yet.
  std::set<std::uint32_t> sharing(const ScreenReadSnapshot* reads) const;
  // A finding of `matches` has been written.
  void reported(const ScreenSharePayload& payload);

 private:
  struct KnownReader {
    std::uint32_t client = 0;
    std::optional<std::uint32_t> sec;
    std::optional<std::uint32_t> claimed;
    ScreenReader reader;
    std::optional<std::string> exe;  // read when it was found
  };
  // A share is known by how it reads and who reads.
  struct ShareKey {
    bool x11 = false;  // read from the X server, not a PipeWire stream
    std::uint32_t pid = 0;
    friend auto operator<=>(const ShareKey&, const ShareKey&) = default;
  };
  // A program file read once for a client, with the pid it was read for.
  struct ClientProgram {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> program;
  };
  std::optional<std::string> program_of_pid(std::uint32_t pid) const;
  const KnownReader& reader_of(const ScreenCapture& capture, const PipewireGraph& graph);
  void pipewire_shares(const PipewireGraph& graph, const System& system, const HostTree& host,
                       std::vector<ScreenShareMatch>& shares, std::set<ShareKey>& reading);
  void x11_shares(const ScreenReadSnapshot& reads, const System& system, const HostTree& host,
                  std::optional<std::uint32_t> compositor, std::vector<ScreenShareMatch>& shares,
                  std::set<ShareKey>& reading);

  std::filesystem::path proc_root;
  DesktopPrograms desktop;
  decltype(Platform::socket_peers) socket_peers;
  std::map<std::uint32_t, KnownReader> readers;  // by link id
  // The program of each client that owns a linked video node: by client, with its vouched-for pid.
  std::map<std::uint32_t, ClientProgram> producer_programs;
  // The program file of each X client that reads, read once: by client, with its pid.
  std::map<std::uint32_t, ClientProgram> x11_programs;
  // The last active finding reported for each share, while it lasts.
  std::map<ShareKey, ScreenSharePayload> active;
};

}  // namespace sidecar
