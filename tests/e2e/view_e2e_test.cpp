// The view check on the real binary: the ways a candidate can blind the sidecar end in a finding
// about itself, and a normal run never shows one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/command.h"
#include "support/sidecar_lines.h"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool is_self_report(const std::string& line) {
  return line.find(R"("name":"self")") != std::string::npos;
}

auto self_report(const std::string& reason) {
  return [reason](const std::string& line) {
    return is_self_report(line) && line.find(R"("reason":")" + reason + "\"") != std::string::npos;
  };
}

// The first child of `pid`, or -1.
pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

constexpr uid_t nobody = 65534;

// A copy of the binary that any user may run, wherever the build lies (a home folder may be
// closed to others); removed with the object.
struct OrdinaryCopy {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sidecar-user-" + std::to_string(getpid()));
  std::filesystem::path binary = dir / "watchdog-sidecar";

  OrdinaryCopy() {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::copy_file(SIDECAR_BINARY, binary,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
  }
  ~OrdinaryCopy() { std::filesystem::remove_all(dir); }
};

TEST(SidecarView, AnOrdinaryUsersRunReportsNothingAboutItself) {
  const OrdinaryCopy copy;
  ChildOptions options;
  options.user = nobody;
  ChildProcess sidecar(copy.binary.string(), options);
  std::vector<std::string> seen;
  // The view check comes right after the tracer, before every other finding, and the heartbeat
  // comes last: had it fired, it would have come before the first heartbeat.
  const auto beat = wait_for_line(
      sidecar, [](const std::string& line) { return event_tag(line) == "heartbeat"; }, 60s, &seen);
  EXPECT_TRUE(beat) << ::testing::PrintToString(seen) << sidecar.read_err(1s);
  for (const auto& line : seen) EXPECT_FALSE(is_self_report(line)) << line;
}

TEST(SidecarView, ItsOwnUserCanNeitherAttachNorReadItsDescriptorsProgramOrMemory) {
  const OrdinaryCopy copy;
  ChildOptions options;
  options.user = nobody;
  ChildProcess sidecar(copy.binary.string(), options);
  ASSERT_TRUE(sidecar.read_line(60s));
  const std::string dir = "/proc/" + std::to_string(sidecar.pid());
  // The same user, as the candidate: each attempt that succeeds sets a bit.
  const pid_t probe = fork();
  if (probe == 0) {
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(64);
    int got = 0;
    std::array<char, 256> link{};
    if (opendir((dir + "/fd").c_str()) != nullptr) got |= 1;
    if (readlink((dir + "/exe").c_str(), link.data(), link.size()) >= 0) got |= 2;
    if (open((dir + "/mem").c_str(), O_RDWR) >= 0) got |= 4;
    if (ptrace(PTRACE_ATTACH, sidecar.pid(), nullptr, nullptr) == 0) got |= 8;
    // What a host reads to watch it stays readable.
    if (open((dir + "/status").c_str(), O_RDONLY) < 0) got |= 16;
    _exit(got);
  }
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A sidecar the candidate starts in a user and mount namespace of their own, as an ordinary user,
// with one of its own files in proc replaced by a bind mount, ends in a finding about itself.
TEST(SidecarView, AForgedStatusOrMountTableInItsOwnFolderIsSeenThrough) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  const OrdinaryCopy copy;
  std::ofstream(copy.dir / "status") << "Name:\twatchdog-sidec\nPid:\tPID\nTracerPid:\t0\n";
  std::filesystem::permissions(copy.dir / "status", std::filesystem::perms(0644));
  const auto forged = copy.dir / "forged";
  std::filesystem::create_directories(forged);
  std::filesystem::permissions(forged, std::filesystem::perms(0777));
  struct Case {
    std::string name;
    std::string forge;  // run by sh as the namespace's root; $$ becomes the sidecar
    std::string reason;
  };
  const Case cases[] = {
      {"another process's genuine status", "mount --bind /proc/1/status /proc/$$/status",
       "Process status is not its own (status/Pid)"},
      {"a made-up status with its own Pid",
       "sed s/PID/$$/ " + (copy.dir / "status").string() + " > " + forged.string() + "/$$ && " +
           "mount --bind " + forged.string() + "/$$ /proc/$$/status",
       "Process reads files mounted over proc (mount id)"},
      {"another process's genuine mount table", "mount --bind /proc/1/mountinfo /proc/$$/mountinfo",
       "Process reads files mounted over proc (mount id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.user = nobody;
    options.args = {"-Urm", "/bin/sh", "-c", c.forge + " && exec " + copy.binary.string()};
    ChildProcess sidecar("/usr/bin/unshare", options);
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_for_line(sidecar, self_report(c.reason), 60s, &seen))
        << ::testing::PrintToString(seen) << sidecar.read_err(1s);
  }
}

TEST(SidecarView, ANetworkOrMountNamespaceThatHidesTheUsersServersIsSaidAndOneThatHidesNothingNot) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  const OrdinaryCopy copy;
  std::error_code error;
  std::filesystem::create_directories("/tmp/.X11-unix", error);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> reason;
  };
  const std::string sidecar = copy.binary.string();
  const Case cases[] = {
      {"a network namespace",
       {"-Urn", sidecar},
       "Process runs in a separate network namespace (ns/net)"},
      {"a tmpfs over the displays' folder",
       {"-Urm", "/bin/sh", "-c", "mount -t tmpfs none /tmp/.X11-unix && exec " + sidecar},
       "Process runs in a separate mount namespace (ns/mnt)"},
      {"a mount namespace that changes nothing", {"-Urm", sidecar}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    options.user = nobody;
    options.args = c.args;
    ChildProcess unshare("/usr/bin/unshare", options);
    std::vector<std::string> seen;
    if (c.reason) {
      EXPECT_TRUE(wait_for_line(unshare, self_report(*c.reason), 60s, &seen))
          << ::testing::PrintToString(seen) << unshare.read_err(1s);
      continue;
    }
    // The view is judged before the first heartbeat is written.
    ASSERT_TRUE(wait_for_line(
        unshare,
        [](const std::string& line) { return line.find("\"heartbeat\"") != std::string::npos; },
        60s, &seen))
        << ::testing::PrintToString(seen) << unshare.read_err(1s);
    for (const std::string& line : seen) EXPECT_FALSE(is_self_report(line)) << line;
  }
}

TEST(SidecarView, InItsOwnPidNamespaceItSaysSoAndSigtermStillEndsIt) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  ChildOptions options;
  options.args = {"-pf", "--mount-proc", SIDECAR_BINARY};
  ChildProcess unshare("/usr/bin/unshare", options);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(
      unshare, self_report("Process runs in a separate PID namespace (ns/pid)"), 60s, &seen))
      << ::testing::PrintToString(seen) << unshare.read_err(1s);

  // The first process of a namespace: the kernel drops signals it has no handler for.
  const pid_t sidecar = first_child(unshare.pid());
  ASSERT_GT(sidecar, 0);
  ASSERT_EQ(kill(sidecar, SIGTERM), 0);
  const auto status = unshare.wait_for_exit(30s);
  ASSERT_TRUE(status) << "SIGTERM did not end the sidecar";
  EXPECT_FALSE(unshare.read_line(100ms));
}

TEST(SidecarView, StarvedOfDescriptorsWhileRunningItSaysSo) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  ChildProcess sidecar = start_sidecar();
  std::vector<std::string> seen;
  ASSERT_TRUE(sidecar.read_line(30s));
  // Files it keeps still read; nothing new can be opened.
  const auto cut =
      run_command("/usr/bin/prlimit --pid " + std::to_string(sidecar.pid()) + " --nofile=3:3");
  ASSERT_EQ(cut.status, 0);
  EXPECT_TRUE(wait_for_line(sidecar, self_report("Process cannot read the process table (proc)"),
                            60s, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(sidecar.running());
}

TEST(SidecarView, UnderASeccompFilterThatFailsListingsItSaysSo) {
  ChildOptions options;
  options.args = {SIDECAR_BINARY};
  ChildProcess sidecar(SIDECAR_SECCOMP_LAUNCHER, options);
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_for_line(sidecar, is_self_report, 60s, &seen))
      << ::testing::PrintToString(seen) << sidecar.read_err(1s);
}

}  // namespace
}  // namespace sidecar::testing
