/*
 * Tests PipewireSource against sockets in a temporary runtime folder in place of a running daemon.
 * The source is served by hand as its loop thread would serve it, and its snapshot gives coverage,
 * graph and a reason whenever nothing is heard. One test walks the reasons from an unset
 * XDG_RUNTIME_DIR to a socket left by a daemon that is gone. The other plays the daemon on an
 * accepted connection and passes a descriptor along with its answers. It checks that the source
 * reads them, keeps no passed descriptor, and notices the daemon leaving.
 */
#include "host/pipewire/pipewire_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/pipewire_messages.h"

namespace sidecar {
namespace {

using testing::done;
using testing::global;

// Monotonic nanoseconds, the scale that the deadline checks below compare against.
std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The path is cut to fit sun_path with room for its NUL; bind and listen failures fail the test
// but still return the descriptor.
int listen_at(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

// Serves the source once, as its thread would: waits for what it asks (at most 100 ms).
void serve(PipewireSource& source) {
  // Without a socket, wait_fd is negative, so poll watches nothing and only sleeps 100 ms; a
  // timeout serves with no events.
  pollfd wait{source.wait_fd(), source.wait_events(), 0};
  const int ready = poll(&wait, wait.fd >= 0 ? 1 : 0, 100);
  source.serve(ready > 0 ? wait.revents : 0, now_ns());
}

// A runtime folder of the test's own.
struct Runtime {
  std::filesystem::path dir;
  // mkdtemp rewrites the XXXXXX in place, so the pattern needs a writable buffer; the folder and
  // its contents are removed on destruction.
  Runtime() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-rt-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Runtime() { std::filesystem::remove_all(dir); }
};

// Lists /proc/self/fd, so a descriptor the source keeps shows up as a higher count.
int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST(PipewireSource, SaysWhyItHearsNothingWithoutADaemon) {
  Runtime runtime;
  const auto reason = [](const std::optional<std::string>& remote,
                         const std::optional<std::string>& dir) {
    PipewireSource source(remote, dir);
    source.serve(0, now_ns());
    // The one reason that decides something elsewhere is a fact of its own.
    const auto facts = source.snapshot();
    // pulseaudio_alone must be true exactly when the reason is this text, and false for every
    // other reason.
    EXPECT_EQ(facts->pulseaudio_alone,
              facts->reason == "a PulseAudio server runs without PipeWire");
    return facts->reason;
  };
  EXPECT_EQ(reason(std::nullopt, std::nullopt), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(reason(std::nullopt, (runtime.dir / "gone").string()),
            "the runtime folder does not exist");
  EXPECT_EQ(reason(std::nullopt, runtime.dir.string()), "no PipeWire socket in the runtime folder");
  std::filesystem::create_directory(runtime.dir / "pulse");
  const int pulse = listen_at(runtime.dir / "pulse" / "native");
  EXPECT_EQ(reason(std::nullopt, runtime.dir.string()),
            "a PulseAudio server runs without PipeWire");
  close(pulse);
  // A socket left behind by a daemon that is gone.
  close(listen_at(runtime.dir / "pipewire-0"));
  EXPECT_EQ(reason(std::nullopt, runtime.dir.string()), "the PipeWire daemon is not running");
  // PIPEWIRE_REMOTE names another socket, by name or by path.
  const int other = listen_at(runtime.dir / "other");
  // A bare name is looked up in the runtime folder and a path is used as it is; either way a
  // connection gives a socket to wait on.
  for (const std::string& remote : {std::string("other"), (runtime.dir / "other").string()}) {
    PipewireSource source(remote, runtime.dir.string());
    source.serve(0, now_ns());
    EXPECT_GE(source.wait_fd(), 0) << remote;
  }
  close(other);
}

TEST(PipewireSource, FollowsADaemonThatAnswersAndClosesWhatItPasses) {
  Runtime runtime;
  const int listener = listen_at(runtime.dir / "pipewire-0");
  PipewireSource source(std::nullopt, runtime.dir.string());
  source.serve(0, now_ns());
  ASSERT_GE(source.wait_fd(), 0);
  const int daemon = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(daemon, 0);
  // Until the opening is answered it waits on the daemon alone, without a deadline to spin on.
  EXPECT_EQ(source.deadline_ns(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(source.snapshot()->reason, "the PipeWire daemon has not been reached yet");

  // The answers, with a descriptor passed along, as the daemon passes memory to its clients.
  std::vector<std::uint8_t> bytes;
  for (const auto& piece : {global(60, "PipeWire:Interface:Link", {{"link.output.node", "43"}}),
                            done((1U << 30) | 1), done((1U << 30) | 2)}) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  const int before = open_descriptors();
  // The descriptor travels with the bytes over SCM_RIGHTS; the test closes its own copy, so the
  // count equals `before` only if the source closes the one it receives.
  const int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  iovec piece{bytes.data(), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  ASSERT_EQ(sendmsg(daemon, &message, 0), static_cast<ssize_t>(bytes.size()));
  close(passed);
  // At most 50 servings of up to 100 ms each, stopping once the answers have been read.
  for (int i = 0; i < 50 && source.snapshot()->coverage != PipewireCoverage::pipewire; ++i) {
    serve(source);
  }
  const auto seen = source.snapshot();
  EXPECT_EQ(seen->coverage, PipewireCoverage::pipewire);
  EXPECT_EQ(seen->graph.links.size(), 1U);
  // The test plays the daemon, so the pid found for it is the test process's own.
  EXPECT_EQ(seen->graph.daemon_pids,
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(getpid())});
  EXPECT_EQ(open_descriptors(), before);
  // Quiet, it asks the daemon for an answer in 5 s.
  EXPECT_LE(source.deadline_ns(), now_ns() + PipewireSource::quiet_ns);

  // The daemon goes.
  close(daemon);
  // Closing the daemon end makes the socket readable at end of stream; serving goes on until the
  // source drops its socket.
  for (int i = 0; i < 50 && source.wait_fd() >= 0; ++i) serve(source);
  EXPECT_EQ(source.snapshot()->reason, "the connection to the PipeWire daemon was lost");
  close(listener);
}

}  // namespace
}  // namespace sidecar
