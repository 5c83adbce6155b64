// The hand-off from a quiet pane to the outside classifier, against a
// loopback stand-in of the classifier service.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "jevgate/status_assist.h"
#include "session/session.h"
#include "session/wait_test.h"
#include "testsupport/http_standin.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandin;

std::string answer(std::string_view choice, double confidence, double option, double asking) {
  return fmt::format(R"({{"model":"m","answers":{{"state":{{"type":"choice","choice":"{}",)"
                     R"("probabilities":{{"{}":{}}},"confidence":{}}},)"
                     R"("asking":{{"type":"noul","noul":{}}}}}}})",
                     choice, choice, option, confidence, asking);
}

struct AssistPane {
  HttpStandin srv;
  base::FakeClock clock;
  std::shared_ptr<jevgate::StatusAssist> assist = std::make_shared<jevgate::StatusAssist>();
  std::unique_ptr<Session> s;

  void Start(Kind kind, bool hooks, const std::string& script) {
    assist->Enabled = [] { return true; };
    assist->NewClient = [this]() -> base::Result<dud::Client> {
      dud::Client c;
      c.APIBase = srv.URL();
      c.Key = "k";
      return c;
    };
    assist->Now = [this] { return clock.Now(); };
    agent::Spec spec;
    spec.Caps.Hooks = hooks;
    auto r = Session::Start({.ID = "q1",
                             .Kind = kind,
                             .Spec = spec,
                             .Argv = {"sh", "-c", "stty -echo; " + script},
                             .StatusAssist = assist,
                             .Clock = &clock});
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    s = std::move(*r);
  }
  ~AssistPane() {
    if (s) (void)s->Close();
  }
  Status St() { return s->status().first; }
  // The question, then 3 quiet seconds. The pane may pass through idle to
  // the status assist's verdict faster than a poll sees it.
  void SettleIdle() {
    ASSERT_TRUE(WaitForOutput(*s, "2. No\n"));
    clock.WaitForSleepers(1);
    clock.Advance(3s);
    ASSERT_TRUE(WaitUntil([&] { return St() != Status::kWorking && St() != Status::kStarting; }));
  }
};

constexpr const char* kQuestion =
    "printf 'Edit main.go?\\r\\n  1. Yes\\r\\n  2. No\\r\\n'; "
    "while read l; do echo \"got $l\"; done";

TEST(AssistHandOffTest, ConfidentAnswerTurnsTheQuietPaneWaiting) {
  AssistPane p;
  p.srv.Push({200, {}, answer("waiting", 0.9, 0.85, 0.85)});
  p.Start(KindAgent, false, kQuestion);
  ASSERT_TRUE(p.s);
  p.SettleIdle();
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kWaiting; }));
  ASSERT_EQ(p.srv.Count(), 1u);
  // The tail went out as plain text.
  EXPECT_THAT(p.srv.Requests()[0].body, ::testing::HasSubstr("1. Yes"));

  // Typing answers it like any waiting pane without events.
  ASSERT_TRUE(p.s->WriteString("1\r"));
  EXPECT_EQ(p.St(), Status::kWorking);
  // The quiet settle counts from the answer, not from the old prompt output:
  // the pane stays working until three quiet seconds have passed after it.
  ASSERT_TRUE(WaitUntil([&] {
    return p.s->RecentText(4096).find("got 1") != std::string::npos && p.clock.Sleepers() >= 1;
  }));
  (void)p.s->ReadScreenTail();  // the screen reader has seen the answer's output
  EXPECT_EQ(p.St(), Status::kWorking);
  p.clock.Advance(3s);
  EXPECT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
}

TEST(AssistHandOffTest, UnsureAnswerLeavesItIdle) {
  AssistPane p;
  p.srv.Push({200, {}, answer("waiting", 0.9, 0.85, 0.79)});
  p.Start(KindAgent, false, kQuestion);
  ASSERT_TRUE(p.s);
  p.SettleIdle();
  p.srv.WaitForRequests(1);
  (void)p.s->Close();  // joins the hand-off
  EXPECT_NE(p.St(), Status::kWaiting);
  EXPECT_EQ(p.srv.Count(), 1u);
}

TEST(AssistHandOffTest, OutputDuringTheAskDropsTheVerdict) {
  AssistPane p;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  p.srv.SetHandler([&](const HttpStandin::Request&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return HttpStandin::Response{200, {}, answer("blocked", 0.9, 0.9, 0.0)};
  });
  p.Start(KindAgent, false, kQuestion);
  ASSERT_TRUE(p.s);
  p.SettleIdle();
  p.srv.WaitForRequests(1);
  const int64_t before = p.s->Written();
  ASSERT_TRUE(p.s->WriteString("1\r"));
  ASSERT_TRUE(WaitUntil([&] { return p.s->Written() > before; }));
  (void)p.s->ReadScreenTail();
  EXPECT_EQ(p.St(), Status::kWorking);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The second settle's ask is answered (blocked) and applies; the first one's
  // verdict, for output that has since changed, must not have.
  p.clock.WaitForSleepers(1);
  p.clock.Advance(3s);
  ASSERT_TRUE(WaitUntil([&] { return p.St() != Status::kWorking; }));
  EXPECT_NE(p.St(), Status::kBlocked);
}

TEST(AssistHandOffTest, PanesWithEventsAndShellsNeverAsk) {
  for (auto [kind, hooks] : {std::pair{KindShell, false}, std::pair{KindAgent, true}}) {
    AssistPane p;
    p.srv.SetHandler([](const HttpStandin::Request&) {
      return HttpStandin::Response{200, {}, answer("waiting", 0.9, 0.9, 0.9)};
    });
    p.Start(kind, hooks, kQuestion);
    ASSERT_TRUE(p.s);
    p.SettleIdle();
    (void)p.s->Close();
    EXPECT_EQ(p.srv.Count(), 0u);
  }
}

TEST(UsageTest, MeasuresTheRunningPaneAndIsZeroOnceExited) {
  auto r = Session::Start({.ID = "u", .Argv = {"sh", "-c", "sleep 1000 & wait"}});
  ASSERT_TRUE(r);
  auto& s = **r;
  ASSERT_TRUE(WaitUntil([&] { return s.ReadUsage().Procs >= 2; }, 60s));
  EXPECT_TRUE(s.ReadUsage().Known);
  EXPECT_GT(s.ReadUsage().RSSBytes, 0u);
  (void)s.Close();
  ASSERT_TRUE(WaitUntil([&] { return s.Exited(); }));
  EXPECT_EQ(s.ReadUsage(), Usage{});
}

}  // namespace
}  // namespace quillmoor::session
