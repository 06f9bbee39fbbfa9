// The window check on real X servers: an overlay made the way assistants make theirs is reported
// whatever its program is called, real desktop programs are not, and no state of the server stops
// the heartbeats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

bool have(const char* program) { return access(program, X_OK) == 0; }

// A display number that no server uses.
int free_display() {
  for (int number = 60 + getpid() % 300;; ++number) {
    const std::string name = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + name) &&
        !std::filesystem::exists("/tmp/.X" + name + "-lock")) {
      return number;
    }
  }
}

// A program started with DISPLAY (and XAUTHORITY, when given) set, its diagnostics dropped.
std::unique_ptr<ChildProcess> on_display(const std::string& display, const std::string& program,
                                         std::vector<std::string> args,
                                         const std::string& authority = {}) {
  ChildOptions options;
  options.args = {"-c", "exec env \"$@\" 2>/dev/null", "sh", "DISPLAY=" + display};
  if (!authority.empty()) options.args.push_back("XAUTHORITY=" + authority);
  options.args.push_back(program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>("/bin/sh", options);
}

// An X server of the test's own on a free display, with a window manager and a compositing
// manager, as a desktop has them; everything ends with the object.
struct Desktop {
  std::string display = ":" + std::to_string(free_display());
  std::string authority;  // the server's cookie file, when it checks cookies
  std::unique_ptr<ChildProcess> server, manager, compositor;

  explicit Desktop(bool with_cookie = false,
                   const std::string& cookie = "00112233445566778899aabbccddeeff",
                   const std::string& window_manager = "/usr/bin/openbox") {
    if (with_cookie) {
      authority = (std::filesystem::temp_directory_path() /
                   ("sidecar-xauth-" + std::to_string(getpid()) + display.substr(1)))
                      .string();
      run_command("xauth -f " + authority + " add " + display + " . " + cookie);
    }
    start_server();
    manager = on_display(display, window_manager, {}, authority);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline &&
           run_command("DISPLAY=" + display + " XAUTHORITY=" + authority +
                       " xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'")
                   .status != 0) {
      std::this_thread::sleep_for(100ms);
    }
    compositor = on_display(display, "/usr/bin/xcompmgr", {}, authority);
  }
  ~Desktop() {
    compositor.reset();
    manager.reset();
    server.reset();
    if (!authority.empty()) std::filesystem::remove(authority);
    // A server that was killed leaves its socket and lock behind.
    std::filesystem::remove("/tmp/.X11-unix/X" + display.substr(1));
    std::filesystem::remove("/tmp/.X" + display.substr(1) + "-lock");
  }

  void start_server() {
    std::filesystem::remove("/tmp/.X11-unix/X" + display.substr(1));
    std::filesystem::remove("/tmp/.X" + display.substr(1) + "-lock");
    std::vector<std::string> args = {"-c",        "exec \"$@\" 2>/dev/null",
                                     "sh",        "/usr/bin/Xvfb",
                                     display,     "-screen",
                                     "0",         "1280x800x24",
                                     "-nolisten", "tcp"};
    if (!authority.empty()) args.insert(args.end(), {"-auth", authority});
    ChildOptions options;
    options.args = args;
    server = std::make_unique<ChildProcess>("/bin/sh", options);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline &&
           !std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1))) {
      std::this_thread::sleep_for(50ms);
    }
  }
};

// A link to the test overlay under an innocent name: the name is not what gives it away.
std::string innocent(const std::string& name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sidecar-notes-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / name;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(SIDECAR_OVERLAY_WINDOW, link);
  return link.string();
}

bool is_window_finding(const std::string& line) {
  return line.find(R"("method":"x11_window")") != std::string::npos;
}

std::string coverage_of(const std::string& line) {
  if (event_tag(line) != "coverage") return {};
  const std::string key = R"("windows":")";
  const std::size_t at = line.find(key);
  return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
}

// The sidecar under a host of its own (a shell that starts it and, when given, a window of its
// own, which ends with it, and a share of the screen of its own: a grandchild that reads the
// screen for 20 s and exits), so that what the test starts is not the host's.
std::unique_ptr<ChildProcess> sidecar_under_host(const std::string& display,
                                                 const std::string& host_window = {},
                                                 const std::string& authority = {},
                                                 bool host_reads_screen = false) {
  std::string script = "\"$0\" &";
  if (!host_window.empty()) script += " setpriv --pdeathsig KILL \"$1\" panel 120 >/dev/null &";
  if (host_reads_screen) {
    script += " setpriv --pdeathsig KILL timeout 20 \"$2\" getimage 30 >/dev/null &";
  }
  script += " wait";
  ChildOptions options;
  options.args = {"-c", script, SIDECAR_BINARY, SIDECAR_OVERLAY_WINDOW, SIDECAR_SCREEN_GRABBER};
  std::vector<std::string> env = {"DISPLAY=" + display};
  if (!authority.empty()) env.push_back("XAUTHORITY=" + authority);
  if (display.empty()) env = {"-u", "DISPLAY"};
  ChildOptions wrapped;
  wrapped.args = env;
  wrapped.args.push_back("/bin/bash");
  wrapped.args.insert(wrapped.args.end(), options.args.begin(), options.args.end());
  return std::make_unique<ChildProcess>("/usr/bin/env", wrapped);
}

TEST(SidecarWindows, ARenamedOverlayIsReportedWithItsOwnerAndRealDesktopProgramsAreNot) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/openbox") || !have("/usr/bin/xcompmgr")) {
    GTEST_SKIP() << "no X server or window manager";
  }
  Desktop desktop;
  // The desktop's own: a terminal, a panel bar, a notification, a desktop widget.
  std::vector<std::unique_ptr<ChildProcess>> programs;
  // A wallpaper, set again while it runs: pseudo-transparent programs and the compositor read
  // it, which is no read of the screen.
  const auto wallpaper = std::filesystem::temp_directory_path() /
                         ("sidecar-wallpaper-" + std::to_string(getpid()) + ".xpm");
  if (have("/usr/bin/feh")) {
    std::ofstream(wallpaper) << "/* XPM */\nstatic char *w[] = {\"2 2 2 1\", \"a c #203040\", "
                                "\"b c #405060\", \"ab\", \"ba\"};\n";
    run_command("DISPLAY=" + desktop.display + " feh --bg-tile " + wallpaper.string());
  }
  programs.push_back(on_display(desktop.display, "/usr/bin/xterm", {}));
  if (have("/usr/bin/zenity")) {
    programs.push_back(
        on_display(desktop.display, "/usr/bin/zenity", {"--entry", "--text", "name"}));
  }
  if (have("/usr/bin/tint2")) programs.push_back(on_display(desktop.display, "/usr/bin/tint2", {}));
  if (have("/usr/bin/conky")) {
    programs.push_back(on_display(desktop.display, "/usr/bin/conky", {"-q"}));
  }
  if (have("/usr/bin/dunst") && have("/usr/bin/notify-send") && have("/usr/bin/dbus-daemon")) {
    // A notification left on screen, through a session bus of the test's own.
    const std::string bus = "unix:path=" + std::filesystem::temp_directory_path().string() +
                            "/sidecar-bus-" + std::to_string(getpid());
    const std::string address = "DBUS_SESSION_BUS_ADDRESS=" + bus;
    programs.push_back(on_display(desktop.display, "/usr/bin/dbus-daemon",
                                  {"--session", "--nofork", "--address=" + bus}));
    std::this_thread::sleep_for(300ms);
    programs.push_back(on_display(desktop.display, "/usr/bin/env", {address, "/usr/bin/dunst"}));
    std::this_thread::sleep_for(500ms);
    run_command("DISPLAY=" + desktop.display + " " + address +
                " timeout 10 notify-send -t 120000 Interview 'starts in 5 minutes'");
  }
  // The sidecar, whose host opens an overlay of its own.
  auto host = sidecar_under_host(desktop.display, "with a window");
  // Two overlays of the candidate's under innocent names.
  auto panel = on_display(desktop.display, innocent("notes"), {"panel", "120"});
  auto floating = on_display(desktop.display, innocent("notes-viewer"), {"override", "120"});
  ASSERT_TRUE(panel->read_line(60s));
  ASSERT_TRUE(floating->read_line(60s));

  std::vector<std::string> seen;
  std::vector<std::string> findings;
  const auto deadline = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < deadline && findings.size() < 2) {
    const auto line = host->read_line(1s);
    if (!line) continue;
    seen.push_back(*line);
    if (is_window_finding(*line)) findings.push_back(*line);
  }
  ASSERT_EQ(findings.size(), 2U) << ::testing::PrintToString(seen);
  // Each as the server's own view of its owner, under the name its process has.
  const std::string expected_panel =
      R"({"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"notes","owner_pid":)" +
      std::to_string(panel->pid()) +
      R"j(,"bundle_id":null,"window_layer":1,"window_alpha":1.0,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"always-on-top click-through window (ARGB, input 1x1, type panel)","os_note":"x11"}})j";
  const std::string expected_floating =
      R"({"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"notes-viewer","owner_pid":)" +
      std::to_string(floating->pid()) +
      R"j(,"bundle_id":null,"window_layer":2,"window_alpha":0.85,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"override-redirect translucent window (opacity 0.85)","os_note":"x11"}})j";
  EXPECT_NE(std::find(findings.begin(), findings.end(), expected_panel), findings.end())
      << ::testing::PrintToString(findings);
  EXPECT_NE(std::find(findings.begin(), findings.end(), expected_floating), findings.end())
      << ::testing::PrintToString(findings);

  // Nothing else in the next seconds, the wallpaper set again: the desktop's programs and the
  // host's own overlay are no findings, and none of them reads the screen.
  if (have("/usr/bin/feh")) {
    run_command("DISPLAY=" + desktop.display + " feh --bg-scale " + wallpaper.string());
  }
  const auto quiet_until = Clock::now() + 20s;
  while (Clock::now() < quiet_until) {
    const auto line = host->read_line(500ms);
    if (line) {
      seen.push_back(*line);
      EXPECT_FALSE(is_window_finding(*line)) << *line;
    }
  }
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& line) { return coverage_of(line) == "x11"; }),
            1)
      << ::testing::PrintToString(seen);
  for (const std::string& line : seen) {
    EXPECT_NE(event_tag(line), "screen_share_detected") << line;
  }
  std::filesystem::remove(wallpaper);
}

TEST(SidecarWindows, CoverageSaysWhatItSeesAndNoStateOfTheServerStopsTheHeartbeats) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/openbox") || !have("/usr/bin/xauth")) {
    GTEST_SKIP() << "no X server";
  }
  // No display at all.
  {
    auto host = sidecar_under_host("");
    EXPECT_TRUE(wait_for_line(
        *host,
        [](const std::string& line) {
          return line.starts_with(
              R"({"event":"coverage","payload":{"windows":"none","windows_reason":"DISPLAY is not set",)");
        },
        60s));
  }
  Desktop desktop(true);
  // A cookie that is not the server's.
  {
    const std::string wrong = desktop.authority + "-wrong";
    run_command("xauth -f " + wrong + " add " + desktop.display +
                " . ffeeddccbbaa99887766554433221100");
    auto host = sidecar_under_host(desktop.display, {}, wrong);
    EXPECT_TRUE(wait_for_line(
        *host,
        [](const std::string& line) {
          return line.starts_with(
              R"({"event":"coverage","payload":{"windows":"none","windows_reason":"the X server refused the connection",)");
        },
        60s));
    std::filesystem::remove(wrong);
  }
  auto host = sidecar_under_host(desktop.display, {}, desktop.authority);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(
      *host, [](const std::string& line) { return coverage_of(line) == "x11"; }, 60s, &seen))
      << ::testing::PrintToString(seen);

  // A stopped server stalls only the window thread: the heartbeats go on, and it says it cannot
  // see; continued, it sees again.
  kill(desktop.server->pid(), SIGSTOP);
  std::vector<Clock::time_point> beats;
  bool blind = false;
  // Stopped until the sidecar says it cannot see, and for two heartbeats at least.
  const auto give_up = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < give_up && !(blind && beats.size() >= 2)) {
    const auto line = host->read_line(500ms);
    if (!line) continue;
    seen.push_back(*line);
    if (event_tag(*line) == "heartbeat") beats.push_back(Clock::now());
    blind =
        blind ||
        line->starts_with(
            R"({"event":"coverage","payload":{"windows":"none","windows_reason":"the X server does not answer",)");
  }
  kill(desktop.server->pid(), SIGCONT);
  EXPECT_TRUE(blind) << ::testing::PrintToString(seen);
  EXPECT_GE(beats.size(), 2U) << ::testing::PrintToString(seen);
  // A heartbeat falls due 5 s after the last line and goes with the next poll; only a loop held
  // up by the server leaves a gap this long.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LT(beats[i] - beats[i - 1], 20s);
  EXPECT_TRUE(wait_for_line(
      *host, [](const std::string& line) { return coverage_of(line) == "x11"; }, 60s, &seen))
      << ::testing::PrintToString(seen);

  // A server that dies: nothing seen; one that starts again on the display: seen again.
  desktop.server.reset();
  EXPECT_TRUE(wait_for_line(
      *host, [](const std::string& line) { return coverage_of(line) == "none"; }, 60s, &seen))
      << ::testing::PrintToString(seen);
  desktop.start_server();
  EXPECT_TRUE(wait_for_line(
      *host, [](const std::string& line) { return coverage_of(line) == "x11"; }, 60s, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(host->running());
}

TEST(SidecarWindows, UnderXwaylandAnOverrideRedirectOverlayIsReportedAsXwayland) {
  if (!have("/usr/bin/weston") || !have("/usr/bin/Xwayland")) GTEST_SKIP() << "no weston";
  // A Wayland session of the test's own (weston, headless) with its Xwayland.
  const auto runtime =
      std::filesystem::temp_directory_path() / ("sidecar-wayland-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms(0700));
  const std::string socket = "wl-sidecar";
  ChildOptions options;
  options.args = {"XDG_RUNTIME_DIR=" + runtime.string(),
                  "/usr/bin/weston",
                  "--backend=headless-backend.so",
                  "--xwayland",
                  "--socket=" + socket,
                  "--idle-time=0"};
  options.out = Stream::closed;
  ChildProcess weston("/usr/bin/env", options);
  // Weston names the X display it listens on.
  std::string log;
  std::string display;
  const auto deadline = Clock::now() + 60s;
  while (display.empty() && Clock::now() < deadline) {
    log += weston.read_err(500ms);
    const std::string mark = "xserver listening on display ";
    const std::size_t at = log.find(mark);
    if (at != std::string::npos) {
      const std::size_t end = log.find_first_of("\r\n", at + mark.size());
      if (end != std::string::npos) display = log.substr(at + mark.size(), end - at - mark.size());
    }
  }
  ASSERT_FALSE(display.empty()) << log;

  ChildOptions host_options;
  host_options.args = {"XDG_RUNTIME_DIR=" + runtime.string(),
                       "WAYLAND_DISPLAY=" + socket,
                       "DISPLAY=" + display,
                       "/bin/bash",
                       "-c",
                       "\"$0\" & wait",
                       SIDECAR_BINARY};
  ChildProcess host("/usr/bin/env", host_options);
  // Weston's window manager empties _NET_WM_STATE: what stays visible above others is an
  // override-redirect window.
  auto floating = on_display(display, innocent("notes-viewer"), {"override", "120"});
  ASSERT_TRUE(floating->read_line(60s));
  std::vector<std::string> seen;
  const std::string expected =
      R"({"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"notes-viewer","owner_pid":)" +
      std::to_string(floating->pid()) +
      R"j(,"bundle_id":null,"window_layer":2,"window_alpha":0.85,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"override-redirect translucent window (opacity 0.85)","os_note":"xwayland"}})j";
  EXPECT_TRUE(wait_for_line(
      host, [&expected](const std::string& line) { return line == expected; }, 60s, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
    return line.starts_with(
        R"({"event":"coverage","payload":{"windows":"xwayland","windows_reason":null,)");
  })) << ::testing::PrintToString(seen);
  floating.reset();
  std::filesystem::remove_all(runtime);
}

TEST(SidecarScreen, RenamedX11CapturersAndAScreenshotAreReportedByTheirPidsThenEndedTheHostsNot) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/openbox") || !have("/usr/bin/xcompmgr") ||
      !have("/usr/bin/ffmpeg") || !have("/usr/bin/xwd")) {
    GTEST_SKIP() << "no X server, window manager, ffmpeg or xwd";
  }
  Desktop desktop;
  const auto share = [](pid_t pid, bool active) {
    return [pid, active](const std::string& line) {
      return event_tag(line) == "screen_share_detected" && is_about(line, pid) &&
             line.find(active ? R"("is_active":true)" : R"("is_active":false)") !=
                 std::string::npos;
    };
  };
  // A share begun before the sidecar, with the small always-on-top bar a browser shows then.
  const std::string early_program =
      renamed(SIDECAR_SCREEN_GRABBER, "notes", "sidecar-screen-tools-0");
  auto early = on_display(desktop.display, early_program, {"copy", "30", "bar", "408", "62"});
  const pid_t early_pid = early->pid();
  // The host reads the screen all along, through a child of its own.
  auto host = sidecar_under_host(desktop.display, {}, {}, true);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(
      *host,
      [](const std::string& line) { return line.find(R"("screen":"x11")") != std::string::npos; },
      60s, &seen))
      << ::testing::PrintToString(seen);

  // The share begun before is seen; its bar is the share's, no overlay, over the seconds an overlay
  // needs to be reported.
  ASSERT_TRUE(wait_for_line(*host, share(early_pid, true), 60s, &seen))
      << ::testing::PrintToString(seen);
  const auto overlay_give_up = Clock::now() + 8s;
  while (Clock::now() < overlay_give_up) {
    if (const auto line = host->read_line(500ms)) seen.push_back(*line);
  }
  early.reset();
  EXPECT_TRUE(wait_for_line(*host, share(early_pid, false), 60s, &seen))
      << ::testing::PrintToString(seen);
  for (const std::string& line : seen) {
    EXPECT_NE(event_tag(line), "stealth_overlay_detected") << line;
  }

  // A screenshot is a capture, named by its pid though its process is gone by then.
  auto shot =
      on_display(desktop.display, "/usr/bin/xwd", {"-root", "-silent", "-out", "/dev/null"});
  const pid_t shot_pid = shot->pid();
  ASSERT_TRUE(shot->wait_for_exit(60s));
  shot.reset();
  const auto shot_seen = wait_for_line(*host, share(shot_pid, true), 60s, &seen);
  ASSERT_TRUE(shot_seen) << ::testing::PrintToString(seen);
  EXPECT_NE(
      shot_seen->find(
          R"j("name":"xwd","exe":"/usr/bin/xwd","pid_verified":true,"reason":"read the X server's screen once)j"),
      std::string::npos)
      << *shot_seen;
  EXPECT_TRUE(wait_for_line(*host, share(shot_pid, false), 60s, &seen))
      << ::testing::PrintToString(seen);

  struct Capturer {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Capturer> capturers = {
      {renamed("/usr/bin/ffmpeg", "notes", "sidecar-screen-tools"),
       {"-nostdin", "-loglevel", "quiet", "-f", "x11grab", "-framerate", "30", "-video_size",
        "1280x800", "-i", desktop.display, "-f", "null", "-"}},
      {renamed(SIDECAR_SCREEN_GRABBER, "notes", "sidecar-screen-tools-2"), {"getimage", "30"}},
      {renamed(SIDECAR_SCREEN_GRABBER, "notes", "sidecar-screen-tools-3"), {"copy", "30"}},
      // Through a pixmap of its own, and in strips: neither read alone is large.
      {renamed(SIDECAR_SCREEN_GRABBER, "notes", "sidecar-screen-tools-4"), {"ownpixmap", "2"}},
      {renamed(SIDECAR_SCREEN_GRABBER, "notes", "sidecar-screen-tools-5"), {"strips", "2"}},
  };
  std::vector<pid_t> capturer_pids = {early_pid, shot_pid};
  for (const Capturer& capturer : capturers) {
    SCOPED_TRACE(capturer.args.front());
    auto reader = on_display(desktop.display, capturer.program, capturer.args);
    const pid_t pid = reader->pid();
    capturer_pids.push_back(pid);
    const auto started = wait_for_line(*host, share(pid, true), 60s, &seen);
    ASSERT_TRUE(started) << ::testing::PrintToString(seen);
    EXPECT_NE(started->find(R"j("method":"x11_capture","pid":)j" + std::to_string(pid) +
                            R"j(,"name":"notes","exe":")j" + capturer.program +
                            R"j(","pid_verified":true,"reason":"read)j"),
              std::string::npos)
        << *started;
    reader.reset();
    EXPECT_TRUE(wait_for_line(*host, share(pid, false), 60s, &seen))
        << ::testing::PrintToString(seen);
  }
  // The host's own share ends after its 20 s; its end is no stranger's share either, however
  // soon after its process the server lets its connection go.
  std::vector<pid_t> host_readers;
  std::ifstream children("/proc/" + std::to_string(host->pid()) + "/task/" +
                         std::to_string(host->pid()) + "/children");
  for (pid_t child = 0; children >> child;) {
    std::error_code error;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
    if (!error && exe.filename() == "timeout") host_readers.push_back(child);
  }
  const auto running = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const std::size_t end = fields.rfind(')');
    return end != std::string::npos && end + 2 < fields.size() && fields[end + 2] != 'Z';
  };
  const auto readers_give_up = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < readers_give_up &&
         std::any_of(host_readers.begin(), host_readers.end(), running)) {
    if (const auto line = host->read_line(500ms)) seen.push_back(*line);
  }
  // Two heartbeats more: the polls after the end have had their say.
  int beats = 0;
  const auto beats_give_up = Clock::now() + 120s;
  while (Clock::now() < beats_give_up && beats < 2) {
    const auto line = host->read_line(500ms);
    if (!line) continue;
    seen.push_back(*line);
    if (event_tag(*line) == "heartbeat") ++beats;
  }
  // Only the capturers' shares were reported, not the host's own reader.
  for (const std::string& line : seen) {
    if (event_tag(line) != "screen_share_detected") continue;
    EXPECT_TRUE(std::any_of(capturer_pids.begin(), capturer_pids.end(), [&line](pid_t pid) {
      return is_about(line, pid);
    })) << line;
  }
  for (const char* folder :
       {"sidecar-screen-tools-0", "sidecar-screen-tools", "sidecar-screen-tools-2",
        "sidecar-screen-tools-3", "sidecar-screen-tools-4", "sidecar-screen-tools-5"}) {
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                (std::string(folder) + "-" + std::to_string(getpid())));
  }
}

TEST(SidecarWindows, AnOverlayUnderAManagerThatNestsItsClientsDeepIsReportedWithItsPid) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/xcompmgr")) GTEST_SKIP() << "no X server";
  // Frame, wrapper, client, as KWin nests them.
  Desktop desktop(false, {}, SIDECAR_NESTING_MANAGER);
  auto host = sidecar_under_host(desktop.display);
  auto panel = on_display(desktop.display, innocent("notes"), {"panel", "120"});
  ASSERT_TRUE(panel->read_line(60s));
  std::vector<std::string> seen;
  const auto found = wait_for_line(
      *host,
      [&panel](const std::string& line) {
        return is_window_finding(line) && is_about(line, panel->pid());
      },
      120s, &seen);
  ASSERT_TRUE(found) << ::testing::PrintToString(seen);
  EXPECT_NE(found->find(R"("owner_name":"notes")"), std::string::npos) << *found;
  EXPECT_NE(found->find("always-on-top click-through window"), std::string::npos) << *found;
}

TEST(SidecarWindows, TwoSocketsOfOneServerAreOneDisplay) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/openbox") || !have("/usr/bin/xcompmgr")) {
    GTEST_SKIP() << "no X server or window manager";
  }
  Desktop named;
  // A second name for the named display's server, and a display of its own beside it.
  const std::string alias = std::to_string(free_display());
  std::filesystem::create_hard_link("/tmp/.X11-unix/X" + named.display.substr(1),
                                    "/tmp/.X11-unix/X" + alias);
  Desktop other;
  auto host = sidecar_under_host(named.display);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(
      *host,
      [&other](const std::string& line) {
        return line.find("X display " + other.display) != std::string::npos;
      },
      120s, &seen))
      << ::testing::PrintToString(seen);
  for (const std::string& line : seen) {
    EXPECT_EQ(line.find("X display :" + alias), std::string::npos) << line;
  }
  std::filesystem::remove("/tmp/.X11-unix/X" + alias);
}

TEST(SidecarWindows, AnOverlayAndAReaderOnTheUsersOtherDisplayAreReportedWhereTheyAre) {
  if (!have("/usr/bin/Xvfb") || !have("/usr/bin/openbox") || !have("/usr/bin/xcompmgr") ||
      !have("/usr/bin/xauth")) {
    GTEST_SKIP() << "no X server, window manager or xauth";
  }
  // The host on one display, while the candidate's overlay and screen reader run on another of
  // theirs, each display with a cookie of its own, both in the user's authority file.
  Desktop hosts(true, "00112233445566778899aabbccddeeff");
  Desktop other(true, "ffeeddccbbaa99887766554433221100");
  const std::string users_file = hosts.authority + "-user";
  run_command("xauth -f " + users_file + " merge " + hosts.authority + " " + other.authority);
  auto host = sidecar_under_host(hosts.display, {}, users_file);
  auto overlay = on_display(other.display, innocent("notes"), {"override", "120"}, other.authority);
  ASSERT_TRUE(overlay->read_line(60s));
  const std::string reader_program =
      renamed(SIDECAR_SCREEN_GRABBER, "lens", "sidecar-screen-tools-other");
  auto reader = on_display(other.display, reader_program, {"getimage", "30"}, other.authority);

  const std::string where = "; on X display " + other.display + "\"";
  std::vector<std::string> seen;
  const auto reported = [&](pid_t pid, const std::string& tag) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& line) {
      return event_tag(line) == tag && is_about(line, pid) && line.find(where) != std::string::npos;
    });
  };
  const auto both = [&] {
    return reported(overlay->pid(), "stealth_overlay_detected") &&
           reported(reader->pid(), "screen_share_detected");
  };
  const auto deadline = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < deadline && !both()) {
    if (const auto line = host->read_line(1s)) seen.push_back(*line);
  }
  EXPECT_TRUE(both()) << ::testing::PrintToString(seen);
  // The host's display gives the coverage; its reasons say which other display is followed.
  const std::string coverage =
      R"({"event":"coverage","payload":{"windows":"x11","windows_reason":"also following X display )" +
      other.display + R"(","audio":"none","audio_reason":")";
  EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                         [&](const std::string& line) { return line.starts_with(coverage); }),
            seen.end())
      << ::testing::PrintToString(seen);
  std::filesystem::remove(users_file);
  std::filesystem::remove_all(std::filesystem::path(reader_program).parent_path());
}

}  // namespace
}  // namespace sidecar::testing
