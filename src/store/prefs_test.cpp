/*
 * Runs the preferences code against a real prefs.json in a temporary state directory, comparing
 * the exact bytes written as well as the values read back. The fixture resets the process-wide
 * state and the wake marker around each test. The switch, device and small-change tests work on
 * plain Prefs values without a file, while the damage, careful-read and thread tests go through
 * ReadPrefs, ReadWake and UpdatePrefs.
 */
#include "store/prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "store/projects.h"
#include "store/store.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class PrefsTest : public ::testing::Test {
 protected:
  // state_ is a member, so it is already constructed when Dir is asked for the directory. A marker
  // left behind would make every ReadWake fail.
  void SetUp() override {
    resetForTest();
    ClearWakeDamaged();
    path_ = *Dir() + "/prefs.json";
    marker_ = *Dir() + "/prefs.wake-damaged";
  }
  void TearDown() override {
    // Recents are written by a background thread; waiting for it first keeps a late write from
    // landing after the reset. state_ is destroyed only after TearDown returns.
    FlushRecents();
    ClearWakeDamaged();
    resetForTest();
  }
  void put(const std::string& text) { ASSERT_TRUE(base::WriteFile(path_, text, 0600)); }
  std::string file() const {
    auto r = base::ReadFile(path_);
    return r ? *r : "";
  }

  testsupport::TempState state_;
  std::string path_, marker_;
};

TEST_F(PrefsTest, UnknownKeysSurviveASaveInByteOrder) {
  put(R"({"fontSize": 16, "futureKey": {"b": 1.50, "a": "<x>"}})");
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fontSize, 16);
  // extra holds the raw text, so 1.50 keeps its zero and b stays before a. The save only reindents
  // it and escapes the angle brackets, and it sorts the top-level keys by byte.
  EXPECT_THAT(p->extra, ElementsAre(Pair("futureKey", R"({"b": 1.50, "a": "<x>"})")));
  EXPECT_TRUE(p->Dismiss("tip1"));
  ASSERT_TRUE(SavePrefs(*p));
  EXPECT_EQ(file(),
            "{\n"
            "  \"dismissedTips\": [\n    \"tip1\"\n  ],\n"
            "  \"fontSize\": 16,\n"
            "  \"futureKey\": {\n    \"b\": 1.50,\n    \"a\": \"\\u003cx\\u003e\"\n  }\n"
            "}");
  auto again = ReadPrefs();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dismissedTips, std::vector<std::string>{"tip1"});
}

TEST_F(PrefsTest, WithoutUnknownKeysMembersFollowTheRecord) {
  ASSERT_TRUE(SavePrefs(Prefs{}));
  EXPECT_EQ(file(), "{}");
  // Set in a different order from the one expected in the file, so the order must come from the
  // record. Defaults such as watchPanes false are not written.
  Prefs p;
  p.wake.off = true;
  p.theme = "light";
  p.fontSize = 12;
  p.push.delaySeconds = 60;
  p.devices["d1"] = DeviceAccess{"viewer", false};
  ASSERT_TRUE(SavePrefs(p));
  EXPECT_EQ(file(),
            "{\n  \"fontSize\": 12,\n  \"push\": {\n    \"delaySeconds\": 60\n  },\n"
            "  \"theme\": \"light\",\n  \"devices\": {\n    \"d1\": {\n      \"role\": \"viewer\"\n"
            "    }\n  },\n  \"wake\": {\n    \"off\": true\n  }\n}");
  auto back = ReadPrefs();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST_F(PrefsTest, KeysDifferingOnlyInCaseAreReadButNotWrittenBack) {
  put(R"({"FontSize": 18, "Wake": {"off": true}})");
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fontSize, 18);
  EXPECT_TRUE(p->wake.off);
  ASSERT_TRUE(SavePrefs(*p));
  EXPECT_EQ(file(), "{\n  \"fontSize\": 18,\n  \"wake\": {\n    \"off\": true\n  }\n}");
  // One wake member only, so the careful read still trusts the file.
  auto w = ReadWake();
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(w->wake.off);
}

TEST_F(PrefsTest, DamagedFileHoldsWakeOffUntilTheGlobalSwitchIsSet) {
  // A string where a number belongs damages the whole file, not just that key, yet ReadPrefs still
  // succeeds with defaults plus accessLost.
  put(R"({"fontSize": "16"})");
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, ([] {
    Prefs d;
    d.accessLost = true;
    return d;
  }()));
  EXPECT_EQ(base::ReadFile(marker_).value_or(""), "a damaged preferences file was moved aside");
  EXPECT_EQ(base::ReadFile(path_ + ".damaged").value_or(""), R"({"fontSize": "16"})");

  auto w = ReadWake();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "the preferences file is damaged");
  // This writes a good new file with codex in wake.agents, but the marker still stands, and it
  // alone keeps ReadWake failing.
  ASSERT_TRUE(UpdatePrefs([](Prefs& q) { return q.SetWake("agent", "codex", false); }));
  EXPECT_FALSE(ReadWake());  // still held off after a good save

  ClearWakeDamaged();
  EXPECT_FALSE(base::Stat(marker_));
  w = ReadWake();
  ASSERT_TRUE(w);
  EXPECT_THAT(w->wake.agents, ElementsAre("codex"));
}

// Each row overwrites the file. Two members differing only in case count as two wake members, and
// text after the closing brace is damage even when the wake part reads well.
TEST_F(PrefsTest, ReadWakeCases) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", false},
      {"  {}  ", true},
      {R"({"wake": {"agents": ["a"]}})", true},
      {R"({"wake": {}, "Wake": {}})", false},
      {R"({"wake": {"off": 1}})", false},
      {R"({"wake": {}} x)", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto w = ReadWake();
    EXPECT_EQ(w.has_value(), c.ok);
    if (!w) {
      EXPECT_EQ(w.error().Text(), "the preferences file is damaged");
    }
  }
  put(R"({"wake": {"agents": ["a"]}})");
  EXPECT_THAT(ReadWake()->wake.agents, ElementsAre("a"));
  // The careful read never sets anything aside or marks anything.
  EXPECT_FALSE(base::Stat(path_ + ".damaged"));
  EXPECT_FALSE(base::Stat(marker_));
}

TEST_F(PrefsTest, EmptyFileIsDamagedAndEmptyObjectIsDefaults) {
  put(" \n {} ");
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Prefs{});
  put("");
  p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->accessLost);
  EXPECT_TRUE(base::Stat(path_ + ".damaged"));
}

TEST_F(PrefsTest, WakeSwitches) {
  Prefs p;
  EXPECT_TRUE(p.SetWake("text", "claude", true));
  EXPECT_TRUE(p.WakeText("claude"));
  EXPECT_FALSE(p.SetWake("global", "", true));
  EXPECT_TRUE(p.SetWake("pane", "p1", false));
  EXPECT_FALSE(p.WakeEnabled("x", "p1"));
  EXPECT_TRUE(p.WakeEnabled("x", ""));
  EXPECT_TRUE(p.SetWake("agent", "x", false));
  EXPECT_FALSE(p.WakeEnabled("x", ""));
  EXPECT_FALSE(p.SetWake("other", "x", false));
  EXPECT_FALSE(p.SetWake("agent", std::string(129, 'a'), false));
  EXPECT_TRUE(p.SetWake("agent", std::string(128, 'a'), false));
  // Two ids are already stored, x and the 128-byte one, so the loop adds 498 to reach the limit of
  // 500.
  for (int i = static_cast<int>(p.wake.agents.size()); i < kMaxWakeIds; ++i) {
    ASSERT_TRUE(p.SetWake("agent", "id" + std::to_string(i), false));
  }
  EXPECT_FALSE(p.SetWake("agent", "one-too-many", false));
  EXPECT_EQ(p.wake.agents.size(), 500u);
  EXPECT_TRUE(p.SetWake("global", "", false));
  EXPECT_FALSE(p.WakeEnabled("", ""));
}

TEST_F(PrefsTest, DeviceAccess) {
  Prefs p;
  for (int i = 0; i < 256; ++i) {
    auto [next, ok] = p.WithAccess("d" + std::to_string(i), DeviceAccess{"viewer", false});
    ASSERT_TRUE(ok);
    p = next;
  }
  // All 256 places for restricted devices are taken, so a new viewer is refused, while d0 can
  // still be changed because it already has an entry.
  EXPECT_FALSE(p.WithAccess("d256", DeviceAccess{"viewer", false}).second);
  auto [changed, ok] = p.WithAccess("d0", DeviceAccess{"viewer", true});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(changed.AccessFor("d0").watchPanes);
  auto [full, ok2] = changed.WithAccess("d0", DeviceAccess{"full", true});
  ASSERT_TRUE(ok2);
  // Full is what a device without an entry gets, so granting it removes the entry and watchPanes
  // with it.
  EXPECT_FALSE(full.devices.contains("d0"));
  EXPECT_EQ(full.AccessFor("d0"), (DeviceAccess{"full", false}));
  EXPECT_EQ(DeviceAccess{"admin"}.EffectiveRole(), "viewer");

  EXPECT_FALSE(p.WithoutDevicesNotIn({}).second);
  auto [kept, removed] = p.WithoutDevicesNotIn({"d1"});
  EXPECT_TRUE(removed);
  EXPECT_EQ(kept.devices.size(), 1u);

  // Once the roles are lost, a device without an entry is a viewer instead of full, and pruning
  // stops even for a list that would remove 255 entries.
  p.KeepAccessUnknown();
  EXPECT_EQ(p.AccessFor("nobody"), (DeviceAccess{"viewer", false}));
  EXPECT_FALSE(p.WithoutDevicesNotIn({"d1"}).second);
  EXPECT_TRUE(p.ForWindow().devices.empty());
}

TEST_F(PrefsTest, SmallChanges) {
  Prefs p;
  EXPECT_TRUE(p.SetKnowledge("/a/b/", "on"));
  EXPECT_EQ(p.KnowledgeSetting("/a//b"), "on");
  EXPECT_FALSE(p.SetKnowledge("/a/b", "on"));
  EXPECT_FALSE(p.SetKnowledge("/a/b", "maybe"));
  EXPECT_FALSE(p.Dismiss(""));
  EXPECT_TRUE(p.Dismiss("t"));
  EXPECT_FALSE(p.Dismiss("t"));

  auto& ra = p.remoteArtifacts;
  EXPECT_FALSE(ra.AllOff());
  EXPECT_TRUE(ra.SetKind("recordings", true));
  EXPECT_FALSE(ra.SetKind("recordings", true));
  ra.SetAck("recordings", ArtifactAck{2, {}});
  EXPECT_TRUE(ra.Acked("recordings", 2));
  EXPECT_FALSE(ra.Acked("recordings", 3));
  EXPECT_TRUE(ra.AddDevice("dev"));
  EXPECT_FALSE(ra.AddDevice("dev"));
  // AllOff turns the kinds off and leaves the device list alone. With no kind on, as at the start,
  // it answers false.
  EXPECT_TRUE(ra.AllOff());
  EXPECT_FALSE(ra.KindOn("recordings"));
  EXPECT_TRUE(ra.HasDevice("dev"));
  EXPECT_TRUE(ra.RemoveDevice("dev"));
  EXPECT_FALSE(ra.RemoveDevice("dev"));
}

TEST_F(PrefsTest, ProjectContainingPicksTheLongestWholeRoot) {
  ASSERT_TRUE(TouchRecents({"/home/u/src", "/home/u/src/app"}));
  EXPECT_EQ(ProjectContaining("/home/u/src/app/lib").value_or(""), "/home/u/src/app");
  ASSERT_TRUE(ForgetRecent("/home/u/src/app"));
  // This root is a prefix of the path as text but not as whole folders, so the answer falls back
  // to /home/u/src.
  ASSERT_TRUE(TouchRecents({"/home/u/src/ap"}));
  EXPECT_EQ(ProjectContaining("/home/u/src/app/lib").value_or(""), "/home/u/src");

  // Through a link to the project's folder.
  std::string real = state_.root() + "/real";
  ASSERT_TRUE(base::MkdirAll(real + "/sub", 0700));
  ASSERT_EQ(::symlink(real.c_str(), (state_.root() + "/link").c_str()), 0);
  ASSERT_TRUE(TouchRecents({real}));
  // The last part, new, does not exist, so links have to be resolved for the part that does. The
  // answer is the root as stored, not the spelling asked for.
  EXPECT_EQ(ProjectContaining(state_.root() + "/link/sub/new").value_or(""), real);
}

// The window server and the subcommands change the preferences from several
// threads; each change starts from the file as the one before left it.
TEST_F(PrefsTest, ConcurrentUpdatesAreNeverLost) {
  constexpr int kThreads = 8;
  {
    // The jthreads join when the inner block ends, so every update has returned before the file is
    // read. Each thread adds its own tip: if two started from the same file, one tip would be
    // missing and the count would fall below 8.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        EXPECT_TRUE(UpdatePrefs([i](Prefs& p) { return p.Dismiss("tip" + std::to_string(i)); }));
      });
    }
  }
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dismissedTips.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(p->Dismissed("tip" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace quillmoor::store
