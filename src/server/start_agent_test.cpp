// startAgent as a window sends it, through the control hub's dispatcher, with
// a live workspace and real git: the agent starts in a worktree and branch of
// its own named from its task, the window hears agentStarted, and the
// refusals come back as notices to the asking window only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"
#include "server/control.h"
#include "server/control_fixture_test.h"
#include "server/loop.h"
#include "server/worktrees.h"
#include "session/wait_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

using gitx::testing::InitWithOneCommit;
using gitx::testing::RunGit;

class StartAgentTest : public workspace::fixture::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    make();
    loop_ = std::make_unique<Loop>();
    // The start limiter counts on a clock that stands still, however long the
    // starts before take on a busy machine.
    ControlHooks hooks = testing::PlainHooks(state_.root());
    hooks.clock = &clock_;
    hub_ = std::make_unique<ControlHub>(*loop_, std::move(hooks));
    InstallStartAgentCommand(*hub_, *ws_);
  }
  void TearDown() override {
    UninstallStartAgentCommand(*hub_);
    hub_->Close();
    loop_->Close();
    loop_->Wait();
    WorkspaceTest::TearDown();
  }
  std::shared_ptr<testing::FakeWs> Connect() {
    auto s = std::make_shared<testing::FakeWs>();
    hub_->Accept(s, net::Request{}, WindowInfo{});
    EXPECT_EQ(s->Next({"hello"})["type"], "hello");
    return s;
  }
  std::string Start(testing::FakeWs& w, const std::string& task, bool worktree,
                    const std::string& extra = "") {
    base::Json c = base::Json::object();
    c["cmd"] = "startAgent";
    c["id"] = "r1";
    c["root"] = project_;
    c["task"] = task;
    c["worktree"] = worktree;
    std::string frame = base::MarshalCompact(c);
    if (!extra.empty()) frame = frame.substr(0, frame.size() - 1) + "," + extra + "}";
    w.Peer(frame);
    auto got = w.Next({"agentStarted", "notice"});
    if (got.value("type", "") == "agentStarted") {
      EXPECT_EQ(got.value("id", ""), "r1");
      return got.value("paneId", "");
    }
    return "notice: " + got.value("text", "");
  }
  base::Json worktreeStart() const {
    return {{"cmd", "startAgent"}, {"id", "r1"},     {"root", project_},
            {"task", "fix it"},    {"worktree", true}};
  }
  // A post-checkout hook of the project's repository running script.
  void CheckoutHook(const std::string& script) {
    const std::string hook = project_ + "/.git/hooks/post-checkout";
    ASSERT_TRUE(base::WriteFile(hook, "#!/bin/sh\n" + script).has_value());
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  }
  // Asks for an agent on "fix it" in a worktree of its own: the hook nobody
  // accepted yet holds it back with git's question, which is returned.
  base::Json StartHeldByTheHook(testing::FakeWs& w) {
    w.Peer(base::MarshalCompact(worktreeStart()));
    return w.Next({"gitWarn", "agentStarted", "notice"});
  }
  // The same start again, the hook accepted once.
  void AcceptTheHook(testing::FakeWs& w, const base::Json& warn) {
    base::Json c = worktreeStart();
    c["gitAccept"] = "once";
    c["gitSeen"] = warn.value("seen", "");
    w.Peer(base::MarshalCompact(c));
  }
  base::FakeClock clock_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ControlHub> hub_;
};

TEST_F(StartAgentTest, AgentsStartInWorktreesOfTheirOwn) {
  auto w = Connect();
  // Not a repository yet: refused before anything is made.
  EXPECT_EQ(Start(*w, "tidy up", true),
            "notice: project is not in a git repository, so no worktree can be created");
  InitWithOneCommit(project_, "docs/a.md", "a\n");

  std::string first = Start(*w, "  Tidy the export page!  ", true);
  auto p = ws_->Pane(first);
  ASSERT_TRUE(p) << first;
  const std::string wt = base::DirName(project_) + "/project-agent-tidy-the-export-page";
  EXPECT_EQ(p->Cwd, wt);
  EXPECT_EQ(p->Task, "Tidy the export page!");
  EXPECT_EQ(gitx::CurrentBranch(wt), "agent/tidy-the-export-page");
  EXPECT_EQ(envOf(p)["PWD"], wt);
  // The same task again: the branch name is taken, so "-2".
  std::string second = Start(*w, "Tidy the export page!", true);
  auto q = ws_->Pane(second);
  ASSERT_TRUE(q) << second;
  EXPECT_EQ(gitx::CurrentBranch(q->Cwd), "agent/tidy-the-export-page-2");
  // Without a worktree the agent starts in the project.
  std::string plain = Start(*w, "look around", false);
  ASSERT_TRUE(ws_->Pane(plain)) << plain;
  EXPECT_EQ(ws_->Pane(plain)->Cwd, project_);
  EXPECT_EQ(Start(*w, "   ", true), "notice: A task is required to start an agent");
  // Six starts within ten seconds: the sixth is refused, whatever became of
  // the others (five have passed the limiter above); another window is not.
  EXPECT_EQ(Start(*w, "one more", false),
            "notice: Too many agents started too quickly -- wait a moment and try again");
  auto other = Connect();
  EXPECT_EQ(Start(*other, "x", false, R"("role":"worker","kind":"shell")"),
            "notice: a role is for an agent, and -shell starts a shell");
  // A start that fails after its worktree was made takes worktree and branch
  // with it.
  const std::string long_task(16385, 'a');
  EXPECT_EQ(Start(*other, long_task, true),
            "notice: the task is 16385 characters, too long to start an agent with; save the "
            "detail to a file in the checkout and give the agent a task that points at it");
  const std::string slug = "agent/" + std::string(32, 'a');
  EXPECT_FALSE(gitx::BranchExists(project_, slug));
  EXPECT_FALSE(base::IsDir(base::DirName(project_) + "/project-agent-" + std::string(32, 'a')));
  EXPECT_EQ(base::Split(RunGit(project_, {"worktree", "list", "--porcelain"}), "\n\n").size(),
            3u);
}

// Cutting a worktree for an agent checks files out, which runs the
// repository's post-checkout hook: a hook nobody accepted holds the start
// back with a question, and the answered start goes on.
TEST_F(StartAgentTest, AWorktreeWaitsForTheApprovalOfItsCheckoutHook) {
  InitWithOneCommit(project_, "a.md", "a\n");
  const std::string marker = base::DirName(project_) + "/hook-ran";
  CheckoutHook("touch '" + marker + "'\n");
  auto w = Connect();

  base::Json warn = StartHeldByTheHook(*w);
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  EXPECT_EQ(warn.value("resend", ""), "startAgent");
  EXPECT_NE(warn.value("text", "").find("post-checkout"), std::string::npos);
  EXPECT_FALSE(base::Lstat(marker).has_value());
  EXPECT_FALSE(gitx::BranchExists(project_, "agent/fix-it"));

  AcceptTheHook(*w, warn);
  base::Json got = w->Next({"gitWarn", "agentStarted", "notice"});
  ASSERT_EQ(got.value("type", ""), "agentStarted") << got.dump();
  auto p = ws_->Pane(got.value("paneId", ""));
  ASSERT_TRUE(p);
  EXPECT_EQ(gitx::CurrentBranch(p->Cwd), "agent/fix-it");
  EXPECT_TRUE(base::Lstat(marker).has_value());
}

// Cutting a worktree may take minutes (a slow checkout hook): it runs on the
// hub's task threads, and every thread of the windows' commands stays free.
TEST_F(StartAgentTest, ASlowWorktreeLeavesTheCommandThreadsFree) {
  InitWithOneCommit(project_, "a.md", "a\n");
  const std::string dir = base::DirName(project_);
  CheckoutHook("touch '" + dir + "/hook-began'\nwhile [ ! -e '" + dir +
               "/hook-may-end' ]; do sleep 0.05; done\n");
  auto w = Connect();
  base::Json warn = StartHeldByTheHook(*w);
  ASSERT_EQ(warn.value("type", ""), "gitWarn") << warn.dump();
  AcceptTheHook(*w, warn);
  ASSERT_TRUE(session::WaitUntil([&] { return base::Lstat(dir + "/hook-began").has_value(); }));

  // Every command thread takes a job while the hook still runs.
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  bool release = false;
  const size_t threads = hub_->pool().threads();
  for (size_t i = 0; i < threads; ++i) {
    ASSERT_TRUE(hub_->pool().Submit([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }));
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return started == threads; }))
        << started << " of " << threads << " command threads were free";
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(base::WriteFile(dir + "/hook-may-end", "").has_value());
  base::Json got = w->Next({"gitWarn", "agentStarted", "notice"});
  EXPECT_EQ(got.value("type", ""), "agentStarted") << got.dump();
}

TEST(SameFolderInTest, MapsTheProjectFolderIntoTheWorktree) {
  testsupport::TempState t;
  const std::string wt = t.root() + "/wt";
  ASSERT_TRUE(base::MkdirAll(wt + "/sub/deeper", 0755).has_value());
  EXPECT_EQ(sameFolderIn("/r", "/r/sub/deeper", wt), wt + "/sub/deeper");
  EXPECT_EQ(sameFolderIn("/r", "/r/missing", wt), wt);
  EXPECT_EQ(sameFolderIn("/r", "/r", wt), wt);
  EXPECT_EQ(sameFolderIn("/r", "/elsewhere", wt), wt);
  EXPECT_EQ(uniqueBranch("agent/x", {"agent/x", "agent/x-2"}, {}), "agent/x-3");
  EXPECT_EQ(uniqueBranch("agent/X", {"agent/x"}, {}), "agent/X-2");
  EXPECT_EQ(uniqueBranch("agent/x", {}, {"agent/x"}), "agent/x-2");
  EXPECT_EQ(uniqueBranch("agent/x", {}, {"agent/X"}), "agent/x");
}

}  // namespace
}  // namespace quillmoor::server
