#include "gitx/confine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "gitx/changes.h"
#include "gitx/commit.h"
#include "gitx/snapshot.h"
#include "gitx/status.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {
namespace {

using testing::RepoTest;

class ConfineTest : public RepoTest {
 protected:
  void SetUp() override {
    if (!ConfinementAvailable()) GTEST_SKIP() << "this kernel cannot confine program starts";
  }
  // A program that leaves a marker when it runs, then passes its input on.
  std::string Planted(const std::string& name) {
    marker_ = root() + "/ran-" + name;
    std::string path = root() + "/" + name;
    Write(path, "#!/bin/sh\ntouch '" + marker_ + "'\ncat\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  bool Ran() const { return ::access(marker_.c_str(), F_OK) == 0; }

  std::string marker_;
};

// Every setting that names a program git would start while it reads: the
// reads give git's results for the checkout and start none of them.
TEST_F(ConfineTest, ReadsStartNoProgramTheSettingsName) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> config;
    const char* attributes;
  };
  const std::vector<Case> cases = {
      {"clean", {{"filter.x.clean", "@"}}, "*.txt filter=x\n"},
      {"lfs", {{"filter.lfs.process", "@"}, {"filter.lfs.required", "true"}}, "*.txt filter=lfs\n"},
      {"process", {{"filter.x.process", "@"}}, "*.txt filter=x\n"},
      {"textconv", {{"diff.x.textconv", "@"}}, "*.txt diff=x\n"},
      {"external", {{"diff.external", "@"}}, ""},
      {"driver", {{"diff.x.command", "@"}}, "*.txt diff=x\n"},
      {"fsmonitor", {{"core.fsmonitor", "@"}}, ""},
      {"pager", {{"core.pager", "@"}, {"pager.status", "true"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = NewRepo(std::string("repo-") + c.name);
    Write(repo + "/a.txt", "one\n");
    Write(repo + "/b.txt", "two\n");
    Commit(repo);
    std::string prog = Planted(c.name);
    for (const auto& kv : c.config) {
      Git(repo, {"config", kv[0], kv[1] == "@" ? prog : kv[1]});
    }
    Write(repo + "/.git/info/attributes", c.attributes);
    Write(repo + "/a.txt", "changed\n");
    Write(repo + "/new.txt", "new\n");
    // A post-index-change hook would run if a read wrote the index.
    Write(repo + "/.git/hooks/post-index-change", "#!/bin/sh\ntouch '" + marker_ + "'\n");
    ::chmod((repo + "/.git/hooks/post-index-change").c_str(), 0755);

    auto st = StatusWithin(repo, std::chrono::seconds(10));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->Dirty, 1);
    EXPECT_EQ(st->Untracked, 1);
    auto list = Changes({}, repo, 1000);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Path, "a.txt");
    EXPECT_EQ((*list)[0].Added, 1);
    EXPECT_EQ((*list)[0].Removed, 1);
    auto diff = Diff({}, repo, "a.txt");
    ASSERT_TRUE(diff) << diff.error().Text();
    EXPECT_NE(diff->find("+changed"), std::string::npos) << *diff;
    EXPECT_FALSE(Ran());
  }
}

// The refresh reads several checkouts at once: confined starts from many
// threads, the first of them making the sandbox's rules, each give their
// own checkout's counts and start nothing.
TEST_F(ConfineTest, ReadsFromManyThreadsAtOnceAreEachConfined) {
  constexpr int kRepos = 8;
  std::string prog = Planted("threads");
  std::vector<std::string> repos;
  for (int i = 0; i < kRepos; ++i) {
    std::string repo = NewRepo("repo-" + std::to_string(i));
    for (int f = 0; f <= i; ++f) Write(repo + "/f" + std::to_string(f) + ".txt", "x\n");
    Commit(repo);
    Git(repo, {"config", "filter.x.clean", prog});
    Write(repo + "/.git/info/attributes", "*.txt filter=x\n");
    for (int f = 0; f <= i; ++f) Write(repo + "/f" + std::to_string(f) + ".txt", "y\n");
    repos.push_back(repo);
  }
  std::vector<int> dirty(kRepos, -1);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRepos; ++i) {
      readers.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          auto st = StatusWithin(repos[i], std::chrono::seconds(20));
          dirty[i] = st ? st->Dirty : -2;
        }
      });
    }
  }
  for (int i = 0; i < kRepos; ++i) EXPECT_EQ(dirty[i], i + 1) << repos[i];
  EXPECT_FALSE(Ran());
}

// A filter planted and taken away again and again while the checkout is read
// never runs: no check before the read can miss it, since none is needed.
TEST_F(ConfineTest, AFilterSwappedInDuringReadsNeverRuns) {
  std::string repo = NewRepo();
  for (int i = 0; i < 20; ++i) Write(repo + "/f" + std::to_string(i) + ".txt", "x\n");
  Commit(repo);
  std::string prog = Planted("swapped");
  Write(repo + "/.gitattributes", "* filter=x diff=x\n");
  const std::string config = repo + "/.git/config";
  auto plain = base::ReadFile(config);
  ASSERT_TRUE(plain);
  const std::string planted = *plain + "[filter \"x\"]\n\tclean = " + prog +
                              "\n\tprocess = " + prog + "\n[diff \"x\"]\n\ttextconv = " + prog +
                              "\n";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool on = false;
    while (!stop.load()) {
      on = !on;
      // The file is replaced whole, as an editor or an agent would.
      Write(config + ".new", on ? planted : *plain);
      ::rename((config + ".new").c_str(), config.c_str());
      // Stat information changes too, so that git looks at the contents.
      Write(repo + "/f" + std::to_string(std::rand() % 20) + ".txt", on ? "y\n" : "x\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int reads = 0;
  while (std::chrono::steady_clock::now() < until && !Ran()) {
    (void)StatusWithin(repo, std::chrono::seconds(10));
    (void)Changes({}, repo, 1000);
    (void)Diff({}, repo, "f1.txt");
    ++reads;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(reads, 0);
  EXPECT_FALSE(Ran());
}

// Only the commands that run the programs the user accepted are started
// unconfined; every other run is confined, whatever its command.
TEST_F(ConfineTest, OnlyCommandsWhoseProgramsWereAcceptedRunUnconfined) {
  struct Case {
    std::vector<std::string> args;
    bool accepted_programs;
    bool unconfined;
  };
  const std::vector<Case> cases = {
      {{"status", "--porcelain=v2"}, false, false},
      {{"diff", "--numstat"}, false, false},
      {{"update-index", "-q", "--refresh"}, false, false},
      {{"add", "-A"}, false, false},  // the radar's copy into a scratch index
      {{"write-tree"}, false, false},
      {{"commit-tree", "x"}, false, false},
      {{"merge-tree", "--write-tree"}, false, false},
      {{}, false, false},
      {{"add", "--all"}, true, true},  // a commit's staging
      {{"commit", "-F", "-"}, false, true},
      {{"push"}, false, true},
      {{"pull"}, false, true},
      {{"fetch"}, false, true},
      {{"worktree", "add"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    RunRequest req{.dir = root(), .args = c.args, .accepted_programs = c.accepted_programs};
    EXPECT_EQ(RunsAcceptedPrograms(req), c.unconfined);
  }
}

// A confined git still moves files and logs between folders, which a
// sandbox forbids unless its rules allow it.
TEST_F(ConfineTest, AConfinedGitMovesBetweenFolders) {
  std::string repo = NewRepo();
  Write(repo + "/a/x", "x\n");
  Commit(repo);
  ASSERT_TRUE(base::MkdirAll(repo + "/b", 0755));
  RunRequest mv{.dir = repo, .args = {"mv", "a/x", "b/x"}};
  ASSERT_FALSE(RunsAcceptedPrograms(mv));
  RunResult r = RunToEnv(mv);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(base::Stat(repo + "/b/x").has_value());
  RunResult renamed = RunToEnv({.dir = repo, .args = {"branch", "-m", "renamed"}});
  ASSERT_TRUE(renamed.ok()) << renamed.err.Text();
}

// The conflict radar copies a checkout's work into a scratch index with git
// add, which would start a clean filter: the copy starts none, while the
// user's commit, which the program scan asks about first, runs the filter it
// accepted.
TEST_F(ConfineTest, TheRadarsCopyStartsNoFilterWhileACommitRunsTheAcceptedOne) {
  std::string repo = NewRepo();
  Write(repo + "/a.txt", "one\n");
  Commit(repo);
  std::string prog = Planted("radar");
  Git(repo, {"config", "filter.x.clean", prog});
  Write(repo + "/.git/info/attributes", "*.txt filter=x\n");
  // Signing would start a program too; a snapshot is not signed.
  Git(repo, {"config", "commit.gpgSign", "true"});
  Git(repo, {"config", "gpg.program", prog});
  Write(repo + "/a.txt", "changed\n");
  Write(repo + "/new.txt", "new\n");
  auto common = CommonDir(repo);
  ASSERT_TRUE(common) << common.error().Text();
  auto scratch = NewScratch(*common);
  ASSERT_TRUE(scratch) << scratch.error().Text();
  auto snap = Snapshot({}, repo, **scratch, "", true);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Paths, (std::vector<std::string>{"a.txt", "new.txt"}));
  EXPECT_FALSE(Ran());
  (void)(*scratch)->Close();

  Git(repo, {"config", "commit.gpgSign", "false"});
  ASSERT_TRUE(CommitAllGuarded(repo, "with the filter"));
  EXPECT_TRUE(Ran());
}

// A confined git that is asked for a program fails to start it, and says so.
TEST_F(ConfineTest, AConfinedGitCannotStartAShell) {
  std::string repo = NewRepo();
  std::string prog = Planted("alias");
  Git(repo, {"config", "alias.x", "!" + prog});
  auto git = base::LookPath("git");
  ASSERT_TRUE(git);
  Buffer out, err;
  ChildRequest req;
  req.cmd.path = *git;
  req.cmd.args = {"git", "x"};
  req.cmd.dir = repo;
  req.out = &out;
  req.err = &err;
  req.confined = true;
  ChildResult r = RunChild(req);
  ASSERT_TRUE(r.started) << r.start_err.Text();
  EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << err.String();
  EXPECT_FALSE(Ran());
  // Unconfined, the same command runs it: the test's program works.
  req.confined = false;
  req.input = "";
  r = RunChild(req);
  EXPECT_TRUE(Ran()) << err.String();
}

}  // namespace
}  // namespace quillmoor::gitx
