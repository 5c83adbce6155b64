/*
 * Tests the rounding of deadlines and its use by timers on three kinds of clock: a plain
 * FakeClock, one that aligns loops, and the machine's own. Fake time moves only through Advance,
 * but timer functions run on the clock's timer thread. The tests therefore wait for due timers or
 * for a Signal before they judge what ran.
 */
#include "base/aligned_timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "testsupport/due_timers.h"

namespace quillmoor::base {
namespace {

using namespace std::chrono_literals;

TEST(AlignedTimerTest, Deadlines) {
  using Mono = Clock::MonoTime;
  struct Case {
    const char* name;
    std::chrono::milliseconds at, d, want;
  };
  const Case cases[] = {
      {"on a multiple", 10'000ms, 5'000ms, 10'000ms},
      {"re-armed just after a tick keeps the period", 10'003ms, 5'000ms, 10'000ms},
      {"a little early moves later", 9'990ms, 5'000ms, 10'000ms},
      {"just under half the delay past moves back", 12'499ms, 5'000ms, 10'000ms},
      {"half the delay past moves on", 12'500ms, 5'000ms, 15'000ms},
      {"a 15 s loop shares the 5 s loop's tick", 29'990ms, 15'000ms, 30'000ms},
      {"no delay stays", 1'234ms, 0ms, 1'234ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignedDeadline(Mono(c.at), c.d), Mono(c.want)) << c.name;
  }
}

// A fake clock keeps the exact delay, so that tests move time by it alone.
TEST(AlignedTimerTest, FakeClockKeepsTheDelay) {
  FakeClock clock;
  clock.Advance(1'234ms);
  // Declared before the timer, so it outlives it: the timer's destructor stops it and waits for a
  // function that is already running.
  Signal ran;
  auto t = AfterFuncAligned(clock, 5s, [&] { ran.Fire(); });
  clock.Advance(4'999ms);
  // Without this wait, a timer that wrongly came due early might not have run yet, and the check
  // below would pass by luck.
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock));
  EXPECT_FALSE(ran.Fired());
  clock.Advance(1ms);
  EXPECT_TRUE(ran.WaitFor(30s)) << "the timer did not run at its delay";
}

// A fake clock that aligns loops as the machine's clock does.
class AligningClock : public FakeClock {
 public:
  bool AlignsLoops() const override { return true; }
};

TEST(AlignedTimerTest, AligningClockPutsTheTimerOnTheGrid) {
  AligningClock clock;
  clock.Advance(1'234ms);
  // The fake monotonic clock starts at 24 h, itself a multiple of 5 s. The plain deadline lies
  // 6,234 ms past that and rounds to 5,000 ms, so the timer is due 3,766 ms from now instead of
  // 5,000.
  const Clock::MonoTime due = AlignedDeadline(clock.Mono() + 5s, 5s);
  ASSERT_NE(due, clock.Mono() + 5s) << "the start should lie off the grid";
  EXPECT_EQ(NextAligned(clock, 5s), due);
  Signal ran;
  auto t = AfterFuncAligned(clock, 5s, [&] { ran.Fire(); });
  // Stops 1 ms short of the grid point, so that the last millisecond alone decides.
  clock.Advance(due - clock.Mono() - 1ms);
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock));
  EXPECT_FALSE(ran.Fired()) << "the timer ran before its place on the grid";
  clock.Advance(1ms);
  EXPECT_TRUE(ran.WaitFor(30s)) << "the timer did not run at its place on the grid";
}

TEST(AlignedTimerTest, FakeClockSleepsTheExactDelay) {
  FakeClock clock;
  clock.Advance(1'234ms);
  EXPECT_EQ(NextAligned(clock, 5s), clock.Mono() + 5s);
}

// Checks only that the timer runs, not when. The 30 s is an upper bound for a slow machine; the
// wait ends as soon as the signal fires.
TEST(AlignedTimerTest, RealClockTimerRuns) {
  Signal ran;
  auto t = AfterFuncAligned(RealClock(), 20ms, [&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(30s)) << "the aligned timer on the machine's clock never ran";
}

TEST(DueTimersTest, ReturnsOnceTheDueOnesRan) {
  FakeClock clock;
  // Atomic because the timer thread counts while the test thread reads.
  std::atomic<int> ran{0};
  auto a = AfterFunc(clock, 1s, [&] { ++ran; });
  auto b = AfterFunc(clock, 2s, [&] { ++ran; });
  auto later = AfterFunc(clock, 3s, [&] { ++ran; });
  clock.Advance(2s);
  ASSERT_TRUE(testsupport::WaitForDueTimers(clock));
  EXPECT_EQ(ran.load(), 2);
  // Sleepers counts armed timers as well as sleeping threads, so the one left is the 3 s timer.
  EXPECT_EQ(clock.Sleepers(), 1);
}

}  // namespace
}  // namespace quillmoor::base
