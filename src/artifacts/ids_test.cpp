/*
 * Drives the id registry and the token bucket with a clock that moves only when a test moves it,
 * so expiry and refill can be checked to the nanosecond or the single token without waiting. The
 * registry tests follow an id from issue through lookup to expiry, eviction or clearing; the
 * limiter tests spend a bucket, advance time and spend again.
 */
#include "artifacts/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace quillmoor::artifacts {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The returned clock points back at this object, so it must outlive the registry or limiter that
// uses it; the tests declare it first for that reason.
struct FakeTime {
  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  WallClock clock() {
    return [this] { return now; };
  }
};

TEST(Registry, IdsAreTwentyTwoUrlSafeCharacters) {
  FakeTime t;
  Registry reg(t.clock(), 15min, 2000);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = reg.Issue("recordings", "", nullptr, "/r/" + std::to_string(i));
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 22u);
    EXPECT_EQ(
        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Both sides of the expiry are tested, one nanosecond apart.
TEST(Registry, LookupMatchesKindPaneAndLife) {
  FakeTime t;
  Registry reg(t.clock(), 15min, 2000);
  auto id = reg.Issue("recordings", "", nullptr, "/rec/one.cast");
  ASSERT_TRUE(id);
  auto e = reg.Lookup(*id, "recordings", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "recordings");
  EXPECT_EQ(e->Path, "/rec/one.cast");
  // The short and long ids fail on length alone. The 22 letters "A" have the right length but were
  // not issued, and the rows with the real id differ in kind, in pane, or only in a capital
  // letter.
  struct Case {
    std::string id, kind, pane;
  } unknown[] = {
      {*id, "links", ""},
      {*id, "recordings", "p1"},
      {*id, "Recordings", ""},
      {id->substr(0, 21), "recordings", ""},
      {*id + "A", "recordings", ""},
      {std::string(22, 'A'), "recordings", ""},
      {"", "recordings", ""},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.id + " " + c.kind + " " + c.pane);
    auto r = reg.Lookup(c.id, c.kind, c.pane);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownID));
    EXPECT_EQ(r.error().Text(), "unknown id");
  }
  // A failed lookup of another kind leaves the id alone.
  EXPECT_TRUE(reg.Lookup(*id, "recordings", ""));
  t.now += 15min - 1ns;
  EXPECT_TRUE(reg.Lookup(*id, "recordings", ""));
  t.now += 1ns;  // exactly at the expiry
  EXPECT_FALSE(reg.Lookup(*id, "recordings", ""));
  // The lookup that found the id expired also removed it.
  EXPECT_EQ(reg.sizeForTests(), 0u);
}

TEST(Registry, CapEvictsTheSoonestToExpire) {
  FakeTime t;
  Registry reg(t.clock(), 15min, 2000);
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    // Ids made at the same moment would share an expiry and leave the victim to the table's order;
    // the step of 1 ms makes ids[0] the one that goes.
    t.now += 1ms;
    ids.push_back(*reg.Issue("recordings", "", nullptr, std::to_string(i)));
  }
  t.now += 1ms;
  auto extra = reg.Issue("recordings", "", nullptr, "2000");
  ASSERT_TRUE(extra);
  EXPECT_EQ(reg.sizeForTests(), 2000u);
  EXPECT_FALSE(reg.Lookup(ids[0], "recordings", ""));
  EXPECT_TRUE(reg.Lookup(ids[1], "recordings", ""));
  EXPECT_TRUE(reg.Lookup(*extra, "recordings", ""));
}

TEST(Registry, IssueSweepsExpiredAndClearForgets) {
  FakeTime t;
  Registry reg(t.clock(), 1min, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reg.Issue("recordings", "", nullptr, "x"));
  // Exactly one life later the five are expired, so the next Issue sweeps them and holds only its
  // own.
  t.now += 1min;
  auto id = reg.Issue("recordings", "", nullptr, "y");
  EXPECT_EQ(reg.sizeForTests(), 1u);
  reg.Clear();
  EXPECT_EQ(reg.sizeForTests(), 0u);
  EXPECT_FALSE(reg.Lookup(*id, "recordings", ""));
}

// A failed draw must return before the table is touched.
TEST(Registry, RandomFailureStoresNothing) {
  FakeTime t;
  Registry reg(t.clock(), 1min, 10);
  reg.randomForTests = [](size_t) { return std::optional<std::string>(); };
  EXPECT_FALSE(reg.Issue("recordings", "", nullptr, "x"));
  EXPECT_EQ(reg.sizeForTests(), 0u);
}

// The rate is 20971520 / 60, about 349525.33 tokens a second. After one second 349526 is too much
// and 349525 fits, and the third of a token left over cannot pay for one more.
TEST(Limiter, ByteBucketBurstThenRate) {
  FakeTime t;
  auto lim = Limiter::New(20971520.0 / 60, 20971520, t.clock());
  ASSERT_TRUE(lim);
  auto& l = **lim;
  EXPECT_TRUE(l.Allow(20971520));
  EXPECT_FALSE(l.Allow(1));
  t.now += 1s;
  EXPECT_FALSE(l.Allow(349526));
  EXPECT_TRUE(l.Allow(349525));
  EXPECT_FALSE(l.Allow(1));
  t.now += 10min;  // refills to the burst, no further
  EXPECT_FALSE(l.Allow(20971521));
  EXPECT_TRUE(l.Allow(1000));
  // The refused request just above took nothing, so the full burst can still be spent in two
  // parts.
  EXPECT_TRUE(l.Allow(20971520 - 1000));
}

TEST(Limiter, TableOfCounts) {
  FakeTime t;
  auto lim = Limiter::New(3, 30, t.clock());
  ASSERT_TRUE(lim);
  auto& l = **lim;
  EXPECT_TRUE(l.Allow(0));
  EXPECT_FALSE(l.Allow(-1));
  EXPECT_FALSE(l.Allow(31));  // more than the bucket holds: refused, nothing taken
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.Allow(1)) << i;
  EXPECT_FALSE(l.Allow(1));
  EXPECT_TRUE(l.Allow(0));
  t.now -= 1h;  // a clock that goes back adds nothing
  EXPECT_FALSE(l.Allow(1));
  // The clock is now one second past its first reading, which gives 3 tokens. Had the step back
  // been recorded, 3601 seconds would count and the bucket would be full.
  t.now += 1h + 1s;
  EXPECT_TRUE(l.Allow(3));
  EXPECT_FALSE(l.Allow(1));
}

TEST(Limiter, ConnectionRate) {
  FakeTime t;
  auto lim = Limiter::New(1.0 / 3, 20, t.clock());
  ASSERT_TRUE(lim);
  EXPECT_TRUE((*lim)->Allow(20));
  // 2.999 seconds at a third of a token each give just under one token. The refusal keeps that
  // fraction, so one more millisecond completes it.
  t.now += 2999ms;
  EXPECT_FALSE((*lim)->Allow(1));
  t.now += 1ms;
  EXPECT_TRUE((*lim)->Allow(1));
}

// NaN and infinity are listed because a plain test for rate <= 0 would let both through.
TEST(Limiter, Refusals) {
  struct Case {
    double rate;
    int burst;
    std::string text;
  } cases[] = {
      {0, 5, "limiter rate must be a positive number, not 0"},
      {-1, 5, "limiter rate must be a positive number, not -1"},
      {std::numeric_limits<double>::quiet_NaN(), 5,
       "limiter rate must be a positive number, not nan"},
      {std::numeric_limits<double>::infinity(), 5,
       "limiter rate must be a positive number, not inf"},
      {1, 0, "limiter burst must be at least 1, not 0"},
      {1, -3, "limiter burst must be at least 1, not -3"},
  };
  for (const auto& c : cases) {
    auto r = Limiter::New(c.rate, c.burst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_TRUE(Limiter::New(0.5, 1));
}

}  // namespace
}  // namespace quillmoor::artifacts
