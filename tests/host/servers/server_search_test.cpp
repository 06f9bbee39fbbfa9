#include "host/servers/server_search.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/servers/server_follower.h"
#include "host/x11/x_authority.h"

namespace sidecar {
namespace {

// One entry of an authority file, as libXau writes it.
std::string authority_entry(std::string number, std::string data,
                            std::string name = "MIT-MAGIC-COOKIE-1") {
  std::string bytes = {'\x01', '\x00'};  // FamilyLocal
  for (const std::string& field : {std::string("laptop"), number, name, data}) {
    bytes.push_back(static_cast<char>(field.size() >> 8U));
    bytes.push_back(static_cast<char>(field.size() & 0xFFU));
    bytes += field;
  }
  return bytes;
}

TEST(XAuthority, TheCookiesOfADisplayAreItsOwnAndTheWildOnesEachOnceAndACutEntryEndsTheFile) {
  const std::string file = authority_entry("0", "zero") + authority_entry("1", "one") +
                           authority_entry("", "any") + authority_entry("1", "other", "XDM-X") +
                           authority_entry("1", "one") + authority_entry("1", "late");
  EXPECT_EQ(display_cookies(file, 1), (std::vector<XCookie>{{"MIT-MAGIC-COOKIE-1", "one"},
                                                            {"MIT-MAGIC-COOKIE-1", "any"},
                                                            {"MIT-MAGIC-COOKIE-1", "late"}}));
  EXPECT_EQ(display_cookies(file, 7), (std::vector<XCookie>{{"MIT-MAGIC-COOKIE-1", "any"}}));
  // Cut inside the last entry's data: the entries before it stand.
  const std::string cut = file.substr(0, file.size() - 2);
  EXPECT_EQ(display_cookies(cut, 1).size(), 2U);
  EXPECT_TRUE(display_cookies("\xff\xff\xff", 0).empty());
  EXPECT_TRUE(display_cookies("", 0).empty());
}

// A user's machine: files, processes and sockets, as the search reads them.
struct FixtureMachine {
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, std::string> files;
  std::vector<UserProcess> processes;
  std::vector<std::string> listening;
  std::map<std::uint32_t, std::vector<std::string>> held;
  std::set<std::string> stale;              // socket files no server listens at
  std::map<std::string, std::string> same;  // a path and another that leads to it

  ServerLookout lookout() const {
    ServerLookout lookout;
    lookout.list_dir = [this](const std::string& dir) {
      const auto found = dirs.find(dir);
      return found != dirs.end() ? found->second : std::vector<std::string>{};
    };
    lookout.read_file = [this](const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    lookout.user_processes = [this] { return processes; };
    lookout.listening_names = [this] { return listening; };
    lookout.listening_sockets = [this](const std::set<std::uint32_t>& pids) {
      std::map<std::uint32_t, std::vector<std::string>> owned;
      for (const std::uint32_t pid : pids) {
        if (held.contains(pid)) owned[pid] = held.at(pid);
      }
      return std::optional(owned);
    };
    lookout.accepts = [this](const std::string& path) { return !stale.contains(path); };
    lookout.same_file = [this](const std::string& a, const std::string& b) {
      const auto found = same.find(a);
      return found != same.end() && found->second == b;
    };
    return lookout;
  }
};

TEST(ServerSearch, FindsTheUsersDisplaysWithTheirCookiesAndItsDaemonsWhereverTheyListen) {
  FixtureMachine machine;
  // Display 1 is the named one; 0 and 5 have files, 7 only an abstract socket; "X" and "Xa" are
  // no displays.
  machine.dirs["/tmp/.X11-unix"] = {"X0", "X1", "X5", "X", "Xa", "X5x"};
  machine.listening = {"@/tmp/.X11-unix/X7", "@/tmp/.X11-unix/X1", "/tmp/other"};
  machine.dirs["/run/user/1000"] = {"pipewire-0",      "pipewire-0-manager",
                                    "pipewire-0.lock", ".mutter-Xwaylandauth.ABC123",
                                    "pulse",           "bus"};
  machine.files["/home/c/x"] = authority_entry("0", "from-env");
  machine.files["/home/c/.Xauthority"] = authority_entry("5", "from-home");
  machine.files["/tmp/serverauth.7"] = authority_entry("7", "from-server");
  machine.files["/run/user/1000/gdm/Xauthority"] = authority_entry("", "from-gdm");
  machine.files["/run/user/1000/.mutter-Xwaylandauth.ABC123"] = authority_entry("0", "mutter");
  machine.processes = {
      {300, "Xvfb", {"Xvfb", ":7", "-auth", "/tmp/serverauth.7"}, {}},
      {400, "pipewire", {}, {}},
      {401, "pipewire-pulse", {}, {}},
      {500, "pulseaudio", {}, {}},
  };
  // The host's environment names a second PipeWire at /tmp/decoy; the daemon at 400 also listens
  // there, and the one at 500 is PulseAudio's second daemon.
  machine.held[400] = {"/tmp/decoy/pipewire-0", "/tmp/decoy/pipewire-0-manager"};
  machine.held[401] = {"/run/user/1000/pulse/native"};
  machine.held[500] = {"/tmp/pulse-two/native", "@/tmp/abstract"};
  machine.same["/run/user/1000/pipewire-0"] = "/tmp/elsewhere";
  machine.stale = {"/run/user/1000/pulse/native"};

  SearchPlaces places;
  places.uid = 1000;
  places.home = "/home/c";
  places.xauthority = "/home/c/x";
  places.named_display = 1;
  places.named_pipewire = "/tmp/decoy/pipewire-0";
  places.named_pulse = "/tmp/decoy/pulse/native";
  const FoundServers found = search_servers(machine.lookout(), places, 3);

  const XCookie gdm{"MIT-MAGIC-COOKIE-1", "from-gdm"};
  EXPECT_EQ(found.displays,
            (std::vector<DisplayCandidate>{
                {0, {{"MIT-MAGIC-COOKIE-1", "from-env"}, gdm, {"MIT-MAGIC-COOKIE-1", "mutter"}}},
                {5, {{"MIT-MAGIC-COOKIE-1", "from-home"}, gdm}},
                {7, {{"MIT-MAGIC-COOKIE-1", "from-server"}, gdm}}}));
  EXPECT_EQ(found.pipewire, (std::vector<std::string>{"/run/user/1000/pipewire-0"}));
  // The runtime folder's pulse socket is stale; the second daemon's is found where it is bound.
  EXPECT_EQ(found.pulse, (std::vector<std::string>{"/tmp/pulse-two/native"}));

  // The named ones are never found again, however their paths are spelt.
  places.named_pipewire = "/tmp/elsewhere";
  EXPECT_EQ(search_servers(machine.lookout(), places, 3).pipewire,
            (std::vector<std::string>{"/tmp/decoy/pipewire-0"}));
  // At most as many of a kind as asked.
  EXPECT_TRUE(search_servers(machine.lookout(), places, 0).pipewire.empty());
}

TEST(ServerSearch, TheDisplaysTheDesktopRunsOnComeFirstSoDecoysNumberedBelowCrowdNothingOut) {
  // Four decoys of the user's (Xvfb, each with a window manager of its own) numbered below the
  // desktop at :9, the host given the lowest.
  FixtureMachine machine;
  machine.dirs["/tmp/.X11-unix"] = {"X0", "X1", "X2", "X3", "X9"};
  machine.processes = {
      {300, "openbox", {}, 1}, {301, "openbox", {}, 2},     {302, "openbox", {}, 3},
      {400, "xfwm4", {}, 9},   {401, "xfce4-panel", {}, 9}, {402, "dbus-daemon", {}, 9},
  };
  SearchPlaces places;
  places.uid = 1000;
  places.named_display = 0;
  std::vector<unsigned> order;
  for (const DisplayCandidate& display : search_servers(machine.lookout(), places, 3).displays) {
    order.push_back(display.number);
  }
  EXPECT_EQ(order, (std::vector<unsigned>{9, 1, 2, 3}));

  struct Case {
    const char* value;
    std::optional<unsigned> number;
  };
  const Case values[] = {{":0", 0}, {":1.0", 1}, {"unix:2", 2}, {"host:3", {}},
                         {":", {}}, {":4x", {}}, {"", {}},      {":99999999999", {}}};
  for (const Case& c : values) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(local_display_number(c.value), c.number);
  }
}

TEST(ServerSearch, DisplaysFollowedAreThoseThatAcceptTheUserAndThoseFollowedThatFallSilent) {
  const XCookie cookie{"MIT-MAGIC-COOKIE-1", "c"};
  const std::vector<DisplayCandidate> candidates = {{0, {cookie}}, {2, {}}, {3, {}}, {4, {}},
                                                    {6, {cookie}}, {7, {}}, {8, {}}, {9, {}}};
  const std::vector<DisplayProbe> probes = {
      {DisplayAnswer::refused, std::nullopt, 300},     // another user's greeter
      {DisplayAnswer::unreachable, std::nullopt, {}},  // a stale socket with no server
      {DisplayAnswer::silent, std::nullopt, 330},      // stopped, and followed before
      {DisplayAnswer::silent, std::nullopt, 340},      // stopped, never followed
      {DisplayAnswer::accepted, cookie, 360},
      {DisplayAnswer::accepted, std::nullopt, 360},  // a second socket of :6's server
      {DisplayAnswer::accepted, std::nullopt, 380},  // no cookie needed
      {DisplayAnswer::accepted, std::nullopt, 100},  // a second socket of the named display's
  };
  const std::vector<DisplayChoiceOfUser> followed = {{3, XAccess{false, cookie}},
                                                     {0, XAccess{false, cookie}}};
  const auto chosen = displays_to_follow(candidates, probes, followed, 4, 100);
  ASSERT_EQ(chosen.size(), 3U);
  EXPECT_EQ(chosen[0].number, 3U);
  EXPECT_EQ(chosen[0].access.cookie, cookie);
  EXPECT_EQ(chosen[1].number, 6U);
  EXPECT_FALSE(chosen[1].access.from_authority_file);
  EXPECT_EQ(chosen[1].access.cookie, cookie);
  EXPECT_EQ(chosen[2].number, 8U);
  EXPECT_EQ(chosen[2].access.cookie, std::nullopt);
  EXPECT_EQ(displays_to_follow(candidates, probes, followed, 1).size(), 1U);
  // A server the kernel cannot name is its own.
  std::vector<DisplayProbe> unnamed = probes;
  unnamed[5].server_pid.reset();
  EXPECT_EQ(displays_to_follow(candidates, unnamed, followed, 4, 100).size(), 4U);
}

}  // namespace
}  // namespace sidecar
