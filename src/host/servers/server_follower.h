#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/loop/served_source.h"
#include "host/servers/other_servers.h"
#include "host/servers/server_search.h"
#include "host/x11/x11_display.h"

namespace sidecar {

class AudioSource;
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

// Looks for the user's servers besides the named ones at start and then every `look_ns`, and
// follows each one found with a source of its own, served by the same loop; the sources of a
// server no longer found are dropped.
class ServerFollower final : public ServedSource {
 public:
  using Search = std::function<FoundServers()>;
  using Probe = std::function<std::vector<DisplayProbe>(const std::vector<DisplayCandidate>&)>;
  // The process serving the display the environment names; nothing when there is none.
  using NamedServer = std::function<std::optional<std::uint32_t>()>;
  // How each kind of source is made for a server found.
  struct Makers {
    std::function<std::shared_ptr<WindowSource>(unsigned number, const XAccess& access)> windows;
    std::function<std::shared_ptr<ScreenReadSource>(unsigned number, const XAccess& access)> reads;
    std::function<std::shared_ptr<AudioSource>(const std::string& socket)> pipewire;
    std::function<std::shared_ptr<PulseSource>(const std::string& socket)> pulse;
  };

  ServerFollower(Search search, Probe probe, Makers makers, std::size_t most,
                 NamedServer named_server = {});
  ~ServerFollower() override;
  ServerFollower(const ServerFollower&) = delete;
  ServerFollower& operator=(const ServerFollower&) = delete;

  int wait_fd() const override { return -1; }
  short wait_events() const override { return 0; }
  std::int64_t deadline_ns() const override { return next_look; }
  void serve(short revents, std::int64_t now_ns) override;
  std::uint64_t found_generation() const override { return generation; }
  std::vector<ServedSource*> found_sources() const override;

  // The latest facts of every server followed; callable from any thread.
  OtherServers others() const;

  // A server started after the sidecar is found within a minute; the look costs a few
  // milliseconds.
  static constexpr std::int64_t look_ns = 30'000'000'000;

 private:
  struct FollowedDisplay {
    DisplayChoiceOfUser choice;
    std::shared_ptr<WindowSource> windows;
    std::shared_ptr<ScreenReadSource> reads;
  };
  struct FollowedDaemon {
    std::string socket;
    std::shared_ptr<AudioSource> pipewire;
    std::shared_ptr<PulseSource> pulse;
  };
  struct Followed {
    std::vector<FollowedDisplay> displays;
    std::vector<FollowedDaemon> pipewire;
    std::vector<FollowedDaemon> pulse;
  };
  void look();

  const Search search;
  const Probe probe;
  const Makers makers;
  const std::size_t most;
  const NamedServer named_server;
  std::int64_t next_look = 0;
  std::uint64_t generation = 0;
  // Changed by the serving thread only, and read by others under the lock.
  mutable std::mutex lock;
  std::shared_ptr<const Followed> followed;
};

}  // namespace sidecar
