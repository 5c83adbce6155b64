// The conflict radar over a workspace's panes, with real git worktrees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "gitx/confine.h"
#include "gitx/run.h"
#include "radar/engine.h"
#include "workspace/radar.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace {
namespace {

using fixture::WorkspaceTest;
using namespace std::chrono_literals;

class RadarTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "T", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "t@example.invalid", 1);
    }
    tmp_ = std::make_unique<agent::ScopedEnv>("TMPDIR", state_.root().c_str());
    auto& h = radar_;
    h.available = [this] { return on_.load(); };
    // Sightings count whenever the fake clock moved 5 s.
    h.newEngine = [this] {
      return radar::Engine::NewEngineWith(nullptr, [this] { return clock_.Now(); }, 0ns, 0);
    };
    h.log = [this](const std::string& line) {
      std::lock_guard lk(log_mu_);
      log_.push_back(line);
    };
    h.snapshot = [this](const gitx::Ctx& c, const std::string& d, const gitx::Scratch& s,
                        const std::string& base, bool work) -> base::Result<gitx::Snap> {
      ++snapshots_;
      if (slow_.load()) return base::Unexpected(base::Errorf("git add: {}", base::kErrDeadline));
      return gitx::Snapshot(c, d, s, base, work);
    };
  }
  // A workspace on the fake clock whose radar uses this test's hooks.
  Options RadarOptions() {
    Options o;
    o.clock = &clock_;
    o.radar = std::make_shared<const RadarHooks>(radar_);
    return o;
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    auto r = gitx::RunCapture({}, gitx::kQueryLimit, dir, std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // project_ on main with code.c; worktrees one, two and three beside it.
  void Repo() {
    Git(project_, {"init", "-q", "-b", "main"});
    for (int i = 1; i <= 20; ++i) text_ += "int f" + std::to_string(i) + "(void);\n";
    ASSERT_TRUE(base::WriteFile(project_ + "/code.c", text_).has_value());
    ASSERT_TRUE(base::WriteFile(project_ + "/notes.txt", "n\n").has_value());
    Git(project_, {"add", "-A"});
    Git(project_, {"commit", "-q", "-m", "one"});
    for (const char* n : {"one", "two", "three"}) {
      std::string d = state_.root() + "/" + n;
      Git(project_, {"worktree", "add", "-q", "-b", n, d});
      trees_[n] = d;
    }
  }
  // Edits one function's line in a worktree, uncommitted.
  void Edit(const std::string& tree, const std::string& word) {
    std::string t = text_;
    t.replace(t.find("int f10(void);"), 14, "int " + word + "(void);");
    ASSERT_TRUE(base::WriteFile(trees_[tree] + "/code.c", t).has_value());
  }
  Workspace::PaneRef PaneIn(const std::string& tree) {
    Tab* t = ws_->NewTabWith(session::KindShell, "", "", trees_[tree], "");
    return ws_->Pane(t->Focus);
  }
  std::vector<std::string> With(const Workspace::PaneRef& p) {
    std::vector<std::string> out;
    for (const PaneConflict& c : ws_->ConflictsOf(p->ID)) out.push_back(c.With);
    return out;
  }
  void Refresh() {
    ws_->RefreshGit(post_);
    clock_.Advance(6s);
  }
  std::vector<std::string> Logged() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  base::FakeClock clock_;
  RadarHooks radar_;  // what the test replaces; the rest is real
  std::atomic<bool> on_{true};
  std::atomic<bool> slow_{false};
  std::atomic<int> snapshots_{0};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::string text_;
  std::map<std::string, std::string> trees_;
  std::unique_ptr<agent::ScopedEnv> tmp_;
  Workspace::Post post_ = [](std::function<void()> fn) { fn(); };
};

TEST_F(RadarTest, TwoPanesEditingOneFunctionConflictBeforeEitherCommits) {
  Repo();
  make(RadarOptions());
  auto a = PaneIn("one");
  auto a2 = PaneIn("one");  // a second pane in the same worktree
  auto b = PaneIn("two");
  auto c = PaneIn("three");
  Edit("one", "alpha");
  Edit("two", "beta");
  ASSERT_TRUE(base::WriteFile(trees_["three"] + "/notes.txt", "other\n").has_value());

  Refresh();
  EXPECT_TRUE(With(a).empty());  // seen once: not yet reported
  Refresh();
  EXPECT_EQ(With(a), std::vector<std::string>{b->ID});
  EXPECT_EQ(With(a2), std::vector<std::string>{b->ID});
  std::vector<std::string> both = {a->ID, a2->ID};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(With(b), both);
  EXPECT_TRUE(With(c).empty());
  auto paths = ws_->ConflictsOf(a->ID).at(0).Paths;
  EXPECT_EQ(paths, std::vector<std::string>{"code.c"});

  // two's work moves to another line: the next refresh finds the pair clean.
  std::string t = text_;
  t.replace(t.find("int f2(void);"), 13, "int g2(void);");
  ASSERT_TRUE(base::WriteFile(trees_["two"] + "/code.c", t).has_value());
  Refresh();
  EXPECT_TRUE(With(a).empty());
  EXPECT_TRUE(With(b).empty());

  // The checkouts are left as they were: nothing staged in either.
  auto staged = gitx::RunCapture({}, gitx::kQueryLimit, trees_["one"], {"diff", "--cached", "--name-only"});
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*staged, "");
}

// The radar copies each checkout's work with git add, which would start the
// clean filter an agent set up, and makes a commit of it, which would start
// the signing program: neither starts, and the radar still compares.
TEST_F(RadarTest, APlantedFilterAndSigningProgramNeverRunInTheRadarsCopies) {
  if (!gitx::ConfinementAvailable()) GTEST_SKIP() << "this kernel cannot confine git's reads";
  Repo();
  const std::string marker = state_.root() + "/marker";
  const std::string prog = state_.root() + "/planted";
  ASSERT_TRUE(base::WriteFile(prog, "#!/bin/sh\ntouch '" + marker + "'\ncat\n", 0755));
  Git(project_, {"config", "filter.evil.clean", prog});
  Git(project_, {"config", "commit.gpgSign", "true"});
  Git(project_, {"config", "gpg.program", prog});
  ASSERT_TRUE(base::WriteFile(project_ + "/.git/info/attributes", "*.c filter=evil\n"));
  make(RadarOptions());
  auto a = PaneIn("one");
  auto b = PaneIn("two");
  Edit("one", "alpha");
  Edit("two", "beta");
  Refresh();
  Refresh();
  EXPECT_EQ(With(a), std::vector<std::string>{b->ID});
  EXPECT_GT(snapshots_.load(), 0);
  EXPECT_FALSE(base::Stat(marker).has_value());
}

TEST_F(RadarTest, SwitchingOffClearsConflictsAndAVanishedWorktreeIsForgotten) {
  Repo();
  make(RadarOptions());
  auto a = PaneIn("one");
  auto b = PaneIn("two");
  Edit("one", "alpha");
  Edit("two", "beta");
  Refresh();
  Refresh();
  ASSERT_EQ(With(a), std::vector<std::string>{b->ID});
  on_ = false;
  int before = snapshots_.load();
  Refresh();
  EXPECT_TRUE(With(a).empty());
  EXPECT_TRUE(With(b).empty());
  EXPECT_EQ(snapshots_.load(), before);  // off: nothing copied

  on_ = true;
  Refresh();
  Refresh();
  ASSERT_EQ(With(a), std::vector<std::string>{b->ID});
  ASSERT_TRUE(base::RemoveAll(trees_["two"]).has_value());
  Refresh();
  Refresh();
  EXPECT_EQ(With(a), std::vector<std::string>{b->ID});  // two sightings are not enough
  Refresh();
  EXPECT_TRUE(With(a).empty());
}

TEST_F(RadarTest, ACheckoutWhoseCopyKeepsTimingOutIsSkippedUntilItChanges) {
  Repo();
  make(RadarOptions());
  PaneIn("one");
  PaneIn("two");
  Edit("one", "alpha");
  Edit("two", "beta");
  slow_ = true;
  for (int i = 0; i < 3; ++i) Refresh();
  bool skipped = false;
  for (const std::string& l : Logged()) {
    skipped = skipped || l.find("is skipped for 10 minutes: git took longer than 20 s (large "
                                "untracked files?): git add:") != std::string::npos;
  }
  EXPECT_TRUE(skipped);
  int before = snapshots_.load();
  Refresh();
  EXPECT_EQ(snapshots_.load(), before);  // both backed off
  // A commit in one ends its skip at the next refresh.
  Git(trees_["one"], {"commit", "-q", "-am", "work"});
  Refresh();
  EXPECT_EQ(snapshots_.load(), before + 1);
}

TEST_F(RadarTest, NoBaseBranchMarksNothing) {
  Repo();
  Git(project_, {"checkout", "-q", "--detach"});
  Git(project_, {"branch", "-q", "-m", "main", "trunk"});
  make(RadarOptions());
  auto a = PaneIn("one");
  PaneIn("two");
  Edit("one", "alpha");
  Edit("two", "beta");
  Refresh();
  Refresh();
  Refresh();
  EXPECT_TRUE(With(a).empty());
  EXPECT_EQ(snapshots_.load(), 0);
}

}  // namespace
}  // namespace quillmoor::workspace
