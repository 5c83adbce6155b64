// The push timing's decisions: the delay, one push per waiting spell, a
// minute between pushes, the desk's presence, and the notification's words.
#include "server/push_timing.h"

#include <gtest/gtest.h>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;
using Wall = base::Clock::WallTime;
using Mono = base::Clock::MonoTime;

TEST(PushTiming, TheDelayRule) {
  const std::pair<int, int> cases[] = {{0, 30}, {4, 30}, {7200, 30}, {5, 5}, {3600, 3600}, {45, 45}};
  for (auto [stored, want] : cases) EXPECT_EQ(PushDelay(stored), std::chrono::seconds(want)) << stored;
}

TEST(PushTiming, TheWords) {
  const WaitingAgent a{.id = "p1", .name = "a", .project = "shop"};
  const WaitingAgent b{.id = "p 2", .name = "", .project = ""};
  struct Case {
    std::vector<WaitingAgent> agents;
    std::string name;
    bool anonymous;
    PushNotification want;
  } cases[] = {
      {{a}, "studio", false, {"a · shop needs you", "On studio", "/d/h%2F1/p1", "quillmoor-h/1"}},
      {{b}, "studio", false, {"An agent needs you", "On studio", "/d/h%2F1/p%202", "quillmoor-h/1"}},
      {{a}, "", true, {"An agent on your desktop needs you", "", "/d/h%2F1/p1", "quillmoor-h/1"}},
      {{a, b}, "studio", false, {"2 agents need you", "On studio: a, an agent", "/d/h%2F1", "quillmoor-h/1"}},
      {{a, b}, "studio", true, {"2 agents on studio need you", "", "/d/h%2F1", "quillmoor-h/1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PushAbout("h/1", c.name, c.agents, c.anonymous), c.want) << c.want.title;
  }
}

class DueTest : public ::testing::Test {
 protected:
  PushTiming timing{[this] { return idle; }, [this] { return window_used; }};
  IdleAnswer idle{.idle = 10min, .locked = false, .answered = true};
  bool window_used = false;
  Wall t0 = Wall(std::chrono::seconds(1'700'000'000));
  Mono m0 = Mono(std::chrono::hours(1000));
  store::PushPrefs prefs{};

  std::optional<PushNotification> At(std::chrono::seconds after,
                                     const std::vector<WaitingAgent>& waiting) {
    return timing.Due(t0 + after, m0 + after, waiting, prefs, "h1", "desk");
  }
};

TEST_F(DueTest, OneSpellIsPushedOnceAndPushesAreAMinuteApart) {
  const WaitingAgent a{.id = "a", .name = "a", .since = t0};
  const WaitingAgent b{.id = "b", .name = "b", .since = t0 + 30s};
  EXPECT_FALSE(At(29s, {a}));
  // a has waited 40 s and b 10 s: one push names both.
  auto n = At(40s, {a, b});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "2 agents need you");
  EXPECT_EQ(n->body, "On desk: a, b");
  // b is not pushed again in the same spell.
  EXPECT_FALSE(At(200s, {a, b}));
  // A new spell of a (answered, waiting again) waits for the minute gap.
  const WaitingAgent a2{.id = "a", .name = "a", .since = t0 + 50s};
  EXPECT_FALSE(At(95s, {a2, b}));
  EXPECT_TRUE(At(100s, {a2, b}));
  // Gone and back: pushed again.
  EXPECT_FALSE(At(101s, {}));
  const WaitingAgent a3{.id = "a", .name = "a", .since = t0 + 50s};
  EXPECT_TRUE(At(200s, {a3}));
}

TEST_F(DueTest, OffOrTheDeskInUseHoldsItBack) {
  const WaitingAgent a{.id = "a", .since = t0};
  prefs.off = true;
  EXPECT_FALSE(At(40s, {a}));
  prefs.off = false;
  idle = {.idle = 100s, .answered = true};
  EXPECT_FALSE(At(40s, {a}));
  // In use for another 20 s without asking again.
  idle = {.idle = 10min, .answered = true};
  EXPECT_FALSE(At(59s, {a}));
  EXPECT_TRUE(At(61s, {a}));
}

TEST(DeskInUse, ProbesLockAndWindowReports) {
  IdleAnswer idle{.idle = 0s, .locked = true, .answered = true};
  bool used = true;
  int asked = 0;
  PushTiming t([&] {
    ++asked;
    return idle;
  }, [&] { return used; });
  Mono m(std::chrono::hours(1));
  EXPECT_FALSE(t.DeskInUse(m));  // locked: not in use although input was recent
  idle = {.idle = 5s, .answered = true};
  EXPECT_TRUE(t.DeskInUse(m + 1s));
  EXPECT_TRUE(t.DeskInUse(m + 100s));  // held: no probe for 115 s
  EXPECT_EQ(asked, 2);
  // No probe answers: the windows' reports decide, asked again after 60 s.
  idle = {.answered = false};
  EXPECT_TRUE(t.DeskInUse(m + 200s));
  used = false;
  EXPECT_FALSE(t.DeskInUse(m + 230s));
  EXPECT_EQ(asked, 3);
}

TEST(PushOutcome, AChangeOfTextIsAChange) {
  PushTiming t({}, {});
  EXPECT_FALSE(t.Outcome(""));
  EXPECT_TRUE(t.Outcome("relay down"));
  EXPECT_FALSE(t.Outcome("relay down"));
  EXPECT_TRUE(t.Outcome(""));
  EXPECT_EQ(t.LastError(), "");
}

}  // namespace
}  // namespace quillmoor::server
