#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "proctree/process.h"
#include "session/wait_test.h"
#include "store/records.h"
#include "testsupport/temp_state.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody has reaped yet (in a container the first process
// may never reap the orphans it inherits).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A shell started as the leader of its own session, as a pane's program is,
// that ignores the hang-up, with the pane's id in its environment.
proctree::Process startLeader(const std::string& pane, const std::string& script) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUILLMOOR_PANE=" + pane};
  auto p = proctree::Spawn(proctree::Command{.path = "/bin/sh",
                                             .args = {"sh", "-c", "trap '' HUP; " + script},
                                             .env = env,
                                             .new_session = true});
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

pid_t pidIn(const std::string& file) {
  int64_t pid = 0;
  EXPECT_TRUE(session::WaitUntil([&] {
    auto text = base::ReadFile(file);
    return text && base::HasSuffix(*text, "\n") && base::ParseInt(base::TrimSpace(*text), &pid);
  }));
  return static_cast<pid_t>(pid);
}

TEST(ReapStaleWorktreeProcesses, EndsWhatAKilledRunLeftRunningAndNothingElse) {
  testsupport::TempState state;
  const base::Time before = base::Time::FromSys(std::chrono::system_clock::now());
  const std::string dir = state.root();

  // A pane whose program outlived the hang-up, with a child of its own; it
  // worked in a helper folder beside the checkout, now empty.
  std::string helper = dir + "/project-helper";
  ASSERT_TRUE(base::MkdirAll(helper, 0700).has_value());
  proctree::Process a = startLeader("pa", "sleep 1000 & echo $! > " + dir + "/a; wait");
  pid_t a_child = pidIn(dir + "/a");
  ASSERT_TRUE(store::TrackWorktreeProc("pa", a.Pid(), before, helper));

  // A pane whose program ended, leaving two processes in its session: one it
  // started, and one that no longer carries the pane's id.
  proctree::Process b =
      startLeader("pb", "sleep 1000 & echo $! > " + dir +
                            "/b1; env -u QUILLMOOR_PANE sleep 1000 & echo $! > " + dir + "/b2");
  pid_t b_marked = pidIn(dir + "/b1");
  pid_t b_unmarked = pidIn(dir + "/b2");
  ASSERT_TRUE(b.Wait().has_value());
  ASSERT_TRUE(store::TrackWorktreeProc("pb", b.Pid(), before, ""));

  // A record whose number now belongs to a process started long after it.
  proctree::Process c = startLeader("pc", "exec sleep 1000");
  base::Time long_ago = before;
  long_ago.unix_sec -= 3600;
  ASSERT_TRUE(store::TrackWorktreeProc("pc", c.Pid(), long_ago, ""));

  EXPECT_EQ(Workspace::ReapStaleWorktreeProcesses(), 2);

  // Gone when the call returns, before any restored pane could start: not
  // merely sent a kill.
  EXPECT_TRUE(gone(a.Pid()));
  EXPECT_TRUE(gone(a_child));
  EXPECT_TRUE(gone(b_marked));
  EXPECT_TRUE(a.Wait().has_value());
  EXPECT_FALSE(gone(b_unmarked));
  EXPECT_FALSE(gone(c.Pid()));
  EXPECT_NE(::access(helper.c_str(), F_OK), 0);
  auto left = store::LoadWorktreeProcs();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());

  ::kill(b_unmarked, SIGKILL);
  ::kill(c.Pid(), SIGKILL);
  (void)c.Wait();
}

}  // namespace
}  // namespace quillmoor::workspace
