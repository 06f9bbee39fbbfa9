#include "watchdog/event_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "watchdog/watchdog.h"

namespace sidecar {
namespace {

class ScriptedWatchdog final : public Watchdog {
 public:
  std::deque<std::optional<WatchdogEvent>> script;
  std::vector<Instant> written;
  void line_written(Instant monotonic) override { written.push_back(monotonic); }
  std::optional<WatchdogEvent> poll() override {
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

double seconds(Duration span) { return static_cast<double>(to_nanoseconds(span)) / 1e9; }
double seconds(Instant instant) {
  return static_cast<double>(instant.sec) + static_cast<double>(instant.nsec) / 1e9;
}

// A clock that moves only when the loop sleeps, with scripted random draws.
struct FakeLoopClock {
  Instant now{100, 0};
  std::deque<double> draws;  // uniform values the loop gets, in order
  std::vector<double> sleeps_until;

  LoopClock clock() {
    return {[this] { return now; },
            [this](Instant deadline) {
              sleeps_until.push_back(seconds(deadline));
              if (now < deadline) now = deadline;
            },
            [this] {
              const double u = draws.front();
              draws.pop_front();
              return static_cast<std::uint64_t>(u * 0x1.0p53) << 11U;
            }};
  }
};

TEST(EventLoop, WritesOneWholeLinePerEventAndNothingWithoutOne) {
  ScriptedWatchdog watchdog;
  watchdog.script = {Heartbeat{{42}}, std::nullopt,
                     SuspiciousProcessDetected{{1, "a\nb", "Debugger"}}};
  std::vector<std::string> writes;
  FakeLoopClock fake;
  fake.draws = {0.5, 0.5, 0.5};
  EventLoop loop(
      watchdog, [&writes](std::string_view line) { writes.emplace_back(line); }, fake.clock());
  for (int turn = 0; turn < 3; ++turn) loop.turn();
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "{\"event\":\"heartbeat\",\"payload\":{\"timestamp\":42}}\n",
                        "{\"event\":\"suspicious_process_detected\",\"payload\":{\"pid\":1,"
                        "\"name\":\"a\\nb\",\"reason\":\"Debugger\"}}\n"}));
}

TEST(EventLoop, ALineFoundSoonAfterTheLastIsHeldUntilTheSpacingHasPassedNotDropped) {
  ScriptedWatchdog watchdog;
  watchdog.script = {Heartbeat{{1}}, Heartbeat{{2}}, std::nullopt, Heartbeat{{3}}};
  std::vector<double> written_at;
  FakeLoopClock fake;
  // The shortest wait twice (0.1 s), then a long one.
  fake.draws = {0.0, 0.0, 0.9, 0.0};
  EventLoop loop(
      watchdog, [&](std::string_view) { written_at.push_back(seconds(fake.now)); }, fake.clock());
  for (int turn = 0; turn < 4; ++turn) loop.turn();
  ASSERT_EQ(written_at.size(), 3U);
  EXPECT_DOUBLE_EQ(written_at[0], 100.0);
  // The second poll came 0.1 s after the first line: its line waits until 0.9 s.
  EXPECT_DOUBLE_EQ(written_at[1], 100.9);
  // The next wait counts from the end of the poll, which the held line already outlasted.
  EXPECT_GE(written_at[2] - written_at[1], 0.9);
  // The watchdog hears when each line left.
  ASSERT_EQ(watchdog.written.size(), 3U);
  EXPECT_EQ(watchdog.written[1], (Instant{100, 900'000'000}));
}

TEST(EventLoop, WaitsAreExponentialAndCutToTheirBounds) {
  EXPECT_EQ(poll_wait(0.0), shortest_wait);
  EXPECT_EQ(poll_wait(0.9999999), longest_wait);
  EXPECT_NEAR(seconds(poll_wait(0.5)), wait_scale_seconds * std::log(2.0), 1e-6);
  EXPECT_DOUBLE_EQ(uniform_from_bits(0), 0.0);
  EXPECT_LT(uniform_from_bits(~std::uint64_t{0}), 1.0);

  // Over many draws: a mean of about a second, and no memory: a 300 ms burst that starts right
  // after a poll meets the next poll about as often as one that starts 0.5 s or 1.5 s later
  // without a poll in between.
  std::mt19937_64 bits(7);
  constexpr int draws = 200'000;
  double total = 0;
  std::array<int, 3> waited_past{};  // waits longer than 0, 0.5 and 1.5 s
  std::array<int, 3> seen{};         // of those, the waits that end within 0.3 s more
  const std::array<double, 3> starts{0.0, 0.5, 1.5};
  for (int i = 0; i < draws; ++i) {
    const double wait = seconds(poll_wait(uniform_from_bits(bits())));
    ASSERT_GE(wait, 0.1);
    ASSERT_LE(wait, 2.5);
    total += wait;
    for (std::size_t s = 0; s < starts.size(); ++s) {
      if (wait <= starts[s]) continue;
      ++waited_past[s];
      if (wait <= starts[s] + 0.3) ++seen[s];
    }
  }
  EXPECT_NEAR(total / draws, 1.0, 0.02);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    SCOPED_TRACE(starts[s]);
    const double share = static_cast<double>(seen[s]) / waited_past[s];
    EXPECT_NEAR(share, 1 - std::exp(-0.3 / wait_scale_seconds), 0.02);
  }
}

}  // namespace
}  // namespace sidecar
