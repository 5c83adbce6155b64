#include "jevgate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "jevgate/status_assist.h"
#include "testsupport/http_standin.h"

namespace quillmoor::jevgate {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandin;

const char* kAnswer = R"({"model":"m","answers":{
  "state":{"type":"choice","choice":"idle","probabilities":{"idle":0.9},"confidence":0.9},
  "asking":{"type":"noul","noul":0.1}}})";

struct GateTest : ::testing::Test {
  HttpStandin srv;
  base::FakeClock clock;
  std::atomic<int> clients{0};
  std::string key = "key-1";
  std::unique_ptr<Gate<std::string>> gate;

  void SetUp() override {
    srv.SetHandler([](const HttpStandin::Request&) {
      return HttpStandin::Response{200, {}, kAnswer};
    });
    Config<std::string> cfg;
    cfg.NewClient = [this]() -> base::Result<dud::Client> {
      ++clients;
      dud::Client c;
      c.APIBase = srv.URL();
      c.Key = key;
      return c;
    };
    cfg.Questions = assistQuestions();
    cfg.Read = [](const std::string&, const dud::Result& r) -> base::Result<std::string> {
      auto c = r.ChoiceFor("state");
      if (!c) return base::Unexpected(c.error());
      return c->Choice;
    };
    cfg.Now = [this] { return clock.Now(); };
    cfg.Timeout = 12s;
    cfg.PerMinute = 10;
    cfg.ScopeInterval = 15s;
    cfg.ScopeHourly = 12;
    cfg.Cooldown = 60s;
    cfg.CooldownRefused = 15min;
    cfg.Refused = {dud::kErrRefusedKey, dud::kErrInvalid};
    cfg.LatestPerScope = true;
    gate = std::make_unique<Gate<std::string>>(std::move(cfg));
  }

  base::Result<std::string> ask(const std::string& scope, const std::string& text) {
    return gate->Do(dud::Context{}, scope, text);
  }
};

bool capSpent(const base::Result<std::string>& r) {
  return !r.has_value() && base::Is(r.error(), kErrCapSpent);
}
bool paused(const base::Result<std::string>& r) {
  return !r.has_value() && base::Is(r.error(), kErrPaused);
}

TEST_F(GateTest, NothingToSendMakesNoClient) {
  for (const std::string& text :
       std::vector<std::string>{"", "  \n\t", "ghp_" + std::string(36, 'c') + " \n .env"}) {
    auto r = ask("p", text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "dud was not asked: no text to send");
  }
  EXPECT_EQ(clients.load(), 0);
  EXPECT_EQ(srv.Count(), 0u);
}

TEST_F(GateTest, SecretsNeverReachTheService) {
  std::string secret = "sk-ant-" + std::string(30, 'Z');
  ASSERT_TRUE(
      ask("p", "$ echo $KEY\r\n" + secret + "\r\nDo you want to proceed? (y/n)").has_value());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("ZZZZ"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("Do you want to proceed?"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("[redacted]"), std::string::npos);
}

TEST_F(GateTest, PerScopeIntervalAndHourlyCap) {
  ASSERT_TRUE(ask("p", "t0").has_value());
  clock.Advance(14s);
  EXPECT_TRUE(capSpent(ask("p", "t1")));
  clock.Advance(1s);
  ASSERT_TRUE(ask("p", "t1").has_value());
  for (int i = 2; i < 12; ++i) {  // 12 calls in all
    clock.Advance(15s);
    ASSERT_TRUE(ask("p", "t" + std::to_string(i)).has_value()) << i;
  }
  clock.Advance(15s);
  EXPECT_TRUE(capSpent(ask("p", "t12")));
  EXPECT_EQ(srv.Count(), 12u);
  // An hour after the first call one slot frees up.
  clock.Advance(3600s - 12 * 15s);
  EXPECT_TRUE(ask("p", "t12").has_value());
}

TEST_F(GateTest, OverallPerMinuteCap) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ask("p" + std::to_string(i), "x").has_value()) << i;
  EXPECT_TRUE(capSpent(ask("p10", "x")));
  clock.Advance(60s);
  EXPECT_TRUE(ask("p10", "x").has_value());
}

TEST_F(GateTest, CacheAnswersTheSameTextEvenWhenPausedOrCapped) {
  ASSERT_TRUE(ask("p", "same").has_value());
  EXPECT_EQ(*ask("p", "same"), "idle");  // within the interval, from the cache
  EXPECT_EQ(srv.Count(), 1u);

  srv.Push({500, {}, "boom"});
  clock.Advance(15s);
  EXPECT_FALSE(ask("p2", "other").has_value());  // fails and pauses the gate
  EXPECT_TRUE(paused(ask("p2", "again")));
  EXPECT_EQ(*ask("p", "same"), "idle");  // cached, no call while paused

  clock.Advance(60s);
  ASSERT_TRUE(ask("p", "new text").has_value());  // replaces p's cached answer
  clock.Advance(15s);
  size_t before = srv.Count();
  ASSERT_TRUE(ask("p", "same").has_value());
  EXPECT_EQ(srv.Count(), before + 1);  // asked again
}

TEST_F(GateTest, RefusedKeyPausesLongerUnlessTheKeyChanges) {
  srv.Push({401, {}, ""});
  auto r = ask("p", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), dud::kErrRefusedKey));
  clock.Advance(14min);
  EXPECT_TRUE(paused(ask("q", "b")));
  key = "key-2";
  EXPECT_TRUE(ask("q", "b").has_value());

  srv.Push({401, {}, ""});
  clock.Advance(15s);
  ASSERT_FALSE(ask("q", "c").has_value());
  clock.Advance(15min);
  EXPECT_TRUE(ask("r", "d").has_value());
}

// A clock set back stretches neither a pane's interval nor a pause.
TEST_F(GateTest, AClockSetBackLocksNobodyOut) {
  ASSERT_TRUE(ask("p", "a").has_value());
  clock.SetWallBy(-1h);
  EXPECT_TRUE(ask("p", "b").has_value());
  srv.Push({500, {}, ""});
  clock.Advance(15s);
  ASSERT_FALSE(ask("p", "c").has_value());  // pauses the gate for a minute
  EXPECT_TRUE(paused(ask("q", "c")));
  clock.SetWallBy(-1h);
  EXPECT_TRUE(ask("q", "c").has_value());
}

TEST_F(GateTest, CancellationDoesNotPause) {
  std::stop_source stop;
  stop.request_stop();
  auto r = gate->Do(dud::Context{.stop = stop.get_token()}, "p", "text");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Text();
  EXPECT_TRUE(ask("q", "text").has_value());
}

TEST_F(GateTest, ForgetAndReset) {
  ASSERT_TRUE(ask("p", "a").has_value());
  gate->Forget("p");
  ASSERT_TRUE(ask("p", "b").has_value());  // no interval after Forget
  gate->Forget("p");
  ASSERT_TRUE(ask("p", "b").has_value());  // the cached answer went too
  EXPECT_EQ(srv.Count(), 3u);

  srv.Push({500, {}, ""});
  clock.Advance(15s);
  ASSERT_FALSE(ask("p", "c").has_value());
  EXPECT_TRUE(paused(ask("q", "c")));
  gate->Reset();
  EXPECT_TRUE(ask("p", "c").has_value());
}

TEST_F(GateTest, ForgetDuringACallLeavesNothingCachedForTheScope) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  srv.SetHandler([&](const HttpStandin::Request&) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return HttpStandin::Response{200, {}, kAnswer};
  });
  std::jthread call([&] { EXPECT_EQ(*ask("p", "text"), "idle"); });
  entered.get_future().wait();
  gate->Forget("p");  // the pane ended while its call was out
  release.set_value();
  call.join();
  // Nothing was kept for the forgotten scope: the same text is asked again.
  ASSERT_TRUE(ask("p", "text").has_value());
  EXPECT_EQ(srv.Count(), 2u);
  // A call that was not interrupted by Forget still caches its answer.
  clock.Advance(15s);
  ASSERT_TRUE(ask("p", "text").has_value());
  EXPECT_EQ(srv.Count(), 2u);
}

TEST_F(GateTest, PerMinuteZeroRefusesEveryCall) {
  // The other limits take 0 as "no cap"; the overall per-minute cap does not.
  Config<std::string> cfg;
  cfg.NewClient = [this]() -> base::Result<dud::Client> {
    dud::Client c;
    c.APIBase = srv.URL();
    c.Key = key;
    return c;
  };
  cfg.Read = [](const std::string&, const dud::Result&) -> base::Result<std::string> {
    return std::string("x");
  };
  cfg.Now = [this] { return clock.Now(); };
  cfg.Timeout = 12s;
  Gate<std::string> off(std::move(cfg));
  for (const char* scope : {"p", "q"}) {
    EXPECT_TRUE(capSpent(off.Do(dud::Context{}, scope, "text"))) << scope;
    clock.Advance(2min);
  }
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(Within, KeepsTimesCloserThanTheSpan) {
  Time now{std::chrono::seconds(1000)};
  std::vector<Time> ts = {now - 70s, now - 60s, now - 59s, now};
  auto got = detail::within(ts, now, 60s);
  EXPECT_EQ(got, (std::vector<Time>{now - 59s, now}));
}

}  // namespace
}  // namespace quillmoor::jevgate
