#include "jevgate/status_assist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/http_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::jevgate {
namespace {

using testsupport::HttpStandin;

std::string answer(std::string_view choice, double confidence, double option, double asking) {
  return fmt::format(R"({{"model":"m","answers":{{"state":{{"type":"choice","choice":"{}",)"
                     R"("probabilities":{{"{}":{}}},"confidence":{}}},)"
                     R"("asking":{{"type":"noul","noul":{}}}}}}})",
                     choice, choice, option, confidence, asking);
}

struct AssistTest : ::testing::Test {
  HttpStandin srv;
  base::FakeClock clock;
  bool enabled = true;
  std::vector<std::string> logged;
  StatusAssist assist;

  void SetUp() override {
    assist.Enabled = [this] { return enabled; };
    assist.NewClient = [this]() -> base::Result<dud::Client> {
      dud::Client c;
      c.APIBase = srv.URL();
      c.Key = "k";
      return c;
    };
    assist.Now = [this] { return clock.Now(); };
    assist.Logger = [this](std::string_view msg, const auto& kv) {
      std::string line(msg);
      for (const auto& [k, v] : kv) line += " " + k + "=" + v;
      logged.push_back(line);
    };
  }
};

TEST_F(AssistTest, Thresholds) {
  struct Case {
    std::string body;
    AssistStatus status;
    bool ok;
  } cases[] = {
      {answer("waiting", 0.9, 0.85, 0.85), AssistStatus::kWaiting, true},
      {answer("waiting", 0.9, 0.85, 0.79), AssistStatus::kIdle, false},
      {answer("blocked", 0.9, 0.8, 0.0), AssistStatus::kBlocked, true},
      {answer("blocked", 0.74, 0.99, 0.99), AssistStatus::kIdle, false},
      {answer("waiting", 0.9, 0.79, 0.99), AssistStatus::kIdle, false},
      {answer("working", 0.99, 0.99, 0.99), AssistStatus::kIdle, false},
      {answer("idle", 0.99, 0.99, 0.0), AssistStatus::kIdle, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    srv.Push({200, {}, c.body});
    auto [status, ok] = assist.Assess({}, "pane-" + std::to_string(i++), "? Allow this edit");
    EXPECT_EQ(ok, c.ok) << c.body;
    if (ok) {
      EXPECT_EQ(status, c.status) << c.body;
    }
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0],
            "dud status: disagrees with the heuristic (idle) pane=pane-0 dud=waiting "
            "confidence=0.9 probabilities=map[waiting:0.85] asking=0.85 model=m");
}

TEST_F(AssistTest, OffOrKeylessSendsNothingAndLogsNothing) {
  enabled = false;
  EXPECT_FALSE(assist.Assess({}, "p", "text").second);

  testsupport::TempState state;  // an empty key store
  unsetenv("TYPESAFE_API_KEY");
  StatusAssist keyless;
  keyless.Enabled = [] { return true; };
  keyless.Logger = assist.Logger;
  EXPECT_FALSE(keyless.Assess({}, "p", "text").second);

  EXPECT_EQ(srv.Count(), 0u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(AssistTest, FailuresAreLoggedWithoutTheKey) {
  srv.Push({500, {}, "down"});
  EXPECT_FALSE(assist.Assess({}, "p", "text").second);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "dud status: no answer, keeping the heuristic pane=p err=typesafe answered 500 "
            "Internal Server Error: down");
  // Paused now: refused quietly.
  EXPECT_FALSE(assist.Assess({}, "q", "text").second);
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(AssistTest, SameTailIsAnsweredFromTheCache) {
  srv.Push({200, {}, answer("waiting", 0.9, 0.9, 0.9)});
  EXPECT_TRUE(assist.Assess({}, "p", "Proceed? (y/n)").second);
  EXPECT_TRUE(assist.Assess({}, "p", "Proceed? (y/n)").second);
  EXPECT_EQ(srv.Count(), 1u);
  EXPECT_FALSE(assist.Assess({}, "p", "something else").second);  // within 15 s
  assist.Forget("p");
  srv.Push({200, {}, answer("idle", 0.9, 0.9, 0.1)});
  EXPECT_FALSE(assist.Assess({}, "p", "something else").second);
  EXPECT_EQ(srv.Count(), 2u);
}

TEST(AssistTail, LastThirtyLinesAndTwoThousandBytes) {
  std::string text;
  for (int i = 0; i < 31; ++i) text += "line " + std::to_string(i) + "\n";
  std::string tail = assistTail(text + "  \r\n", nullptr);
  EXPECT_EQ(tail.substr(0, 7), "line 1\n");
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 30");

  std::string big = "\xc3\xa9" + std::string(1999, 'x');  // 2,001 bytes
  tail = assistTail(big, nullptr);
  EXPECT_EQ(tail, std::string(1999, 'x'));  // the cut é's second byte dropped

  EXPECT_EQ(assistTail("ghp_" + std::string(36, 'c') + "\n", nullptr), "");
  auto strip = [](std::string_view s) {
    std::string out(s);
    if (auto p = out.find("\x1b[1m"); p != std::string::npos) out.erase(p, 4);
    return out;
  };
  EXPECT_EQ(assistTail("\x1b[1mready", strip), "ready");
}

}  // namespace
}  // namespace quillmoor::jevgate
