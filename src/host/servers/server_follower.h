#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/loop/served_source.h"
#include "host/servers/server_facts.h"
#include "host/servers/server_search.h"
#include "host/x11/x11_display.h"

namespace sidecar {

class PipewireSource;
class PulseSource;
class ScreenReadSource;
class WindowSource;

// A display to follow and how to authorise to it.
struct DisplayChoiceOfUser {
  unsigned number = 0;
  XAccess access;
};

// Which of the `candidates` to follow, from how each answered (`probes`, in the same order):
// those that accept the user, and those followed already (`followed`) that are silent now, so a
// server stopped for a while keeps its facts; never one that refuses the user or has no server,
// nor a second socket of a server already followed: the named display's (whose server is
// `named_server`) or one chosen before. At most `most`, in the candidates' order.
std::vector<DisplayChoiceOfUser> displays_to_follow(
    const std::vector<DisplayCandidate>& candidates, const std::vector<DisplayProbe>& probes,
    const std::vector<DisplayChoiceOfUser>& followed, std::size_t most,
    std::optional<std::uint32_t> named_server = std::nullopt);

// Where a server is and how to reach it: the environment's words for the named ones, what the
// look found for the others.
struct DisplayTarget {
  std::optional<std::string> name;  // DISPLAY's value, or ":N"; nothing when DISPLAY is not set
  bool wayland = false;             // the session is Wayland's: the display is its Xwayland
  XAccess access;
};
struct DaemonTarget {
  std::optional<std::string> address;  // PIPEWIRE_REMOTE or PULSE_SERVER, or the socket found
  std::optional<std::string> runtime_dir;
};
// How reasons name a server of `kind` at `where` (a display's name, a daemon's socket).
std::string server_label(ServerKind kind, std::string_view where);

// What the environment names, with how reasons name each.
struct NamedTargets {
  DisplayTarget display;
  std::string display_label;
  DaemonTarget pipewire;
  std::string pipewire_label;
  DaemonTarget pulse;
  std::string pulse_label;
};

// The one list of the servers the sidecar follows: the ones the environment names first, made at
// start, then those the look finds (at start and then every `look_ns`), at most `most` of each
// kind besides the named one. Every server is followed by sources made the same way, served by
// the same loop; a server no longer found is dropped with its sources. The look never blocks the
// loop: displays are probed by a round that is served when their sockets answer.
class ServerFollower final : public ServedSource {
 public:
  using Search = std::function<FoundServers()>;
  using Probe = std::function<DisplayProbeRound(const std::vector<DisplayCandidate>&)>;
  // The process serving the display the environment names; nothing when there is none.
  using NamedServer = std::function<std::optional<std::uint32_t>()>;
  struct DisplaySources {
    std::shared_ptr<WindowSource> windows;
    std::shared_ptr<ScreenReadSource> reads;
  };
  // How each kind of server's sources are made.
  struct Makers {
    std::function<DisplaySources(const DisplayTarget&)> display;
    std::function<std::shared_ptr<PipewireSource>(const DaemonTarget&)> pipewire;
    std::function<std::shared_ptr<PulseSource>(const DaemonTarget&)> pulse;
  };

  ServerFollower(const NamedTargets& named, Search search, Probe probe, Makers makers,
                 std::size_t most, NamedServer named_server = {});
  ~ServerFollower() override;
  ServerFollower(const ServerFollower&) = delete;
  ServerFollower& operator=(const ServerFollower&) = delete;

  int wait_fd() const override;
  short wait_events() const override;
  std::int64_t deadline_ns() const override;
  void serve(short revents, std::int64_t now_ns) override;
  std::uint64_t found_generation() const override { return generation; }
  std::vector<ServedSource*> found_sources() const override;

  // The latest facts of every server followed, the named ones first; callable from any thread.
  ServerList servers() const;

  // A server started after the sidecar is found within a minute; the look costs a few
  // milliseconds.
  static constexpr std::int64_t look_ns = 30'000'000'000;
  // How long the displays found may take to answer the probe.
  static constexpr std::int64_t probe_ns = 250'000'000;

 private:
  struct Followed {
    ServerId id = 0;
    ServerKind kind = ServerKind::display;
    bool named = false;
    std::string label;
    DisplayChoiceOfUser choice;  // a found display's
    std::string socket;          // a found daemon's
    std::shared_ptr<WindowSource> windows;
    std::shared_ptr<ScreenReadSource> reads;
    std::shared_ptr<PipewireSource> pipewire;
    std::shared_ptr<PulseSource> pulse;
  };
  using List = std::vector<Followed>;
  Followed make(ServerKind kind, bool named, std::string label);
  void start_look(std::int64_t now);
  void finish_look(const std::vector<DisplayProbe>& probes, std::int64_t now);
  std::shared_ptr<const List> current() const;

  const Search search;
  const Probe probe;
  const Makers makers;
  const std::size_t most;
  const NamedServer named_server;
  ServerId next_id = 0;
  std::int64_t next_look = 0;
  // The look under way: what it found, and the probe of its displays until `probe_until`.
  std::optional<FoundServers> found;
  std::optional<DisplayProbeRound> round;
  std::int64_t probe_until = 0;
  std::uint64_t generation = 0;
  // Changed by the serving thread only, and read by others under the lock.
  mutable std::mutex lock;
  std::shared_ptr<const List> followed;
};

}  // namespace sidecar
