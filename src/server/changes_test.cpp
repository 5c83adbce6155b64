// The Changes and Worktrees panels against real git repositories with a local
// bare remote, through a real hub and a window double.
#include "server/changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "gitx/commit.h"
#include "gitx/confine.h"
#include "gitx/programs_scan.h"
#include "gitx/run.h"
#include "server/control_fixture_test.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server::testing {
namespace {

class GitPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    root_ = f_.temp.root();
    GitPanelDeps d;
    d.default_dir = [this] { return Default(); };
    d.active_root = [this] { return Default(); };
    d.pane_folders = [this] {
      std::lock_guard lk(mu_);
      return panes_;
    };
    d.git_now = [this] { ++git_nows_; };
    InstallGitPanelCommands(*f_.hub, std::move(d));
    ws_ = f_.Connect();
  }
  void TearDown() override { UninstallGitPanelCommands(*f_.hub); }

  std::string Default() {
    std::lock_guard lk(mu_);
    return default_;
  }
  void SetDefault(const std::string& d) {
    std::lock_guard lk(mu_);
    default_ = d;
  }
  void SetPanes(std::vector<std::string> p) {
    std::lock_guard lk(mu_);
    panes_ = std::move(p);
  }
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto r = gitx::RunCapture({}, gitx::kQueryLimit, dir, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? base::TrimSpace(*r) : "";
  }
  void Write(const std::string& path, const std::string& data) {
    base::MkdirAll(base::DirName(path), 0755);
    ASSERT_TRUE(base::WriteFile(path, data).has_value());
  }
  // A repository "proj" with one pushed commit on main, tracking a bare origin.
  std::string Proj() {
    bare_ = root_ + "/origin.git";
    base::MkdirAll(bare_, 0755);
    Git(bare_, {"init", "-q", "--bare", "-b", "main"});
    std::string repo = root_ + "/proj";
    base::MkdirAll(repo, 0755);
    Git(repo, {"init", "-q", "-b", "main"});
    Write(repo + "/a.txt", "one\n");
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "-m", "first"});
    Git(repo, {"remote", "add", "origin", bare_});
    Git(repo, {"push", "-q", "-u", "origin", "main"});
    return repo;
  }

  void Send(const base::Json& cmd) { ws_->Peer(base::MarshalCompact(cmd)); }
  // The next frame of one of the types (others are skipped).
  base::Json Next(std::initializer_list<std::string_view> types) {
    for (;;) {
      std::string frame = ws_->Frame(next_++);
      if (frame == "<no frame>") return base::Json();
      if (getenv("QM_DEBUG_FRAMES")) fprintf(stderr, "frame: %s\n", frame.c_str());
      std::string t = typeOf(frame);
      for (auto want : types) {
        if (t == want) return parse(frame);
      }
    }
  }
  base::Json Next(std::string_view type) { return Next({type}); }
  // Sends cmd with an answer to a question other than the one last asked:
  // the window is asked again, and its request ends with a message of type
  // `ends` as a refused one does.
  void SendStaleAnswer(base::Json& cmd, std::string_view ends) {
    cmd["gitAccept"] = "once";
    cmd["gitSeen"] = "0000000000000000";
    Send(cmd);
    EXPECT_EQ(Next({"gitWarn", "notice"}).value("type", ""), "gitWarn");
    Next(ends);
  }
  // Fetches once, accepting for good what the repository runs (its local
  // remote is one such program).
  void AcceptRepo(const std::string& repo) {
    base::Json fetch = {{"cmd", "gitFetch"}, {"path", repo}};
    Send(fetch);
    base::Json warn = Next("gitWarn");
    EXPECT_TRUE(warn.value("first", false));
    EXPECT_EQ(warn.value("resend", ""), "gitFetch");
    Next("changes");
    fetch["gitAccept"] = "remember";
    fetch["gitSeen"] = warn.value("seen", "");
    Send(fetch);
    EXPECT_EQ(Next("notice").value("text", ""), "Fetched, nothing new");
    Next("changes");
  }

  Fixture f_;
  std::shared_ptr<FakeWs> ws_;
  size_t next_ = 0;
  std::string root_, bare_;
  std::mutex mu_;
  std::string default_;
  std::vector<std::string> panes_;
  std::atomic<int> git_nows_{0};
};

TEST_F(GitPanels, ReviewDiffCommitAndPushMovesTheRemote) {
  std::string repo = Proj();
  AcceptRepo(repo);
  SetDefault(repo);
  Write(repo + "/a.txt", "one\ntwo\n");
  Write(repo + "/new.txt", "n\n");

  Send({{"cmd", "changes"}});
  base::Json list = Next("changes");
  EXPECT_EQ(list.value("cwd", ""), repo);
  EXPECT_EQ(list.value("branch", ""), "main");
  EXPECT_EQ(list.value("upstream", ""), "origin/main");
  EXPECT_TRUE(list.value("hasRemote", false));
  EXPECT_EQ(list.value("reason", ""), "asked");
  ASSERT_EQ(list["files"].size(), 2u);
  EXPECT_EQ(list["files"][0].value("path", ""), "a.txt");
  EXPECT_EQ(list["files"][0].value("label", ""), "modified");
  EXPECT_EQ(list["files"][0].value("added", 0), 1);
  EXPECT_EQ(list["files"][1].value("path", ""), "new.txt");
  EXPECT_TRUE(list["files"][1].value("untracked", false));
  EXPECT_FALSE(list["files"][0].value("stamp", "").empty());

  Send({{"cmd", "diff"}, {"path", repo}, {"text", "a.txt"}});
  base::Json diff = Next("diff");
  EXPECT_EQ(diff.value("file", ""), "a.txt");
  EXPECT_NE(diff.value("text", "").find("\n+two"), std::string::npos) << diff.dump();
  Send({{"cmd", "diff"}, {"path", repo}, {"text", "gone.txt"}});
  EXPECT_EQ(Next("diff").value("text", ""),
            "(nothing to show: this file matches the last commit, so it may have been changed "
            "back)");

  base::Json files = base::Json::array(), stamps = base::Json::object();
  for (const auto& f : list["files"]) {
    files.push_back(f["path"]);
    stamps[f.value("path", "")] = f.value("stamp", "");
  }
  Send({{"cmd", "commit"}, {"path", repo}, {"text", "reviewed"}, {"push", true},
        {"files", files}, {"stamps", stamps}});
  base::Json n = Next("notice");
  EXPECT_EQ(n.value("text", ""), "Committed in proj");
  EXPECT_FALSE(n.value("error", true));
  n = Next("notice");
  EXPECT_FALSE(n.value("error", true)) << n.dump();
  EXPECT_NE(n.value("text", "").find("main -> main"), std::string::npos) << n.dump();
  base::Json after = Next("changes");
  EXPECT_EQ(after.value("reason", ""), "committed");
  EXPECT_TRUE(after["files"].empty());
  EXPECT_EQ(after.value("ahead", -1), 0);
  EXPECT_EQ(Git(bare_, {"log", "-1", "--format=%s", "main"}), "reviewed");
  EXPECT_GE(git_nows_.load(), 1);
}

TEST_F(GitPanels, AddedHookBlocksTheCommitUntilApproved) {
  std::string repo = Proj();
  AcceptRepo(repo);

  // An agent adds a hook.
  Write(repo + "/.git/hooks/pre-commit", "#!/bin/sh\necho hook-ran > hook.out\n");
  ::chmod((repo + "/.git/hooks/pre-commit").c_str(), 0755);
  Write(repo + "/a.txt", "changed\n");
  base::Json commit = {{"cmd", "commit"}, {"path", repo}, {"text", "with hook"}};
  Send(commit);
  base::Json warn = Next({"gitWarn", "notice"});
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  EXPECT_EQ(warn.value("action", ""), "commit");
  EXPECT_EQ(warn.value("resend", ""), "commit");
  EXPECT_FALSE(warn.value("first", true));
  ASSERT_EQ(warn["items"].size(), 1u);
  EXPECT_NE(warn["items"][0].get<std::string>().find("pre-commit"), std::string::npos);
  EXPECT_EQ(Next("changes").value("reason", "none"), "none");
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "first");

  // A stale answer is asked again; the right one lets the commit through.
  SendStaleAnswer(commit, "changes");
  commit["gitSeen"] = warn.value("seen", "");
  Send(commit);
  EXPECT_EQ(Next("notice").value("text", ""), "Committed in proj");
  EXPECT_EQ(Next("changes").value("reason", ""), "committed");
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "with hook");
  EXPECT_TRUE(base::Lstat(repo + "/hook.out").has_value());
}

// Reading the changes runs git diff, which would start a file's clean
// filter: the reads are confined, so a filter an agent set up neither holds
// the list back nor runs, while a fetch is still asked about.
TEST_F(GitPanels, AFilterNobodyAcceptedNeitherHoldsNorRunsInReadingTheChanges) {
  if (!gitx::ConfinementAvailable()) GTEST_SKIP() << "this kernel cannot confine git's reads";
  std::string repo = Proj();
  AcceptRepo(repo);
  const std::string marker = root_ + "/filter-ran";
  Write(repo + "/.gitattributes", "a.txt filter=evil\n");
  Git(repo, {"config", "filter.evil.clean", "touch '" + marker + "'; cat"});
  Write(repo + "/a.txt", "changed by an agent\n");

  Send({{"cmd", "changes"}, {"path", repo}});
  base::Json read = Next({"gitWarn", "changes"});
  ASSERT_EQ(read.value("type", ""), "changes") << read.dump();
  EXPECT_FALSE(read.contains("error")) << read.dump();
  std::vector<std::string> paths;
  for (const auto& f : read["files"]) paths.push_back(f.value("path", ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", ".gitattributes"})) << read.dump();
  Send({{"cmd", "diff"}, {"path", repo}, {"text", "a.txt"}});
  base::Json diff = Next("diff");
  EXPECT_FALSE(diff.contains("error")) << diff.dump();
  EXPECT_NE(diff.dump().find("changed by an agent"), std::string::npos) << diff.dump();
  EXPECT_FALSE(base::Lstat(marker).has_value());

  // git fetch would run it: the window is asked first.
  Send({{"cmd", "gitFetch"}, {"path", repo}});
  base::Json warn = Next("gitWarn");
  EXPECT_EQ(warn.value("action", ""), "fetch");
  EXPECT_NE(warn.dump().find("filter.evil.clean = touch"), std::string::npos) << warn.dump();
  EXPECT_FALSE(base::Lstat(marker).has_value());
}

// A configuration include that never opens (a fifo without a writer, as a
// file on a hung mount would be): the commit is refused, asked about as
// something that could not be scanned, within the scan's deadline.
TEST_F(GitPanels, ACommitGuardedByAHungScanIsAnsweredWithinTheScansDeadline) {
  std::string repo = Proj();
  AcceptRepo(repo);
  const std::string fifo = root_ + "/never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string head = Git(repo, {"rev-parse", "HEAD"});
  Git(repo, {"config", "include.path", fifo});
  Write(repo + "/a.txt", "changed\n");
  const auto start = std::chrono::steady_clock::now();
  Send({{"cmd", "commit"}, {"path", repo}, {"text", "stuck"}});
  base::Json warn = Next({"gitWarn", "notice"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  EXPECT_EQ(warn.value("action", ""), "commit");
  EXPECT_NE(warn.value("text", "").find("could not"), std::string::npos) << warn.dump();
  EXPECT_LT(took, gitx::kScanTimeout + std::chrono::seconds(5));
  auto now = base::ReadFile(repo + "/.git/refs/heads/main");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(base::TrimSpace(*now), head);
  // The mount answers again: what still waits on it goes on.
  int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::unlink(fifo.c_str());
  ::close(w);
}

TEST_F(GitPanels, MovedFileIsRefusedAndBlankMessageToo) {
  std::string repo = Proj();
  AcceptRepo(repo);
  Write(repo + "/a.txt", "two\n");
  Send({{"cmd", "changes"}, {"path", repo}});
  base::Json list = Next("changes");
  std::string stamp = list["files"][0].value("stamp", "");
  Write(repo + "/a.txt", "three, written by an agent meanwhile\n");
  Send({{"cmd", "commit"}, {"path", repo}, {"text", "m"}, {"files", {"a.txt"}},
        {"stamps", {{"a.txt", stamp}}}});
  base::Json n = Next("notice");
  EXPECT_TRUE(n.value("error", false));
  EXPECT_EQ(n.value("text", "").rfind("nothing was committed: 1 file changed", 0), 0u);
  EXPECT_EQ(Next("changes").value("reason", ""), "refused");

  Send({{"cmd", "commit"}, {"path", repo}, {"text", " "}, {"files", base::Json::array()}});
  EXPECT_EQ(Next("notice").value("text", ""), "a commit message is required");
  EXPECT_FALSE(Next("changes").contains("reason"));
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "first");
}

// A relative folder would name one of the server's own: nothing is committed
// or fetched there.
TEST_F(GitPanels, ARelativeFolderIsNoRepositoryToCommitOrFetchIn) {
  std::string repo = Proj();
  AcceptRepo(repo);
  Write(repo + "/a.txt", "two\n");
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Send({{"cmd", "commit"}, {"path", "proj"}, {"text", "m"}});
  base::Json n = Next("notice");
  Send({{"cmd", "gitFetch"}, {"path", "proj"}});
  base::Json f = Next("notice");
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(n.value("text", ""), "proj is not a git repository");
  EXPECT_TRUE(n.value("error", false));
  EXPECT_EQ(f.value("text", ""), "proj is not a git repository");
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "first");

  // A folder deleted while its sheet was open is gone, not a question about
  // programs that could not be scanned.
  const std::string gone = root_ + "/gone";
  for (const char* cmd : {"commit", "gitPush"}) {
    Send({{"cmd", cmd}, {"path", gone}, {"text", "m"}});
    base::Json m = Next({"notice", "gitWarn"});
    EXPECT_EQ(m.value("type", ""), "notice") << cmd << ": " << m.dump();
    EXPECT_EQ(m.value("text", ""), gone + " no longer exists") << cmd;
  }
}

TEST_F(GitPanels, FolderThatIsNoRepositoryOffersTheOnesInside) {
  std::string holder = root_ + "/holder";
  for (const char* n : {"b", "a", ".hidden", "node_modules"}) {
    base::MkdirAll(holder + "/" + n, 0755);
    Git(holder + "/" + n, {"init", "-q"});
  }
  Send({{"cmd", "changes"}, {"path", holder}});
  base::Json m = Next("changes");
  EXPECT_EQ(m.value("error", ""), holder + " is not a git repository");
  ASSERT_EQ(m["repos"].size(), 2u);
  EXPECT_EQ(m["repos"][0].value("name", ""), "a");
  EXPECT_EQ(m["repos"][1].value("path", ""), holder + "/b");
  Send({{"cmd", "changes"}, {"path", root_ + "/missing"}});
  m = Next("changes");
  EXPECT_EQ(m.value("error", ""), root_ + "/missing no longer exists");
  EXPECT_FALSE(m.contains("repos"));
}

// A repository that names a filter and a post-checkout hook: creating a
// worktree checks files out, which would run both, so nothing is checked out
// before the window answers; the list's status is read confined, starting
// neither.
TEST_F(GitPanels, AWorktreeIsCheckedOutOnlyAfterItsProgramsAreApproved) {
  std::string repo = Proj();
  SetDefault(repo);
  const std::string smudged = root_ + "/smudge-ran", hooked = root_ + "/hook-ran",
                    cleaned = root_ + "/clean-ran";
  Write(repo + "/.gitattributes", "*.txt filter=evil\n");
  Git(repo, {"add", ".gitattributes"});
  Git(repo, {"commit", "-q", "-m", "attributes"});
  Git(repo, {"config", "filter.evil.smudge", "touch '" + smudged + "'; cat"});
  Git(repo, {"config", "filter.evil.clean", "touch '" + cleaned + "'; cat"});
  Write(repo + "/.git/hooks/post-checkout", "#!/bin/sh\ntouch '" + hooked + "'\n");
  ASSERT_EQ(::chmod((repo + "/.git/hooks/post-checkout").c_str(), 0755), 0);
  // Every file's stat data differs from the index now, so a status would
  // hash it again through the clean filter.
  Write(repo + "/a.txt", "one\n");
  auto ran = [&](const std::string& marker) { return base::Lstat(marker).has_value(); };

  Send({{"cmd", "worktrees"}});
  base::Json list = Next("worktrees");
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  if (gitx::ConfinementAvailable()) {
    EXPECT_EQ(list["items"][0].value("head", "").size(), 7u) << list.dump();
    EXPECT_FALSE(list["items"][0].value("statusUnread", false));
  } else {
    EXPECT_EQ(list["items"][0].value("head", "x"), "") << "status read before approval";
    EXPECT_TRUE(list["items"][0].value("statusUnread", false)) << "zero counts would read as clean";
  }
  EXPECT_FALSE(ran(cleaned));

  base::Json add = {{"cmd", "worktreeAdd"}, {"text", "feat"}};
  Send(add);
  base::Json warn = Next({"gitWarn", "notice"});
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  EXPECT_EQ(warn.value("action", ""), "worktree add");
  EXPECT_EQ(warn.value("resend", ""), "worktreeAdd");
  const std::string text = warn.value("text", "");
  EXPECT_NE(text.find("filter.evil.smudge"), std::string::npos) << text;
  EXPECT_NE(text.find("post-checkout"), std::string::npos) << text;
  Next("worktrees");
  EXPECT_FALSE(ran(smudged));
  EXPECT_FALSE(ran(hooked));
  EXPECT_FALSE(base::Lstat(root_ + "/proj-feat").has_value());
  EXPECT_EQ(Git(repo, {"branch", "--list", "feat"}), "");

  // A stale answer is asked again; the right one checks out, running both.
  SendStaleAnswer(add, "worktrees");
  EXPECT_FALSE(ran(hooked));
  add["gitAccept"] = "remember";
  add["gitSeen"] = warn.value("seen", "");
  Send(add);
  base::Json made = Next("notice");
  EXPECT_EQ(made.value("text", ""), "Created proj-feat") << made.dump();
  list = Next("worktrees");
  EXPECT_TRUE(ran(smudged));
  EXPECT_TRUE(ran(hooked));
  // Accepted for good: the list reads every worktree's status again.
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();
  EXPECT_NE(list["items"][0].value("head", ""), "");
  EXPECT_NE(list["items"][1].value("head", ""), "");
  EXPECT_FALSE(list["items"][0].contains("statusUnread"));
}

// Removing a worktree without force has git read its status, which would run
// the clean filter: the window is asked first, and the answer removes it.
TEST_F(GitPanels, AWorktreeIsRemovedOnlyAfterItsFilterIsApproved) {
  std::string repo = Proj();
  SetDefault(repo);
  const std::string cleaned = root_ + "/clean-ran";
  Write(repo + "/.gitattributes", "*.txt filter=evil\n");
  Write(repo + "/a.txt", "one\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "attributes"});
  const std::string linked = root_ + "/proj-gone";
  Git(repo, {"worktree", "add", "-q", "-b", "gone", linked});
  Git(repo, {"config", "filter.evil.clean", "touch '" + cleaned + "'; cat"});
  // A changed stat makes a status hash the file again through the filter.
  Write(linked + "/a.txt", "one\n");

  base::Json rm = {{"cmd", "worktreeRemove"}, {"path", linked}, {"force", false}};
  Send(rm);
  base::Json warn = Next({"gitWarn", "notice"});
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  EXPECT_EQ(warn.value("action", ""), "worktree remove");
  EXPECT_EQ(warn.value("resend", ""), "worktreeRemove");
  Next("worktrees");
  EXPECT_TRUE(base::Lstat(linked).has_value());
  EXPECT_FALSE(base::Lstat(cleaned).has_value());

  rm["gitAccept"] = "once";
  rm["gitSeen"] = warn.value("seen", "");
  Send(rm);
  base::Json done = Next("notice");
  EXPECT_EQ(done.value("text", ""), "Removed proj-gone") << done.dump();
  EXPECT_FALSE(base::Lstat(linked).has_value());
}

// A branch stopped in a rebase is detached in its worktree, and git names no
// worktree for it; it is still not offered as free for a new one.
TEST_F(GitPanels, ABranchBeingRebasedInAWorktreeIsNotOfferedAsFree) {
  std::string repo = Proj();
  SetDefault(repo);
  std::string wt = root_ + "/proj-reb";
  Git(repo, {"worktree", "add", "-q", "-b", "reb", wt});
  Write(wt + "/a.txt", "theirs\n");
  Git(wt, {"commit", "-q", "-am", "theirs"});
  Write(repo + "/a.txt", "ours\n");
  Git(repo, {"commit", "-q", "-am", "ours"});
  EXPECT_FALSE(gitx::RunCapture({}, gitx::kQueryLimit, wt, {"rebase", "main"}).has_value());
  SetPanes({repo});

  Send({{"cmd", "worktrees"}});
  base::Json list = Next("worktrees");
  std::string wt_path, checked_in = "absent";
  for (const auto& w : list["items"]) {
    if (w.value("label", "").starts_with("reb")) wt_path = w.value("path", "");
  }
  for (const auto& b : list["branches"]) {
    if (b.value("name", "") == "reb") checked_in = b.value("checkedIn", "");
  }
  ASSERT_FALSE(wt_path.empty()) << list.dump();
  EXPECT_EQ(checked_in, wt_path) << list.dump();
}

TEST_F(GitPanels, WorktreesListedCountedRemovedAndPruned) {
  std::string repo = Proj();
  SetDefault(repo);
  std::string wt = root_ + "/proj-x";
  Git(repo, {"worktree", "add", "-q", "-b", "x", wt});
  Git(repo, {"branch", "free"});
  SetPanes({wt, wt + "/src", repo});

  Send({{"cmd", "worktrees"}});
  base::Json list = Next("worktrees");
  EXPECT_EQ(list.value("root", ""), repo);
  EXPECT_EQ(list.value("defaultBase", ""), "main");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_TRUE(list["items"][0].value("main", false));
  EXPECT_EQ(list["items"][0].value("panes", -1), 1);
  EXPECT_EQ(list["items"][1].value("label", ""), "x");
  EXPECT_EQ(list["items"][1].value("panes", -1), 2);
  bool free_listed = false;
  for (const auto& b : list["branches"]) {
    if (b.value("name", "") == "free") free_listed = b.value("checkedIn", "x").empty();
  }
  EXPECT_TRUE(free_listed);

  Send({{"cmd", "worktreeRemove"}, {"path", wt}, {"force", true}});
  EXPECT_EQ(Next("notice").value("text", ""), "2 panes are still working in proj-x. Close them first");
  EXPECT_EQ(Next("worktrees")["items"].size(), 2u);
  SetPanes({wt});
  Send({{"cmd", "worktreeRemove"}, {"path", wt}});
  EXPECT_EQ(Next("notice").value("text", ""), "1 pane is still working in proj-x. Close it first");
  Next("worktrees");

  SetPanes({repo});
  Send({{"cmd", "worktreeRemove"}, {"path", wt}});
  EXPECT_EQ(Next("notice").value("text", ""), "Removed proj-x");
  list = Next("worktrees");
  EXPECT_EQ(list["items"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(wt));

  Send({{"cmd", "worktreeAdd"}, {"text", "  "}});
  EXPECT_EQ(Next("notice").value("text", ""), "A branch name is required");
  Next("worktrees");
  Send({{"cmd", "worktreeAdd"}, {"text", "free"}});
  base::Json made = Next("notice");
  EXPECT_FALSE(made.value("error", true)) << made.dump();
  list = Next("worktrees");
  ASSERT_EQ(list["items"].size(), 2u);
  std::string made_path = list["items"][1].value("path", "");
  EXPECT_EQ(made.value("text", ""), "Created " + base::BaseName(made_path));

  // Its folder deleted outside git: prunable, and pruned.
  std::filesystem::remove_all(made_path);
  Send({{"cmd", "worktrees"}});
  list = Next("worktrees");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_TRUE(list["items"][1].value("prunable", false));
  Send({{"cmd", "worktreePrune"}});
  EXPECT_EQ(Next("notice").value("text", ""), "Pruned 1 stale worktree record");
  EXPECT_EQ(Next("worktrees")["items"].size(), 1u);
  Send({{"cmd", "worktreePrune"}});
  EXPECT_EQ(Next("notice").value("text", ""),
            "Nothing to prune. Every worktree is where its record says it is");
}

// A worktree named through a link (git's list keeps the spelling it was made
// with) counts the panes working in the folder the link leads to, and a pane
// whose folder is spelt through a link counts for the real one.
TEST(GitPanelPieces, PaneCountsFollowLinksOnBothSides) {
  testsupport::TempState state;
  const std::string real = state.root() + "/wt/real", link = state.root() + "/wt-link";
  ASSERT_TRUE(base::MkdirAll(real + "/src", 0755));
  ASSERT_EQ(::symlink((state.root() + "/wt").c_str(), link.c_str()), 0);
  EXPECT_EQ(countPanesUnder({real + "/src"}, {link + "/real"}), (std::vector<int64_t>{0}));
  EXPECT_EQ(countPanesUnderResolved({real + "/src"}, {link + "/real"}), (std::vector<int64_t>{1}));
  EXPECT_EQ(countPanesUnderResolved({link + "/real"}, {real}), (std::vector<int64_t>{1}));
  EXPECT_EQ(countPanesUnderResolved({"/gone/x"}, {"/gone"}), (std::vector<int64_t>{1}));
}

TEST(GitPanelPieces, PaneCountsSummariesAndNames) {
  // A pane in a worktree nested in another counts for the nested one only.
  EXPECT_EQ(countPanesUnder({"/p", "/p/src", "/p/wt/x", "/other", "/p/wt"}, {"/p", "/p/wt"}),
            (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(countPanesUnder({"/a/b"}, {"/a/", "/a"}), (std::vector<int64_t>{1, 0}));
  struct {
    std::string path, folder;
    bool under;
  } cases[] = {{"/a/b", "/a", true},  {"/a", "/a/", true},   {"/ab", "/a", false},
               {"/a/../b", "/a", false}, {"/x", "/", true}, {"rel", "/a", false}};
  for (const auto& c : cases) EXPECT_EQ(underPath(c.path, c.folder), c.under) << c.path;

  EXPECT_EQ(remoteSummary("pull", " \n"), "Already up to date");
  EXPECT_EQ(remoteSummary("fetch", ""), "Fetched, nothing new");
  EXPECT_EQ(remoteSummary("push", ""), "Done");
  EXPECT_EQ(remoteSummary("push", "To /r.git\n   a..b  main -> main\n"), "a..b  main -> main");
  EXPECT_EQ(shortName("/w/proj//"), "proj");
  EXPECT_EQ(shortName("C:\\w\\proj"), "proj");
  EXPECT_EQ(shortName("proj"), "proj");
}

}  // namespace
}  // namespace quillmoor::server::testing
