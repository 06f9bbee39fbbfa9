#include "host/servers/server_follower.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>

#include "host/clock.h"
#include "host/loop/connection_loop.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

// What the follower asked the makers for, in order.
struct MadeTargets {
  std::vector<std::string> made;
  ServerFollower::Makers makers() {
    ServerFollower::Makers makers;
    makers.display = [this](const DisplayTarget& target) {
      made.push_back("display " + target.name.value_or("-") + (target.wayland ? " wayland" : "") +
                     (target.access.cookie ? " cookie" : ""));
      return ServerFollower::DisplaySources{};
    };
    makers.pipewire = [this](const DaemonTarget& target) {
      made.push_back("pipewire " + target.address.value_or("-") + " in " +
                     target.runtime_dir.value_or("-"));
      return std::shared_ptr<PipewireSource>();
    };
    makers.pulse = [this](const DaemonTarget& target) {
      made.push_back("pulse " + target.address.value_or("-"));
      return std::shared_ptr<PulseSource>();
    };
    return makers;
  }
};

NamedTargets named_session() {
  NamedTargets named;
  named.display = {":0", true, {}};
  named.display_label = "X display :0";
  named.pipewire = {std::nullopt, "/run/user/1000"};
  named.pipewire_label = "the PipeWire session at /run/user/1000/pipewire-0";
  named.pulse = {std::nullopt, "/run/user/1000"};
  named.pulse_label = "the PulseAudio daemon at /run/user/1000/pulse/native";
  return named;
}

std::vector<std::string> entries(const ServerList& servers) {
  std::vector<std::string> lines;
  for (const ServerFacts& server : servers) {
    lines.push_back(std::to_string(server.id) + (server.named ? " named " : " ") + server.label);
  }
  return lines;
}

const XCookie cookie{"MIT-MAGIC-COOKIE-1", "right"};

TEST(ServerFollower, TheNamedServersComeFirstMadeAsTheOthersAreAndOneFoundAgainIsOneEntry) {
  MadeTargets made;
  // The look finds the named display's server again behind display 0's socket, and a second
  // display; every look finds a second PipeWire session.
  ServerFollower follower(
      named_session(),
      [] {
        return FoundServers{{{0, {cookie}}, {1, {cookie}}}, {"/tmp/other/pipewire-1"}, {}};
      },
      [](const std::vector<DisplayCandidate>& candidates) {
        EXPECT_EQ(candidates.size(), 2U);
        return DisplayProbeRound::answered(
            {{DisplayAnswer::accepted, cookie, 77}, {DisplayAnswer::accepted, cookie, 78}});
      },
      made.makers(), 3, [] { return std::optional<std::uint32_t>(77); });
  EXPECT_EQ(entries(follower.servers()),
            (std::vector<std::string>{
                "0 named X display :0", "1 named the PipeWire session at /run/user/1000/pipewire-0",
                "2 named the PulseAudio daemon at /run/user/1000/pulse/native"}));
  follower.serve(0, 1);
  EXPECT_EQ(entries(follower.servers()),
            (std::vector<std::string>{
                "0 named X display :0", "1 named the PipeWire session at /run/user/1000/pipewire-0",
                "2 named the PulseAudio daemon at /run/user/1000/pulse/native", "3 X display :1",
                "4 the PipeWire session at /tmp/other/pipewire-1"}));
  EXPECT_EQ(made.made, (std::vector<std::string>{
                           "display :0 wayland", "pipewire - in /run/user/1000", "pulse -",
                           "display :1 cookie", "pipewire /tmp/other/pipewire-1 in /tmp/other"}));
  // The next look finds the same: nothing is made again.
  follower.serve(0, 1 + ServerFollower::look_ns);
  EXPECT_EQ(made.made.size(), 5U);
}

TEST(ServerFollower, AServerThatGoesIsDroppedAndOneThatComesBackIsANewServer) {
  MadeTargets made;
  bool running = true;
  ServerFollower follower(
      named_session(),
      [&running] {
        return running ? FoundServers{{}, {}, {"/tmp/other/pulse/native"}} : FoundServers{};
      },
      [](const std::vector<DisplayCandidate>&) { return DisplayProbeRound::answered({}); },
      made.makers(), 3);
  std::int64_t now = 1;
  const auto look = [&] {
    follower.serve(0, now);
    now += ServerFollower::look_ns;
    const ServerList servers = follower.servers();
    return servers.size() == 4 ? std::optional(servers[3].id) : std::nullopt;
  };
  const auto first = look();
  ASSERT_TRUE(first);
  const std::uint64_t generation = follower.found_generation();
  running = false;
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_NE(follower.found_generation(), generation);
  running = true;
  const auto again = look();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
}

// A display that takes the connection and never says a word.
struct StallingDisplay {
  explicit StallingDisplay(unsigned number) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            listen(listener, 16) == 0;
  }
  ~StallingDisplay() { close(listener); }
  int listener = -1;
  bool bound = false;
};

// A follower whose every look finds display `number` and probes it for real.
ServerFollower following(unsigned number, MadeTargets& made) {
  return ServerFollower(
      named_session(),
      [number] {
        return FoundServers{{{number, {}}}, {}, {}};
      },
      [](const std::vector<DisplayCandidate>& candidates) {
        std::vector<DisplayOffers> offers;
        for (const auto& candidate : candidates) offers.push_back({{candidate.number}, {}});
        return DisplayProbeRound(offers);
      },
      made.makers(), 3);
}

// A source served on every turn of the loop, which notes whether the follower's probe was under
// way when it was.
class TurnCounter final : public ServedSource {
 public:
  explicit TurnCounter(const ServerFollower& follower_in) : follower(follower_in) {}
  int wait_fd() const override { return -1; }
  short wait_events() const override { return 0; }
  std::int64_t deadline_ns() const override { return 0; }
  void serve(short, std::int64_t) override {
    if (follower.wait_fd() >= 0) served_while_probing.fetch_add(1);
    turns.fetch_add(1);
  }
  const ServerFollower& follower;
  std::atomic<int> turns{0};
  std::atomic<int> served_while_probing{0};
};

TEST(ServerFollower, ADisplayThatStallsTheProbeHoldsUpNoOtherSource) {
  const unsigned number = 4000 + static_cast<unsigned>(getpid()) % 20000;
  StallingDisplay stalling(number);
  ASSERT_TRUE(stalling.bound);
  MadeTargets made;
  ServerFollower follower = following(number, made);
  // Served by hand: the probe is sent and the serving returns at once, to be served again when
  // the display answers or at the probe's deadline.
  follower.serve(0, 1);
  EXPECT_GE(follower.wait_fd(), 0);
  EXPECT_EQ(follower.deadline_ns(), 1 + ServerFollower::probe_ns);
  follower.serve(0, ServerFollower::probe_ns / 2);
  EXPECT_GE(follower.wait_fd(), 0);
  // At the deadline the display is silent: never followed, and the next look is due later.
  follower.serve(0, 1 + ServerFollower::probe_ns);
  EXPECT_EQ(follower.wait_fd(), -1);
  EXPECT_EQ(follower.servers().size(), 3U);
  EXPECT_EQ(follower.deadline_ns(), 1 + ServerFollower::probe_ns + ServerFollower::look_ns);
}

TEST(ServerFollower, TheLoopServesOtherSourcesWhileADisplayStallsTheProbe) {
  const unsigned number = 4000 + static_cast<unsigned>(getpid() + 1) % 20000;
  StallingDisplay stalling(number);
  ASSERT_TRUE(stalling.bound);
  MadeTargets made;
  ServerFollower follower = following(number, made);
  TurnCounter counter(follower);
  {
    ConnectionLoop loop({&follower, &counter});
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (counter.served_while_probing.load() < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GE(counter.served_while_probing.load(), 3);
}

}  // namespace
}  // namespace sidecar
