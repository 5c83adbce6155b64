#include "proctree/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::proctree {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) {
  return Command{.path = "/bin/sh", .args = {"sh", "-c", script}};
}

TEST(Output, ReadsTheOutputOfAQuickProgram) {
  Command cmd = shell("echo \"$X\"; pwd");
  cmd.env = std::vector<std::string>{"X=from env"};
  cmd.dir = "/";
  auto r = Output(cmd, 3s, 1s);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "from env\n/\n");
  EXPECT_FALSE(r.output_open);
}

TEST(Output, FailuresAreTold) {
  auto bad = Output(shell("echo partial; exit 3"), 3s, 1s);
  EXPECT_FALSE(bad.Success());
  EXPECT_TRUE(WIFEXITED(bad.wait_status));
  EXPECT_EQ(WEXITSTATUS(bad.wait_status), 3);

  auto missing = Output(Command{.path = "/nonexistent/prog", .args = {"prog"}}, 3s, 1s);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.Success());
}

TEST(Output, KillsAtTheDeadlineAndReaps) {
  auto r = Output(shell("echo early; exec sleep 1000"), 200ms, 1s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.out, "early\n");
  // Nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Output, GivesUpOnOutputHeldOpenByAChild) {
  auto r = Output(shell("sleep 1000 & echo $!"), 3s, 100ms);
  EXPECT_TRUE(r.output_open);
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(Spawn, ChildDoesNotInheritIgnoredSignals) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  auto p = Spawn(Command{.path = "/bin/sleep", .args = {"sleep", "1000"}});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(p.has_value());
  auto status = base::ReadFile("/proc/" + std::to_string(p->Pid()) + "/status");
  ASSERT_TRUE(status.has_value());
  for (const auto& line : base::Split(*status, "\n")) {
    if (!base::HasPrefix(line, "SigIgn:")) continue;
    unsigned long long mask = std::stoull(base::TrimSpace(line.substr(7)), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  }
  ASSERT_TRUE(p->Signal(SIGKILL).has_value());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  // Once reaped, the number is not signalled again.
  EXPECT_FALSE(p->Signal(SIGKILL).has_value());
}

}  // namespace
}  // namespace quillmoor::proctree
