#include "gitx/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"

namespace quillmoor::gitx {
namespace {

// A pool of n threads for the tests, lent to the layer through submit().
class TestPool {
 public:
  explicit TestPool(int n, size_t queue = 64) : jobs_(queue) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (auto j = jobs_.Recv()) (*j)();
      });
    }
  }
  ~TestPool() { jobs_.Close(); }
  Submitter submit() {
    return [this](std::function<void()> fn) { return jobs_.TrySend(std::move(fn)); };
  }

 private:
  base::Chan<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

TEST(TaskGroupTest, RunsEveryJobWithOrWithoutAPool) {
  for (int threads : {0, 1, 4}) {
    std::optional<TestPool> pool;
    if (threads > 0) pool.emplace(threads);
    std::atomic<int> sum{0};
    TaskGroup::ForEach(pool ? pool->submit() : Submitter{}, 100, 16,
                       [&](size_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum.load(), 4950) << threads;
  }
}

TEST(TaskGroupTest, WaitingInsideAFullPoolNeverStarves) {
  // Every pool thread waits on a group of its own whose jobs sit behind it
  // in the queue: the waiters run those jobs themselves.
  TestPool pool(2);
  std::atomic<int> done{0};
  TaskGroup outer(pool.submit());
  for (int i = 0; i < 4; ++i) {
    outer.Go([&] {
      TaskGroup inner(pool.submit());
      for (int k = 0; k < 4; ++k) inner.Go([&] { ++done; });
      inner.Wait();
    });
  }
  outer.Wait();
  EXPECT_EQ(done.load(), 16);
}

TEST(TaskGroupTest, AtMostWidthJobsAtOnce) {
  TestPool pool(8);
  std::atomic<int> now{0}, most{0};
  TaskGroup::ForEach(pool.submit(), 40, 3, [&](size_t) {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --now;
  });
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace quillmoor::gitx
