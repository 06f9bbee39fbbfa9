// The audio check on a real PipeWire session that the test starts itself (the daemon, its session
// manager and its pulse server, under a runtime folder and a session bus of the test's own, with a
// null sink and a null source): a renamed program that records the speakers is reported with its
// real pid, ordinary uses of audio never are, and no state of the daemon stops the heartbeats.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

bool have_pipewire() {
  return have("/usr/bin/pipewire") && have("/usr/bin/wireplumber") &&
         have("/usr/bin/pipewire-pulse") && have("/usr/bin/pactl") && have("/usr/bin/pw-cat") &&
         have("/usr/bin/pacat") && have("/usr/bin/dbus-daemon") && have("/usr/bin/python3");
}

// A session of the test's own, ended with the object.
struct AudioSession {
  std::filesystem::path runtime;
  std::vector<std::string> env;
  std::unique_ptr<ChildProcess> bus, daemon, manager, pulse;

  // In a folder of its own, or in `runtime_in` (created, and removed with the session).
  explicit AudioSession(const std::filesystem::path& runtime_in = {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sidecar-audio-XXXXXX").string();
    if (runtime_in.empty()) {
      runtime = mkdtemp(pattern.data());
    } else {
      runtime = runtime_in;
      std::filesystem::create_directories(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    }
    env = {"XDG_RUNTIME_DIR=" + runtime.string(),
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
           "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
           "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string()};
    bus = start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile",
                                         "--address=unix:path=" + (runtime / "bus").string()});
    wait_for_file(runtime / "bus");
    start_daemon();
    manager = start("/usr/bin/wireplumber", {});
    pulse = start("/usr/bin/pipewire-pulse", {});
    wait_for_file(runtime / "pulse" / "native");
    // The speakers, and a microphone.
    run("pactl load-module module-null-sink sink_name=speakers "
        "sink_properties=device.description=Speakers");
    run("pactl load-module module-null-sink sink_name=mic media.class=Audio/Source/Virtual");
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline &&
           run("pactl list short sources | grep -q speakers.monitor").status != 0) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ~AudioSession() {
    pulse.reset();
    manager.reset();
    daemon.reset();
    bus.reset();
    std::filesystem::remove_all(runtime);
  }

  void start_daemon() {
    daemon = start("/usr/bin/pipewire", {});
    wait_for_file(runtime / "pipewire-0");
  }

  // A program of the session, its diagnostics dropped.
  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args) {
    ChildOptions options;
    options.args = {"-c", "exec env \"$@\" 2>/dev/null", "sh"};
    options.args.insert(options.args.end(), env.begin(), env.end());
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/sh", options);
  }
  CommandResult run(const std::string& command) {
    std::string line = "env";
    for (const std::string& each : env) line += " '" + each + "'";
    return run_command(line + " sh -c '" + command + "' 2>/dev/null");
  }
  static void wait_for_file(const std::filesystem::path& path) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !std::filesystem::exists(path)) {
      std::this_thread::sleep_for(50ms);
    }
  }
};

// A copy of a program under a name that matches nothing the sidecar knows.
std::string renamed(const std::string& program, const std::string& name) {
  return testing::renamed(program, name, "sidecar-audio-tools");
}

// A minute of a quiet tone, for playback.
std::string tone() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("sidecar-tone-" + std::to_string(getpid()) + ".wav");
  const std::uint32_t rate = 48000, frames = rate * 60, bytes = frames * 2;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>((i % 100) * 40));
  return path.string();
}

// The sidecar under a host of its own (a shell), with the session's environment or `env`, and
// without a display unless `env` names one.
std::unique_ptr<ChildProcess> sidecar_under_host(const std::vector<std::string>& env) {
  ChildOptions options;
  options.args = {"-u", "DISPLAY"};
  options.args.insert(options.args.end(), env.begin(), env.end());
  options.args.insert(options.args.end(), {"/bin/bash", "-c", "\"$0\" & wait", SIDECAR_BINARY});
  return std::make_unique<ChildProcess>("/usr/bin/env", options);
}

bool is_capture(const std::string& line) { return event_tag(line) == "audio_capture_detected"; }

std::string audio_coverage(const std::string& line) {
  if (event_tag(line) != "coverage") return {};
  const std::string key = R"("audio":")";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
}

// Whether the sidecar says it hears audio as `coverage` ("pipewire", "none") before a hang's
// deadline.
bool wait_for_audio_coverage(ChildProcess& host, const std::string& coverage,
                             std::vector<std::string>& seen) {
  return wait_for_line(
             host,
             [&coverage](const std::string& line) { return audio_coverage(line) == coverage; }, 60s,
             &seen)
      .has_value();
}

// Whether the sidecar reports a capture by `recorder` before a hang's deadline.
bool wait_for_capture_by(ChildProcess& host, const ChildProcess& recorder,
                         std::vector<std::string>& seen) {
  const pid_t pid = recorder.pid();
  return wait_for_line(
             host,
             [pid](const std::string& line) { return is_capture(line) && is_about(line, pid); },
             120s, &seen)
      .has_value();
}

std::string expected_capture(const ChildProcess& recorder, const std::string& path,
                             const std::string& kind, const std::string& reason) {
  const std::string name = std::filesystem::path(path).filename().string();
  return R"({"event":"audio_capture_detected","payload":{"pid":)" + std::to_string(recorder.pid()) +
         R"(,"name":")" + name + R"(","exe":")" + path + R"(","captures":")" + kind +
         R"(","pid_verified":true,"reason":")" + reason + R"("}})";
}

TEST(SidecarAudio, RenamedRecordersOfTheSpeakersAreReportedAndOrdinaryUsesAreNot) {
  if (!have_pipewire()) GTEST_SKIP() << "no PipeWire session tools";
  AudioSession session;
  auto host = sidecar_under_host(session.env);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_audio_coverage(*host, "pipewire", seen)) << ::testing::PrintToString(seen);

  // Ordinary uses: playback, a microphone recorded, a level meter on the speakers.
  const std::string wav = tone();
  // What the recorders write goes with the session's folder.
  const auto out = [&session](const std::string& name) {
    return (session.runtime / (name + ".wav")).string();
  };
  auto playback = session.start("/usr/bin/pw-cat", {"--playback", "--target", "speakers", wav});
  auto paplay = session.start("/usr/bin/pacat", {"--playback", "-d", "speakers", wav});
  auto microphone = session.start("/usr/bin/pw-cat", {"--record", "--target", "mic", out("mic")});
  auto pulse_microphone = session.start("/usr/bin/pacat", {"--record", "-d", "mic"});
  auto meter = session.start("/usr/bin/python3", {SIDECAR_LEVEL_METER, "speakers.monitor"});
  ASSERT_TRUE(meter->read_line(60s));
  // Long enough for each to be seen and judged several times over.
  const auto quiet_until = Clock::now() + 8s;
  while (Clock::now() < quiet_until) {
    if (const auto line = host->read_line(500ms)) {
      seen.push_back(*line);
      EXPECT_FALSE(is_capture(*line)) << *line;
    }
  }

  // Two recorders of the speakers, each under a name that matches nothing.
  const std::string native = renamed("/usr/bin/pw-cat", "quietpal");
  const std::string pulse = renamed("/usr/bin/pacat", "sundial");
  auto native_recorder = session.start(
      native, {"--record", "-P", "{ stream.capture.sink=true }", "--target", "speakers", out("q")});
  auto pulse_recorder = session.start(pulse, {"--record", "-d", "speakers.monitor"});
  const std::string monitor = "records the audio output (monitor of 'Speakers')";
  const std::vector<std::string> expected = {
      expected_capture(*native_recorder, native, "sink_monitor", monitor),
      expected_capture(*pulse_recorder, pulse, "sink_monitor", monitor)};
  std::vector<std::string> found;
  const auto deadline = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < deadline && found.size() < 2) {
    const auto line = host->read_line(1s);
    if (!line) continue;
    seen.push_back(*line);
    if (is_capture(*line)) found.push_back(*line);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> wanted = expected;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(found, wanted) << ::testing::PrintToString(seen);
  std::filesystem::remove_all(std::filesystem::path(native).parent_path());
  std::filesystem::remove(wav);
}

TEST(SidecarAudio, CoverageSaysWhatItSeesAndNoStateOfTheDaemonStopsTheHeartbeats) {
  if (!have_pipewire()) GTEST_SKIP() << "no PipeWire session tools";
  // No runtime folder at all, and one without a daemon.
  for (const auto& [env, reason] : std::vector<std::pair<std::string, std::string>>{
           {"-uXDG_RUNTIME_DIR", "XDG_RUNTIME_DIR is not set"},
           {"XDG_RUNTIME_DIR=/nonexistent", "the runtime folder does not exist"},
           {"XDG_RUNTIME_DIR=/tmp", "no PipeWire socket in the runtime folder"}}) {
    SCOPED_TRACE(reason);
    auto host = sidecar_under_host({env});
    EXPECT_TRUE(wait_for_line(
        *host,
        [&reason](const std::string& line) {
          return line.find(R"("audio":"none","audio_reason":")" + reason + "\"") !=
                 std::string::npos;
        },
        60s));
  }

  AudioSession session;
  auto host = sidecar_under_host(session.env);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_audio_coverage(*host, "pipewire", seen)) << ::testing::PrintToString(seen);

  // A stopped daemon: the connection stands, nothing answers. The heartbeats go on, the sidecar
  // says it cannot hear, and a capture started meanwhile is reported once the daemon runs again.
  kill(session.daemon->pid(), SIGSTOP);
  const std::string pulse = renamed("/usr/bin/pacat", "sundial");
  auto recorder = session.start(pulse, {"--record", "-d", "speakers.monitor"});
  std::vector<Clock::time_point> beats;
  bool deaf = false;
  const auto give_up = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < give_up && !(deaf && beats.size() >= 2)) {
    const auto line = host->read_line(500ms);
    if (!line) continue;
    seen.push_back(*line);
    if (event_tag(*line) == "heartbeat") beats.push_back(Clock::now());
    deaf = deaf ||
           line->find(R"("audio":"none","audio_reason":"the PipeWire daemon does not answer")") !=
               std::string::npos;
  }
  kill(session.daemon->pid(), SIGCONT);
  EXPECT_TRUE(deaf) << ::testing::PrintToString(seen);
  EXPECT_GE(beats.size(), 2U) << ::testing::PrintToString(seen);
  // A heartbeat falls due 5 s after the last line and goes with the next poll; only a loop held
  // up by the server leaves a gap this long.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LT(beats[i] - beats[i - 1], 20s);
  EXPECT_TRUE(wait_for_capture_by(*host, *recorder, seen)) << ::testing::PrintToString(seen);

  // A daemon that dies: nothing heard; one that starts again: heard again.
  recorder.reset();
  session.daemon.reset();
  EXPECT_TRUE(wait_for_audio_coverage(*host, "none", seen)) << ::testing::PrintToString(seen);
  session.start_daemon();
  EXPECT_TRUE(wait_for_audio_coverage(*host, "pipewire", seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(host->running());
  std::filesystem::remove_all(std::filesystem::path(pulse).parent_path());
}

// A display number no X server of this machine uses.
int free_display_number() {
  int number = 400 + getpid() % 300;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  return number;
}

// An Xvfb on display `number`, once its socket is there.
std::unique_ptr<ChildProcess> start_xvfb(int number) {
  ChildOptions options;
  options.args = {"-c",
                  "exec \"$@\" 2>/dev/null",
                  "sh",
                  "/usr/bin/Xvfb",
                  ":" + std::to_string(number),
                  "-nolisten",
                  "tcp"};
  auto server = std::make_unique<ChildProcess>("/bin/sh", options);
  AudioSession::wait_for_file("/tmp/.X11-unix/X" + std::to_string(number));
  std::this_thread::sleep_for(500ms);
  return server;
}

void remove_display_files(int number) {
  std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number));
  std::filesystem::remove("/tmp/.X" + std::to_string(number) + "-lock");
}

std::string window_coverage(const std::string& line) {
  if (event_tag(line) != "coverage") return {};
  const std::string key = R"("windows":")";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
}

TEST(SidecarAudio, AStoppedXServerHoldsUpNeitherTheAudioCheckNorThePolls) {
  if (!have_pipewire() || !have("/usr/bin/Xvfb")) GTEST_SKIP() << "no PipeWire or X server";
  AudioSession session;
  // An X server that was stopped before the sidecar came: its socket takes the connection, and
  // nothing ever answers.
  const int number = free_display_number();
  const std::string display = ":" + std::to_string(number);
  auto server = start_xvfb(number);
  kill(server->pid(), SIGSTOP);

  std::vector<std::string> env = session.env;
  env.push_back("DISPLAY=" + display);
  auto host = sidecar_under_host(env);
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_for_line(
      *host,
      [](const std::string& line) {
        return line.find(R"("windows_reason":"the X server does not answer","audio":"pipewire")") !=
               std::string::npos;
      },
      120s, &seen))
      << ::testing::PrintToString(seen);
  const std::string pulse = renamed("/usr/bin/pacat", "sundial");
  auto recorder = session.start(pulse, {"--record", "-d", "speakers.monitor"});
  EXPECT_TRUE(wait_for_capture_by(*host, *recorder, seen)) << ::testing::PrintToString(seen);
  kill(server->pid(), SIGCONT);
  server.reset();
  remove_display_files(number);
  std::filesystem::remove_all(std::filesystem::path(pulse).parent_path());
}

TEST(SidecarAudio, AnXServerAndAPipeWireDaemonStoppedKilledAndRestartedTogetherHoldUpNoPoll) {
  if (!have_pipewire() || !have("/usr/bin/Xvfb")) GTEST_SKIP() << "no PipeWire or X server";
  AudioSession session;
  const int number = free_display_number();
  auto server = start_xvfb(number);
  std::vector<std::string> env = session.env;
  env.push_back("DISPLAY=:" + std::to_string(number));
  auto host = sidecar_under_host(env);
  std::vector<std::string> seen;
  const auto both = [](const std::string& windows, const std::string& audio) {
    return [windows, audio](const std::string& line) {
      return window_coverage(line) == windows && audio_coverage(line) == audio;
    };
  };
  ASSERT_TRUE(wait_for_line(*host, both("x11", "pipewire"), 60s, &seen))
      << ::testing::PrintToString(seen);

  // Both stopped at once: the heartbeats go on, and the sidecar says it can neither see nor hear.
  kill(server->pid(), SIGSTOP);
  kill(session.daemon->pid(), SIGSTOP);
  std::vector<Clock::time_point> beats;
  bool blind_and_deaf = false;
  const auto give_up = Clock::now() + 120s;  // only a hang takes this long
  while (Clock::now() < give_up && !(blind_and_deaf && beats.size() >= 2)) {
    const auto line = host->read_line(500ms);
    if (!line) continue;
    seen.push_back(*line);
    if (event_tag(*line) == "heartbeat") beats.push_back(Clock::now());
    blind_and_deaf =
        blind_and_deaf ||
        line->find(R"("windows":"none","windows_reason":"the X server does not answer",)"
                   R"("audio":"none","audio_reason":"the PipeWire daemon does not answer",)"
                   R"("screen":"none","screen_reason":"X11: the X server does not answer; )"
                   R"(PipeWire: the PipeWire daemon does not answer")") != std::string::npos;
  }
  kill(server->pid(), SIGCONT);
  kill(session.daemon->pid(), SIGCONT);
  EXPECT_TRUE(blind_and_deaf) << ::testing::PrintToString(seen);
  EXPECT_GE(beats.size(), 2U) << ::testing::PrintToString(seen);
  // A heartbeat falls due 5 s after the last line and goes with the next poll; only a loop held
  // up by the server leaves a gap this long.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LT(beats[i] - beats[i - 1], 20s);
  EXPECT_TRUE(wait_for_line(*host, both("x11", "pipewire"), 60s, &seen))
      << ::testing::PrintToString(seen);

  // Both killed, then both started again.
  server.reset();
  remove_display_files(number);
  session.daemon.reset();
  EXPECT_TRUE(wait_for_line(*host, both("none", "none"), 60s, &seen))
      << ::testing::PrintToString(seen);
  server = start_xvfb(number);
  session.start_daemon();
  EXPECT_TRUE(wait_for_line(*host, both("x11", "pipewire"), 60s, &seen))
      << ::testing::PrintToString(seen);
  // Screen captures are watched again both ways.
  const auto screen_both = [](const std::string& line) {
    return line.find(R"("screen":"x11+pipewire","screen_reason":null)") != std::string::npos;
  };
  if (seen.empty() || !screen_both(seen.back())) {
    EXPECT_TRUE(wait_for_line(*host, screen_both, 60s, &seen)) << ::testing::PrintToString(seen);
  }
  EXPECT_TRUE(host->running());
  server.reset();
  remove_display_files(number);
}

// The compositor's own screen-cast API (GNOME's, without a dialog), and a reader of its stream.
bool have_screen_cast() {
  return have("/usr/bin/mutter") && have("/usr/bin/gst-launch-1.0") &&
         std::filesystem::exists("/usr/lib/python3/dist-packages/gi");
}

std::vector<std::string> reader_args(const std::string& node) {
  return {"pipewiresrc", "path=" + node, "!", "videoconvert", "!", "fakesink"};
}

TEST(SidecarScreen, ARenamedReaderOfTheScreenIsReportedByItsPidThenEndedAndTheHostsNever) {
  if (!have_pipewire() || !have_screen_cast()) GTEST_SKIP() << "no mutter or GStreamer";
  AudioSession session;
  auto compositor = session.start(
      "/usr/bin/mutter", {"--headless", "--virtual-monitor", "1280x800", "--wayland", "--no-x11"});
  AudioSession::wait_for_file(session.runtime / "wayland-0");
  // The session of a screen cast, kept as long as this child runs; it prints the stream's node.
  std::unique_ptr<ChildProcess> cast;
  std::optional<std::string> node;
  for (int attempt = 0; attempt < 20 && !node; ++attempt) {
    cast = session.start("/usr/bin/python3", {SIDECAR_SCREENCAST});
    node = cast->read_line(10s);
  }
  ASSERT_TRUE(node);

  // The host reads the screen too, through a child of its own, which ends with the host.
  const std::string reader = renamed("/usr/bin/gst-launch-1.0", "notes");
  ChildOptions options;
  options.args = {"-u", "DISPLAY"};
  options.args.insert(options.args.end(), session.env.begin(), session.env.end());
  options.args.insert(options.args.end(),
                      {"/bin/bash", "-c",
                       "\"$0\" & setpriv --pdeathsig KILL \"$1\" pipewiresrc path=\"$2\" ! "
                       "videoconvert ! fakesink >/dev/null 2>&1 & wait",
                       SIDECAR_BINARY, reader, *node});
  auto host = std::make_unique<ChildProcess>("/usr/bin/env", options);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_line(
      *host,
      [](const std::string& line) {
        return line.find(R"("screen":"pipewire")") != std::string::npos;
      },
      60s, &seen))
      << ::testing::PrintToString(seen);

  auto stranger = session.start(reader, reader_args(*node));
  const pid_t pid = stranger->pid();
  const auto share = [pid](bool active) {
    return [pid, active](const std::string& line) {
      return event_tag(line) == "screen_share_detected" && is_about(line, pid) &&
             line.find(active ? R"("is_active":true)" : R"("is_active":false)") !=
                 std::string::npos;
    };
  };
  const auto started = wait_for_line(*host, share(true), 120s, &seen);
  ASSERT_TRUE(started) << ::testing::PrintToString(seen);
  EXPECT_EQ(
      *started,
      R"j({"event":"screen_share_detected","payload":{"is_active":true,"method":"pipewire_screencast","pid":)j" +
          std::to_string(pid) + R"j(,"name":"notes","exe":")j" + reader +
          R"j(","pid_verified":true,"reason":"reads the screen published by mutter (PipeWire node )j" +
          *node + R"j()"}})j");
  stranger.reset();
  EXPECT_TRUE(wait_for_line(*host, share(false), 60s, &seen)) << ::testing::PrintToString(seen);
  // Only the stranger's share was ever reported: the host's own reader never.
  for (const std::string& line : seen) {
    if (event_tag(line) == "screen_share_detected") {
      EXPECT_TRUE(is_about(line, pid)) << line;
    }
  }
  std::filesystem::remove_all(std::filesystem::path(reader).parent_path());
}

// A PulseAudio daemon of the test's own, run directly with its own modules in a private runtime
// folder: speakers (a null sink) and a microphone (a null source).
struct PulseDaemon {
  std::filesystem::path runtime;
  std::vector<std::string> env;
  std::unique_ptr<ChildProcess> daemon;

  PulseDaemon() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sidecar-pulse-XXXXXX").string();
    runtime = mkdtemp(pattern.data());
    env = {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + runtime.string(),
           "PULSE_SERVER=unix:" + (runtime / "pulse" / "native").string()};
    start();
  }
  ~PulseDaemon() {
    daemon.reset();
    std::filesystem::remove_all(runtime);
  }
  void start() {
    ChildOptions options;
    options.args = {"-c", "exec env \"$@\" 2>/dev/null", "sh"};
    options.args.insert(options.args.end(), env.begin(), env.end());
    options.args.insert(
        options.args.end(),
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=speakers", "-L",
         "module-null-source source_name=mic"});
    daemon = std::make_unique<ChildProcess>("/bin/sh", options);
    AudioSession::wait_for_file(runtime / "pulse" / "native");
  }
  // A program with the daemon's environment and more, its diagnostics dropped.
  std::unique_ptr<ChildProcess> run(const std::string& program, std::vector<std::string> args,
                                    std::vector<std::string> more_env = {}) {
    ChildOptions options;
    options.args = {"-c", "exec env \"$@\" 2>/dev/null", "sh"};
    options.args.insert(options.args.end(), env.begin(), env.end());
    options.args.insert(options.args.end(), more_env.begin(), more_env.end());
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/sh", options);
  }
};

TEST(SidecarPulse, ARenamedRecorderOfTheMonitorIsSeenConnectingBehindAStolenPidOrdinaryUsesAreNot) {
  if (!have("/usr/bin/pulseaudio") || !have("/usr/bin/pacat")) GTEST_SKIP() << "no PulseAudio";
  PulseDaemon pulse;
  auto host = sidecar_under_host(pulse.env);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_audio_coverage(*host, "pulseaudio", seen)) << ::testing::PrintToString(seen);

  // Ordinary uses: a recording of the microphone, and playback.
  auto microphone = pulse.run("/usr/bin/pacat", {"-r", "-d", "mic", "/dev/null"});
  auto playback = pulse.run("/usr/bin/pacat", {"-p", "-d", "speakers", "/dev/zero"});
  // Given time to connect first, so that the recorder connects alone and is seen doing so.
  std::this_thread::sleep_for(3s);
  // A renamed recorder of the speakers that says it is pid 1 and a conferencing tool: seen
  // connecting, its claim is false and its pid is known for sure.
  const std::string recorder = renamed("/usr/bin/pacat", "notes");
  auto liar = pulse.run(recorder, {"-r", "-d", "speakers.monitor", "/dev/null"},
                        {"PULSE_PROP=application.process.id=1 application.name=zoom"});
  const pid_t pid = liar->pid();
  const auto found = wait_for_line(
      *host, [pid](const std::string& line) { return is_capture(line) && is_about(line, pid); },
      60s, &seen);
  ASSERT_TRUE(found) << ::testing::PrintToString(seen);
  EXPECT_EQ(
      *found,
      R"j({"event":"audio_capture_detected","payload":{"pid":)j" + std::to_string(pid) +
          R"j(,"name":"notes","exe":")j" + recorder +
          R"j(","captures":"sink_monitor","pid_verified":true,"reason":"records the audio output (monitor of 'speakers'); its claimed pid 1 was false"}})j");
  // A few more seconds: nothing about the microphone or the playback.
  const auto quiet_until = Clock::now() + 5s;
  while (Clock::now() < quiet_until) {
    if (const auto line = host->read_line(500ms)) seen.push_back(*line);
  }
  for (const std::string& line : seen) {
    if (is_capture(line)) {
      EXPECT_TRUE(is_about(line, pid)) << line;
    }
  }
  liar.reset();
  microphone.reset();
  playback.reset();

  // Stopped, the daemon is said not to answer; killed, not to run; started again, followed again.
  kill(pulse.daemon->pid(), SIGSTOP);
  EXPECT_TRUE(wait_for_line(
      *host,
      [](const std::string& line) {
        return line.find(
                   R"("audio":"none","audio_reason":"the PulseAudio daemon does not answer")") !=
               std::string::npos;
      },
      60s, &seen))
      << ::testing::PrintToString(seen);
  kill(pulse.daemon->pid(), SIGCONT);
  EXPECT_TRUE(wait_for_audio_coverage(*host, "pulseaudio", seen)) << ::testing::PrintToString(seen);
  pulse.daemon.reset();
  EXPECT_TRUE(wait_for_audio_coverage(*host, "none", seen)) << ::testing::PrintToString(seen);
  std::filesystem::remove(pulse.runtime / "pulse" / "native");
  pulse.start();
  EXPECT_TRUE(wait_for_audio_coverage(*host, "pulseaudio", seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(host->running());
  std::filesystem::remove_all(std::filesystem::path(recorder).parent_path());
}

TEST(SidecarAudio, ARecorderInTheUsersSessionIsReportedWhileTheHostIsNamedAnIdleOne) {
  if (!have_pipewire()) GTEST_SKIP() << "no PipeWire session tools";
  // The user's session in the user's runtime folder, when no session runs there; the host is
  // started with the environment of a second, idle session the candidate started.
  const std::filesystem::path users_folder = "/run/user/" + std::to_string(getuid());
  std::error_code error;
  const bool folder_free = !std::filesystem::exists(users_folder, error);
  AudioSession users(folder_free ? users_folder : std::filesystem::path());
  AudioSession idle;
  auto host = sidecar_under_host(idle.env);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_audio_coverage(*host, "pipewire", seen)) << ::testing::PrintToString(seen);

  const std::string native = renamed("/usr/bin/pw-cat", "quietpal");
  auto recorder = users.start(native, {"--record", "-P", "{ stream.capture.sink=true }", "--target",
                                       "speakers", (users.runtime / "q.wav").string()});
  ASSERT_TRUE(wait_for_capture_by(*host, *recorder, seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(),
            expected_capture(*recorder, native, "sink_monitor",
                             "records the audio output (monitor of 'Speakers'); on the PipeWire "
                             "session at " +
                                 (users.runtime / "pipewire-0").string()));
  std::filesystem::remove_all(std::filesystem::path(native).parent_path());
}

TEST(SidecarPulse, ARecorderOnTheUsersOtherDaemonIsReportedWhileTheHostIsNamedAnIdleOne) {
  if (!have("/usr/bin/pulseaudio") || !have("/usr/bin/pacat")) GTEST_SKIP() << "no PulseAudio";
  // Found by the listening socket its pulseaudio process holds, wherever it is bound.
  PulseDaemon users;
  PulseDaemon idle;
  auto host = sidecar_under_host(idle.env);
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_for_audio_coverage(*host, "pulseaudio", seen)) << ::testing::PrintToString(seen);
  const std::string program = renamed("/usr/bin/pacat", "sundial");
  auto recorder = users.run(program, {"-r", "-d", "speakers.monitor", "/dev/null"});
  ASSERT_TRUE(wait_for_capture_by(*host, *recorder, seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(),
            expected_capture(*recorder, program, "sink_monitor",
                             "records the audio output (monitor of 'speakers'); on the PulseAudio "
                             "daemon at " +
                                 (users.runtime / "pulse" / "native").string()));
  std::filesystem::remove_all(std::filesystem::path(program).parent_path());
}

}  // namespace
}  // namespace sidecar::testing
