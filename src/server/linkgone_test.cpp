/*
 * Checks the life of a link and the page for a dead one. Most link tests pass no pool, so no timer
 * runs and expiry shows only when a link is presented; where time matters there, a fake clock
 * moves it exactly. One test uses a real pool and clock to see the timer itself expire a link.
 */
#include "server/linkgone.h"

#include <gtest/gtest.h>

#include <future>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

TEST(WindowLinksTest, IdsAre26Base32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = WindowLinks::NewID();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    seen.insert(id);
  }
  // With 130 random bits per id, a repeat among 50 points to a broken generator, not to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WindowLinksTest, LinkWorksOnceWithinItsLife) {
  base::FakeClock clock;
  WindowLinks links(nullptr, &clock);
  std::string a = links.Create(), b = links.Create();
  clock.Advance(59s);
  EXPECT_TRUE(links.Redeem(a));
  // The second try fails but must not overwrite the fate: it stays used.
  EXPECT_FALSE(links.Redeem(a));
  EXPECT_EQ(links.FateOf(a), LinkFate::kUsed);
  // 59 s and 2 s make 61 s, just past the 60 s life.
  clock.Advance(2s);
  EXPECT_FALSE(links.Redeem(b)) << "61 s after it was made";
  EXPECT_EQ(links.FateOf(b), LinkFate::kExpired);
  // An id never created must not gain a fate by being tried.
  EXPECT_FALSE(links.Redeem("NEVERGIVENOUT"));
  EXPECT_EQ(links.FateOf("NEVERGIVENOUT"), std::nullopt);
}

TEST(WindowLinksTest, FatesAreForgottenAfterTenMinutesWhenAnotherIsRecorded) {
  base::FakeClock clock;
  WindowLinks links(nullptr, &clock);
  std::string a = links.Create();
  ASSERT_TRUE(links.Redeem(a));
  clock.Advance(15min);
  // Past the ten minutes, yet still there, since looking up a fate removes nothing.
  EXPECT_EQ(links.FateOf(a), LinkFate::kUsed) << "nothing recorded since";
  std::string b = links.Create();
  // Redeeming b records a fate, and that is what drops the one for a, now 15 minutes old.
  ASSERT_TRUE(links.Redeem(b));
  EXPECT_EQ(links.FateOf(a), std::nullopt);
  EXPECT_EQ(links.FateOf(b), LinkFate::kUsed);
}

TEST(WindowLinksTest, ClearForgetsUnusedLinksWithoutAFate) {
  WindowLinks links(nullptr);
  std::string a = links.Create();
  links.Clear();
  // A cleared link looks just like one never made: refused, with no fate.
  EXPECT_FALSE(links.Redeem(a));
  EXPECT_EQ(links.FateOf(a), std::nullopt);
}

TEST(WindowLinksTest, TheTimerExpiresAnUnusedLink) {
  // Declared before links, so it is destroyed after them and outlives their timers.
  net::IoPool pool(1);
  WindowLinks links(&pool, nullptr, 20ms);
  std::string a = links.Create();
  std::string used = links.Create();
  ASSERT_TRUE(links.Redeem(used));
  // Wait for the expiry to be recorded (the timer runs on the pool).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ends as soon as the fate appears; the 60 s limit only keeps a timer that never fires from
  // hanging the test.
  while (!links.FateOf(a) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(links.FateOf(a), LinkFate::kExpired);
  EXPECT_EQ(links.FateOf(used), LinkFate::kUsed) << "a used link keeps its fate";
}

TEST(LinkGoneTest, PagesAndLogLinesByFate) {
  struct Case {
    std::optional<LinkFate> fate;
    std::string log, heading, phrase;
  } cases[] = {
      {std::nullopt, "window link not recognised", "This link isn't valid",
       "It may have come from an older run"},
      {LinkFate::kExpired, "window link expired", "This link has expired",
       "Links like this last about a minute"},
      {LinkFate::kUsed, "window link already used", "This link has already been used",
       "Quit Quillmoor and start it again -- that ends this session"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logged;
    net::Response r = LinkGone(c.fate, [&](const std::string& l) { logged.push_back(l); });
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Get("Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("<title>" + c.heading + " - Quillmoor</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>" + c.heading + "</h1>"), std::string::npos);
    EXPECT_NE(r.body.find(c.phrase), std::string::npos);
    EXPECT_NE(r.body.find("<p class=\"accent\">Quillmoor</p>"), std::string::npos);
    // Compares the whole vector, so a second log line for the same page would fail too.
    EXPECT_EQ(logged, std::vector<std::string>{c.log});
  }
}

}  // namespace
}  // namespace quillmoor::server
