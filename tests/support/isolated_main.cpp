// The main of the end-to-end tests: they run where only the servers they start can be found. A
// mount namespace of their own puts empty folders over the X sockets' and the runtime folders,
// and a network namespace of their own hides every abstract socket (X displays, session buses)
// of the machine: a developer's own desktop, or another test's display, changes no result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Root makes the namespaces at once; anyone else inside a user namespace of their own, in which
// they keep their uid and gid.
bool enter_namespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool empty_folder_over(const char* path, const char* mode) {
  return mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV,
               (std::string("mode=") + mode).c_str()) == 0;
}

void loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  close(fd);
}

// Where the tests run; a reason on standard error when they cannot be kept apart.
void isolate() {
  mkdir("/tmp/.X11-unix", 01777);
  if (!enter_namespaces() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !empty_folder_over("/tmp/.X11-unix", "1777")) {
    std::fprintf(stderr, "note: the tests run beside the machine's own servers (%s)\n",
                 std::strerror(errno));
    return;
  }
  loopback_up();
  struct stat run_user {};
  if (stat("/run/user", &run_user) == 0 && empty_folder_over("/run/user", "755")) {
    const std::string own = "/run/user/" + std::to_string(getuid());
    mkdir(own.c_str(), 0700);
  }
  char home[] = "/tmp/sidecar-e2e-home-XXXXXX";
  if (mkdtemp(home) != nullptr) setenv("HOME", home, 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "PULSE_SERVER",
                           "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    unsetenv(name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  isolate();
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The home made for the run goes with it.
  if (const char* home = std::getenv("HOME");
      home && std::strncmp(home, "/tmp/sidecar-e2e-home-", 22) == 0) {
    std::string command = "rm -rf '" + std::string(home) + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "note: %s left\n", home);
  }
  return status;
}
