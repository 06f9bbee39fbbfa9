/*
 * Checks is_system_program, which decides from a ProgramOrigin whether a running program is one
 * only root could have put in place, and so may speak for the desktop. Each case starts from the
 * origin system_file builds, which passes, and spoils one thing: the owner, the mode, the path,
 * loader_told or a mapped code file. The table expects interpreters, shells and the dynamic loader
 * to fail even when root owns them, and expects a program or library whose path ends in "
 * (deleted)" to pass.
 */
#include "watchdog/detection/desktop_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace sidecar {
namespace {

// The baseline every case varies. It is owned by uid 0 and is a regular file whose mode 0755 lets
// only its owner write. It maps only libraries under /usr/lib.
ProgramOrigin system_file(std::string program) {
  ProgramOrigin origin;
  origin.program = std::move(program);
  origin.owner = 0;
  origin.mode = S_IFREG | 0755;
  origin.code_files = {"/usr/lib/x86_64-linux-gnu/libc.so.6",
                       "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32"};
  return origin;
}

TEST(DesktopRule, OnlyAProgramOnlyRootCouldHavePutThereSpeaksForTheDesktop) {
  struct Case {
    const char* name;
    ProgramOrigin origin;
    bool system;
  };
  ProgramOrigin users_own = system_file("/home/candidate/bin/xfwm4");
  users_own.owner = 1000;
  ProgramOrigin users_file_in_usr = system_file("/usr/local/bin/xfce4-notifyd");
  users_file_in_usr.owner = 1000;
  ProgramOrigin writable = system_file("/usr/local/bin/marco");
  writable.mode = S_IFREG | 0777;
  // This has the same path as the first passing case. Only loader_told differs, and the table
  // expects that alone to fail it.
  ProgramOrigin preloaded = system_file("/usr/bin/xfwm4");
  preloaded.loader_told = true;
  ProgramOrigin library_from_tmp = system_file("/usr/bin/kwin_x11");
  library_from_tmp.code_files.push_back("/tmp/overlay.so");
  // Linux appends " (deleted)" to the path of a program or mapping whose file was replaced while
  // it ran, as an upgrade does. The table expects such a program still to count.
  ProgramOrigin upgraded = system_file("/usr/bin/marco (deleted)");
  upgraded.code_files.push_back("/usr/lib/x86_64-linux-gnu/libmarco-private.so.2 (deleted)");
  const Case cases[] = {
      {"xfwm4, the window manager's switcher", system_file("/usr/bin/xfwm4"), true},
      {"xfce4-notifyd, a critical notification",
       system_file("/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"), true},
      {"gnome-shell compositing", system_file("/usr/bin/gnome-shell"), true},
      {"a system program upgraded while it runs", upgraded, true},
      {"a program of the user's holding the selection", users_own, false},
      {"a file the user owns in a system folder", users_file_in_usr, false},
      {"a file anyone may write", writable, false},
      {"a notification daemon run from the home folder",
       system_file("/home/candidate/.local/bin/notifyd"), false},
      {"a program in a temporary folder", system_file("/tmp/.x/marco"), false},
      {"a program run from shared memory", system_file("/dev/shm/kwin_x11"), false},
      {"python3 my_wm.py", system_file("/usr/bin/python3.11"), false},
      {"gjs notifier.js", system_file("/usr/bin/gjs-console"), false},
      {"node", system_file("/usr/bin/node"), false},
      {"java", system_file("/usr/lib/jvm/java-17-openjdk-amd64/bin/java"), false},
      {"a shell", system_file("/usr/bin/dash"), false},
      {"the loader running a user's program", system_file("/usr/lib64/ld-linux-x86-64.so.2"),
       false},
      {"a system program told to preload", preloaded, false},
      {"a system program mapping code from a temporary folder", library_from_tmp, false},
      {"a path that climbs out", system_file("/usr/../home/candidate/xfwm4"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_system_program(c.origin), c.system);
  }
}

}  // namespace
}  // namespace sidecar
