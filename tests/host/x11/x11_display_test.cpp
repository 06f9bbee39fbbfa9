/*
 * Tests for the X11 display helpers. choose_display is checked against a table of DISPLAY values,
 * each expecting a display number or a reason. The probe test binds FakeDisplay servers on
 * abstract sockets, one for each kind of reply. It offers them cookies through
 * probe_displays_access and checks what each probe reports: the answer, the accepted cookie and
 * the server's process id. Each FakeDisplay accepts on its own thread until it is destroyed.
 */
#include "host/x11/x11_display.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sidecar {
namespace {

// Expected results: ":1.0" and "unix/unix:3.1" give 1 and 3, ignoring the screen. A host or tcp/
// prefix counts as network. ":99999999999" exceeds unsigned range and ":0x" has trailing
// characters, so both are unreadable.
TEST(ChooseDisplay, OnlyTheMachinesOwnDisplaysAreReachedAndNothingElseIsGuessed) {
  struct Case {
    const char* display;
    std::optional<unsigned> number;
    std::string reason;
  };
  const Case cases[] = {
      {":0", 0, ""},
      {":1.0", 1, ""},
      {"unix:12", 12, ""},
      {"unix/unix:3.1", 3, ""},
      {nullptr, std::nullopt, "DISPLAY is not set"},
      {"", std::nullopt, "DISPLAY is not set"},
      {"localhost:10.0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"tcp/example.org:0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"[::1]:0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"0", std::nullopt, "DISPLAY cannot be read"},
      {":", std::nullopt, "DISPLAY cannot be read"},
      {":x", std::nullopt, "DISPLAY cannot be read"},
      {":99999999999", std::nullopt, "DISPLAY cannot be read"},
      {":0x", std::nullopt, "DISPLAY cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    const DisplayChoice choice = choose_display(c.display);
    // Reduces the chosen display to its number so it compares directly with the expected optional.
    EXPECT_EQ(choice.display ? std::optional<unsigned>(choice.display->number) : std::nullopt,
              c.number);
    EXPECT_EQ(std::string(choice.reason), c.reason);
  }
}

// A display's server on its abstract socket that reads each connection setup and answers as
// told: accepting the one cookie it knows (or any offer, or none), or never answering at all.
class FakeDisplay {
 public:
  // cookie accepts only a non-empty data field equal to `cookie`. anyone accepts every offer.
  // no_one refuses each offer. never reads nothing and leaves the client waiting.
  enum class Answers { cookie, anyone, no_one, never };
  FakeDisplay(unsigned number_in, Answers answers_in, std::string cookie_in = {})
      : number(number_in), answers(answers_in), cookie(std::move(cookie_in)) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name goes after the zero byte left in sun_path[0], which puts it in the abstract
    // namespace rather than on disk.
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length counts only the used bytes, because abstract names are not NUL-terminated and any
    // extra byte would become part of the name. For example, "/tmp/.X11-unix/X7456" is 20 bytes,
    // so the length is offsetof plus 21.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // The test asserts `bound` before probing, so a name already taken fails the test up front.
    bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            listen(listener, 16) == 0;
    server = std::thread([this] { serve(); });
  }
  ~FakeDisplay() {
    // Shutting down the listener makes the blocked accept fail, so serve returns. Joining before
    // any close keeps the thread from using a closed descriptor.
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    for (const int fd : accepted) close(fd);
  }
  const unsigned number;
  bool bound = false;

 private:
  void serve() {
    while (!stopping) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      accepted.push_back(fd);
      // The connection stays open in `accepted` until destruction, so the client sees silence
      // rather than a hang-up.
      if (answers == Answers::never) continue;
      // The 12-byte header, then the name and data, each padded to 4 bytes.
      unsigned char head[12] = {};
      if (recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) continue;
      // Bytes 6-7 and 8-9 hold the name and data lengths, read here as little-endian.
      const std::size_t name_length = std::size_t{head[6]} | std::size_t{head[7]} << 8U;
      const std::size_t data_length = std::size_t{head[8]} | std::size_t{head[9]} << 8U;
      // For example, "MIT-MAGIC-COOKIE-1" (18 bytes) pads to 20 and "right" (5) pads to 8, so 28
      // bytes follow the header.
      std::string rest((name_length + 3) / 4 * 4 + (data_length + 3) / 4 * 4, '\0');
      if (!rest.empty() && recv(fd, rest.data(), rest.size(), MSG_WAITALL) <= 0) continue;
      // The data starts after the padded name.
      const std::string data = rest.substr((name_length + 3) / 4 * 4, data_length);
      const bool accept_it = answers == Answers::anyone ||
                             (answers == Answers::cookie && data == cookie && !data.empty());
      // The reply is a single status byte: 1 for success, 0 for failure.
      const char answer = accept_it ? 1 : 0;
      (void)!send(fd, &answer, 1, MSG_NOSIGNAL);
    }
  }
  const Answers answers;
  const std::string cookie;
  int listener = -1;
  // Set by the destructor and read by the server thread.
  std::atomic<bool> stopping{false};
  std::vector<int> accepted;
  std::thread server;
};

TEST(ProbeDisplays, EachDisplayIsOfferedEveryCookieAtOnceAndSaysWhetherItIsTheUsers) {
  // Derived from the process id so concurrent test processes usually bind different names. For
  // example, pid 123456 gives 4000 + 3456 = 7456.
  const unsigned base = 4000 + static_cast<unsigned>(getpid()) % 20000;
  const XCookie right{"MIT-MAGIC-COOKIE-1", "right"};
  const XCookie wrong{"MIT-MAGIC-COOKIE-1", "wrong"};
  FakeDisplay users(base, FakeDisplay::Answers::cookie, "right");
  FakeDisplay open(base + 1, FakeDisplay::Answers::anyone);
  FakeDisplay greeter(base + 2, FakeDisplay::Answers::no_one);  // another user's
  FakeDisplay stopped(base + 3, FakeDisplay::Answers::never);
  ASSERT_TRUE(users.bound && open.bound && greeter.bound && stopped.bound);
  // The first display gets the wrong cookie before the right one, so a probe must keep trying past
  // the refused cookie. base+1 gets no cookies at all. base+4 has no listener.
  const std::vector<DisplayOffers> offers = {{{base}, {wrong, right}},
                                             {{base + 1}, {}},
                                             {{base + 2}, {wrong, right}},
                                             {{base + 3}, {right}},
                                             {{base + 4}, {right}}};  // no server at all
  // The silent display never replies, so this limit bounds how long the probe waits for it.
  const auto probes = probe_displays_access(offers, 300);
  ASSERT_EQ(probes.size(), 5U);
  EXPECT_EQ(probes[0].answer, DisplayAnswer::accepted);
  EXPECT_EQ(probes[0].cookie, right);
  EXPECT_EQ(probes[1].answer, DisplayAnswer::accepted);
  EXPECT_EQ(probes[1].cookie, std::nullopt);
  EXPECT_EQ(probes[2].answer, DisplayAnswer::refused);
  EXPECT_EQ(probes[3].answer, DisplayAnswer::silent);
  EXPECT_EQ(probes[4].answer, DisplayAnswer::unreachable);
  // Every display here is this process's: one server behind four sockets.
  const auto self = static_cast<std::uint32_t>(getpid());
  // All four fake servers run in this test process, so each reports this pid.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(probes[i].server_pid, self) << i;
  EXPECT_EQ(probes[4].server_pid, std::nullopt);
  EXPECT_EQ(display_server_pid({base}), self);
  EXPECT_EQ(display_server_pid({base + 4}), std::nullopt);
}

}  // namespace
}  // namespace sidecar
