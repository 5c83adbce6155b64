#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/changes.h"
#include "gitx/confine.h"
#include "gitx/programs.h"
#include "gitx/run.h"
#include "store/records.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace {
namespace {

using fixture::WorkspaceTest;

class GitRefreshTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "T", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "t@example.invalid", 1);
    }
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    auto r = gitx::RunCapture({}, gitx::kQueryLimit, dir, std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // The project as a checkout on feature-x whose one commit holds a.
  void CommitOne() {
    Git(project_, {"init", "-q", "-b", "feature-x"});
    ASSERT_TRUE(base::WriteFile(project_ + "/a", "a\n").has_value());
    Git(project_, {"add", "a"});
    Git(project_, {"commit", "-q", "-m", "one"});
  }
  // Runs posted closures at once, as the loop would.
  Workspace::Post post_ = [](std::function<void()> fn) { fn(); };
};

TEST_F(GitRefreshTest, ANewPaneReadsItsBranchOffTheLoopAndAnAgentStartsBriefedOnIt) {
  ASSERT_NO_FATAL_FAILURE(CommitOne());
  writeAgents(R"({"defaults": {"agent": "briefed"}, "agents": [
    {"id": "briefed", "name": "Briefed", "exe": "fakeagent", "caps": {"context": "prompt"},
     "args": [{"value": "{{prompt}}", "if": "prompt"}]}]})");
  // The pool's jobs and the loop's closures, run by the test when it says so.
  std::vector<std::function<void()>> jobs, posted;
  Options o;
  o.git_workers = [&](std::function<void()> fn) {
    jobs.push_back(std::move(fn));
    return true;
  };
  o.post = [&](std::function<void()> fn) { posted.push_back(std::move(fn)); };
  make(std::move(o));
  auto shell = newPane(session::KindShell);
  auto agent = newPane(session::KindAgent);
  // Nothing of git ran yet: the shell runs already, the agent waits for its
  // briefing's branch.
  EXPECT_NE(ws_->SessionOf(shell), nullptr);
  EXPECT_EQ(ws_->SessionOf(agent), nullptr);
  EXPECT_EQ(ws_->PaneStatus(agent).first, session::Status::kStarting);
  for (const auto& p : {shell, agent}) EXPECT_EQ(ws_->GitOf(p->ID)->Branch, "");
  ASSERT_EQ(jobs.size(), 2u);
  for (auto now = std::move(jobs); auto& job : now) job();
  ASSERT_EQ(posted.size(), 2u);
  for (auto now = std::move(posted); auto& fn : now) fn();
  for (const auto& p : {shell, agent}) EXPECT_EQ(ws_->GitOf(p->ID)->Branch, "feature-x");
  ASSERT_NE(ws_->SessionOf(agent), nullptr);
  // The briefing names the branch and is as of the pane's making: before it
  // stood in its tab, as a start in the same turn would have read it.
  ASSERT_TRUE(fixture::waitForFile(file(agent, "argv")));
  const auto argv = fixture::readLines(file(agent, "argv"));
  std::string all;
  for (const auto& l : argv) all += l + "\n";
  EXPECT_NE(all.find("- Branch: `feature-x`"), std::string::npos) << all;
  EXPECT_EQ(all.find(", in the tab "), std::string::npos) << all;
}

TEST_F(GitRefreshTest, PanesInOneFolderShareOneReadAndFollowTheirCheckout) {
  ASSERT_NO_FATAL_FAILURE(CommitOne());
  ASSERT_TRUE(base::WriteFile(project_ + "/new.txt", "n\n").has_value());
  make();
  auto a = newPane(session::KindShell);
  auto b = newPane(session::KindShell);
  // Count the status reads through a git on PATH that notes each one.
  std::string count = state_.root() + "/reads";
  auto real = base::LookPath("git");
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE(base::WriteFile(bin_ + "/git",
                              "#!/bin/sh\ncase \"$*\" in *status*) echo >> '" + count +
                                  "';; esac\nexec '" + *real + "' \"$@\"\n",
                              0755)
                  .has_value());
  int before = wakes_.load();
  ws_->RefreshGitOf(post_, {a->ID, b->ID});
  EXPECT_EQ(fixture::readLines(count).size(), 1u);
  for (const auto& p : {a, b}) {
    auto g = ws_->GitOf(p->ID);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Branch, "feature-x");
    EXPECT_EQ(g->Git.Untracked, 1);
    EXPECT_EQ(g->Git.Dirty, 0);
    EXPECT_FALSE(g->TimedOut);
  }
  EXPECT_GT(wakes_.load(), before);

  // Nothing changed: no wake.
  before = wakes_.load();
  ws_->RefreshGit(post_);
  EXPECT_EQ(wakes_.load(), before);

  // A detached HEAD shows as detached@ and the short commit.
  Git(project_, {"checkout", "-q", "--detach"});
  ws_->RefreshGit(post_);
  auto g = ws_->GitOf(a->ID);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Branch, "detached@" + g->Git.Head);
  EXPECT_EQ(g->Git.Head.size(), 7u);
}

// Panes often sit in folders that are no checkout, and the refresh comes
// every few seconds while a window is open: there it runs one git, not three.
// A pane made by a new tab or a split names its branch before any refresh:
// the header and the agent's briefing read it at once. A shell beside a pane
// of the same folder takes that pane's; an agent reads it afresh.
TEST_F(GitRefreshTest, ANewPaneKnowsItsBranchBeforeTheFirstRefresh) {
  Git(project_, {"init", "-q", "-b", "feature-x"});
  make();
  auto a = newPane(session::KindShell);
  ASSERT_TRUE(ws_->GitOf(a->ID).has_value());
  EXPECT_EQ(ws_->GitOf(a->ID)->Branch, "feature-x");
  ws_->SplitPane(layout::Dir::kRow, session::KindShell);
  const std::string shell = ws_->CurrentTab()->Focus;
  ASSERT_NE(shell, a->ID);
  EXPECT_EQ(ws_->GitOf(shell)->Branch, "feature-x");
  Git(project_, {"checkout", "-q", "-b", "second"});
  ws_->SplitPane(layout::Dir::kRow, session::KindAgent);
  const std::string agent = ws_->CurrentTab()->Focus;
  ASSERT_NE(agent, shell);
  EXPECT_EQ(ws_->GitOf(agent)->Branch, "second");
}

// The starts a window or an agent asks for are made on the loop with the
// folder's branch their caller read off it: the loop runs no git. A reading
// of another folder is not taken for the pane's.
TEST_F(GitRefreshTest, StartsGivenTheirFoldersBranchRunNoGitOnTheLoop) {
  ASSERT_NO_FATAL_FAILURE(CommitOne());
  make();
  const KnownBranch known = ReadBranch(project_);
  EXPECT_EQ(known.Branch, "feature-x");
  std::string count = state_.root() + "/runs";
  auto real = base::LookPath("git");
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE(base::WriteFile(
                  bin_ + "/git",
                  "#!/bin/sh\necho \"$*\" >> '" + count + "'\nexec '" + *real + "' \"$@\"\n", 0755)
                  .has_value());

  SpawnOptions shell;
  shell.Kind = session::KindShell;
  shell.Cwd = project_;
  shell.Branched = known;
  auto a = ws_->Spawn("", shell);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  SpawnOptions agent;
  agent.Task = "look around";
  agent.Cwd = project_;
  agent.Branched = known;
  auto b = ws_->Spawn("", agent);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto c = ws_->StartAgentAs(project_, "", "", "", "look again", "", known);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto runs = fixture::readLines(count);
  EXPECT_TRUE(runs.empty()) << "git ran on the loop: " << base::Join(runs, " | ");
  for (const auto& id : {*a, *b, *c}) EXPECT_EQ(ws_->Pane(id)->Branch, "feature-x") << id;

  SpawnOptions elsewhere = shell;
  elsewhere.Branched = KnownBranch{state_.root(), "not-this-one"};
  auto d = ws_->Spawn("", elsewhere);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(ws_->Pane(*d)->Branch, "feature-x");
  runs = fixture::readLines(count);
  ASSERT_EQ(runs.size(), 1u) << base::Join(runs, " | ");
  EXPECT_NE(runs[0].find("symbolic-ref"), std::string::npos) << runs[0];
}

TEST_F(GitRefreshTest, AFolderOutsideAnyCheckoutCostsOneGitAndShowsNoBranch) {
  make();
  auto a = newPane(session::KindShell);
  std::string count = state_.root() + "/runs";
  auto real = base::LookPath("git");
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE(base::WriteFile(
                  bin_ + "/git",
                  "#!/bin/sh\necho \"$*\" >> '" + count + "'\nexec '" + *real + "' \"$@\"\n", 0755)
                  .has_value());
  ws_->RefreshGit(post_);
  auto runs = fixture::readLines(count);
  ASSERT_EQ(runs.size(), 1u) << "git ran: " << base::Join(runs, " | ");
  EXPECT_NE(runs[0].find("rev-parse"), std::string::npos) << runs[0];
  auto g = ws_->GitOf(a->ID);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Branch, "");
  EXPECT_EQ(g->Git, gitx::Status{});
  EXPECT_FALSE(g->TimedOut);

  // Made a checkout, the next refresh reads it.
  Git(project_, {"init", "-q", "-b", "later"});
  ws_->RefreshGit(post_);
  EXPECT_EQ(ws_->GitOf(a->ID)->Branch, "later");
}

TEST_F(GitRefreshTest, ARequestWhileAFolderIsReadIsDoneOnceMoreAfterwards) {
  Git(project_, {"init", "-q", "-b", "main"});
  make();
  auto a = newPane(session::KindShell);
  std::string count = state_.root() + "/reads";
  std::string gate = state_.root() + "/go";
  auto real = base::LookPath("git");
  ASSERT_TRUE(real.has_value());
  // The first status read waits until the test lets it go.
  ASSERT_TRUE(base::WriteFile(bin_ + "/git",
                              "#!/bin/sh\ncase \"$*\" in *status*) echo >> '" + count +
                                  "'; while [ ! -e '" + gate +
                                  "' ]; do sleep 0.02; done;; esac\nexec '" + *real + "' \"$@\"\n",
                              0755)
                  .has_value());
  std::jthread first([&] { ws_->RefreshGit(post_); });
  ASSERT_TRUE(fixture::waitForFile(count));
  for (int i = 0; i < 3; ++i) ws_->RefreshGit(post_);  // the folder is busy: remembered
  ASSERT_TRUE(base::WriteFile(gate, "").has_value());
  first.join();
  EXPECT_EQ(fixture::readLines(count).size(), 2u);
  EXPECT_EQ(ws_->GitOf(a->ID)->Branch, "main");
}

// git status starts a checkout's clean filter for a file whose content it
// must compare, so a filter an agent set up would run with every refresh. The
// refresh reads such a checkout only once the user accepted what it runs.
// Settings that name programs (what husky, a credential store, an ssh
// command or a filter set up) never hold a read back: the reads are confined,
// so none of those programs starts, and the panes show the real counts.
TEST_F(GitRefreshTest, ACheckoutWhoseSettingsNameProgramsShowsItsRealCounts) {
  if (!gitx::ConfinementAvailable()) GTEST_SKIP() << "this kernel cannot confine git's reads";
  const std::string marker = state_.root() + "/marker";
  const std::string prog = state_.root() + "/planted";
  ASSERT_TRUE(base::WriteFile(prog, "#!/bin/sh\ntouch '" + marker + "'\ncat\n", 0755));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
  };
  const std::vector<Case> cases = {
      {"husky", {{"core.hooksPath", ".husky"}}},
      {"credential", {{"credential.helper", "store"}}},
      {"ssh", {{"core.sshCommand", prog}}},
      {"filter", {{"filter.evil.clean", prog}, {"filter.evil.smudge", prog}}},
  };
  make();
  auto a = newPane(session::KindShell);
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (first) {
      ASSERT_NO_FATAL_FAILURE(CommitOne());
      ASSERT_TRUE(base::WriteFile(project_ + "/.gitattributes", "* filter=evil\n"));
      ASSERT_TRUE(base::MkdirAll(project_ + "/.husky", 0755));
      ASSERT_TRUE(base::WriteFile(project_ + "/.husky/pre-commit", "#!/bin/sh\n", 0755));
      first = false;
    }
    Git(project_, {"checkout", "-q", "-B", c.name});
    for (const auto& [k, v] : c.config) Git(project_, {"config", k, v});
    ASSERT_TRUE(base::WriteFile(project_ + "/a", std::string("changed by ") + c.name + "\n"));
    ws_->RefreshGit(post_);
    auto g = ws_->GitOf(a->ID);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Branch, c.name);
    EXPECT_EQ(g->Git.Dirty, 1);
    EXPECT_EQ(g->Git.Untracked, 2);  // .gitattributes and the husky hook
    EXPECT_FALSE(base::Stat(marker).has_value());
  }
}

// A large checkout is read like any other (its list of files is more than
// the 8 MB the program scan takes from git): its deletions show.
TEST_F(GitRefreshTest, AnEightyThousandFileCheckoutShowsItsDeletions) {
  Git(project_, {"init", "-q", "-b", "big"});
  constexpr int kFiles = 80'000;
  for (int d = 0; d < kFiles / 1000; ++d) {
    const std::string dir = project_ + "/directory-of-many-files-" + std::to_string(d);
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(
          base::WriteFile(dir + "/a-file-with-a-longer-name-" + std::to_string(i) + ".txt", ""));
    }
  }
  Git(project_, {"add", "-A"});
  Git(project_, {"commit", "-q", "-m", "many"});
  const std::vector<std::string> gone = {
      "directory-of-many-files-0/a-file-with-a-longer-name-1.txt",
      "directory-of-many-files-41/a-file-with-a-longer-name-999.txt",
      "directory-of-many-files-79/a-file-with-a-longer-name-500.txt"};
  for (const std::string& p : gone) ASSERT_EQ(::unlink((project_ + "/" + p).c_str()), 0);
  make();
  auto a = newPane(session::KindShell);
  ws_->RefreshGit(post_);
  auto g = ws_->GitOf(a->ID);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Branch, "big");
  EXPECT_EQ(g->Git.Dirty, 3);
  EXPECT_FALSE(g->TimedOut);
  auto list = gitx::Changes({}, project_, 1000);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> deleted;
  for (const auto& f : *list) {
    if (f.Label == "deleted") deleted.push_back(f.Path);
  }
  EXPECT_EQ(deleted, gone);
}

// A checkout deleted under its pane (a helper's worktree cleaned up from
// outside) has nothing to scan; its pane must not go on showing the counts
// of files that are gone.
TEST_F(GitRefreshTest, AFolderDeletedUnderItsPaneGetsAnEmptyStatus) {
  ASSERT_NO_FATAL_FAILURE(CommitOne());
  ASSERT_TRUE(base::WriteFile(project_ + "/a", "b\n").has_value());
  make();
  auto a = newPane(session::KindShell);
  ws_->RefreshGit(post_);
  ASSERT_EQ(ws_->GitOf(a->ID)->Git.Dirty, 1);

  ASSERT_TRUE(base::RemoveAll(project_).has_value());
  ws_->RefreshGit(post_);
  auto g = ws_->GitOf(a->ID);
  EXPECT_EQ(g->Git, gitx::Status{});
  EXPECT_FALSE(g->TimedOut);
  EXPECT_EQ(g->Branch, "feature-x");
}

TEST_F(GitRefreshTest, AFolderThatIsNoCheckoutGetsAnEmptyStatusAndKeepsItsBranch) {
  make();
  auto a = newPane(session::KindShell);
  ws_->RefreshGit(post_);
  auto g = ws_->GitOf(a->ID);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Git, gitx::Status{});
  EXPECT_FALSE(g->TimedOut);
  EXPECT_FALSE(ws_->GitOf("no-such-pane").has_value());
}

}  // namespace
}  // namespace quillmoor::workspace
