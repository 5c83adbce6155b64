/*
 * Checks how the book turns a run of usage reports into one pane's figures, and how a report
 * survives a trip through JSON. The book cases build reports with small helpers, feed them to Add
 * at times counted from one fixed second, and read the outcome through Pane. The order of calls
 * within a case matters, since later expectations rest on what earlier reports left behind. The
 * helpers put reports and windows on the same account, which is what lets one pane show a reading
 * another pane sent.
 */
#include "spend/book.h"

#include <gtest/gtest.h>

#include "spend/report_json.h"

namespace quillmoor::spend {
namespace {

base::Time at(int64_t sec) { return base::Time{sec, 0, 0}; }

constexpr int64_t kNow = 1'800'000'000;

// A percentage reading. Passing 0 for resets leaves ResetsAt unset instead of setting it to the
// start of 1970.
Window window(const std::string& name, double used, int64_t resets) {
  Window w;
  w.Account = "claude:/h/.claude";
  w.Name = name;
  w.Used = used;
  w.Percent = true;
  if (resets != 0) w.ResetsAt = at(resets);
  return w;
}

// The conversation is fixed at "c1", so repeated reports for a pane update the same totals unless
// a case changes it.
Report cumulative(const std::string& pane, int64_t in, int64_t out) {
  Report r;
  r.Pane = pane;
  r.Conversation = "c1";
  r.Account = "claude:/h/.claude";
  r.Tokens.In = in;
  r.Tokens.Out = out;
  r.Cumulative = true;
  return r;
}

TEST(Book, ReportWithoutPaneChangesNothing) {
  Book b;
  Report r = cumulative("", 5, 5);
  b.Add(at(kNow), r);
  EXPECT_FALSE(b.Pane("", at(kNow)).has_value());
}

TEST(Book, CumulativeReports) {
  Book b;
  Report r = cumulative("p1", 100, 20);
  // Pane rounds to four places, so 0.0123456 reads back as 0.0123; the tokens are 100 + 20 = 120.
  r.Cost = {0.0123456, true, "agent", ""};
  b.Add(at(kNow), r);
  auto v = b.Pane("p1", at(kNow));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->USD, 0.0123);
  EXPECT_EQ(v->Source, "agent");
  EXPECT_EQ(v->Tokens, 120);

  // All-zero tokens and an unknown cost still record the account and windows,
  // and leave the money alone.
  Report quiet = cumulative("p1", 0, 0);
  // 79.6 must show as 80 and already count as "warn".
  quiet.Windows.push_back(window("five_hour", 79.6, kNow + 3600));
  b.Add(at(kNow), quiet);
  v = b.Pane("p1", at(kNow));
  EXPECT_EQ(v->USD, 0.0123);
  EXPECT_EQ(v->Tokens, 120);
  ASSERT_EQ(v->Windows.size(), 1u);
  EXPECT_EQ(v->Windows[0].Pct, 80);
  EXPECT_EQ(v->Windows[0].Level, "warn");

  // A new conversation clears tokens and money but keeps the accounts.
  Report fresh = cumulative("p1", 0, 0);
  fresh.Conversation = "c2";
  // With no account in this report, the window can only be found through the account remembered
  // from the earlier ones.
  fresh.Account.clear();
  b.Add(at(kNow), fresh);
  v = b.Pane("p1", at(kNow));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->USD, 0);
  EXPECT_EQ(v->Tokens, 0);
  EXPECT_EQ(v->Windows.size(), 1u);
}

TEST(Book, PerCallReportsAndUnpricedFloor) {
  Book b;
  Report call;
  call.Pane = "p1";
  call.Tokens.In = 10;
  // Known stays false, so Source holds the reason there is no price; it comes back as UnpricedWhy.
  call.Cost.Source = "gateway";
  b.Add(at(kNow), call);
  Report priced = call;
  // The copy carries another 10 input tokens, making 20 in all. The 0.5 is then only a floor,
  // because the first call added tokens but no money, and Unpriced must stay set.
  priced.Cost = {0.5, true, "table", "2026-09-12"};
  b.Add(at(kNow), priced);
  Report empty;
  empty.Pane = "p1";
  empty.Cost = {9, true, "table", ""};
  b.Add(at(kNow), empty);  // zero tokens: ignored, cost too
  auto v = b.Pane("p1", at(kNow));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->In, 20);
  EXPECT_TRUE(v->Unpriced);
  EXPECT_EQ(v->UnpricedWhy, "gateway");
  EXPECT_EQ(v->USD, 0.5);
  EXPECT_EQ(v->Checked, "2026-09-12");
}

TEST(Book, CountsNearTheLargestStayThere) {
  Book b;
  Report call;
  call.Pane = "p1";
  // Adding the second call, or In to Out, would overflow int64_t, which is undefined for signed
  // integers. The sums must stop at INT64_MAX.
  call.Tokens.In = INT64_MAX;
  call.Tokens.Out = INT64_MAX;
  b.Add(at(kNow), call);
  b.Add(at(kNow), call);
  auto v = b.Pane("p1", at(kNow));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->In, INT64_MAX);
  EXPECT_EQ(v->Tokens, INT64_MAX);
}

TEST(Book, WindowReadings) {
  struct Case {
    std::string name;
    Window first, second;
    bool newTokens;
    int64_t wantPct;
  };
  const std::vector<Case> cases = {
      {"later reset wins whatever its usage", window("w", 90, kNow + 100),
       window("w", 10, kNow + 200), false, 10},
      {"earlier reset never replaces", window("w", 10, kNow + 200), window("w", 90, kNow + 100),
       false, 10},
      {"equal reset, higher usage wins", window("w", 10, kNow + 100), window("w", 20, kNow + 100),
       false, 20},
      {"equal reset, lower usage loses", window("w", 20, kNow + 100), window("w", 10, kNow + 100),
       true, 20},
  };
  for (const auto& c : cases) {
    Book b;
    Report r1 = cumulative("p1", 1, 1);
    r1.Windows = {c.first};
    b.Add(at(kNow), r1);
    // Raising In from 1 to 2 shows that new tokens do not let a lower reading with the same reset
    // time win.
    Report r2 = cumulative("p1", c.newTokens ? 2 : 1, 1);
    r2.Windows = {c.second};
    b.Add(at(kNow + 1), r2);
    auto v = b.Pane("p1", at(kNow + 2));
    ASSERT_TRUE(v.has_value()) << c.name;
    ASSERT_EQ(v->Windows.size(), 1u) << c.name;
    EXPECT_EQ(v->Windows[0].Pct, c.wantPct) << c.name;
  }

  // Equal usage replaces the reading (and its time) only with new tokens.
  Book b;
  Report r = cumulative("p1", 1, 1);
  r.Windows = {window("w", 10, kNow + 1000)};
  b.Add(at(kNow), r);
  // The same totals again bring no new tokens, so AsOf keeps the first time. kNow is a multiple of
  // 60, so rounding down to the minute leaves it unchanged.
  b.Add(at(kNow + 300), r);
  EXPECT_EQ(b.Pane("p1", at(kNow + 300))->Windows[0].AsOf, kNow - kNow % 60);
  r.Tokens.In = 5;
  b.Add(at(kNow + 300), r);
  EXPECT_EQ(b.Pane("p1", at(kNow + 300))->Windows[0].AsOf, (kNow + 300) - (kNow + 300) % 60);
}

TEST(Book, LevelsSortingExpiryAndSharing) {
  Book b;
  Report r = cumulative("p1", 1, 0);
  // The expected order is c, b, a: 120 is capped at 100, 95 is "full" and 94.4 shows as 94 with
  // "warn". The window d reset one second before the report.
  r.Windows = {window("a", 94.4, kNow + 100), window("b", 95, kNow + 100),
               window("c", 120, kNow + 100), window("d", 50, kNow - 1)};
  b.Add(at(kNow), r);
  // p2 sends no windows of its own but shares p1's account, so it must see the same three; p3 is
  // on another account and sees none.
  Report other = cumulative("p2", 1, 0);
  b.Add(at(kNow), other);
  Report stranger = cumulative("p3", 1, 0);
  stranger.Account = "claude:/elsewhere";
  b.Add(at(kNow), stranger);

  auto v = b.Pane("p1", at(kNow));
  ASSERT_EQ(v->Windows.size(), 3u);  // the one already reset was never taken
  EXPECT_EQ(v->Windows[0].Name, "c");
  EXPECT_EQ(v->Windows[0].Pct, 100);
  EXPECT_EQ(v->Windows[0].Level, "full");
  EXPECT_EQ(v->Windows[1].Name, "b");
  EXPECT_EQ(v->Windows[1].Level, "full");
  EXPECT_EQ(v->Windows[2].Pct, 94);
  EXPECT_EQ(v->Windows[2].Level, "warn");
  EXPECT_EQ(b.Pane("p2", at(kNow))->Windows.size(), 3u);
  EXPECT_TRUE(b.Pane("p3", at(kNow))->Windows.empty());

  // Past their reset the readings are dropped.
  EXPECT_TRUE(b.Pane("p1", at(kNow + 100))->Windows.empty());

  b.Retain([](const std::string& pane) { return pane != "p1"; });
  EXPECT_FALSE(b.Pane("p1", at(kNow)).has_value());
  // p2 still has its one input token to show, although the shared windows have expired.
  EXPECT_TRUE(b.Pane("p2", at(kNow)).has_value());
}

TEST(Book, TinyMoneyAloneShowsNothing) {
  Book b;
  Report r = cumulative("p1", 0, 0);
  // 0.00001 rounds to 0 at four places, and without tokens or windows nothing is left to show.
  r.Cost = {0.00001, true, "agent", ""};
  b.Add(at(kNow), r);
  EXPECT_FALSE(b.Pane("p1", at(kNow)).has_value());
}

TEST(WithContext, FoldsAStructuredAgentsFigures) {
  // The currency is matched after trimming and without regard to case, so " usd " lands in USD.
  auto v = WithContext(std::nullopt, Context{10, 100, 0.5, " usd "});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->USD, 0.5);
  EXPECT_EQ(v->Source, "agent");
  EXPECT_TRUE(v->Partial);
  // Two million dollars is not accepted as a figure, and with both sizes 0 the view stays empty.
  v = WithContext(std::nullopt, Context{0, 0, 2'000'000, "USD"});
  EXPECT_FALSE(v.has_value());
  // A negative use becomes 0, while money in another currency goes to Cost with its code in
  // capitals.
  v = WithContext(std::nullopt, Context{-5, 0, 3, "eur"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->ContextUsed, 0);
  EXPECT_EQ(v->Cost, 3);
  EXPECT_EQ(v->Currency, "EUR");
}

TEST(ReportJSON, RoundTrip) {
  Report r = cumulative("p1", 12, 0);
  r.Model = "m";
  r.Cost = {0.25, true, "table", "2026-09-12"};
  Window w = window("five_hour", 42, 1700000000);
  w.Seen = at(1699999000);
  r.Windows = {w};
  base::Json j = ReportJSON(r);
  // The text is compared exactly, so the order in which ReportJSON adds members counts. Out, Limit
  // and the window's Source are absent here and must decode to their defaults for the reports to
  // be equal.
  EXPECT_EQ(
      base::MarshalCompact(j),
      R"({"session":"p1","conversation":"c1","model":"m","account":"claude:/h/.claude",)"
      R"("tokens":{"in":12},"cost":{"usd":0.25,"known":true,"source":"table","checked":"2026-09-12"},)"
      R"("cumulative":true,"windows":[{"account":"claude:/h/.claude","name":"five_hour","used":42,)"
      R"("percent":true,"resetsAt":"2023-11-14T22:13:20Z","seen":"2023-11-14T21:56:40Z"}]})");
  auto back = DecodeReport(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(DecodeReport(base::Json{{"cumulative", "yes"}}).has_value());
}

}  // namespace
}  // namespace quillmoor::spend
