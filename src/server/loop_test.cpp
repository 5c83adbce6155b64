/*
 * Runs real Loop threads and checks what callers may rely on: posting order, answers from Ask,
 * reporting of exceptions, and what Close does to queued and waiting work. Most tests declare a
 * Loop as a local, so its destructor closes and joins at the end. Where timing matters, a first
 * closure blocks on a shared future, which holds the loop thread until the test sets the promise.
 * An Ask after some Posts doubles as a barrier, because closures run in order.
 */
#include "server/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmoor::server {
namespace {

// Collects reports as "label: what". The handler runs on the loop thread while the test reads,
// hence the mutex. It captures this, so a Panics must be declared before its Loop and so outlive
// the thread.
struct Panics {
  std::mutex mu;
  std::vector<std::string> seen;
  PanicHandler handler() {
    return [this](std::string_view label, std::string_view what) {
      std::lock_guard lk(mu);
      seen.push_back(std::string(label) + ": " + std::string(what));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(LoopTest, RunsClosuresInPostedOrderOnItsOwnThread) {
  Loop loop;
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(loop.Post([&, i] {
      order.push_back(i);
      ran_on = std::this_thread::get_id();
    }));
  }
  // Queued behind the 200 posts, so its answer means they have all run and that order and ran_on
  // can be read here.
  std::optional<size_t> n = loop.Ask<size_t>([&] { return order.size(); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(LoopTest, AskGivesTheResult) {
  Loop loop;
  std::optional<std::string> v = loop.Ask<std::string>([] { return std::string("seven"); });
  EXPECT_EQ(v, "seven");
  EXPECT_TRUE(loop.AskDone([] {}));
}

TEST(LoopTest, ThrowingStepAnswersAtOnceIsReportedAndTheLoopGoesOn) {
  Panics panics;
  Loop loop(panics.handler());
  std::optional<int> v = loop.Ask<int>([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_FALSE(v.has_value());
  loop.Post([] { throw std::logic_error("posted"); });
  // Also a barrier: the first Ask is answered before its exception reaches the guard, so reading
  // the reports without this later step could miss one.
  EXPECT_EQ(loop.Ask<int>([] { return 3; }), 3);
  std::vector<std::string> seen = panics.get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "applying a change to the workspace: boom");
  EXPECT_EQ(seen[1], "applying a change to the workspace: posted");
}

TEST(LoopTest, NonStandardExceptionsAreReportedToo) {
  Panics panics;
  Loop loop(panics.handler());
  loop.Post([] { throw 42; });
  loop.AskDone([] {});
  ASSERT_EQ(panics.get().size(), 1u);
  EXPECT_EQ(panics.get()[0], "applying a change to the workspace: unknown exception");
}

TEST(LoopTest, AskFromTheLoopItselfGivesNothingInsteadOfHanging) {
  Loop loop;
  // The outer closure runs and yields a value; the inner Ask sees OnLoop() and returns nullopt
  // without posting, so that value is false.
  std::optional<bool> inner_answered =
      loop.Ask<bool>([&] { return loop.Ask<int>([] { return 1; }).has_value(); });
  ASSERT_TRUE(inner_answered.has_value());
  EXPECT_FALSE(*inner_answered);
}

TEST(LoopTest, NothingRunsAfterClose) {
  Loop loop;
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first step closes the loop while later steps wait in the queue.
  loop.Post([&] {
    loop.Close();
    released.wait();
  });
  // The loop may close before, during or after these posts, so their results are not checked;
  // whether dropped or left queued, none may run.
  for (int i = 0; i < 10; ++i) loop.Post([&] { ran++; });
  release.set_value();
  loop.Wait();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(loop.done().Fired());
  EXPECT_FALSE(loop.Post([&] { ran++; }));
  EXPECT_FALSE(loop.Ask<int>([] { return 1; }).has_value());
  EXPECT_EQ(ran.load(), 0);
}

TEST(LoopTest, PostersWaitingForRoomGiveUpAtClose) {
  Loop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  loop.Post([&] {
    started.set_value();
    released.wait();
  });
  // Once the first closure has started it no longer takes a place in the queue, so exactly
  // kCapacity more fit without waiting.
  started.get_future().wait();
  for (size_t i = 0; i < Loop::kCapacity; ++i) ASSERT_TRUE(loop.Post([] {}));
  // The queue is full: this poster waits until Close gives it its answer.
  auto blocked = std::async(std::launch::async, [&] { return loop.Post([] {}); });
  auto asker = std::async(std::launch::async, [&] { return loop.Ask<int>([] { return 1; }); });
  // The loop thread is still held here, so both answers below must come from Close itself and not
  // from a queue that drains.
  loop.Close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(asker.get().has_value());
  release.set_value();
  loop.Wait();
}

TEST(LoopTest, AskForGivesUpWhenTheLoopIsBusy) {
  Loop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop.Post([&] { released.wait(); });
  // The closure is still queued after 20 ms, so the waiter marks it abandoned, and it returns
  // without running fn when the loop reaches it.
  std::optional<int> v = loop.AskFor<int>([] { return 1; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(v.has_value());
  release.set_value();
  EXPECT_EQ(loop.Ask<int>([] { return 2; }), 2);
}

TEST(LoopTest, AsPosterRunsOnTheLoop) {
  Loop loop;
  auto post = loop.AsPoster();
  std::promise<bool> on_loop;
  post([&] { on_loop.set_value(loop.OnLoop()); });
  EXPECT_TRUE(on_loop.get_future().get());
  EXPECT_FALSE(loop.OnLoop());
}

}  // namespace
}  // namespace quillmoor::server
