/*
 * Checks the two record maps against real files in a temporary state directory, comparing both the
 * loaded values and the exact bytes on disk. The fixture empties the process-wide kept list and
 * unread set around each test and pins the store's clock, so written times can be predicted. The
 * damage cases show where the maps differ: a process map that does not decode reads as empty and
 * stays in place, while an unusable git map is set aside and reported through TakeKept.
 */
#include "store/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "store/store.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTest();
    SetClock(&clock_);
    dir_ = *Dir();
  }
  void TearDown() override {
    // The store holds a bare pointer to clock_, so it must be dropped before the fixture and its
    // clock are destroyed.
    SetClock(nullptr);
    resetForTest();
  }
  std::string file(const std::string& name) {
    // A missing file yields a marker text, so a comparison fails with a readable message.
    return base::ReadFile(dir_ + "/" + name).value_or("<none>");
  }

  testsupport::TempState state_;
  // 2023-11-14T22:13:20.6Z: rounds up to the next second.
  base::FakeClock clock_{base::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'600))};
  std::string dir_;
};

TEST_F(RecordsTest, WorktreeProcsTrackAndUntrack) {
  base::Time t{1700000000, 0, 0};
  ASSERT_TRUE(TrackWorktreeProc("b", 42, t, "/w/b"));
  // Added after "b" yet expected first in the file: entries are written in key order, not in the
  // order of tracking.
  ASSERT_TRUE(TrackWorktreeProc("a", 41, t, "/w/a"));
  EXPECT_EQ(file("worktree-procs.json"),
            "{\n  \"a\": {\n    \"pid\": 41,\n    \"started\": \"2023-11-14T22:13:20Z\",\n"
            "    \"path\": \"/w/a\"\n  },\n  \"b\": {\n    \"pid\": 42,\n"
            "    \"started\": \"2023-11-14T22:13:20Z\",\n    \"path\": \"/w/b\"\n  }\n}");
  ASSERT_TRUE(UntrackWorktreeProc("a"));
  EXPECT_THAT(*LoadWorktreeProcs(), ElementsAre(Pair("b", WorktreeProc{42, t, "/w/b"})));
  // Removing the last entry deletes the file instead of leaving an empty map, and untracking an
  // unknown key afterwards succeeds without creating it again.
  ASSERT_TRUE(UntrackWorktreeProc("b"));
  EXPECT_FALSE(base::Stat(dir_ + "/worktree-procs.json"));
  ASSERT_TRUE(UntrackWorktreeProc("c"));
  EXPECT_FALSE(base::Stat(dir_ + "/worktree-procs.json"));
}

TEST_F(RecordsTest, DamagedWorktreeProcsCountAsEmpty) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/worktree-procs.json", "{broken", 0600));
  auto procs = LoadWorktreeProcs();
  ASSERT_TRUE(procs);
  EXPECT_TRUE(procs->empty());
  // Loading leaves the damaged bytes where they are, and no Kept record is made for them.
  EXPECT_EQ(file("worktree-procs.json"), "{broken");
  EXPECT_TRUE(TakeKept().empty());
  // Values as written, however odd: the code that signals checks them.
  ASSERT_TRUE(base::WriteFile(dir_ + "/worktree-procs.json",
                              R"({"p": {"pid": -1, "path": "../../x"}})", 0600));
  procs = LoadWorktreeProcs();
  ASSERT_TRUE(procs);
  EXPECT_EQ(procs->at("p").PID, -1);
  EXPECT_EQ(procs->at("p").Path, "../../x");
  // Adding an entry must carry the odd one along, hence two afterwards.
  ASSERT_TRUE(TrackWorktreeProc("q", 7, {}, "/q"));
  EXPECT_EQ(LoadWorktreeProcs()->size(), 2u);
}

TEST_F(RecordsTest, GitSeenByNormalisedRoot) {
  // The key loses its trailing slash, and the clock's 1700000000.6 s is stored as 1700000001,
  // which is 22:13:21. An empty id list still counts as a record.
  ASSERT_TRUE(SaveGitSeen("/a/b/", {}));
  EXPECT_EQ(
      file("git-programs.json"),
      "{\n  \"/a/b\": {\n    \"ids\": [],\n    \"accepted\": \"2023-11-14T22:13:21Z\"\n  }\n}");
  auto seen = LoadGitSeen("/a//b");
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ((*seen)->Accepted, (base::Time{1700000001, 0, 0}));
  ASSERT_TRUE(SaveGitSeen("/c", {"hook:pre-commit"}));
  EXPECT_THAT((*LoadGitSeen("/c"))->IDs, ElementsAre("hook:pre-commit"));
  EXPECT_TRUE(LoadGitSeen("/a/b")->has_value());
  EXPECT_FALSE(LoadGitSeen("/d")->has_value());
}

TEST_F(RecordsTest, NullGitSeenIsSetAside) {
  // This is valid JSON but not a map, so it is treated as damage.
  ASSERT_TRUE(base::WriteFile(dir_ + "/git-programs.json", "null", 0600));
  auto seen = LoadGitSeen("/a");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->has_value());
  EXPECT_THAT(TakeKept(), ElementsAre(Kept{"which git hooks and settings you have accepted",
                                           dir_ + "/git-programs.json.damaged", KeptDamaged}));
}

TEST_F(RecordsTest, UnreadableGitSeenIsNotWrittenOver) {
  const std::string path = dir_ + "/git-programs.json";
  ASSERT_TRUE(base::WriteFile(path, "{}", 0600));
  SetStateReader([&](const std::string& p) -> base::Result<std::string> {
    if (p == path) return base::Unexpected(base::Error::Sys("open", p, EIO));
    return base::ReadFile(p);
  });
  auto r = SaveGitSeen("/a", {"x"});
  // Restored before the assertions, since a failing ASSERT leaves the test at once and TearDown
  // does not reset the reader, whose lambda refers to the local path.
  SetStateReader({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("read which git hooks and settings you have accepted: ", 0), 0u);
  EXPECT_EQ(file("git-programs.json"), "{}");
}

// Pane starts and ends track and untrack from many threads at once; each file's
// read-change-write is serialised, so no change is lost to another.
TEST_F(RecordsTest, ConcurrentChangesAreNeverLost) {
  constexpr int kThreads = 8;
  auto together = [](const std::function<void(int)>& fn) {
    // Each jthread joins when the vector is destroyed, so together returns only after every call
    // has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(fn, i);
  };
  together([](int i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(TrackWorktreeProc("p" + n, 100 + i, {}, "/w/" + n));
    EXPECT_TRUE(SaveGitSeen("/r/" + n, {"hook:" + n}));
  });
  auto procs = LoadWorktreeProcs();
  ASSERT_TRUE(procs);
  EXPECT_EQ(procs->size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(procs->count("p" + n), 1u) << n;
    auto seen = LoadGitSeen("/r/" + n);
    ASSERT_TRUE(seen && seen->has_value()) << n;
    EXPECT_THAT((*seen)->IDs, ElementsAre("hook:" + n));
  }
  // Whichever thread untracks last must find the map empty and remove the file.
  together([](int i) { EXPECT_TRUE(UntrackWorktreeProc("p" + std::to_string(i))); });
  EXPECT_FALSE(base::Stat(dir_ + "/worktree-procs.json"));
}

}  // namespace
}  // namespace quillmoor::store
