/*
 * Checks the Linux watchdog's tests of whether its view of processes is whole. A mount-table
 * parser looks for mounts that hide processes under the proc root. A fixture machine starts with a
 * full view, and each case spoils one condition to expect one finding about pid 42 itself. Further
 * tests resolve where a path leads through mounts and compare the sidecar's network and mount
 * namespaces with the session's. Others confirm the mount table is re-read only when the kernel
 * flags a change, and that findings follow the tracer finding and repeat after a minute.
 */
#include "watchdog/linux/view_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/json_writer.h"
#include "support/fake_root.h"
#include "support/fixture_machine.h"
#include "watchdog/linux/linux_watchdog.h"

namespace sidecar {
namespace {

// Mounts below /proc/sys or over single files such as /proc/kcore are normal, as are hidepid=0 and
// hidepid=off. hidepid=invisible or 2, subset=pid, mounts on a numeric entry, self or thread-self,
// a second mount or a non-proc mount on the proc root, and a missing proc root all mask.
TEST(MountTableMasks, ProcAloneOnItsRootIsNormalAndEverythingThatHidesProcessesIsNot) {
  const std::string root = "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
  const std::string proc = "22 28 0:21 / /proc rw,nosuid,relatime shared:12 - proc proc rw\n";
  struct Case {
    std::string name;
    std::string table;
    bool masks;
  };
  const Case cases[] = {
      {"normal, binfmt_misc under /proc/sys",
       root + proc +
           "40 22 0:41 / /proc/sys/fs/binfmt_misc rw,relatime shared:24 - binfmt_misc "
           "binfmt_misc rw\n",
       false},
      {"a container's masks on files under /proc",
       root + proc + "50 22 0:5 /null /proc/kcore rw,nosuid - devtmpfs udev rw\n" +
           "51 22 0:60 / /proc/acpi ro,relatime - tmpfs tmpfs ro\n",
       false},
      {"hidepid=0 and hidepid=off hide nothing",
       root + "22 28 0:21 / /proc rw,relatime - proc proc rw,hidepid=0\n", false},
      {"hidepid=off", root + "22 28 0:21 / /proc rw,relatime - proc proc rw,hidepid=off\n", false},
      {"hidepid=invisible",
       root + "22 28 0:21 / /proc rw,relatime - proc proc rw,hidepid=invisible\n", true},
      {"hidepid=2 among the mount's own options",
       root + "22 28 0:21 / /proc rw,relatime,hidepid=2 - proc proc rw\n", true},
      {"subset=pid", root + "22 28 0:21 / /proc rw,relatime - proc proc rw,subset=pid\n", true},
      {"a bind mount on a process's folder",
       root + proc + "60 22 254:0 /tmp/empty /proc/1234 rw,relatime - ext4 /dev/vda rw\n", true},
      {"a file mounted under a process's folder",
       root + proc + "60 22 0:22 /x /proc/1234/status rw - tmpfs tmpfs rw\n", true},
      {"on /proc/self", root + proc + "60 22 0:22 / /proc/self rw - tmpfs tmpfs rw\n", true},
      {"on /proc/thread-self", root + proc + "60 22 0:22 / /proc/thread-self rw - tmpfs tmpfs rw\n",
       true},
      {"two proc mounts on the proc root",
       root + proc + "61 22 0:62 / /proc rw,relatime - proc proc rw\n", true},
      {"a tmpfs over the proc root", root + proc + "61 22 0:62 / /proc rw - tmpfs none rw\n", true},
      {"nothing on the proc root", root, true},
      {"an empty table", "", true},
  };
  // Each case passes /proc as the proc root; the tables give mount points as plain paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mount_table_masks(c.table, "/proc"), c.masks);
  }
  // Mount points are written with octal escapes, and a proc root may be given with a slash.
  EXPECT_FALSE(mount_table_masks("22 1 0:21 / /my\\040proc rw - proc proc rw\n", "/my proc/"));
  // /my proc/7 is a numeric entry under that proc root, so the table masks.
  EXPECT_TRUE(mount_table_masks(
      "22 1 0:21 / /my\\040proc rw - proc proc rw\n30 22 0:3 / /my\\040proc/7 rw - tmpfs t rw\n",
      "/my proc"));
}

// A fixture machine with a full view, whose one condition a case then spoils.
struct Machine {
  // The platform is built from proc's path and mono, so both must be declared above it; tests move
  // the watchdog's clock by advancing mono.
  testing::FakeRoot proc;
  Instant mono{1000, 0};
  Platform platform = testing::physical_machine(proc.path(), mono);

  // 42 is the sidecar's own pid, which self_line puts in every expected finding.
  Machine() { testing::add_full_view(proc, 42); }
};

// Returns the JSON of the one event a poll yields, or "(none)" when it yields nothing.
std::string first_line(LinuxWatchdog& watchdog) {
  const auto event = watchdog.poll();
  return event ? to_json(*event) : "(none)";
}

// Polls once a second for `seconds` - 1 seconds, as the loop would, leaving the clock one second
// before the next poll that the test looks at.
void poll_through(LinuxWatchdog& watchdog, Instant& mono, int seconds) {
  // With seconds = 60 this polls 59 times, one second apart, then steps once more, leaving the
  // clock 60 seconds ahead without polling.
  for (int second = 1; second < seconds; ++second) {
    mono.sec += 1;
    watchdog.poll();
  }
  mono.sec += 1;
}

std::string self_line(std::string_view reason) {
  return R"({"event":"suspicious_process_detected","payload":{"pid":42,"name":"self","reason":")" +
         std::string(reason) + "\"}}";
}

// Every condition that spoils the full view ends up as one finding about the sidecar itself,
// naming the reason for that condition.
TEST(LinuxWatchdogView, EachConditionAloneIsAFindingAboutItself) {
  using Spoil = std::function<void(Machine&)>;
  const auto status = [](std::string text) {
    return [text](Machine& m) { m.proc.write("self/status", text); };
  };
  struct Case {
    std::string name;
    Spoil spoil;
    std::string_view reason;
  };
  const Case cases[] = {
      {"the proc root is not there",
       [](Machine& m) { m.platform.proc_root = m.proc.path() / "gone"; }, unreadable_table_reason},
      {"its own entry is missing", [](Machine& m) { m.proc.remove("42"); },
       unreadable_table_reason},
      {"its status file is unreadable", [](Machine& m) { m.proc.remove("self/status"); },
       unreadable_table_reason},
      {"another PID namespace",
       [](Machine& m) {
         // One fixed inode is returned for every path asked about, which the check reads as
         // another PID namespace.
         m.platform.inode_of = [](const std::string&) { return std::uint64_t{4026532301}; };
       },
       pid_namespace_reason},
      {"two NSpid values", status("Name:\tw\nNSpid:\t4858\t1\nTracerPid:\t0\n"),
       pid_namespace_reason},
      {"the proc root is not proc",
       [](Machine& m) {
         // A file-system type other than proc's for the proc root, per the case's name, makes the
         // table count as masked.
         m.platform.file_system_type = [](const std::string&) { return std::uint64_t{0x01021994}; };
       },
       masked_table_reason},
      {"hidepid",
       [](Machine& m) {
         m.proc.write("self/mountinfo", "22 1 0:21 / " + m.proc.path().string() +
                                            " rw - proc proc rw,hidepid=invisible\n");
       },
       masked_table_reason},
      {"a mount on its own folder",
       [](Machine& m) {
         m.proc.write("self/mountinfo", testing::normal_mount_table(m.proc.path()) +
                                            "70 22 0:9 / " + m.proc.path().string() +
                                            "/42 rw - tmpfs t rw\n");
       },
       masked_table_reason},
      {"no mount table", [](Machine& m) { m.proc.remove("self/mountinfo"); }, masked_table_reason},
      {"no kernel thread", [](Machine& m) { m.proc.remove("2"); }, masked_table_reason},
      {"a seccomp filter", status("Name:\tw\nPid:\t42\nNSpid:\t42\nTracerPid:\t0\nSeccomp:\t2\n"),
       seccomp_reason},
      {"another process's status",
       status("Name:\tbash\nPid:\t4711\nNSpid:\t4711\nTracerPid:\t0\nSeccomp:\t0\n"),
       forged_status_reason},
      {"a status without its Pid line", status("Name:\tw\nNSpid:\t42\nTracerPid:\t0\n"),
       forged_status_reason},
      {"a file mounted over its status",
       [](Machine& m) {
         // Every other path reports mount 22 and only the status file reports another, so that
         // file alone looks mounted over.
         m.platform.mount_id_of = [](const std::string& path) {
           return std::uint64_t{path.ends_with("/self/status") ? 917U : 22U};
         };
       },
       forged_files_reason},
      {"a file mounted over its mount table",
       [](Machine& m) {
         m.platform.mount_id_of = [](const std::string& path) {
           return std::uint64_t{path.ends_with("/self/mountinfo") ? 918U : 22U};
         };
       },
       forged_files_reason},
  };
  {
    // The control machine, with coverage taken first, yields a heartbeat, so the finding in each
    // case below is due to its spoil.
    Machine control;
    LinuxWatchdog watchdog(control.platform);
    testing::take_coverage(watchdog);
    EXPECT_EQ(first_line(watchdog),
              R"({"event":"heartbeat","payload":{"timestamp":1765319742123}})");
  }
  // Each case builds a fresh machine and watchdog, and the first poll's line must be exactly that
  // case's finding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    c.spoil(machine);
    LinuxWatchdog watchdog(machine.platform);
    EXPECT_EQ(first_line(watchdog), self_line(c.reason));
  }
}

TEST(WherePathLeads, TheLastLongestMountAboveAPathSaysWhereItLeads) {
  const std::string root = "28 1 254:0 / / rw - ext4 /dev/vda rw\n";
  EXPECT_EQ(where_path_leads(root, "/tmp/.X11-unix"), "254:0 /tmp/.X11-unix");
  EXPECT_EQ(
      where_path_leads(root + "70 28 0:77 / /tmp/.X11-unix rw - tmpfs none rw\n", "/tmp/.X11-unix"),
      "0:77 /");
  // A private /tmp with the displays' folder bound back into it leads where the session's does.
  EXPECT_EQ(
      where_path_leads(root + "70 28 254:0 /tmp/snap.x/tmp /tmp rw - ext4 /dev/vda rw\n" +
                           "71 70 254:0 /tmp/.X11-unix /tmp/.X11-unix rw - ext4 /dev/vda rw\n",
                       "/tmp/.X11-unix"),
      "254:0 /tmp/.X11-unix");
  EXPECT_EQ(where_path_leads(root + "70 28 254:0 /tmp/snap.x/tmp /tmp rw - ext4 /dev/vda rw\n",
                             "/tmp/.X11-unix"),
            "254:0 /tmp/snap.x/tmp/.X11-unix");
  // A mount on a name that only begins like the path covers nothing of it.
  EXPECT_EQ(
      where_path_leads(root + "70 28 0:77 / /tmp/.X11 rw - tmpfs none rw\n", "/tmp/.X11-unix"),
      "254:0 /tmp/.X11-unix");
  EXPECT_EQ(where_path_leads("", "/tmp/.X11-unix"), std::nullopt);
}

TEST(LinuxWatchdogView, ANetworkOrMountNamespaceThatHidesTheSessionsServersIsAFinding) {
  // In a user namespace of its own, as an ordinary user must make one to make any other. The
  // session (100) is the oldest process outside the host's tree that the sidecar may look at; an
  // older one (90) shows nothing; the host (30) and the sidecar (42) share whatever namespaces they
  // are in.
  const std::string runtime = "50 28 0:50 / /run/user/1000 rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* name;
    std::uint64_t own_net;
    std::string own_mounts;  // after the normal table
    std::optional<std::string_view> reason;
    // Only a user namespace equal to initial_user_namespace, as in the root case, keeps a
    // differing network namespace from being a finding.
    std::uint64_t own_user = 4026532174;  // made by an ordinary user
  };
  const Case cases[] = {
      {"the session's namespaces", 7, runtime, std::nullopt},
      // Root's own namespaces: root can blind the sidecar in any case.
      {"root's network namespace", 8, runtime, std::nullopt, initial_user_namespace},
      {"a network namespace of its own", 8, runtime, net_namespace_reason},
      {"a tmpfs over the displays' folder", 7,
       runtime + "70 28 0:77 / /tmp/.X11-unix rw - tmpfs none rw\n", mount_namespace_reason},
      {"another runtime folder", 7, "51 28 0:51 / /run/user/1000 rw - tmpfs tmpfs rw\n",
       mount_namespace_reason},
      {"a mount namespace that changes nothing read", 7,
       runtime + "70 28 0:77 / /mnt/scratch rw - tmpfs none rw\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const std::string root = m.proc.path().string();
    // The parent chain runs 42, 30, 25, 20, then 1, with cron (90) a second child of 1 that
    // started earlier than bash (20).
    testing::add_entry(m.proc, "42", 42, {"watchdog-sidec", 'R', 30, 0x400100, 1, 900}, "", "");
    testing::add_entry(m.proc, "30", 30, {"host", 'S', 25, 0x400100, 1, 800}, "", "");
    testing::add_entry(m.proc, "25", 25, {"unshare", 'S', 20, 0x400100, 1, 790}, "", "");
    testing::add_entry(m.proc, "20", 20, {"bash", 'S', 1, 0x400100, 1, 100}, "", "");
    testing::add_entry(m.proc, "90", 90, {"cron", 'S', 1, 0x400100, 1, 10}, "", "");
    m.proc.write("20/mountinfo", testing::normal_mount_table(m.proc.path()) + runtime);
    // The empty table of pid 90 gives no mount point to compare, so the session's view is taken
    // from pid 20.
    m.proc.write("90/mountinfo", "");
    m.proc.write("self/mountinfo", testing::normal_mount_table(m.proc.path()) + c.own_mounts);
    m.platform.server_folders = [] {
      return std::vector<std::string>{"/tmp/.X11-unix", "/run/user/1000"};
    };
    // Pids 30 and 25 share the sidecar's user namespace and so count as the host's tree. Pids 20
    // and 90 use network 7, so own_net 7 matches the session and 8 differs.
    m.platform.inode_of = [root, &c](const std::string& path) -> std::optional<std::uint64_t> {
      if (path == root + "/self/ns/pid") return initial_pid_namespace;
      if (path == root + "/self/ns/user") return c.own_user;
      if (path == root + "/self/net/unix") return c.own_net;
      if (path == root + "/30/ns/user" || path == root + "/25/ns/user") return c.own_user;
      if (path == root + "/20/net/unix" || path == root + "/90/net/unix") return 7;
      return std::nullopt;
    };
    LinuxWatchdog watchdog(m.platform);
    const std::string line = first_line(watchdog);
    if (c.reason) {
      EXPECT_EQ(line, self_line(*c.reason));
    } else {
      // Without an expected reason, any line other than a suspicious-process finding passes,
      // heartbeat or otherwise.
      EXPECT_EQ(line.find("suspicious_process_detected"), std::string::npos) << line;
    }
  }
}

TEST(LinuxWatchdogView, TheMountTableIsReadAgainOnlyWhenTheKernelFlagsAChange) {
  Machine machine;
  bool changed = false;
  int asks = 0;
  // The check receives the descriptor it keeps open on the table; each call counts an ask and
  // hands back the flag, clearing it.
  machine.platform.mount_table_changed = [&](int fd) {
    EXPECT_GE(fd, 0);
    ++asks;
    return std::exchange(changed, false);
  };
  LinuxWatchdog watchdog(machine.platform);
  testing::take_coverage(watchdog);
  EXPECT_NE(first_line(watchdog).find("heartbeat"), std::string::npos);
  const std::string masking = testing::normal_mount_table(machine.proc.path()) + "70 22 0:9 / " +
                              machine.proc.path().string() + "/42 rw - tmpfs t rw\n";

  // Unflagged, a new table is not read: the verdict stands.
  machine.proc.write("self/mountinfo", masking);
  machine.mono.sec += 1;
  // The masking table was written, but no flag was raised, so it is not read and this poll yields
  // nothing.
  EXPECT_EQ(first_line(watchdog), "(none)");
  // Flagged, it is read from its start through the descriptor kept open.
  changed = true;
  machine.mono.sec += 1;
  EXPECT_EQ(first_line(watchdog), self_line(masked_table_reason));
  // Unmounted again: the next flagged change clears the finding.
  machine.proc.write("self/mountinfo", testing::normal_mount_table(machine.proc.path()));
  // 59 polls pass with the flag clear, then the flagged read after them must drop the masked
  // finding.
  poll_through(watchdog, machine.mono, 60);
  changed = true;
  EXPECT_EQ(first_line(watchdog).find("masked"), std::string::npos);
  EXPECT_EQ(asks, 64);  // once a poll, the first look excepted
}

// Poll at 1000 gives the tracer finding. At 1001 the seccomp finding follows, at 1002 a coverage
// line, and at 1003 a heartbeat.
TEST(LinuxWatchdogView, ComesAfterTheTracerAndCoolsLikeAnyFinding) {
  Machine machine;
  machine.proc.write("self/status", "Name:\tw\nPid:\t42\nNSpid:\t42\nTracerPid:\t7\nSeccomp:\t2\n");
  LinuxWatchdog watchdog(machine.platform);
  EXPECT_NE(first_line(watchdog).find("(status/TracerPid)"), std::string::npos);
  machine.proc.write("self/status", "Name:\tw\nPid:\t42\nNSpid:\t42\nTracerPid:\t0\nSeccomp:\t2\n");
  machine.mono.sec += 1;
  EXPECT_EQ(first_line(watchdog), self_line(seccomp_reason));
  machine.mono.sec += 1;
  EXPECT_NE(first_line(watchdog).find("coverage"), std::string::npos);
  machine.mono.sec += 1;
  EXPECT_NE(first_line(watchdog).find("heartbeat"), std::string::npos);
  // Still filtered a minute after its report: reported again.
  poll_through(watchdog, machine.mono, 58);
  EXPECT_EQ(first_line(watchdog), self_line(seccomp_reason));
  // A condition that clears ends the finding.
  machine.proc.write("self/status", "Name:\tw\nPid:\t42\nNSpid:\t42\nTracerPid:\t0\nSeccomp:\t0\n");
  // With Seccomp back at 0, a further 61 seconds pass, so any repeat would have come by now, and
  // none names seccomp.
  poll_through(watchdog, machine.mono, 61);
  EXPECT_EQ(first_line(watchdog).find("seccomp"), std::string::npos);
}

}  // namespace
}  // namespace sidecar
