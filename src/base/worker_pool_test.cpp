/*
 * Runs the worker pool on real threads and checks its limits, its ordering and what closing does
 * to queued work. Jobs are parked at a shared gate, so a test knows how many threads are taken
 * before it submits more. Finished work is then awaited by polling atomic counters for a bounded
 * time, which turns a stuck pool into a failed expectation instead of a hang.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace quillmoor::base {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // Counts itself in before it blocks and wakes WaitWaiting, which shares this condition variable.
  // The count is never lowered, so it means arrivals, not jobs still blocked.
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return waiting >= n; });
  }
};

TEST(WorkerPoolTest, RefusesBeyondTheQueueBoundAndKeepsItsThreadCount) {
  WorkerPool pool({.threads = 2, .queue = 3});
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      ++ran;
    }));
  // Until both jobs have left the queue they could take up some of its three places, and the
  // submits below would be refused early.
  ASSERT_TRUE(gate.WaitWaiting(2));  // both threads busy
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // the fourth waiting job is refused
  EXPECT_EQ(pool.threads(), 2u);
  gate.Open();
  // Gives up after about 20 seconds (2000 rounds of 10 ms). Five is the two gated jobs plus the
  // three queued ones.
  for (int i = 0; i < 2000 && ran.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  pool.Close();
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPoolTest, ALaneLeavesThreadsForOtherJobsAndRunsItsOwnInTurn) {
  WorkerPool pool({.threads = 4, .queue = 16});
  WorkerPool::Lane lane(pool, 2, 3, "slow work in a test");
  Gate gate;
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(lane.Submit([&] {
      int now = ++running;
      // Raises the recorded peak to now. A failed exchange reloads m, so the loop ends once this
      // thread or another has stored a value at least as high.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      gate.Wait();
      --running;
      ++ran;
    }));
  }
  EXPECT_FALSE(lane.Submit([] {}));  // two running, three waiting: full
  ASSERT_TRUE(gate.WaitWaiting(2));
  // The lane's jobs hold two threads; the others still take quick work.
  Signal quick;
  ASSERT_TRUE(pool.Submit([&] { quick.Fire(); }));
  EXPECT_TRUE(quick.WaitFor(20s));
  EXPECT_EQ(running.load(), 2);
  gate.Open();
  for (int i = 0; i < 2000 && ran.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  pool.Close();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(most.load(), 2);
}

TEST(WorkerPoolTest, SequenceRunsInOrderOneAtATimeBesideOtherWork) {
  WorkerPool pool({.threads = 4, .queue = 16});
  auto seq = pool.NewSequence("test");
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> others{0};
  for (int i = 0; i < 2000; ++i) {
    // The index is captured by value because the loop moves on before the job runs. A non-zero
    // result from fetch_add means another job of the sequence is still inside.
    ASSERT_TRUE(seq->Post([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      inside.fetch_sub(1);
    }));
    if (i % 100 == 0) (void)pool.Submit([&] { ++others; });
  }
  for (int i = 0; i < 2000 && seq->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  pool.Close();
  ASSERT_EQ(order.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped.load());
}

TEST(WorkerPoolTest, AThrowingJobIsReportedAndTheThreadGoesOn) {
  WorkerPool pool({.threads = 1, .queue = 4});
  std::atomic<bool> after{false};
  // An int does not derive from std::exception, so a handler for that type alone would miss it.
  // With one thread, the third job can run only if that thread outlives both throws.
  ASSERT_TRUE(pool.Submit([] { throw 42; }, "throwing on purpose"));
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { after = true; }));
  for (int i = 0; i < 2000 && !after; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(after.load());
}

TEST(WorkerPoolTest, CloseDestroysQueuedJobsUnrunSoOwnersCountingThemSeeZero) {
  WorkerPool pool({.threads = 1, .queue = 8});
  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.WaitWaiting(1));
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([alive, &ran] { ran = true; }));
  auto seq = pool.NewSequence("test");
  ASSERT_TRUE(seq->Post([alive, &ran] { ran = true; }));
  // Leaves the two queued closures as the only owners, so the weak pointer expires only when both
  // have been destroyed.
  alive.reset();
  // Close starts while the only thread is still held at the gate. The delayed opening lets that
  // job end after Close has had time to deal with the queue.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Open();
  });
  pool.Close();
  opener.join();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_FALSE(seq->Post([] {}));
}

}  // namespace
}  // namespace quillmoor::base
