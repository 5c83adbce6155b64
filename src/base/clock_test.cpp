#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"

namespace quillmoor::base {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TimerServiceTest, ManyTimersShareOneThread) {
  FakeClock clock;
  // The first timer starts the clock's timer thread; every later one reuses it.
  auto first = AfterFunc(clock, 1h, [] {});
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const size_t before = threadCount();

  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 200; ++i) {
    // Deadlines out of order: they must still run earliest first.
    const auto d = std::chrono::milliseconds((i * 37) % 200 + 1);
    timers.push_back(AfterFunc(clock, d, [&, i] {
      std::lock_guard lk(mu);
      ran_on.insert(std::this_thread::get_id());
      order.push_back((i * 37) % 200 + 1);
    }));
  }
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(clock.Sleepers(), 201);
  clock.Advance(200ms);
  timers.clear();  // each waits for its own due function
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
}

TEST(TimerServiceTest, RealClockTimersShareOneThread) {
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  Chan<int> done(16);
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 8; ++i) {
    timers.push_back(AfterFunc(RealClock(), std::chrono::milliseconds(i), [&, i] {
      {
        std::lock_guard lk(mu);
        ran_on.insert(std::this_thread::get_id());
      }
      done.TrySend(i);
    }));
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(done.Recv().has_value());
  std::lock_guard lk(mu);
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(TimerServiceTest, StopReportsWhetherItStoppedTheTimer) {
  FakeClock clock;
  std::atomic<int> runs{0};
  auto t = AfterFunc(clock, 1s, [&] { ++runs; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(2s);

  // A due timer is as good as started: Stop waits for it and says it ran.
  auto due = AfterFunc(clock, 1s, [&] { ++runs; });
  clock.Advance(1s);
  EXPECT_FALSE(due->Stop());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(TimerServiceTest, FunctionMayStopAndDestroyItsOwnTimer) {
  FakeClock clock;
  std::unique_ptr<Timer> self;
  Signal done;
  std::atomic<bool> stop_result{true};
  self = AfterFunc(clock, 1s, [&] {
    stop_result = self->Stop();  // no wait for itself
    self.reset();                // no join of its own thread
    done.Fire();
  });
  clock.Advance(1s);
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_FALSE(stop_result);

  // The service goes on running later timers.
  Signal later;
  auto next = AfterFunc(clock, 1s, [&] { later.Fire(); });
  clock.Advance(1s);
  EXPECT_TRUE(later.WaitFor(30s));
}

TEST(TimerServiceTest, FunctionMayStopAnotherTimer) {
  FakeClock clock;
  std::atomic<bool> other_ran{false};
  std::atomic<bool> stopped{false};
  auto other = AfterFunc(clock, 2s, [&] { other_ran = true; });
  Signal done;
  auto first = AfterFunc(clock, 1s, [&] {
    stopped = other->Stop();
    done.Fire();
  });
  clock.Advance(2s);  // both are due; the first one stops the other
  ASSERT_TRUE(done.WaitFor(30s));
  first.reset();
  other.reset();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(other_ran);
}

TEST(TimerServiceTest, FunctionMayArmANewTimer) {
  FakeClock clock;
  Signal second;
  std::unique_ptr<Timer> again;
  auto first = AfterFunc(clock, 1s, [&] { again = AfterFunc(clock, 1s, [&] { second.Fire(); }); });
  clock.Advance(1s);
  first.reset();  // waits for the function, which armed the second timer
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(second.Fired());
  clock.Advance(1s);
  EXPECT_TRUE(second.WaitFor(30s));
}

TEST(TimerServiceTest, TimerOutlivingItsFakeClockIsInert) {
  std::unique_ptr<Timer> t;
  std::atomic<bool> ran{false};
  {
    FakeClock clock;
    t = AfterFunc(clock, 1s, [&] { ran = true; });
  }
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(ran);
}

TEST(FakeClockTest, WaitForSleepersGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForSleepers(1, 20ms));
  auto t = AfterFunc(clock, 1s, [] {});
  EXPECT_TRUE(clock.WaitForSleepers(1, 20ms));
}

TEST(FakeClockTest, SleepersCountThreadsAndTimers) {
  FakeClock clock;
  std::jthread sleeper([&](std::stop_token st) { clock.Sleep(st, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto t = AfterFunc(clock, 1h, [] {});
  EXPECT_EQ(clock.Sleepers(), 2);
  t.reset();
  EXPECT_EQ(clock.Sleepers(), 1);
}

}  // namespace
}  // namespace quillmoor::base
