/*
 * Checks the git runner against fake git scripts, and its text and environment helpers on fixed
 * input. A runner test installs a short shell script with FakeGit, makes one or more runs, and
 * compares the output or the error's text, status and cause. The timing tests leave a wide margin
 * between the limit under test and the script's sleep. Some tests set environment variables in
 * this process and unset them again, so no other thread may read the environment meanwhile.
 */
#include "gitx/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "gitx/test_repo.h"

namespace quillmoor::gitx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::FakeGit;
using testing::RepoTest;

TEST(GitTextTest, LabelsAndFailureTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{{"status", "--porcelain"}, "git status"},
                                         {{"worktree", "add", "-b", "x"}, "git worktree add"},
                                         {{"--version"}, "git"},
                                         {{}, "git"}}) {
    EXPECT_EQ(GitLabel(c.args), c.label);
  }
  // The fatal: prefix, the hint line and the closing newline all go.
  EXPECT_EQ(WithoutHints("fatal: not a git repository\nhint: try harder\n"),
            "not a git repository");
  EXPECT_EQ(WithoutHints("fatal: detected dubious ownership in repository at '/x'\n"
                         "'/x' is owned by:\n\t(inconvenient)\nbut the current user is:\n\tme\n"
                         "To add an exception run git config"),
            "detected dubious ownership in repository at '/x'\nTo add an exception run git config");
  // Text made of hints alone comes back unchanged, so an error is not left without a reason.
  EXPECT_EQ(WithoutHints("hint: only hints"), "hint: only hints");
  EXPECT_EQ(FirstLines("1\n2\n\n3\n4\n5\n6\n7\n8", 5), "1\n2\n3\n4\n5\n…");
  EXPECT_EQ(FirstLines("1\n\n2", 5), "1\n2");
  // Text before a carriage return was overwritten on a terminal, so 10% goes and 100% stays.
  EXPECT_EQ(CleanProgress("Counting: 10%\rCounting: 100%\n\nTo origin\n"),
            "Counting: 100%\nTo origin");
  // A found URL ends in a space and a missing one is empty, so either can be put straight into a
  // sentence without a doubled space.
  EXPECT_EQ(
      QuotedURL(
          "fatal: could not read Username for 'https://h.example': terminal prompts disabled"),
      "https://h.example ");
  EXPECT_EQ(QuotedURL("no quote"), "");
  EXPECT_EQ(UnknownHost("No ED25519 host key is known for h.example and you have requested"),
            "h.example ");
  EXPECT_EQ(UnknownHost("Host key verification failed."), "the remote's host ");
}

TEST(GitEnvTest, IndexFileDroppedAndFixedEntriesWin) {
  ::setenv("GIT_INDEX_FILE", "/tmp/x", 1);
  ::setenv("Git_Index_File", "/tmp/y", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // Two spellings are set above because the variable must be dropped whatever its case.
  std::vector<std::string> env = GitEnv({"LANGUAGE=C"});
  ::unsetenv("GIT_INDEX_FILE");
  ::unsetenv("Git_Index_File");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  int prompts = 0;
  for (const auto& e : env) {
    EXPECT_NE(base::ToLowerASCII(e.substr(0, 15)), "git_index_file=") << e;
    if (e.rfind("GIT_TERMINAL_PROMPT=", 0) == 0) {
      ++prompts;
      EXPECT_EQ(e, "GIT_TERMINAL_PROMPT=0");
    }
  }
  // The inherited value 1 has to be replaced, not joined by a second entry, as programs differ in
  // which duplicate they read.
  EXPECT_EQ(prompts, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_OPTIONAL_LOCKS=0"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LANGUAGE=C"), env.end());
}

class RunnerTest : public RepoTest {};

TEST_F(RunnerTest, FixedOptionsKeepHooksOnlyForTheUsersCommands) {
  FakeGit fake(root() + "/bin", "echo \"$@\"\n");
  struct Case {
    std::string cmd;
    bool hooks_off;
  };
  for (const Case& c : std::vector<Case>{{"status", true},
                                         {"add", true},
                                         {"commit", false},
                                         {"push", false},
                                         {"pull", false},
                                         {"fetch", false},
                                         {"worktree", false}}) {
    auto out = RunCapture({}, kQueryLimit, root(), {c.cmd, "--x"});
    ASSERT_TRUE(out) << out.error().Text();
    // Both options stand before the subcommand, the place where git takes its own -c settings.
    std::string want = c.hooks_off
                           ? "-c core.fsmonitor= -c core.hooksPath=/dev/null " + c.cmd + " --x\n"
                           : "-c core.fsmonitor= " + c.cmd + " --x\n";
    EXPECT_EQ(*out, want) << c.cmd;
  }
}

TEST_F(RunnerTest, FailuresReadAsTheLabelAndGitsFirstLines) {
  struct Case {
    std::string script;
    std::string text;
    int status;
  };
  // In the first case the hint goes before lines are counted, so one to 5 remain and 6 to 8 become
  // the ellipsis. A silent failure reads as its exit status, standard output serves when standard
  // error is empty, and death by signal gives status -1.
  for (const Case& c : std::vector<Case>{
           {"printf 'fatal: one\\nhint: h\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n' >&2; exit 1\n",
            "git status: one\n2\n3\n4\n5\n…", 1},
           {"exit 3\n", "git status: exit status 3", 3},
           {"echo only-out; exit 2\n", "git status: only-out", 2},
           {"kill -9 $$\n", "git status: signal: killed", -1}}) {
    FakeGit fake(root() + "/bin", c.script);
    auto out = RunCapture({}, kQueryLimit, root(), {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.text);
    EXPECT_EQ(ExitStatus(out.error()), c.status);
    EXPECT_FALSE(IsGitError(out.error()));
  }
  // A blank folder name is an error of its own, and its text keeps the option that the label of a
  // failed run leaves out.
  auto blank = RunCapture({}, kQueryLimit, "  ", {"status", "--porcelain"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "git status --porcelain: no working tree was named");
}

TEST_F(RunnerTest, AHungGitIsKilledAtItsLimit) {
  // exec makes sleep take over the shell's process, so the kill ends it and no child is left
  // holding the pipes.
  FakeGit fake(root() + "/bin", "exec sleep 60\n");
  auto t0 = steady_clock::now();
  auto out = RunCapture({}, milliseconds(300), root(), {"status"});
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "git status: gave up after 300ms");
  EXPECT_TRUE(base::Is(out.error(), base::kErrDeadline));
  EXPECT_TRUE(Exited(out.error())->Fired());
  EXPECT_LT(took, seconds(40));  // long before the sleep would end

  // A caller's shorter deadline also reads as the run's own limit.
  Ctx ctx;
  ctx.deadline = steady_clock::now() + milliseconds(200);
  auto r = RunCapture(ctx, seconds(20), root(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git status: gave up after 20s");
}

TEST_F(RunnerTest, CancellationKillsAndKeepsTheCause) {
  FakeGit fake(root() + "/bin", "exec sleep 60\n");
  std::stop_source src;
  // Declared after src, the thread is joined before src is destroyed, also when an assertion
  // returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    src.request_stop();
  });
  auto out = RunCapture({.stop = src.get_token()}, seconds(30), root(), {"fetch"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "git fetch: canceled");
  EXPECT_TRUE(base::Is(out.error(), base::kErrCanceled));
}

TEST_F(RunnerTest, ADescendantHoldingThePipesDoesNotHoldTheRun) {
  // The background sleep inherits the output pipes, so they do not reach end of file when the
  // script exits.
  FakeGit fake(root() + "/bin", "sleep 40 &\necho done\nexit 0\n");
  auto t0 = steady_clock::now();
  auto out = RunCapture({}, seconds(20), root(), {"push"});
  auto took = steady_clock::now() - t0;
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "done\n");
  // The lower bound shows that the runner waits a while for the pipes to close before it returns
  // what it has.
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, seconds(30));  // not held until the descendant ends
}

TEST_F(RunnerTest, InputReachesGitWhole) {
  FakeGit fake(root() + "/bin", "exec cat\n");
  // 1 MiB is more than a pipe usually holds, so the runner has to read cat's output while still
  // writing its input; doing one after the other would block both.
  std::string big(1 << 20, 'x');
  auto out = RunWithInput(seconds(20), root(), big, {"commit", "-F", "-"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), big.size());
}

TEST_F(RunnerTest, NetworkFailuresAreExplained) {
  struct Case {
    std::string script;
    std::string starts;
  };
  for (const Case& c : std::vector<Case>{
           {"echo \"fatal: could not read Username for 'https://h.example': terminal prompts "
            "disabled\" >&2; exit 128\n",
            "the remote https://h.example wants a login"},
           {"echo 'Host key verification failed.' >&2; exit 128\n",
            "ssh has not been told to trust the remote's host yet"},
           {"echo 'git@h: Permission denied (publickey).' >&2; exit 128\n",
            "the remote refused the ssh key offered."}}) {
    FakeGit fake(root() + "/bin", c.script);
    auto out = RunVerbose(root(), {"fetch"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text().rfind(c.starts, 0), 0u) << out.error().Text();
    EXPECT_TRUE(IsGitError(out.error()));
  }
}

TEST_F(RunnerTest, BatchSSHOnlyWhenTheUserSetNothing) {
  std::string repo = NewRepo();
  EXPECT_EQ(BatchSSH(repo), std::vector<std::string>{"GIT_SSH_COMMAND=ssh -o BatchMode=yes"});
  ::setenv("GIT_SSH", "", 1);
  // An empty GIT_SSH still counts as set by the user.
  EXPECT_TRUE(BatchSSH(repo).empty());
  ::unsetenv("GIT_SSH");
  Git(repo, {"config", "core.sshCommand", "ssh -i key"});
  EXPECT_TRUE(BatchSSH(repo).empty());
}

TEST(RetryIndexTest, PassingIndexFailuresAreRetried) {
  int runs = 0;
  auto r = RetryIndex(Ctx{}, [&]() -> base::Result<int> {
    // Runs 1 to 3 fail and run 4 returns 7, so three retries must be allowed.
    if (++runs < 4) return base::Unexpected(base::Error::New("git status: index file open failed"));
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(runs, 4);
  runs = 0;
  auto other = RetryIndex(Ctx{}, [&]() -> base::Result<int> {
    ++runs;
    return base::Unexpected(base::Error::New("git status: something else"));
  });
  EXPECT_FALSE(other);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quillmoor::gitx
