#include "host/loop/connection_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/loop/served_source.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

// Waits until `done` holds, within a deadline that only a hang reaches.
template <typename Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A source on one end of a socket pair; the test plays its server on the other.
class PairSource final : public ServedSource {
 public:
  // `every_ns`: served again that long after each serving; 0 for only when the socket speaks.
  explicit PairSource(std::int64_t every_ns = 0) : every(every_ns) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  }
  ~PairSource() override {
    close(ends[0]);
    close(ends[1]);
  }
  int wait_fd() const override { return ends[0]; }
  short wait_events() const override { return POLLIN; }
  std::int64_t deadline_ns() const override { return every == 0 ? forever : next; }
  void serve(short revents, std::int64_t now) override {
    if ((revents & POLLIN) != 0) {
      char byte = 0;
      // A blocking read: it ends when the server writes, or when `interrupt` shuts it down.
      if (blocking || read(ends[0], &byte, 1) == 1) {
        if (blocking) (void)!read(ends[0], &byte, 1);
        bytes_read.fetch_add(1);
      }
    }
    next = now + every;
    servings.fetch_add(1);
  }
  void interrupt() override {
    interrupted.store(true);
    shutdown(ends[0], SHUT_RDWR);
  }
  void speak() { (void)!write(ends[1], "x", 1); }

  int ends[2] = {-1, -1};
  std::int64_t every;
  std::int64_t next = 0;
  bool blocking = false;
  std::atomic<int> servings{0};
  std::atomic<int> bytes_read{0};
  std::atomic<bool> interrupted{false};
};

TEST(ConnectionLoop, ServesEverySourceAtOnceThenEachWhenItsSocketSpeaks) {
  PairSource first, second;
  ConnectionLoop loop({&first, &second});
  ASSERT_TRUE(eventually([&] { return first.servings == 1 && second.servings == 1; }));
  second.speak();
  ASSERT_TRUE(eventually([&] { return second.bytes_read == 1; }));
  first.speak();
  first.speak();
  ASSERT_TRUE(eventually([&] { return first.bytes_read == 2; }));
  EXPECT_EQ(second.bytes_read, 1);
}

TEST(ConnectionLoop, ASourceWhoseServerNeverAnswersHoldsUpNoOther) {
  // The silent one waits on its socket without a deadline; the other is due every 5 ms.
  PairSource silent, ticking(5'000'000);
  ConnectionLoop loop({&silent, &ticking});
  ASSERT_TRUE(eventually([&] { return ticking.servings >= 20; }));
  EXPECT_EQ(silent.servings, 1);
}

TEST(ConnectionLoop, StoppingInterruptsASourceCaughtInABlockingCall) {
  PairSource stuck;
  stuck.blocking = true;
  {
    ConnectionLoop loop({&stuck});
    ASSERT_TRUE(eventually([&] { return stuck.servings == 1; }));
    // One byte wakes it; its serving then waits for a second that never comes.
    stuck.speak();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stuck.interrupted);
}

// A source that finds others: on each of its servings it follows the sources the test has put in
// `next`, when they differ from those it follows.
class FinderSource final : public ServedSource {
 public:
  int wait_fd() const override { return ends[0]; }
  short wait_events() const override { return POLLIN; }
  std::int64_t deadline_ns() const override { return forever; }
  void serve(short revents, std::int64_t) override {
    if ((revents & POLLIN) != 0) {
      char byte = 0;
      (void)!read(ends[0], &byte, 1);
    }
    std::lock_guard guard(lock);
    if (next != following) {
      following = next;
      ++generation;
    }
  }
  std::uint64_t found_generation() const override { return generation; }
  std::vector<ServedSource*> found_sources() const override {
    std::lock_guard guard(lock);
    return following;
  }
  // Has it follow `sources` from its next serving on, and wakes it.
  void follow(std::vector<ServedSource*> sources) {
    {
      std::lock_guard guard(lock);
      next = std::move(sources);
    }
    (void)!write(ends[1], "x", 1);
  }

  FinderSource() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~FinderSource() override {
    close(ends[0]);
    close(ends[1]);
  }

 private:
  int ends[2] = {-1, -1};
  mutable std::mutex lock;
  std::vector<ServedSource*> next;
  std::vector<ServedSource*> following;
  std::uint64_t generation = 0;
};

TEST(ConnectionLoop, SourcesFoundByAnotherAreServedAtOnceThenAlikeUntilItDropsThem) {
  FinderSource finder;
  PairSource named, found, later;
  ConnectionLoop loop({&named, &finder});
  finder.follow({&found});
  ASSERT_TRUE(eventually([&] { return found.servings == 1; }));
  found.speak();
  ASSERT_TRUE(eventually([&] { return found.bytes_read == 1; }));
  // Dropped: its socket speaks, and nobody listens any more; the one found instead is served.
  finder.follow({&later});
  ASSERT_TRUE(eventually([&] { return later.servings == 1; }));
  found.speak();
  later.speak();
  named.speak();
  ASSERT_TRUE(eventually([&] { return later.bytes_read == 1 && named.bytes_read == 1; }));
  EXPECT_EQ(found.bytes_read, 1);
}

// A source whose first serving waits in a read that only `cancel` (or `interrupt`) ends, as a
// call into a library waits on a server that stalls.
class StallingSource final : public ServedSource {
 public:
  StallingSource() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~StallingSource() override {
    close(ends[0]);
    close(ends[1]);
  }
  int wait_fd() const override { return -1; }
  short wait_events() const override { return 0; }
  std::int64_t deadline_ns() const override { return stalled ? forever : 0; }
  void serve(short, std::int64_t) override {
    stalled = true;
    char byte = 0;
    (void)!read(ends[0], &byte, 1);
    ended.store(true);
  }
  void cancel() override {
    cancelled.store(true);
    shutdown(ends[0], SHUT_RDWR);
  }
  void interrupt() override { shutdown(ends[0], SHUT_RDWR); }

  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};

 private:
  int ends[2] = {-1, -1};
  bool stalled = false;
};

TEST(ConnectionLoop, AServingHeldUpTooLongIsSaidAndCancelledAndTheOthersAreServedAgain) {
  StallingSource stalling;
  PairSource ticking(5'000'000);
  ConnectionLoop loop({&ticking, &stalling});
  // Held up: the other is not served meanwhile, and every reader can tell.
  ASSERT_TRUE(eventually([&] { return loop.held_up_for(monotonic_nanoseconds()) > 50'000'000; }));
  const int servings = ticking.servings;
  // Not yet too long: nothing is cancelled.
  loop.cancel_held_up(monotonic_nanoseconds(), 3'600'000'000'000);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stalling.cancelled);
  EXPECT_EQ(ticking.servings, servings);
  loop.cancel_held_up(monotonic_nanoseconds(), 10'000'000);
  EXPECT_TRUE(stalling.cancelled);
  ASSERT_TRUE(eventually([&] { return stalling.ended && ticking.servings > servings + 5; }));
  EXPECT_LT(loop.held_up_for(monotonic_nanoseconds()), 1'000'000'000);
}

TEST(ConnectionLoop, WaitsInWholeMillisecondsRoundedUp) {
  const struct {
    std::int64_t deadline, now;
    int expected;
  } cases[] = {
      {forever, 0, -1},
      {100, 100, 0},
      {100, 200, 0},
      {1, 0, 1},
      {1'500'000, 0, 2},
      {2'000'000, 0, 2},
      {forever - 1, 0, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    EXPECT_EQ(poll_timeout_ms(c.deadline, c.now), c.expected);
  }
}

}  // namespace
}  // namespace sidecar
