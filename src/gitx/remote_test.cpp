#include "gitx/remote.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "gitx/queries.h"
#include "gitx/test_repo.h"

namespace quillmoor::gitx {
namespace {

using testing::RepoTest;

class RemoteTest : public RepoTest {
 protected:
  // A bare repository to push to.
  std::string Bare(const std::string& name) {
    std::string dir = root() + "/" + name + ".git";
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    Git(dir, {"init", "-q", "--bare", "-b", "main"});
    return dir;
  }
  // A repository with one commit and the given remotes (all the same bare one).
  std::string Work(const std::string& name, const std::vector<std::string>& remotes,
                   const std::string& bare) {
    std::string repo = NewRepo(name);
    Write(repo + "/a.txt", "one\n");
    Commit(repo, "first");
    for (const auto& r : remotes) Git(repo, {"remote", "add", r, bare});
    return repo;
  }
  std::string RemoteTip(const std::string& bare, const std::string& branch) {
    auto r = RunCapture({}, kQueryLimit, bare, {"rev-parse", "refs/heads/" + branch});
    return r ? base::TrimSpace(*r) : "";
  }
};

TEST_F(RemoteTest, FirstPushSetsUpstreamAndLaterPushesMoveTheRemote) {
  std::string bare = Bare("origin");
  std::string repo = Work("repo", {"backup", "origin"}, bare);
  auto out = Push(repo);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(UpstreamOf(repo), "origin/main");
  // What git wrote on each stream stays on lines of its own.
  EXPECT_NE(out->find("main -> main\nbranch 'main' set up to track 'origin/main'."),
            std::string::npos)
      << *out;
  EXPECT_EQ(RemoteTip(bare, "main"), base::TrimSpace(Git(repo, {"rev-parse", "HEAD"})));

  Write(repo + "/a.txt", "two\n");
  Commit(repo, "second");
  out = Push(repo);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_NE(out->find("main -> main"), std::string::npos) << *out;
  EXPECT_EQ(RemoteTip(bare, "main"), base::TrimSpace(Git(repo, {"rev-parse", "HEAD"})));

  // Fetch and a pull with nothing new.
  ASSERT_TRUE(Fetch(repo));
  auto pulled = Pull(repo);
  ASSERT_TRUE(pulled) << pulled.error().Text();
}

TEST_F(RemoteTest, RemoteChoiceAndRefusals) {
  std::string bare = Bare("b");
  std::string only_backup = Work("one", {"backup"}, bare);
  ASSERT_TRUE(Push(only_backup));
  EXPECT_EQ(UpstreamOf(only_backup), "backup/main");

  std::string two = Work("two", {"backup", "mirror"}, bare);
  auto st = Push(two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "there is no \"origin\" among this repository's remotes (backup, mirror), so which to "
            "push to is yours to choose; push once from a terminal and the panel will follow it: "
            "git push -u backup main");

  std::string none = Work("none", {}, bare);
  st = Push(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "this repository has no remote to push to; add one from a terminal: git remote add "
            "origin <url>");
  st = Pull(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "this branch does not track anything on the remote yet, so there is nothing to pull; "
            "push it first to set that up");

  std::string unborn = NewRepo("unborn");
  st = Push(unborn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nothing to push yet: main has no commits; commit something first");

  Git(none, {"checkout", "-q", "--detach"});
  st = Push(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "no branch is checked out here (a detached HEAD), so there is nothing to push or "
            "pull; check out a branch first");
}

TEST_F(RemoteTest, RejectedPushesAndDivergedPull) {
  std::string bare = Bare("origin");
  std::string first = Work("first", {"origin"}, bare);
  ASSERT_TRUE(Push(first));
  // Another clone with commits of its own under the same branch name.
  std::string other = Work("other", {"origin"}, bare);
  // Its own first commit: made within the same second as first's, with the
  // same tree and message, the two would be one commit, and the push a
  // fast-forward.
  Git(other, {"commit", "-q", "--amend", "-m", "other first"});
  auto st = Push(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "push rejected: origin already has a branch called main, with commits this one does "
            "not have. Bring them in from a terminal (git pull origin main), or push this work "
            "under another branch name.");

  // Three commits on the remote, two here: a later push and a pull both refuse.
  std::string clone = root() + "/clone";
  Git(root(), {"clone", "-q", bare, clone});
  for (int i = 0; i < 3; ++i) {
    Write(clone + "/r.txt", std::to_string(i));
    Commit(clone, "remote " + std::to_string(i));
  }
  Git(clone, {"push", "-q"});
  for (int i = 0; i < 2; ++i) {
    Write(first + "/l.txt", std::to_string(i));
    Commit(first, "local " + std::to_string(i));
  }
  ASSERT_TRUE(Fetch(first));
  st = Push(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "push rejected: the remote has commits this branch does not. Pull them in, then push "
            "again.");
  st = Pull(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "this branch and origin/main have both moved on (2 commits here, 3 there), so pulling "
            "cannot simply catch up: merge or rebase them in a terminal, then push");
}

TEST_F(RemoteTest, UpstreamsOfAnotherNameOrLocal) {
  std::string bare = Bare("origin");
  std::string repo = Work("repo", {"origin"}, bare);
  ASSERT_TRUE(Push(repo));
  Git(repo, {"checkout", "-q", "-b", "feature", "--track", "origin/main"});
  Write(repo + "/f.txt", "f");
  Commit(repo, "feature");
  // push.default=simple refuses a branch whose upstream has another name.
  Git(repo, {"config", "push.default", "simple"});
  auto st = Push(repo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "feature tracks origin/main, a branch of another name, so git will not push to it "
            "here. Give it one of its own by pushing once from a terminal: git push -u origin "
            "feature");

  Git(repo, {"checkout", "-q", "-b", "local-follow", "--track", "main"});
  EXPECT_EQ(UpstreamOf(repo), "main");
  st = Push(repo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "local-follow tracks the local branch main, not anything on a remote, so there is "
            "nowhere to push it. Give it an upstream of its own by pushing once from a terminal: "
            "git push -u origin local-follow");
  // Fetching for a branch that follows a local one goes to the push remote.
  ASSERT_TRUE(Fetch(repo));
}

TEST_F(RemoteTest, CredentialsInAddressesNeverComeBack) {
  std::string repo = NewRepo();
  Write(repo + "/a.txt", "a");
  Commit(repo);
  // Nothing listens on port 1: the push fails naming the address.
  Git(repo, {"remote", "add", "origin", "http://alice:s3cr3t-token@127.0.0.1:1/r.git"});
  for (auto* op : {&Push, &Fetch}) {
    auto r = (*op)(repo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("alice"), std::string::npos) << r.error().Text();
  }

  struct {
    std::string in, out;
  } cases[] = {
      {"To https://u:p@host/x.git", "To https://***@host/x.git"},
      {"'https://tok@github.com/o/r' and ssh://git@h:22/r", "'https://***@github.com/o/r' and ssh://***@h:22/r"},
      {"https://host/a@b", "https://host/a@b"},
      {"no address here", "no address here"},
      {"http://x:y@", "http://***@"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideURLCredentials(c.in), c.out) << c.in;
  EXPECT_EQ(splitUpstream({"o", "origin", "origin/x"}, "origin/x/main"),
            (std::pair<std::string, std::string>{"origin/x", "main"}));
  EXPECT_EQ(splitUpstream({"origin"}, "main"), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace quillmoor::gitx
