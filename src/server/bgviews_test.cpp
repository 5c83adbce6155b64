#include "server/bgviews.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "base/json.h"
#include "server/loop.h"
#include "server/snapshot.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

session::BackgroundWork work(std::string id, std::string type = "") {
  session::BackgroundWork w;
  w.ID = std::move(id);
  w.Info.Type = std::move(type);
  w.Since = base::Clock::WallTime(std::chrono::seconds(1'767'322'800));
  return w;
}

base::Json paneJSON(const PaneView& v) {
  StateMsg m;
  m.panes.emplace("p", v);
  auto parsed = base::Parse(EncodeState(m));
  return parsed ? (*parsed)["panes"]["p"] : base::Json();
}

TEST(FillBackgroundTest, NothingRunningAndNothingEndedLeavesTheKeysOut) {
  PaneView v;
  FillBackground(v, 0, 0, {}, {});
  base::Json p = paneJSON(v);
  for (const char* k :
       {"background", "backgroundWork", "backgroundEnded", "backgroundUnverified"}) {
    EXPECT_FALSE(p.contains(k)) << k;
  }
}

TEST(FillBackgroundTest, CountsAndItemsInThePanesOrder) {
  std::vector<session::BackgroundWork> running;
  for (int i = 0; i < 10; ++i) running.push_back(work("agent:a" + std::to_string(i)));
  running[1] = work("task:7");
  running[2] = work("plain", "monitor");
  std::vector<session::BackgroundEnded> ended;
  for (int i = 0; i < 12; ++i) {
    session::BackgroundEnded e;
    e.Work = work("shell:s" + std::to_string(i));
    e.Evidence = "exit 0";
    ended.push_back(e);
  }
  PaneView v;
  FillBackground(v, 10, 7, running, ended);
  std::string bytes;
  {
    StateMsg m;
    m.panes.emplace("p", v);
    bytes = EncodeState(m);
  }
  // The four keys sit together, in this order.
  size_t a = bytes.find("\"background\":10");
  size_t b = bytes.find("\"backgroundWork\":");
  size_t c = bytes.find("\"backgroundEnded\":");
  size_t d = bytes.find("\"backgroundUnverified\":3");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  ASSERT_NE(d, std::string::npos);

  base::Json p = paneJSON(v);
  ASSERT_EQ(p["backgroundWork"].size(), 8u);
  EXPECT_EQ(p["backgroundWork"][0]["id"], "a0");
  EXPECT_EQ(p["backgroundWork"][0]["kind"], "subagent");
  EXPECT_EQ(p["backgroundWork"][1]["id"], "7");
  EXPECT_FALSE(p["backgroundWork"][1].contains("kind"));
  EXPECT_EQ(p["backgroundWork"][2]["id"], "plain");
  EXPECT_EQ(p["backgroundWork"][2]["kind"], "monitor");
  ASSERT_EQ(p["backgroundEnded"].size(), 8u);
  EXPECT_EQ(p["backgroundEnded"][0]["id"], "s4");
  EXPECT_EQ(p["backgroundEnded"][7]["id"], "s11");
  EXPECT_EQ(p["backgroundEnded"][7]["evidence"], "exit 0");
}

TEST(FillBackgroundTest, ACountWithoutItemsShowsTheCountsOnly) {
  PaneView v;
  FillBackground(v, 2, 2, {}, {});
  base::Json p = paneJSON(v);
  EXPECT_EQ(p["background"], 2);
  EXPECT_FALSE(p.contains("backgroundWork"));
  EXPECT_FALSE(p.contains("backgroundEnded"));
  EXPECT_FALSE(p.contains("backgroundUnverified"));
}

TEST(BackgroundChecksTest, DueChecksRunOffTheLoopEveryInterval) {
  base::FakeClock clock;
  Loop loop;
  base::WorkerPool pool({.threads = 2});
  std::promise<std::pair<bool, base::Clock::WallTime>> ran;
  std::atomic<int> asked{0};
  BackgroundChecks checks(
      loop, pool,
      [&]() -> std::vector<BackgroundCheck> {
        // On the loop: the first time nothing is due, then one check.
        if (asked++ == 0) return {};
        return {{[&](base::Clock::WallTime now) { ran.set_value({loop.OnLoop(), now}); }, {}}};
      },
      &clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(BackgroundChecks::kInterval);
  // Once the first ask has run, the timer that fired is gone, and the next
  // one is the only timer there can be.
  for (int i = 0; i < 6000 && asked.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(asked.load(), 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(BackgroundChecks::kInterval);
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [on_loop, now] = done.get();
  EXPECT_FALSE(on_loop);
  EXPECT_EQ(now, clock.Now());
  EXPECT_EQ(asked.load(), 2);
  checks.Close();
  loop.Close();
}

// A check that will not run is given up, never left marked as running: the
// pool refuses the batch, or the server closes while it is under way.
TEST(BackgroundChecksTest, ChecksThatDoNotRunAreSkipped) {
  struct Case {
    const char* what;
    bool pool_closed;
  } cases[] = {{"a pool that takes no more work", true}, {"closing mid-batch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock;
    Loop loop;
    base::WorkerPool pool({.threads = 1});
    if (c.pool_closed) pool.Close();
    std::atomic<int> ran{0}, skipped{0};
    std::promise<void> first_running, let_go;
    std::shared_future<void> go = let_go.get_future().share();
    std::optional<BackgroundChecks> checks;
    checks.emplace(
        loop, pool,
        [&]() -> std::vector<BackgroundCheck> {
          auto skip = [&] { ++skipped; };
          return {{[&, go](base::Clock::WallTime) {
                     ++ran;
                     first_running.set_value();
                     go.wait();
                   },
                   skip},
                  {[&](base::Clock::WallTime) { ++ran; }, skip},
                  {[&](base::Clock::WallTime) { ++ran; }, skip}};
        },
        &clock);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(BackgroundChecks::kInterval);
    if (c.pool_closed) {
      for (int i = 0; i < 6000 && skipped.load() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(skipped.load(), 3);
      EXPECT_EQ(ran.load(), 0);
      checks->Close();
    } else {
      ASSERT_EQ(first_running.get_future().wait_for(std::chrono::seconds(60)),
                std::future_status::ready);
      // The tick posts its work before it sets the next one: the batch may
      // be running before that timer is there to count.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      std::jthread closer([&] { checks->Close(); });
      // Close has begun once its timer is gone; it then waits for the running
      // check, and once that is let go the rest are skipped.
      for (int i = 0; i < 6000 && clock.Sleepers() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(clock.Sleepers(), 0);
      let_go.set_value();
      closer.join();
      EXPECT_EQ(ran.load(), 1);
      EXPECT_EQ(skipped.load(), 2);
    }
    checks.reset();
    loop.Close();
  }
}

}  // namespace
}  // namespace quillmoor::server
