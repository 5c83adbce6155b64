#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quillmoor::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, TrySendDropsWhenFullAndRecvDrainsAfterClose) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full: dropped, never blocks
  c.Close();
  EXPECT_FALSE(c.TrySend(4));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);  // closed and drained
}

// A receiver without a thread is called once per request: at once when an
// item already waits, else by the send that brings one (a TryPut only by the
// producer's Wake), or by Close; a newer request replaces an unanswered one.
TEST(ChanTest, NotifyWhenReadyCallsOncePerRequest) {
  Chan<int> c(4);
  int first = 0;
  int second = 0;
  c.NotifyWhenReady([&] { ++first; });
  c.NotifyWhenReady([&] { ++second; });  // replaces the first
  ASSERT_TRUE(c.TryPut(1));
  EXPECT_EQ(second, 0);  // not before the producer wakes its readers
  c.Wake();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  ASSERT_TRUE(c.TrySend(2));
  EXPECT_EQ(second, 1);  // answered already: no second call
  c.NotifyWhenReady([&] { ++second; });  // items wait: called at once
  EXPECT_EQ(second, 2);
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);

  int sent = 0;
  c.NotifyWhenReady([&] { ++sent; });
  std::jthread t([&] { ASSERT_TRUE(c.Send(3)); });
  t.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(c.TryRecv(), 3);

  int closed = 0;
  c.NotifyWhenReady([&] { ++closed; });
  c.Close();
  EXPECT_EQ(closed, 1);
  c.NotifyWhenReady([&] { ++closed; });  // closed: called at once
  EXPECT_EQ(closed, 2);
}

TEST(ChanTest, BlockedSenderWakesOnCloseAndOnStop) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<int> result{-1};
  std::jthread t([&] { result = c.Send(2) ? 1 : 0; });
  c.Close();
  t.join();
  EXPECT_EQ(result, 0);

  Chan<int> d(1);
  ASSERT_TRUE(d.Send(1));
  std::jthread u([&](std::stop_token st) { result = d.Send(2, st) ? 1 : 0; });
  u.request_stop();
  u.join();
  EXPECT_EQ(result, 0);
}

TEST(ChanTest, ManyProducersOneConsumerLoseNothing) {
  Chan<int> c(4);
  constexpr int kPer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) c.Send(1);
    });
  }
  int sum = 0;
  for (int i = 0; i < 4 * kPer; ++i) sum += *c.Recv();
  EXPECT_EQ(sum, 4 * kPer);
}

// Wake-ups are saved when receivers were woken already: several receivers
// and senders, through Recv, RecvFor and blocking sends, still lose nothing.
TEST(ChanTest, ManyReceiversAndSendersLoseNothing) {
  Chan<int> c(3);
  constexpr int kPer = 2000;
  std::atomic<int> sum{0};
  std::vector<std::jthread> receivers;
  for (int r = 0; r < 4; ++r) {
    receivers.emplace_back([&, r] {
      for (;;) {
        auto v = r % 2 == 0 ? c.Recv() : c.RecvFor(std::chrono::hours(1));
        if (!v) return;
        sum += *v;
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int p = 0; p < 2; ++p) {
      senders.emplace_back([&] {
        for (int i = 0; i < kPer; ++i) ASSERT_TRUE(c.Send(1));
      });
    }
  }
  while (c.Size() > 0) std::this_thread::yield();
  c.Close();
  receivers.clear();
  EXPECT_EQ(sum.load(), 2 * kPer);
}

// Items put quietly and woken for by another thread, some at once and some
// later, all reach a receiver that takes them one at a time.
TEST(ChanTest, QuietPutsAndLateWakesLoseNothing) {
  Chan<int> c(512);
  constexpr int kItems = 20000;
  std::atomic<bool> done{false};
  std::jthread waker([&] {
    while (!done.load()) {
      c.Wake();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      while (!c.TryPut(1)) std::this_thread::yield();
      if (i % 7 == 0) c.Wake();
    }
  });
  int got = 0;
  while (got < kItems) {
    auto v = c.RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(v) << "stalled after " << got;
    got += *v;
  }
  done.store(true);
}

TEST(MailboxTest, NewestWinsAndCloseHandsOutUnread) {
  Mailbox<int> m;
  m.Put(1);
  m.Put(2);
  EXPECT_EQ(m.TryTake(), 2);
  EXPECT_EQ(m.TryTake(), std::nullopt);
  m.Put(3);
  m.Close();
  EXPECT_FALSE(m.Put(4));
  EXPECT_EQ(m.Take(), 3);
  EXPECT_EQ(m.Take(), std::nullopt);
}

TEST(SignalTest, FiresOnceAndReleasesWaiters) {
  Signal s;
  std::atomic<bool> woke{false};
  std::jthread t([&] { woke = s.Wait(); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(FakeClockTest, SleepersWakeOnlyWhenTimePasses) {
  FakeClock clock;
  auto start = clock.Now();
  std::atomic<bool> fired{false};
  auto timer = AfterFunc(clock, 3s, [&] { fired = true; });
  clock.WaitForSleepers(1);
  clock.Advance(2s);
  EXPECT_FALSE(fired);
  clock.Advance(1s);
  timer.reset();  // joins the timer thread, which has run by now or runs before join returns
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Now() - start, 3s);
}

TEST(FakeClockTest, TimerCountsFromItsCreation) {
  // Time moved before the timer's thread has begun to wait still counts.
  for (int i = 0; i < 50; ++i) {
    FakeClock clock;
    Signal fired;
    auto timer = AfterFunc(clock, 1s, [&] { fired.Fire(); });
    clock.Advance(1s);
    ASSERT_TRUE(fired.WaitFor(60s)) << "round " << i;
  }
}

TEST(FakeClockTest, StoppedTimerNeverFires) {
  FakeClock clock;
  std::atomic<bool> fired{false};
  auto timer = AfterFunc(clock, 1s, [&] { fired = true; });
  timer->Stop();
  clock.Advance(5s);
  EXPECT_FALSE(fired);
}

TEST(FakeClockTest, StopTokenEndsSleepEarly) {
  FakeClock clock;
  std::atomic<int> r{-1};
  std::jthread t([&](std::stop_token st) { r = clock.Sleep(st, 1h) ? 1 : 0; });
  clock.WaitForSleepers(1);
  t.request_stop();
  t.join();
  EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace quillmoor::base
