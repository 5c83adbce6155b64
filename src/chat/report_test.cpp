/*
 * Checks the reporter's derived addresses, the JSON body of its events, the status line and the
 * spend tally. The reporter is used just for its addresses and for a call that returns before
 * posting, so no agent API has to be running.
 */
#include "chat/report.h"

#include <gtest/gtest.h>

namespace quillmoor::chat {
namespace {

TEST(ChatReporter, AddressesOfTheHookAndUsageRoutes) {
  struct Case {
    const char* api;
    const char* hook;
    const char* usage;
  } cases[] = {
      {"http://127.0.0.1:5/", "http://127.0.0.1:5/hook", "http://127.0.0.1:5/usage"},
      {"http://127.0.0.1:5/hook", "http://127.0.0.1:5/hook", "http://127.0.0.1:5/usage"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Reporter r(c.api, "t", "s", "/w");
    EXPECT_EQ(r.endpoint(), c.hook);
    EXPECT_EQ(r.usageEndpoint(), c.usage);
  }
  // Without a session nothing is posted (and nothing waits).
  Reporter none("http://127.0.0.1:1", "t", "", "/w");
  // The empty session id makes send return before it uses the address.
  EXPECT_EQ(none.sessionStart("startup"), "");
}

TEST(ChatReporter, HookBodiesHaveClaudeCodesShape) {
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(hookBody("s", {.tool = "grep", .cwd = "/w"}),
            R"({"session_id":"s","tool_name":"grep","cwd":"/w"})");
  EXPECT_EQ(hookBody("s", {.cwd = "/w", .source = "resume"}),
            R"({"session_id":"s","cwd":"/w","source":"resume"})");
}

TEST(ChatSpend, TheStatusLineNamesTokensAndMoney) {
  EXPECT_EQ(statusLine("", {}, false, 0), "default model");
  EXPECT_EQ(statusLine("m", {.in = 1234, .out = 56}, false, 0.0042),
            "m · 1.2k in · 56 out · ~$0.0042");
  // 12345 is cut to "12k" while 2000 keeps its decimal, and the unpriced flag adds the "+".
  EXPECT_EQ(statusLine("m", {.in = 12345, .out = 1, .cache_read = 2000}, true, 1.5),
            "m · 12k in (2.0k cached) · 1 out · ~$1.50+");
  EXPECT_EQ(statusLine("m", {.in = 5}, true, 0), "m · 5 in · 0 out");
  EXPECT_EQ(tokens(999), "999");
  EXPECT_EQ(tokens(4100), "4.1k");
  EXPECT_EQ(tokens(1'500'000), "1.5M");
  EXPECT_EQ(money(0.05), "$0.050");
}

TEST(ChatSpend, AModelTheTableDoesNotKnowMarksTheTallyUnpriced) {
  Spend s;
  s.add("claude-sonnet-4-5", {.in = 1000, .out = 1000});
  EXPECT_GT(s.dollars, 0);
  EXPECT_FALSE(s.unpriced);
  const double before = s.dollars;
  s.add("no-such-model", {.in = 1000});
  // An unknown model changes the flag and leaves the dollars as they were.
  EXPECT_EQ(s.dollars, before);
  EXPECT_TRUE(s.unpriced);
  Spend none;
  none.add("no-such-model", {});
  EXPECT_FALSE(none.unpriced);
}

}  // namespace
}  // namespace quillmoor::chat
