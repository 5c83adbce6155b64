/*
 * Checks the compiled-in price table, the matching of ids and dates to its rows, and the cost
 * arithmetic. The tests run against the real rows, tracing a found rate back through Table to its
 * row number, so inserting or reordering rows shifts the numbers expected here. Times are built
 * from fixed dates, which keeps the results independent of the clock except in the last check.
 */
#include "pricing/pricing.h"

#include <gtest/gtest.h>

namespace quillmoor::pricing {
namespace {

// Noon UTC of a day, or that moment seen from another zone.
base::Time day(std::string_view ymd, int32_t offset_sec = 0) {
  auto t = base::ParseRFC3339(std::string(ymd) + "T12:00:00Z");
  EXPECT_TRUE(t.has_value()) << ymd;
  base::Time out = *t;
  // The instant stays the same; only the zone in which its date is read moves.
  out.offset_sec = offset_sec;
  return out;
}

// The table row a rate came from, as its 1-based number, or 0.
int rowOf(const Rate& r, std::string_view prefix) {
  auto [rows, n] = Table();
  for (size_t i = 0; i < n; ++i) {
    // The whole rate is compared, period included, so rows sharing a prefix are told apart:
    // gemini-3.8-flash is row 30 or 31.
    if (rows[i].Prefix == prefix && rows[i].Price == r) return static_cast<int>(i) + 1;
  }
  return 0;
}

TEST(Pricing, TableShape) {
  auto [rows, n] = Table();
  ASSERT_EQ(n, 41u);
  for (size_t i = 0; i < n; ++i) {
    // One date for the whole table: a new comparison with the vendors' lists has to update every
    // row and this line together.
    EXPECT_EQ(rows[i].Price.Checked, "2026-09-12") << rows[i].Prefix;
    EXPECT_FALSE(rows[i].Price.Source.empty()) << rows[i].Prefix;
  }
}

TEST(Pricing, Lookup) {
  struct Case {
    std::string id;
    std::string date;
    std::string prefix;  // empty: unpriced
    int row;
  };
  // A listed prefix alone is not enough: gpt-5-codex begins with gpt-5 but its remainder is no
  // dated snapshot, so it stays unpriced. The date inside an id does not choose the period;
  // gemini-3.8-flash-20260101 asked about in June 2027 gets the 2027 row.
  const std::vector<Case> cases = {
      {"  Claude-Sonnet-4-5 ", "2026-09-12", "claude-sonnet-4-5", 12},
      {"claude-sonnet-4-5-20250929", "2026-09-12", "claude-sonnet-4-5", 12},
      {"claude-opus-4-5@20251101", "2026-09-12", "claude-opus-4-5", 9},
      {"gpt-5-2025-08-07", "2026-09-12", "gpt-5", 27},
      {"models/gemini-2.5-pro", "2026-09-12", "gemini-2.5-pro", 40},
      {"gpt-5.4-mini", "2026-09-12", "gpt-5.4-mini", 22},
      {"gpt-5.5-pro", "2026-09-12", "gpt-5.5-pro", 19},
      {"claude-fable-5-1", "2026-09-12", "claude-fable-5-1", 1},
      {"claude-fable-5-2", "2026-09-12", "", 0},  // -2 is no snapshot suffix
      {"gemini-3.8-flash", "2026-12-31", "gemini-3.8-flash", 30},
      {"gemini-3.8-flash", "2027-01-01", "gemini-3.8-flash", 31},
      {"gemini-3.8-flash-20260101", "2027-06-01", "gemini-3.8-flash", 31},
      {"gpt-5-codex", "2026-09-12", "", 0},
      {"gpt-5.4.1", "2026-09-12", "", 0},
      {"claude-sonnet-4-5-2025092", "2026-09-12", "", 0},           // seven digits
      {"claude-sonnet-4-5-2025-9-29", "2026-09-12", "", 0},         // not a padded date
      {"claude-sonnet-4-5-２０２５０９２９", "2026-09-12", "", 0},  // digits must be ASCII
      {"models/", "2026-09-12", "", 0},
      {"", "2026-09-12", "", 0},
      {"   ", "2026-09-12", "", 0},
  };
  for (const Case& c : cases) {
    auto [rate, ok] = Lookup(c.id, day(c.date));
    EXPECT_EQ(ok, !c.prefix.empty()) << c.id;
    if (ok) {
      EXPECT_EQ(rowOf(rate, c.prefix), c.row) << c.id;
    } else {
      // A miss must return an empty rate, with nothing left over from a row that nearly fitted.
      EXPECT_EQ(rate, Rate{}) << c.id;
    }
  }
  auto [late, ok] = Lookup("gemini-3.8-flash", day("2026-12-31"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(late.In, 0.75);
  EXPECT_EQ(late.Out, 3.75);
}

TEST(Pricing, DateIsTakenInTheTimesOwnZone) {
  // 2026-12-31T23:30:00Z is already 2027-01-01 in a zone two hours east.
  auto utc = base::ParseRFC3339("2026-12-31T23:30:00Z");
  ASSERT_TRUE(utc.has_value());
  base::Time east = *utc;
  east.offset_sec = 2 * 3600;
  EXPECT_EQ(dateOf(*utc), "2026-12-31");
  EXPECT_EQ(dateOf(east), "2027-01-01");
  EXPECT_EQ(Lookup("gemini-3.8-flash", *utc).first.In, 0.75);
  EXPECT_EQ(Lookup("gemini-3.8-flash", east).first.In, 1.5);
  base::Time west = *base::ParseRFC3339("2027-01-01T01:00:00Z");
  // 01:00 UTC less five hours is 20:00 on the day before.
  west.offset_sec = -5 * 3600;
  EXPECT_EQ(dateOf(west), "2026-12-31");
}

TEST(Pricing, Cost) {
  struct Case {
    std::string model;
    int64_t in, out, cache_read, cache_write;
    double want;
  };
  // The long-context bound is compared with the whole prompt: 300,000 input tokens with 100,000
  // cached leave exactly 200,000 uncached, yet cost 0.2 * 2.5 + 0.1 * 0.25 = 0.525. In the last
  // row 100 - 80 - 80 would be -60 uncached tokens, which must not lower the bill.
  const std::vector<Case> cases = {
      // 1.5 uncached input + 0.12 cache reads at 0.3 + 0.375 writes at 3.75 + 1.5 output.
      {"claude-sonnet-4-5", 1'000'000, 100'000, 400'000, 100'000, 3.495},
      {"gemini-2.5-pro", 250'000, 10'000, 0, 0, 0.775},          // long-context prices
      {"gemini-2.5-pro", 200'000, 10'000, 0, 0, 0.35},           // exactly at the bound: base
      {"gemini-2.5-pro", 300'000, 0, 100'000, 0, 0.525},         // long cache read 0.25
      {"gemini-3.1-pro-preview", 300'000, 0, 100'000, 0, 0.84},  // long cache read 0.4
      {"gpt-5.5-pro", 1'000'000, 0, 1'000'000, 0, 30},           // cache reads at full price
      {"claude-haiku-4-5", 100, 0, 80, 80, 0.000008 + 0.00010},  // uncached input floors at 0
  };
  for (const Case& c : cases) {
    auto [cost, ok] = CostOn(c.model, c.in, c.out, c.cache_read, c.cache_write, day("2026-09-12"));
    EXPECT_TRUE(ok) << c.model;
    EXPECT_NEAR(cost, c.want, 1e-9) << c.model << " " << c.in;
  }
  // The cost is 0 here too, so only the flag tells an unpriced model from free usage.
  EXPECT_EQ(CostOn("gpt-5-codex", 1, 1, 0, 0, day("2026-09-12")), std::make_pair(0.0, false));
  // This overload reads the current time, so just the flag is checked, not an amount.
  EXPECT_TRUE(Cost("claude-opus-5", 1000, 1000, 0, 0).second);
}

}  // namespace
}  // namespace quillmoor::pricing
