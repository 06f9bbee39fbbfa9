/*
 * Tests the poll cycle, which writes at most one event per poll, and LinuxWatchdog, which is built
 * on it. FakeSteps stands in for the watchdog's rows: each row is a named step that logs its call
 * and returns offers. run_poll_cycle, with an EmitGate and StepTurns kept across polls, picks one
 * offer to write. The PollCycle tests show row order deciding among fresh offers, steps that
 * waited going before a step just served, and each key cooling for a minute after its report. The
 * LinuxWatchdog tests run the real rows over a FakeRoot /proc tree and fixture servers, moving a
 * monotonic clock by hand.
 */
#include "watchdog/poll_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

#include "events/json_writer.h"
#include "host/files.h"
#include "support/fake_root.h"
#include "support/fixture_machine.h"
#include "support/pipewire_graph.h"
#include "support/window_fixtures.h"
#include "watchdog/detection/emit_gate.h"
#include "watchdog/linux/heartbeat.h"
#include "watchdog/linux/linux_watchdog.h"

namespace sidecar {
namespace {

// Steps that report what a test sets, as rows in the watchdog's order, and log the order in
// which they are asked.
class FakeSteps {
 public:
  // Each field is what one row finds. The rows read the fields when called, so a test may change
  // them between polls.
  bool is_traced = false;
  std::optional<std::string_view> blind_reason;
  std::vector<std::string> indicators;
  std::vector<SuspiciousProcessPayload> records;
  std::vector<AiAssistantMatch> assistants;
  // This is the length of a gap between polls. The stop offer clears it once its line is written.
  std::optional<Duration> stopped;
  std::vector<OverlayWindowMatch> windows;
  std::vector<AudioCaptureMatch> captures;
  std::vector<ScreenShareMatch> shares;
  std::vector<ScreenSharePayload> shares_reported;
  std::optional<CoveragePayload> coverage;

  // The last heartbeat starts ten seconds back, so one is due on the first poll.
  Instant now{100, 0};
  Instant last_heartbeat = seconds_before(now, 10);
  std::vector<std::string> log;
  // The same turns, with the caller's gate, go into every run_poll_cycle, so the turn-taking the
  // tests expect builds up across polls.
  StepTurns turns;
  // The self findings, the tracer and the stop, carry this pid.
  static constexpr std::uint32_t own_pid = 812;

  // The rows are in priority order: when several steps offer fresh findings, the earlier row is
  // written. The names must equal the watchdog's step_names, which the test
  // TheWatchdogsRowsAreTheStepsInTheOrderTheseTestsDriveThem checks.
  std::vector<PollRow> rows() {
    // one turns an optional offer into zero or one offers. each makes one offer per match, so an
    // empty list makes no offer at all, which NoFindingAsksTheGateNothing relies on.
    const auto one = [](std::optional<Offer> offer) {
      std::vector<Offer> offers;
      if (offer) offers.push_back(std::move(*offer));
      return offers;
    };
    const auto each = [](auto matches, auto make) {
      std::vector<Offer> offers;
      for (auto& match : matches) offers.push_back(make(std::move(match)));
      return offers;
    };
    return {
        {"tracer",
         [=, this] {
           log.push_back("traced");
           return one(is_traced ? std::optional(tracer_offer(own_pid)) : std::nullopt);
         }},
        {"view",
         [=, this] {
           log.push_back("blind");
           return one(blind_reason ? std::optional(blind_offer(own_pid, *blind_reason))
                                   : std::nullopt);
         }},
        {"stop",
         [=, this] {
           log.push_back("stopped");
           return one(
               stopped ? std::optional(stop_offer(own_pid, *stopped, [this] { stopped.reset(); }))
                       : std::nullopt);
         }},
        {"vm",
         [=, this] {
           log.push_back("vm");
           return one(indicators.empty() ? std::nullopt : std::optional(vm_offer(indicators)));
         }},
        {"processes",
         [=, this] {
           log.push_back("suspicious");
           return each(records, process_offer);
         }},
        {"assistants",
         [=, this] {
           log.push_back("assistant");
           return each(assistants, assistant_offer);
         }},
        {"windows",
         [=, this] {
           log.push_back("windows");
           return each(windows, [](OverlayWindowMatch match) { return window_offer(match, ""); });
         }},
        {"audio",
         [=, this] {
           log.push_back("audio");
           return each(captures, [](AudioCaptureMatch match) { return audio_offer(match, ""); });
         }},
        {"screen",
         [=, this] {
           log.push_back("screen");
           return each(shares, [this](ScreenShareMatch match) {
             // The written callback hands back the match that left, so shares_reported holds only
             // payloads that were actually written.
             return screen_offer(match, "", [this](const ScreenShareMatch& written) {
               shares_reported.push_back(written.payload);
             });
           });
         }},
        {"coverage",
         [=, this] {
           log.push_back("coverage");
           return one(coverage
                          ? std::optional(coverage_offer(*coverage, [this] { coverage.reset(); }))
                          : std::nullopt);
         }},
        {"heartbeat",
         [=, this] {
           log.push_back("heartbeat");
           // The row makes no offer unless heartbeat_due says so. The offer defers heartbeat_step
           // until it is chosen; heartbeat_step then moves last_heartbeat to now and stamps the
           // wall clock, and 1 s and 999 ms give the timestamp 1999.
           if (!sidecar::heartbeat_due(last_heartbeat, now)) return std::vector<Offer>{};
           return one(heartbeat_offer([this] {
             return heartbeat_step(
                 last_heartbeat, [this] { return now; },
                 [] {
                   return Instant{1, 999'000'000};
                 });
           }));
         }},
    };
  }

  // This sets a tracer, a VM indicator, two process records and an assistant, all found at once.
  void find_everything() {
    is_traced = true;
    indicators = {"cpuid_hypervisor"};
    records = {{731, "obs", "Screen Recorder"}, {732, "gdb", "Debugger"}};
    assistants = {{977, "Cluely"}};
  }
};

std::string poll_json(FakeSteps& steps, EmitGate& gate) {
  // The log restarts with the table refresh each poll, so it shows the calls of one poll only.
  steps.log = {"refresh"};
  const auto event = run_poll_cycle(steps.rows(), gate, steps.turns, steps.now);
  return event ? to_json(*event) : "(none)";
}

using Log = std::vector<std::string>;

using testing::physical_machine;

TEST(PollCycle, StepsInTheirOrderThenEachWaitingStepInTurn) {
  FakeSteps steps;
  steps.find_everything();
  EmitGate gate;
  // Every row is called on every poll, whether or not it wins, so the log is the same each time.
  const Log every_step{"refresh",   "traced",  "blind", "stopped", "vm",       "suspicious",
                       "assistant", "windows", "audio", "screen",  "coverage", "heartbeat"};

  // Everything found at once: the order of the steps decides.
  EXPECT_EQ(
      poll_json(steps, gate),
      R"j({"event":"suspicious_process_detected","payload":{"pid":812,"name":"self","reason":"Process is being traced (status/TracerPid)"}})j");
  EXPECT_EQ(steps.log, every_step);

  // At 101 the tracer's key cools, and the view and stop rows offer nothing, so the VM row is
  // next.
  steps.now.sec += 1;
  EXPECT_EQ(
      poll_json(steps, gate),
      R"({"event":"vm_detected","payload":{"is_vm":true,"confidence":0.8,"indicators":["cpuid_hypervisor"]}})");
  EXPECT_EQ(steps.log, every_step);

  // At 102 the processes row gives its first record, obs. gdb waits behind it.
  steps.now.sec += 1;
  EXPECT_EQ(
      poll_json(steps, gate),
      R"({"event":"suspicious_process_detected","payload":{"pid":731,"name":"obs","reason":"Screen Recorder"}})");

  // The steps that have waited since the first poll come before the next record of a step just
  // served: the assistant, then the heartbeat, then gdb.
  steps.now.sec += 1;
  EXPECT_EQ(
      poll_json(steps, gate),
      R"({"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"Cluely","owner_pid":977,"bundle_id":null,"window_layer":0,"window_alpha":1.0,"matched_list":"denylist","capture_excluded":false,"method":"process_name","reason":"running process matches AI-assistant denylist: 'Cluely'","os_note":null}})");

  // At 104 the heartbeat, due since 100, is written, and heartbeat_step has set last_heartbeat to
  // now.
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), R"({"event":"heartbeat","payload":{"timestamp":1999}})");
  EXPECT_EQ(steps.last_heartbeat, steps.now);

  steps.now.sec += 1;
  EXPECT_EQ(
      poll_json(steps, gate),
      R"({"event":"suspicious_process_detected","payload":{"pid":732,"name":"gdb","reason":"Debugger"}})");

  // At 106 every finding is cooling and the next heartbeat is due only at 109. Nothing is written,
  // yet every row still ran.
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), "(none)");
  EXPECT_EQ(steps.log, every_step);

  // Sixty seconds after its first report the tracer comes back first.
  steps.now = {160, 0};
  EXPECT_NE(poll_json(steps, gate).find(R"("name":"self")"), std::string::npos);
}

TEST(PollCycle, AStreamOfFreshFindingsStarvesNoOtherStepNorTheHeartbeat) {
  FakeSteps steps;
  EmitGate gate;
  steps.assistants = {{977, "Cluely"}};
  std::vector<std::string> lines;
  // A new conferencing process every poll, each name a key of its own, for a minute.
  for (int poll = 0; poll < 60; ++poll) {
    // Each poll brings a fresh pid and name, so each record is a new key that has never cooled.
    steps.records = {{static_cast<std::uint32_t>(2000 + poll), "zoom-" + std::to_string(poll),
                      "Conferencing Tool"}};
    lines.push_back(poll_json(steps, gate));
    steps.now.sec += 1;
  }
  const auto first_with = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  };
  // first_with returns lines.size() when no line holds the text, so a missing assistant fails
  // here. The assistant must get out by the second poll, though a new record arrives on every
  // poll.
  EXPECT_LE(first_with(R"("owner_name":"Cluely")"), 1U);
  // Heartbeats keep their rhythm: the first at once, then every five or six seconds.
  std::vector<std::size_t> beats;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("heartbeat") != std::string::npos) beats.push_back(i);
  }
  // Sixty one-second polls must hold at least nine beats. A gap is six when a due beat waits one
  // poll behind another step.
  ASSERT_GE(beats.size(), 9U);
  EXPECT_LE(beats.front(), 2U);
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LE(beats[i] - beats[i - 1], 6U) << i;
  // And the stream itself is reported: every poll that served neither gives a new name.
  EXPECT_GE(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& line) { return line.find("zoom-") != std::string::npos; }),
            45);
}

TEST(PollCycle, ACoolingMatchNeverHidesTheNextOne) {
  const std::string heartbeat = R"({"event":"heartbeat","payload":{"timestamp":1999}})";
  FakeSteps steps;
  EmitGate gate;
  // A decoy, newer and so first, has been reported; the recorder behind it has not.
  steps.records = {{900, "gdbus", "Debugger"}, {731, "obs", "Screen Recorder"}};
  EXPECT_NE(poll_json(steps, gate).find(R"("name":"gdbus")"), std::string::npos);
  // The heartbeat has waited since the first poll; the recorder comes next.
  steps.now.sec += 1;
  // At 101 the heartbeat, due since 100, goes before the processes row that was just served.
  EXPECT_EQ(poll_json(steps, gate), heartbeat);
  steps.now.sec += 1;
  EXPECT_EQ(
      poll_json(steps, gate),
      R"({"event":"suspicious_process_detected","payload":{"pid":731,"name":"obs","reason":"Screen Recorder"}})");
  // Both cooling: nothing more until the heartbeat is due.
  steps.now.sec += 1;
  // At 103, gdbus reported at 100 and obs reported at 102 cool until 160 and 162, and the next
  // heartbeat is due only at 106.
  EXPECT_EQ(poll_json(steps, gate), "(none)");

  // The same for assistants: a cooling decoy first, the real one next.
  steps.assistants = {{990, "notes-on-cluely"}, {977, "Cluely"}};
  steps.now.sec += 1;
  EXPECT_NE(poll_json(steps, gate).find(R"("owner_name":"notes-on-cluely")"), std::string::npos);
  steps.now.sec += 1;
  EXPECT_NE(poll_json(steps, gate).find(R"("owner_name":"Cluely","owner_pid":977)"),
            std::string::npos);
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), heartbeat);
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), "(none)");  // every match cooling, heartbeat not yet due

  // A minute after its report each is offered again, one per poll, the heartbeat between.
  steps.now.sec = 160;
  // At 160, gdbus's minute is over. The heartbeat has been due since 111 but has not yet waited a
  // poll, so the processes row goes first. At 161 the heartbeat goes; at 162 obs, reported at 102,
  // is free.
  EXPECT_NE(poll_json(steps, gate).find(R"("name":"gdbus")"), std::string::npos);
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), heartbeat);
  steps.now.sec += 1;
  EXPECT_NE(poll_json(steps, gate).find(R"("name":"obs")"), std::string::npos);
}

TEST(PollCycle, AStopIsReportedOnceAndWaitsThroughTheCooldownInsteadOfBeingLost) {
  FakeSteps steps;
  EmitGate gate;
  // A 30 s gap and a VM indicator: the stop row comes before the VM row.
  steps.stopped = Duration{30, 0};
  steps.indicators = {"cpuid_hypervisor"};
  const std::string stop_line =
      R"j({"event":"suspicious_process_detected","payload":{"pid":812,"name":"self","reason":"Process did not run for 30 s (gap between polls)"}})j";
  EXPECT_EQ(poll_json(steps, gate), stop_line);
  EXPECT_FALSE(steps.stopped);
  steps.now.sec += 1;
  EXPECT_NE(poll_json(steps, gate).find("vm_detected"), std::string::npos);

  // A second stop within the minute waits for the cooldown, then is reported.
  steps.now.sec += 10;
  // A second gap arrives at 111. Its key, reported at 100, holds it back through 159. At 160 it is
  // written with its own length, 8 s, so it is not lost.
  steps.stopped = Duration{8, 0};
  while (steps.now.sec < 160) {
    EXPECT_EQ(poll_json(steps, gate).find("did not run"), std::string::npos) << steps.now.sec;
    steps.now.sec += 1;
  }
  EXPECT_NE(poll_json(steps, gate).find("did not run for 8 s"), std::string::npos);
  EXPECT_FALSE(steps.stopped);
}

TEST(PollCycle, SameNamedProcessesShareOneKey) {
  FakeSteps steps;
  EmitGate gate;
  steps.records = {{731, "obs", "Screen Recorder"}};
  EXPECT_NE(poll_json(steps, gate).find(R"("pid":731)"), std::string::npos);
  steps.now.sec += 1;
  // At 101 the same name comes under a different pid. The expected line is the heartbeat, not a
  // report of 990.
  steps.records = {{990, "obs", "Screen Recorder"}};
  EXPECT_EQ(poll_json(steps, gate), R"({"event":"heartbeat","payload":{"timestamp":1999}})");
}

TEST(PollCycle, NoFindingAsksTheGateNothing) {
  FakeSteps steps;
  EmitGate gate;
  EXPECT_EQ(poll_json(steps, gate), R"({"event":"heartbeat","payload":{"timestamp":1999}})");
  steps.now.sec += 1;
  EXPECT_EQ(poll_json(steps, gate), "(none)");
  // Had the empty lists been offered, these keys would be cooling now.
  steps.now.sec += 1;
  // The VM at 102 and an assistant with an empty name at 103 are each reported at once. So the
  // empty lists before them were never offered under any key.
  steps.indicators = {"cpuid_hypervisor"};
  EXPECT_NE(poll_json(steps, gate).find("vm_detected"), std::string::npos);
  steps.assistants = {{5, ""}};
  steps.now.sec += 1;
  EXPECT_NE(poll_json(steps, gate).find(R"("owner_name":"")"), std::string::npos);
}

TEST(PollCycle, CoolingVmIsReportedAgainWithTheIndicatorsOfThatLaterPoll) {
  FakeSteps steps;
  EmitGate gate;
  // Reported at 100. At 130 it is still cooling despite the new indicator. At 160 it is reported
  // again with the indicators of that poll, not those of the first.
  steps.indicators = {"cpuid_hypervisor"};
  EXPECT_NE(poll_json(steps, gate).find(R"(["cpuid_hypervisor"])"), std::string::npos);
  steps.indicators = {"cpuid_hypervisor", "mac_oui_vbox"};
  steps.now.sec += 30;
  EXPECT_EQ(poll_json(steps, gate).find("vm_detected"), std::string::npos);
  steps.now.sec += 30;
  EXPECT_NE(poll_json(steps, gate).find(R"(["cpuid_hypervisor","mac_oui_vbox"])"),
            std::string::npos);
}

TEST(LinuxWatchdog, FirstPollsSayWhatItSeesAndBeatAtOnceEvenSoonAfterBootThenWaitFiveSeconds) {
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42);
  Instant mono{3, 0};  // the monotonic clock starts at boot: ten seconds back lies before its zero
  // physical_machine gives a fixture platform whose monotonic clock reads mono, so the test moves
  // time by changing mono.
  LinuxWatchdog watchdog(physical_machine(proc.path(), mono));

  // The first poll reports coverage and the second, still at 3 s, the heartbeat. Polls at 4 to 7 s
  // give nothing, and 8 s, five seconds after the beat, gives the next.
  auto event = watchdog.poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(
      to_json(*event),
      R"({"event":"coverage","payload":{"windows":"none","windows_reason":"DISPLAY is not set","audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})");
  event = watchdog.poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(to_json(*event), R"({"event":"heartbeat","payload":{"timestamp":1765319742123}})");
  for (int second = 1; second <= 4; ++second) {
    mono.sec += 1;
    EXPECT_FALSE(watchdog.poll()) << second;
  }
  mono.sec += 1;
  EXPECT_TRUE(watchdog.poll());
}

TEST(LinuxWatchdog, ReportsAFixtureMachineInPriorityOrder) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42, "99");
  // obs is in the catalogue, and python3's arguments "interview coder" are on the denylist.
  testing::add_entry(proc, "300", 300, {"obs", 'S', 1, 0, 1, 200}, "obs\0"s, "/usr/bin/obs");
  testing::add_entry(proc, "400", 400, {"python3", 'S', 1, 0, 1, 150},
                     "python3\0interview\0coder\0"s, "/usr/bin/python3.11");

  Instant mono{1000, 0};
  LinuxWatchdog watchdog(physical_machine(proc.path(), mono));

  std::vector<std::string> lines;
  // Five polls a second apart give the tracer, the catalogue match and the assistant. Then come
  // coverage and heartbeat, both waiting since the first poll, in row order.
  for (int turn = 0; turn < 5; ++turn) {
    const auto event = watchdog.poll();
    lines.push_back(event ? to_json(*event) : "(none)");
    mono.sec += 1;
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"j({"event":"suspicious_process_detected","payload":{"pid":42,"name":"self","reason":"Process is being traced (status/TracerPid)"}})j",
          R"({"event":"suspicious_process_detected","payload":{"pid":300,"name":"obs","reason":"Screen Recorder"}})",
          R"({"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"python3","owner_pid":400,"bundle_id":null,"window_layer":0,"window_alpha":1.0,"matched_list":"denylist","capture_excluded":false,"method":"process_name","reason":"running process matches AI-assistant denylist: 'python3'","os_note":null}})",
          R"({"event":"coverage","payload":{"windows":"none","windows_reason":"DISPLAY is not set","audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})",
          R"({"event":"heartbeat","payload":{"timestamp":1765319742123}})",
      }));
}

TEST(LinuxWatchdog, VmIsAskedOnlyWithIndicatorsAndReportedWithThoseOfTheLaterPoll) {
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42);
  Instant mono{500, 0};
  bool hypervisor = false;
  std::optional<MacAddress> card;
  Platform platform = physical_machine(proc.path(), mono);
  // Leaf 1 sets bit 31 of its third register, the CPUID hypervisor-present bit, only while
  // hypervisor is true; every other leaf leaves it clear. The watchdog reports that bit as
  // cpuid_hypervisor.
  platform.cpuid = [&hypervisor](std::uint32_t leaf) {
    return std::optional<CpuidLeaf>(CpuidLeaf{1, 0, leaf == 1 && hypervisor ? 1U << 31 : 0, 0});
  };
  // There is no network card until the test sets one.
  platform.mac_address = [&card] { return card; };
  LinuxWatchdog watchdog(platform);
  const auto poll_once = [&] {
    const auto event = watchdog.poll();
    return event ? to_json(*event) : "(none)";
  };
  // A poll every second up to `sec`; the lines of the polls before it hold no VM report.
  const auto poll_at = [&](std::int64_t sec) {
    while (mono.sec + 1 < sec) {
      mono.sec += 1;
      EXPECT_EQ(poll_once().find("vm_detected"), std::string::npos) << mono.sec;
    }
    mono.sec = sec;
    return poll_once();
  };

  // take_coverage consumes the first poll's coverage line, so the poll at 500 is the heartbeat.
  testing::take_coverage(watchdog);
  EXPECT_NE(poll_at(500).find("heartbeat"), std::string::npos);
  hypervisor = true;
  EXPECT_EQ(
      poll_at(501),
      R"({"event":"vm_detected","payload":{"is_vm":true,"confidence":0.8,"indicators":["cpuid_hypervisor"]}})");
  // These first three bytes are what the watchdog reports as mac_oui_vbox. The VM key, reported at
  // 501, is written again at 561 with both indicators.
  card = MacAddress{{0x08, 0x00, 0x27, 0x12, 0x34, 0x56}};
  // Cooling until 59 s after the report.
  EXPECT_EQ(poll_at(560).find("vm_detected"), std::string::npos);
  EXPECT_EQ(
      poll_at(561),
      R"({"event":"vm_detected","payload":{"is_vm":true,"confidence":0.8,"indicators":["cpuid_hypervisor","mac_oui_vbox"]}})");
}

TEST(LinuxWatchdog, TheNextHeartbeatCountsFromWhenTheLastOneLeft) {
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42);
  Instant mono{500, 0};
  LinuxWatchdog watchdog(physical_machine(proc.path(), mono));
  testing::take_coverage(watchdog);
  ASSERT_TRUE(watchdog.poll());  // the first heartbeat, made at 500 s
  // Held back for the spacing of lines, it left at 500.6 s: the next is due at 505.6 s, so
  // heartbeats leave five seconds apart, not four and a bit.
  watchdog.line_written({500, 600'000'000});
  // Polls at 501.5 through 505.5 s all fall before 505.6, so each gives nothing.
  for (mono = {501, 500'000'000}; mono.sec <= 505; ++mono.sec) EXPECT_FALSE(watchdog.poll());
  mono = {505, 600'000'000};
  const auto beat = watchdog.poll();
  ASSERT_TRUE(beat);
  EXPECT_TRUE(std::holds_alternative<Heartbeat>(*beat));
}

TEST(LinuxWatchdog, AGapBetweenPollsLongerThanAnyWaitIsAFindingAboutItself) {
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42);
  Instant mono{500, 0};
  LinuxWatchdog watchdog(physical_machine(proc.path(), mono));
  const auto poll_after = [&](Instant span) {
    mono = later_by(mono, Duration{static_cast<std::uint64_t>(span.sec),
                                   static_cast<std::uint32_t>(span.nsec)});
    const auto event = watchdog.poll();
    return event ? to_json(*event) : "(none)";
  };
  testing::take_coverage(watchdog);
  EXPECT_NE(poll_after({0, 0}).find("heartbeat"), std::string::npos);
  // The longest wait and the machine's own delays: no finding.
  EXPECT_EQ(poll_after({3, 900'000'000}), "(none)");
  // At 506.4 s the gap is 2.5 s, short of a finding, though the heartbeat due since 505 may be the
  // line.
  EXPECT_EQ(poll_after({2, 500'000'000}).find("did not run"), std::string::npos);
  // Stopped for half a minute.
  EXPECT_EQ(
      poll_after({31, 0}),
      R"j({"event":"suspicious_process_detected","payload":{"pid":42,"name":"self","reason":"Process did not run for 31 s (gap between polls)"}})j");
  // The heartbeat, due while the 31 s stop line was written, follows one poll later.
  EXPECT_NE(poll_after({1, 0}).find("heartbeat"), std::string::npos);
}

// The sidecar (42) under its host (50) with a helper of the host's (51), and a stranger (60)
// named "notes".
void add_host_and_stranger(testing::FakeRoot& proc) {
  using namespace std::string_literals;
  // The stat records give 42 the parent 50 and 51 the parent 50, making 50 the host and 51 its
  // helper. 60's program lies under /home.
  testing::add_full_view(proc, 42);
  testing::add_entry(proc, "42", 42, {"watchdog-sidec", 'R', 50, 0x400100, 1, 100},
                     "watchdog-sidecar\0"s, "/usr/bin/watchdog-sidecar");
  testing::add_entry(proc, "50", 50, {"interview-app", 'S', 1, 0, 1, 90}, "app\0"s, "/opt/app");
  testing::add_entry(proc, "51", 51, {"app-helper", 'S', 50, 0, 1, 95}, "app\0"s, "/opt/app");
  testing::add_entry(proc, "60", 60, {"notes", 'S', 1, 0, 1, 99}, "notes\0"s, "/home/c/notes");
}

// A display with a fixture's windows, whose snapshot a test replaces between polls.
struct FixtureDisplay {
  // Each show replaces the pointer, and the windows lambda returns whatever is current at that
  // poll.
  std::shared_ptr<const WindowSnapshot> current;

  void show(WindowCoverage coverage, std::vector<WindowFacts> windows, std::string reason = {}) {
    auto snapshot = std::make_shared<WindowSnapshot>();
    snapshot->coverage = coverage;
    snapshot->reason = std::move(reason);
    snapshot->screen_width = 1920;
    snapshot->screen_height = 1080;
    snapshot->windows = std::move(windows);
    current = std::move(snapshot);
  }
};

TEST(LinuxWatchdog, AnOverlayWindowOfAStrangerIsReportedAfterFiveSecondsTheHostsNever) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  FixtureDisplay display;
  // There are three overlays: the host's helper 51, the stranger 60, and 70, which has no entry in
  // the process table.
  display.show(WindowCoverage::x11,
               {testing::assistant_overlay(0x51000, 51), testing::assistant_overlay(0x60000, 60),
                testing::assistant_overlay(0x70000, 70)});
  platform.servers = testing::servers_of({.windows = [&display] { return display.current; }});
  LinuxWatchdog watchdog(platform);

  std::vector<std::string> lines;
  // Coverage at 500 and the heartbeat at 501 go out before any window, and a window must be seen
  // for five seconds. 60 goes at 505 and 70 one poll later, since only one line leaves each poll.
  for (; mono.sec <= 506; ++mono.sec) {
    const auto event = watchdog.poll();
    if (event) lines.push_back(std::to_string(mono.sec) + " " + to_json(*event));
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"(500 {"event":"coverage","payload":{"windows":"x11","windows_reason":null,"audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})",
          R"(501 {"event":"heartbeat","payload":{"timestamp":1765319742123}})",
          // Five seconds after it was first seen; the host's helper never. A window whose
          // process is not in the table is named by its class.
          R"j(505 {"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"notes","owner_pid":60,"bundle_id":null,"window_layer":1,"window_alpha":1.0,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"always-on-top click-through window (ARGB, input 1x1, type panel)","os_note":"x11"}})j",
          R"j(506 {"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"Notes","owner_pid":70,"bundle_id":null,"window_layer":1,"window_alpha":1.0,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"always-on-top click-through window (ARGB, input 1x1, type panel)","os_note":"x11"}})j",
      }));
}

TEST(LinuxWatchdog, TheDesktopsOwnWindowsAreNotOverlaysWhenItsProgramIsTheSystems) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  // The window manager (xfwm4), the notification daemon, and the same roles played by programs
  // the candidate could have written: each holds what the desktop's would.
  testing::add_entry(proc, "70", 70, {"xfwm4", 'S', 1, 0, 1, 90}, "xfwm4\0"s, "/usr/bin/xfwm4");
  testing::add_entry(proc, "71", 71, {"xfce4-notifyd", 'S', 1, 0, 1, 90}, "xfce4-notifyd\0"s,
                     "/usr/lib/xfce4/notifyd/xfce4-notifyd");
  testing::add_entry(proc, "72", 72, {"python3", 'S', 1, 0, 1, 90}, "python3\0my_wm.py\0"s,
                     "/usr/bin/python3.11");
  testing::add_entry(proc, "73", 73, {"notifyd", 'S', 1, 0, 1, 90}, "notifyd\0"s,
                     "/home/c/notifyd");
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  // The origin stub reads the program path from the fake exe link and makes every file 0755. It
  // gives files under /home/ the owner 1000 and the rest root.
  platform.program_origin = [](const std::filesystem::path& root, std::uint32_t pid) {
    ProgramOrigin origin;
    const auto link = read_link((root / std::to_string(pid) / "exe").string());
    if (!link) return std::optional<ProgramOrigin>();
    origin.program = *link;
    origin.mode = S_IFREG | 0755;
    origin.owner = origin.program.starts_with("/home/") ? 1000 : 0;
    return std::optional(origin);
  };
  std::uint32_t notifier = 71;
  // The service is read through notifier on each poll, so changing notifier later moves the
  // exemption.
  platform.notification_service = [&notifier] { return std::optional(notifier); };
  FixtureDisplay display;
  // show builds five windows: the manager's switcher (override-redirect, not above, no input
  // shape), the daemon's notification, a panel of the daemon's that is not a notification, and one
  // each for the python window manager and the home-folder daemon.
  const auto show = [&display](std::uint32_t manager, std::uint32_t compositor) {
    WindowFacts switcher = testing::assistant_overlay(0x7000, 70);  // the alt-tab switcher
    switcher.override_redirect = true;
    switcher.above = false;
    switcher.input.reset();
    WindowFacts notification = testing::assistant_overlay(0x7100, 71);  // a critical one
    notification.override_redirect = true;
    notification.types = window_type_notification;
    WindowFacts daemons_other = testing::assistant_overlay(0x7101, 71);  // not a notification
    WindowFacts fake_wm = testing::assistant_overlay(0x7200, 72);
    WindowFacts fake_notification = testing::assistant_overlay(0x7300, 73);
    fake_notification.types = window_type_notification;
    display.show(WindowCoverage::x11,
                 {switcher, notification, daemons_other, fake_wm, fake_notification});
    // show() takes no pids, so the snapshot is copied and the manager and compositor pids are set
    // on the copy.
    auto snapshot = std::make_shared<WindowSnapshot>(*display.current);
    snapshot->window_manager_pid = manager;
    snapshot->compositor_pid = compositor;
    display.current = std::move(snapshot);
  };
  show(70, 70);
  platform.servers = testing::servers_of({.windows = [&display] { return display.current; }});
  LinuxWatchdog watchdog(platform);

  // Long enough for a notification to outlive its allowance.
  const auto overlays_by_pid = [&] {
    std::set<std::uint32_t> pids;
    for (int i = 0; i < 70; ++i, ++mono.sec) {
      const auto event = watchdog.poll();
      if (event && std::holds_alternative<StealthOverlayDetected>(*event)) {
        pids.insert(std::get<StealthOverlayDetected>(*event).payload.owner_pid);
      }
    }
    return pids;
  };
  // The window manager's switcher and the daemon's notification are the desktop's; the daemon's
  // other window and the candidate's programs are not.
  EXPECT_EQ(overlays_by_pid(), (std::set<std::uint32_t>{71, 72, 73}));

  // The candidate's python window manager takes the selection, and their daemon the service:
  // neither is exempt, and the real ones' windows are no longer the desktop's either.
  show(72, 72);
  notifier = 73;
  EXPECT_EQ(overlays_by_pid(), (std::set<std::uint32_t>{70, 71, 72, 73}));
}

TEST(LinuxWatchdog, CoverageIsReportedWhenItChangesAtMostOnceInFiveSeconds) {
  testing::FakeRoot proc;
  testing::add_full_view(proc, 42);
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  FixtureDisplay display;
  // The display starts unreachable. A change of coverage is written at most once in five seconds.
  display.show(WindowCoverage::none, {}, "the X server's socket cannot be reached");
  platform.servers = testing::servers_of({.windows = [&display] { return display.current; }});
  LinuxWatchdog watchdog(platform);
  std::vector<std::string> lines;
  const auto poll_until = [&](std::int64_t sec) {
    for (; mono.sec <= sec; ++mono.sec) {
      const auto event = watchdog.poll();
      if (event && std::holds_alternative<Coverage>(*event)) {
        lines.push_back(std::to_string(mono.sec) + " " + to_json(*event));
      }
    }
  };
  poll_until(501);
  display.show(WindowCoverage::xwayland, {});
  poll_until(502);
  display.show(WindowCoverage::none, {}, "the X server does not answer");
  poll_until(504);
  // Back before five seconds have passed since the last line: nothing to say, nothing said.
  display.show(WindowCoverage::xwayland, {});
  poll_until(520);
  display.show(WindowCoverage::none, {}, "the connection to the X server was lost");
  poll_until(522);
  // The first line is at 500. xwayland, shown from 502, waits until 505; by then the none shown at
  // 503 has passed, so 505 says xwayland. The loss shown at 521 comes more than five seconds after
  // 505 and goes out at once.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"(500 {"event":"coverage","payload":{"windows":"none","windows_reason":"the X server's socket cannot be reached","audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})",
          R"(505 {"event":"coverage","payload":{"windows":"xwayland","windows_reason":null,"audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})",
          R"(521 {"event":"coverage","payload":{"windows":"none","windows_reason":"the connection to the X server was lost","audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"none","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set"}})",
      }));
}

// An audio session whose registry a test writes: the daemon (100) and the pulse server (200),
// with a sink "Speakers" whose monitor port is 32.
struct FixtureAudio {
  PipewireGraph graph;

  FixtureAudio() {
    // 100 and 200 are the daemon pids. Client 42 belongs to 200 and owns the sink node 43, whose
    // port 32 is added below.
    graph.daemon_pids = {100, 200};
    graph.pulse_socket = "/run/user/1000/pulse/native";
    graph.clients.push_back(client(42, 200, 200, false));
    graph.nodes.push_back(node(43, 42, "Audio/Sink"));
    graph.nodes.back().description = "Speakers";
    graph.ports.push_back({32, 43, true, true});
  }
  // sec is the pid behind the connection and claimed the pid the client gives. A pulse client's
  // connection comes from the pulse server, 200, as with the recorder at 90.
  static PipewireClient client(std::uint32_t id, std::uint32_t sec, std::uint32_t claimed,
                               bool pulse) {
    PipewireClient c;
    c.id = id;
    c.sec_pid = sec;
    c.claimed_pid = claimed;
    c.pulse = pulse;
    c.name = "rec";
    c.described = true;
    return c;
  }
  static PipewireNode node(std::uint32_t id, std::uint32_t client_id, std::string media_class) {
    return testing::described_node(id, client_id, std::move(media_class));
  }
  // A client whose stream records the monitor.
  void recorder(std::uint32_t id, std::uint32_t sec, std::uint32_t claimed, bool pulse) {
    graph.clients.push_back(client(id, sec, claimed, pulse));
    // Node id + 1 is the recording stream, and link id + 2 joins the sink's node 43, port 32, to
    // it.
    graph.nodes.push_back(node(id + 1, id, "Stream/Input/Audio"));
    graph.links.push_back({id + 2, 43, 32, id + 1, id + 3});
  }
  std::shared_ptr<const PipewireSnapshot> snapshot() const {
    auto snapshot = std::make_shared<PipewireSnapshot>();
    snapshot->coverage = PipewireCoverage::pipewire;
    snapshot->graph = graph;
    return snapshot;
  }
};

TEST(LinuxWatchdog, ARecorderOfTheSpeakersIsReportedByItsRealPidTheHostsNever) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  testing::add_entry(proc, "61", 61, {"helper", 'S', 1, 0, 1, 99}, "helper\0"s, "/tmp/h");
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  FixtureAudio audio;
  audio.recorder(70, 51, 51, false);  // the host's helper, natively
  audio.recorder(80, 60, 60, false);  // a stranger, natively
  audio.recorder(90, 200, 50, true);  // through the pulse server, claiming to be the host
  audio.graph.clients.push_back(FixtureAudio::client(95, 200, 50, true));  // the host's own
  platform.servers =
      testing::servers_of({.windows = [] { return std::make_shared<const WindowSnapshot>(); },
                           .graph = [&audio] { return audio.snapshot(); }});
  std::vector<std::string> peer_lookups;
  // The stub answers for the pulse socket with the peer 200 and one connection each for 50 and 61.
  // When only some pids are asked for it keeps those, and it logs what was asked.
  platform.socket_peers = [&](const std::filesystem::path&, const std::string& path,
                              const std::optional<std::set<std::uint32_t>>& only) {
    EXPECT_EQ(path, "/run/user/1000/pulse/native");
    SocketPeers peers{{200}, {{50, 1}, {61, 1}}};
    std::string asked = "all";
    if (only) {
      asked.clear();
      for (const std::uint32_t pid : *only) asked += std::to_string(pid);
      std::erase_if(peers.connections, [&only](const auto& p) { return !only->contains(p.first); });
    }
    peer_lookups.push_back(asked);
    return std::optional<SocketPeers>(peers);
  };
  LinuxWatchdog watchdog(platform);

  std::vector<std::string> lines;
  // Heartbeats are left out of the lines. The stranger's recorder is found at once and the host
  // helper's never. The pulse client claiming 50 is reported as 61, unverified.
  for (; mono.sec <= 504; ++mono.sec) {
    const auto event = watchdog.poll();
    if (event && !std::holds_alternative<Heartbeat>(*event)) lines.push_back(to_json(*event));
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          // The second recorder waits its turn behind the coverage, which waited since the first
          // poll.
          R"j({"event":"audio_capture_detected","payload":{"pid":60,"name":"notes","exe":"/home/c/notes","captures":"sink_monitor","pid_verified":true,"reason":"records the audio output (monitor of 'Speakers')"}})j",
          R"({"event":"coverage","payload":{"windows":"none","windows_reason":"","audio":"pipewire","audio_reason":null,"screen":"pipewire","screen_reason":null}})",
          R"j({"event":"audio_capture_detected","payload":{"pid":61,"name":"helper","exe":"/tmp/h","captures":"sink_monitor","pid_verified":false,"reason":"records the audio output (monitor of 'Speakers'); its claimed pid 50 was false"}})j",
      }));
  // The socket is examined for the flagged pulse client only, once, not on every poll: the claimed
  // process first, then, since the claim does not hold, every process.
  EXPECT_EQ(peer_lookups, (std::vector<std::string>{"50", "all"}));
}

TEST(LinuxWatchdog, AReaderOfTheScreenIsReportedByItsPidOnceAMinuteThenOnceWhenItStops) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  testing::add_entry(proc, "30", 30, {"xdg-desktop-por", 'S', 1, 0, 1, 80}, "portal\0"s,
                     "/usr/libexec/xdg-desktop-portal-wlr");
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  FixtureAudio audio;
  // Client 10, of the portal 30, publishes the Video/Source node 11.
  audio.graph.clients.push_back(FixtureAudio::client(10, 30, 30, false));
  audio.graph.nodes.push_back(FixtureAudio::node(11, 10, "Video/Source"));
  // The stranger reads the screen; so does the host's helper.
  for (const std::uint32_t pid : {60U, 51U}) {
    // This gives clients 160 and 151 with stream nodes 161 and 152. Link 162 joins node 11 to the
    // stranger's stream, and link 153 joins it to the helper's.
    const std::uint32_t id = 100 + pid;
    audio.graph.clients.push_back(FixtureAudio::client(id, pid, pid, false));
    audio.graph.nodes.push_back(FixtureAudio::node(id + 1, id, "Stream/Input/Video"));
    audio.graph.links.push_back({id + 2, 11, 0, id + 1, 0});
  }
  platform.servers =
      testing::servers_of({.windows = [] { return std::make_shared<const WindowSnapshot>(); },
                           .graph = [&audio] { return audio.snapshot(); }});
  LinuxWatchdog watchdog(platform);

  const auto poll_until = [&](std::int64_t last) {
    std::vector<std::string> lines;
    for (; mono.sec <= last; ++mono.sec) {
      const auto event = watchdog.poll();
      if (event && std::holds_alternative<ScreenShareDetected>(*event)) {
        lines.push_back(std::to_string(mono.sec) + " " + to_json(*event));
      }
    }
    return lines;
  };
  const std::string share =
      R"j("method":"pipewire_screencast","pid":60,"name":"notes","exe":"/home/c/notes","pid_verified":true)j";
  const std::string reason =
      R"j(reads the screen published by xdg-desktop-portal-wlr (PipeWire node 11))j";
  const auto line = [&](std::int64_t sec, bool active, const std::string& why) {
    return std::to_string(sec) + R"j( {"event":"screen_share_detected","payload":{"is_active":)j" +
           (active ? "true," : "false,") + share + R"j(,"reason":")j" + why + "\"}}";
  };
  // The share is active at 500 and again at 560, a minute later, while the link stays.
  EXPECT_EQ(poll_until(570),
            (std::vector<std::string>{line(500, true, reason), line(560, true, reason)}));
  // The link goes: said once at once, whatever the cooldown, and not again.
  std::erase_if(audio.graph.links, [](const PipewireLink& link) { return link.id == 162; });
  EXPECT_EQ(poll_until(640), (std::vector<std::string>{line(571, false, "no longer " + reason)}));
}

TEST(LinuxWatchdog, AnXClientReadingTheScreenIsAShareUntilItStopsTheHostsNeverCoverageSaysX11) {
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  // The stranger (60), the host's helper (51) and its child (52, the host's own share) read the
  // whole screen every second until 510; the child's process ends at 507, a second before the
  // server says its connection has gone.
  using namespace std::string_literals;
  testing::add_entry(proc, "52", 52, {"app-capture", 'S', 51, 0, 1, 97}, "cap\0"s, "/opt/cap");
  // Each poll shifts every reader's history left and sets the low bit while reading, so the low
  // bits are the latest seconds. A reader whose history is all zero leaves the snapshot.
  bool reading = true;
  std::map<std::uint32_t, X11ScreenReader> readers;
  for (const std::uint32_t pid : {60U, 51U, 52U}) readers[pid].pid = pid;
  const auto screen_reads = [&] {
    auto snapshot = std::make_shared<ScreenReadSnapshot>();
    snapshot->recording = true;
    for (auto& [pid, reader] : readers) {
      reader.client = pid << 21U;
      reader.read_seconds = reader.read_seconds << 1U | (reading ? 1U : 0U);
      reader.large_read_seconds = reader.read_seconds;
      if (reader.read_seconds != 0) snapshot->readers.push_back(reader);
    }
    return std::shared_ptr<const ScreenReadSnapshot>(std::move(snapshot));
  };
  platform.servers = testing::servers_of({.reads = screen_reads});
  LinuxWatchdog watchdog(platform);
  std::vector<std::string> lines;
  // 52's process goes at 507 and its connection at 508. Reading stops after 510.
  for (; mono.sec <= 520; ++mono.sec) {
    if (mono.sec == 511) reading = false;
    if (mono.sec == 507) proc.remove("52");
    if (mono.sec == 508) readers[52].gone = true;
    const auto event = watchdog.poll();
    if (event && (std::holds_alternative<ScreenShareDetected>(*event) ||
                  std::holds_alternative<Coverage>(*event))) {
      lines.push_back(std::to_string(mono.sec) + " " + to_json(*event));
    }
  }
  const std::string share =
      R"j("method":"x11_capture","pid":60,"name":"notes","exe":"/home/c/notes","pid_verified":true)j";
  // The share starts at 500 with the first large read, coverage follows at 501, and the share ends
  // at 515, the fifth second without a read after 510. Neither 51 nor 52 is ever reported.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          // The first large read makes a share; five seconds without end it, at once.
          R"j(500 {"event":"screen_share_detected","payload":{"is_active":true,)j" + share +
              R"j(,"reason":"read the X server's screen once (a quarter of it or more)"}})j",
          R"(501 {"event":"coverage","payload":{"windows":"none","windows_reason":"DISPLAY is not set","audio":"none","audio_reason":"XDG_RUNTIME_DIR is not set","screen":"x11","screen_reason":null}})",
          R"j(515 {"event":"screen_share_detected","payload":{"is_active":false,)j" + share +
              R"j(,"reason":"no longer reads the X server's screen"}})j",
      }));
}

TEST(LinuxWatchdog, FindingsOnTheUsersOtherServersSayWhereTheyAreAndEachServerKeepsItsOwnFacts) {
  using namespace std::string_literals;
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  testing::add_entry(proc, "61", 61, {"helper", 'S', 1, 0, 1, 99}, "helper\0"s, "/tmp/h");
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  // The named display sees nothing; the user's display :5 holds the stranger's overlay and the
  // helper reads its screen until 510; the user's own PipeWire session holds a recorder.
  FixtureDisplay named;
  named.show(WindowCoverage::x11, {});
  FixtureDisplay other;
  other.show(WindowCoverage::x11, {testing::assistant_overlay(0x60000, 60)});
  FixtureAudio session;
  session.recorder(80, 60, 60, false);
  X11ScreenReader reader;
  reader.pid = 61;
  reader.client = 61U << 21U;
  bool reading = true;
  bool display_lives = true;
  // Builds the other servers on each poll: display 10 while display_lives is true, the PipeWire
  // session 11, and 12, which is the session's own pulse server.
  const auto others = [&] {
    ServerList servers;
    // As in the X11 test, the history gains a bit each poll, so at 501 two set bits give "2 of the
    // last 5 seconds".
    reader.read_seconds = reader.read_seconds << 1U | (reading ? 1U : 0U);
    reader.large_read_seconds = reader.read_seconds;
    auto reads = std::make_shared<ScreenReadSnapshot>();
    reads->recording = true;
    if (reader.read_seconds != 0) reads->readers.push_back(reader);
    if (display_lives) {
      servers.push_back({10,
                         ServerKind::display,
                         false,
                         "X display :5",
                         other.current,
                         std::move(reads),
                         {},
                         {}});
    }
    servers.push_back({11, ServerKind::pipewire, false,
                       "the PipeWire session at /run/user/1000/pipewire-0", nullptr, nullptr,
                       session.snapshot(), nullptr});
    // PipeWire's own pulse server is the session's, not a daemon of its own.
    auto pipewire_pulse = std::make_shared<PulseSnapshot>();
    pipewire_pulse->reason = "the pulse server is PipeWire's";
    pipewire_pulse->served_by_pipewire = true;
    servers.push_back({12, ServerKind::pulse, false,
                       "the PulseAudio daemon at /run/user/1000/pulse/native", nullptr, nullptr,
                       nullptr, std::move(pipewire_pulse)});
    return servers;
  };
  platform.servers =
      testing::servers_of({.windows = [&named] { return named.current; }, .others = others});
  LinuxWatchdog watchdog(platform);
  std::vector<std::string> lines;
  for (; mono.sec <= 530; ++mono.sec) {
    if (mono.sec == 511) reading = false;
    if (mono.sec == 525) display_lives = false;
    const auto event = watchdog.poll();
    if (event && !std::holds_alternative<Heartbeat>(*event) &&
        !std::holds_alternative<VmDetected>(*event)) {
      lines.push_back(std::to_string(mono.sec) + " " + to_json(*event));
    }
  }
  const std::string share =
      R"j("method":"x11_capture","pid":61,"name":"helper","exe":"/tmp/h","pid_verified":true)j";
  // Each finding's reason ends with its server's label, and the coverage lines fold the named
  // display in with the others. At 525 the coverage change goes out at once, more than five
  // seconds after 502, and drops only display :5.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          // The named display's value stands; the reasons say what else is followed.
          R"j(500 {"event":"audio_capture_detected","payload":{"pid":60,"name":"notes","exe":"/home/c/notes","captures":"sink_monitor","pid_verified":true,"reason":"records the audio output (monitor of 'Speakers'); on the PipeWire session at /run/user/1000/pipewire-0"}})j",
          R"j(501 {"event":"screen_share_detected","payload":{"is_active":true,)j" + share +
              R"j(,"reason":"reads the X server's screen (2 of the last 5 seconds, a quarter of it or more in 2); on X display :5"}})j",
          R"(502 {"event":"coverage","payload":{"windows":"x11","windows_reason":"also following X display :5","audio":"pipewire","audio_reason":"XDG_RUNTIME_DIR is not set; also following the PipeWire session at /run/user/1000/pipewire-0","screen":"x11+pipewire","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set; also following X display :5, the PipeWire session at /run/user/1000/pipewire-0"}})",
          R"j(505 {"event":"stealth_overlay_detected","payload":{"severity":"high","owner_name":"notes","owner_pid":60,"bundle_id":null,"window_layer":1,"window_alpha":1.0,"matched_list":"window_rule","capture_excluded":false,"method":"x11_window","reason":"always-on-top click-through window (ARGB, input 1x1, type panel); on X display :5","os_note":"x11"}})j",
          // Its end is said once, on its own display.
          R"j(515 {"event":"screen_share_detected","payload":{"is_active":false,)j" + share +
              R"j(,"reason":"no longer reads the X server's screen; on X display :5"}})j",
          // A display that has gone takes only its own facts with it.
          R"(525 {"event":"coverage","payload":{"windows":"x11","windows_reason":null,"audio":"pipewire","audio_reason":"XDG_RUNTIME_DIR is not set; also following the PipeWire session at /run/user/1000/pipewire-0","screen":"pipewire","screen_reason":"X11: DISPLAY is not set; PipeWire: XDG_RUNTIME_DIR is not set; also following the PipeWire session at /run/user/1000/pipewire-0"}})",
      }));
}

}  // namespace
}  // namespace sidecar

namespace sidecar {
namespace {

// This ties FakeSteps to the real watchdog. If the watchdog's rows change order or name, the
// fake's scripted order no longer stands for them.
TEST(PollCycle, TheWatchdogsRowsAreTheStepsInTheOrderTheseTestsDriveThem) {
  testing::FakeRoot proc;
  Instant mono{500, 0};
  LinuxWatchdog watchdog(physical_machine(proc.path(), mono));
  FakeSteps steps;
  std::vector<std::string_view> fake;
  for (const PollRow& row : steps.rows()) fake.push_back(row.name);
  EXPECT_EQ(watchdog.step_names(), fake);
}

TEST(LinuxWatchdog, AServerThatGoesTakesItsChecksMemoryAndOneFoundAgainStartsAfresh) {
  testing::FakeRoot proc;
  add_host_and_stranger(proc);
  Instant mono{500, 0};
  Platform platform = physical_machine(proc.path(), mono);
  FixtureDisplay other;
  other.show(WindowCoverage::x11, {testing::assistant_overlay(0x60000, 60)});
  // The display is followed as server 10, lost at 503 and found again at 504, as a new server.
  platform.servers = testing::servers_of({.others = [&] {
    ServerList servers;
    if (mono.sec == 503) return servers;
    const ServerId id = mono.sec < 503 ? 10 : 11;
    servers.push_back({id, ServerKind::display, false, "X display :5", other.current, {}, {}, {}});
    return servers;
  }});
  LinuxWatchdog watchdog(platform);
  std::vector<std::int64_t> overlays;
  // The overlay is on server 10 from 500, which alone would report it at 505. Server 10 vanishes
  // at 503, so the count starts again at 504 on 11.
  for (; mono.sec <= 512; ++mono.sec) {
    const auto event = watchdog.poll();
    if (event && std::holds_alternative<StealthOverlayDetected>(*event)) {
      overlays.push_back(mono.sec);
    }
  }
  // Five seconds after it was seen on the server found again, not after it was first seen.
  EXPECT_EQ(overlays, (std::vector<std::int64_t>{509}));
}

// fold_coverage merges per-server coverage into one payload. With the PipeWire entry's flag named
// alone set, the audio reason is the pulse daemon's "it refused us"; otherwise it is PipeWire's
// own words. The screen stays x11, from the display, either way.
TEST(Coverage, WhySessionAudioIsNotSeenComesFromTheFactsNotTheirWords) {
  ServerCoverage display{
      ServerKind::display, true, "X display :0", "x11", {}, true, {}, false, false};
  ServerCoverage pulse{ServerKind::pulse,
                       true,
                       "the PulseAudio daemon",
                       "",
                       "it refused us",
                       false,
                       {},
                       false,
                       false};
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone);
    ServerCoverage pipewire{ServerKind::pipewire,
                            true,
                            "the PipeWire session",
                            "",
                            "worded in any way",
                            false,
                            {},
                            alone,
                            false};
    const CoveragePayload coverage = fold_coverage({display, pipewire, pulse});
    EXPECT_EQ(coverage.audio, "none");
    EXPECT_EQ(coverage.audio_reason, alone ? "it refused us" : "worded in any way");
    EXPECT_EQ(coverage.screen, "x11");
  }
  // PipeWire's own pulse server is not a daemon of its own, among the others either.
  ServerCoverage pipewires{
      ServerKind::pulse, false, "the PulseAudio daemon at /s", "", "busy", false, {}, false, true};
  // A pulse entry marked as PipeWire's own, beside a display, gives "no audio source", not its own
  // "busy".
  EXPECT_EQ(fold_coverage({display, pipewires}).audio_reason, "no audio source");
}

}  // namespace
}  // namespace sidecar
