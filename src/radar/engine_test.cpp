// The radar engine: pair selection, the two-sighting rule, the merge budget
// and cursor, the verdict cache, and a refresh over real git worktrees.
#include "radar/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"
#include <fmt/format.h>
#include "gitx/bases.h"
#include "gitx/snapshot.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"

namespace quillmoor::radar {
namespace {

using namespace std::chrono_literals;

Input ready(const std::string& id, std::vector<std::string> paths, const std::string& tree = "") {
  Input in;
  in.ID = id;
  in.Ready = true;
  in.Commit = "c-" + id;
  in.Tree = tree.empty() ? "t-" + id : tree;
  in.Head = "h";
  in.Paths = std::move(paths);
  return in;
}

// An engine on a settable clock whose predictor says conflict for every pair
// whose commits are listed, and counts its merges.
struct Fixture {
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::set<std::pair<std::string, std::string>> conflicting;
  int merges = 0;
  std::vector<std::string> logged;
  std::shared_ptr<Engine> engine;

  explicit Fixture(size_t cache = 0) {
    engine = Engine::NewEngineWith(
        [this](const gitx::Ctx&, const std::string&, const gitx::Scratch*, const std::string& a,
               const std::string& b) -> base::Result<Prediction> {
          ++merges;
          if (conflicting.count({a, b}) || conflicting.count({b, a})) {
            return Prediction{{"f.txt"}, false};
          }
          return Prediction{};
        },
        [this] { return now; }, 0ns, cache);
    engine->SetLogForTest([this](const std::string& l) { logged.push_back(l); });
  }
  Report Run(const std::vector<Input>& in, const gitx::Ctx& ctx = {}) {
    auto [release, ok] = engine->Begin();
    EXPECT_TRUE(ok);
    Report r = engine->Update(ctx, "/repo", nullptr, in);
    release();
    return r;
  }
};

TEST(RadarMeet, PathsFoldersAndMoves) {
  struct Case {
    std::vector<std::string> a, b;
    bool met;
  } cases[] = {
      {{"a/b/c"}, {"a/b/c"}, true},
      {{"a"}, {"a/b/c"}, true},
      {{"a/b/c"}, {"a"}, true},
      {{"ab/c"}, {"a"}, false},
      {{"x.txt"}, {"y.txt"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(meet(c.a, c.b), c.met) << c.a[0] << " " << c.b[0];
  Input moved = ready("m", {"a/b/x", "c/x"});
  moved.Dirs = {"a/b", "a"};
  EXPECT_TRUE(meetInputs(moved, ready("n", {"a/new.txt"})));
  EXPECT_TRUE(meetInputs(ready("n", {"a/new.txt"}), moved));
  EXPECT_FALSE(meetInputs(moved, ready("n", {"d/new.txt"})));
}

TEST(RadarParse, ConflictFieldsLoseSideSuffixesAndRepeats) {
  std::string a = "aaaa", b = "bbbb";
  std::string out = std::string(40, 'f') + std::string("\0a.txt\0dir~aaaa\0a.txt\0\0", 23);
  EXPECT_EQ(parseConflicts(out, a, b), (std::vector<std::string>{"a.txt", "dir"}));
}

TEST(RadarEngine, AConflictIsReportedOnlyWhenSeenTwiceFiveSecondsApart) {
  Fixture f;
  f.conflicting = {{"c-a", "c-b"}};
  std::vector<Input> in = {ready("b", {"f.txt"}), ready("a", {"f.txt"}), ready("c", {"g.txt"})};
  Report r = f.Run(in);
  EXPECT_EQ(r.Merges, 1);  // c meets neither
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_TRUE(f.engine->Tracking());
  f.now += 3s;
  r = f.Run(in);
  EXPECT_EQ(r.Merges, 0);  // the cached verdict counts, but 3 s is too soon
  EXPECT_TRUE(r.Conflicts.empty());
  f.now += 2s;
  r = f.Run(in);
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].A, "a");
  EXPECT_EQ(r.Conflicts[0].B, "b");
  EXPECT_EQ(r.Conflicts[0].Paths, std::vector<std::string>{"f.txt"});

  // An unknown input keeps its pairs; a not-ready one loses them at once.
  Input unknown;
  unknown.ID = "b";
  unknown.Unknown = true;
  r = f.Run({ready("a", {"f.txt"}), unknown});
  EXPECT_EQ(r.Conflicts.size(), 1u);
  Input blank;
  blank.ID = "b";
  r = f.Run({ready("a", {"f.txt"}), blank});
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(f.engine->Tracking());
}

TEST(RadarEngine, CleanVerdictOrSeparationForgetsThePair) {
  Fixture f;
  f.conflicting = {{"c-a", "c-b"}};
  f.Run({ready("a", {"f.txt"}), ready("b", {"f.txt"})});
  f.now += 5s;
  ASSERT_EQ(f.Run({ready("a", {"f.txt"}), ready("b", {"f.txt"})}).Conflicts.size(), 1u);
  // b's work moves away from a's: the pair no longer meets.
  EXPECT_TRUE(f.Run({ready("a", {"f.txt"}), ready("b", {"other.txt"})}).Conflicts.empty());
  EXPECT_FALSE(f.engine->Tracking());
  // Seen again: it starts over at one run.
  f.Run({ready("a", {"f.txt"}), ready("b", {"f.txt"})});
  EXPECT_TRUE(f.engine->Conflicts().empty());
  // Same tree and HEAD on both sides makes one cache key (k, k).
  Fixture g;
  g.Run({ready("x", {"f"}, "same"), ready("y", {"f"}, "same")});
  EXPECT_EQ(g.merges, 1);
  g.Run({ready("x", {"f"}, "same"), ready("y", {"f"}, "same")});
  EXPECT_EQ(g.merges, 1);
}

TEST(RadarEngine, BudgetCursorAndCancelledContext) {
  Fixture f;
  // 11 checkouts on one file: 55 meeting pairs, all uncached.
  std::vector<Input> in;
  for (int i = 0; i < 11; ++i) in.push_back(ready(fmt::format("k{:02}", i), {"f.txt"}));
  Report r = f.Run(in);
  EXPECT_EQ(r.Merges, 50);
  EXPECT_TRUE(r.Behind);
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.logged[0],
            "radar: refresh of 11 checkouts left pairs unmerged after 50 merges; the next goes on "
            "from there");
  r = f.Run(in);
  EXPECT_EQ(r.Merges, 5);  // the five left, from where the budget ran out
  EXPECT_FALSE(r.Behind);
  EXPECT_EQ(f.logged.size(), 1u);

  Fixture g;
  std::stop_source stop;
  stop.request_stop();
  g.conflicting = {{"c-a", "c-b"}};
  r = g.Run({ready("a", {"f"}), ready("b", {"f"})}, gitx::Ctx{.stop = stop.get_token()});
  EXPECT_EQ(g.merges, 0);
  EXPECT_TRUE(r.Behind);
}

TEST(RadarEngine, CacheDropsTheLeastRecentlyUsed) {
  Fixture f(3);
  auto pair = [](int i) {
    return std::vector<Input>{ready("a", {"f"}, fmt::format("ta{}", i)),
                              ready("b", {"f"}, fmt::format("tb{}", i))};
  };
  for (int i = 0; i < 4; ++i) f.Run(pair(i));
  EXPECT_EQ(f.merges, 4);
  f.Run(pair(3));
  EXPECT_EQ(f.merges, 4);  // still cached
  f.Run(pair(0));
  EXPECT_EQ(f.merges, 5);  // pushed out by the fourth
}

TEST(RadarEngine, RunLockRetainAndForget) {
  Fixture f;
  f.conflicting = {{"c-a", "c-b"}};
  f.Run({ready("a", {"f"}), ready("b", {"f"})});
  auto [release, ok] = f.engine->Begin();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(f.engine->Begin().second);
  EXPECT_FALSE(f.engine->Forget("a"));
  f.engine->Retain({"a"});
  EXPECT_FALSE(f.engine->Tracking());
  EXPECT_FALSE(f.engine->Empty());
  f.engine->Retain({});
  EXPECT_TRUE(f.engine->Empty());
  release();
  EXPECT_TRUE(f.engine->Forget("a"));
}

// Real git: three worktrees of one repository; the default predictor.
class RadarEngineGit : public gitx::testing::RepoTest {};

TEST_F(RadarEngineGit, SameLinesConflictOtherFilesDoNotAndRenamesAreFollowed) {
  std::string repo = NewRepo();
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  Write(repo + "/src/lib/code.c", text);
  Write(repo + "/other.txt", "other\n");
  Commit(repo);
  std::string base = base::TrimSpace(Git(repo, {"rev-parse", "HEAD"}));
  std::map<std::string, std::string> dirs;
  for (const char* n : {"one", "two", "three", "four"}) {
    dirs[n] = root() + "/" + n;
    Git(repo, {"worktree", "add", "-q", "-b", n, dirs[n]});
  }
  auto edit = [&](const std::string& dir, const std::string& word) {
    std::string t = text;
    t.replace(t.find("line 10\n"), 8, word + "\n");
    Write(dir + "/src/lib/code.c", t);
  };
  edit(dirs["one"], "ONE");
  edit(dirs["two"], "TWO");
  Write(dirs["three"] + "/other.txt", "three\n");
  // four moves the folder away, committed: a file added under it by another
  // checkout would be left behind.
  Git(dirs["four"], {"mv", "src/lib", "src/moved"});
  Git(dirs["four"], {"commit", "-q", "-m", "move"});

  auto common = gitx::CommonDir(repo);
  ASSERT_TRUE(common.has_value());
  auto sc = gitx::NewScratch(*common);
  ASSERT_TRUE(sc.has_value());
  std::vector<Input> inputs;
  for (const auto& [name, dir] : dirs) {
    auto snap = gitx::Snapshot({}, dir, **sc, base, name != "four");
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    ASSERT_FALSE(snap->Blank) << name;
    inputs.push_back({.ID = name,
                      .Ready = true,
                      .Commit = snap->Commit,
                      .Tree = snap->Tree,
                      .Head = snap->Head,
                      .Paths = snap->Paths,
                      .Dirs = snap->Dirs});
  }
  Clock::time_point now = Clock::now();
  auto engine = Engine::NewEngineWith(nullptr, [&] { return now; }, 0ns, 0);
  Report first = engine->Update({}, repo, sc->get(), inputs);
  now += 6s;
  Report r = engine->Update({}, repo, sc->get(), inputs);
  (*sc)->Close();
  // one and two edit the same line; four moved the folder both edit, and git
  // follows the rename, so their edits merge cleanly with it; three is apart
  // from all and never merged.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Conflict& c : r.Conflicts) pairs.emplace_back(c.A, c.B);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"one", "two"}}));
  ASSERT_FALSE(r.Conflicts.empty());
  EXPECT_EQ(r.Conflicts[0].Paths, std::vector<std::string>{"src/lib/code.c"});
  EXPECT_EQ(first.Merges, 3);  // one-two, one-four, two-four; three meets none
  EXPECT_EQ(r.Merges, 0);      // the second refresh reads the cache
}

}  // namespace
}  // namespace quillmoor::radar
