/*
 * Starts real programs to check how children get their environment, streams and signals, and how
 * they are killed and reaped. Two tests end by asking waitpid for any child at all, so a child
 * left unreaped earlier in the same run makes them fail too. Some tests change state of the whole
 * process, such as the SIGPIPE disposition or descriptor 0, and restore it before judging the
 * result.
 */
#include "proctree/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::proctree {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) {
  return Command{.path = "/bin/sh", .args = {"sh", "-c", script}};
}

TEST(Output, ReadsTheOutputOfAQuickProgram) {
  // The given environment replaces ours entirely, PATH included; echo and pwd still work because
  // the shell has them built in.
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

  // The wait status stays 0 when nothing was started, which would read as a normal exit with
  // status 0; Success has to look at started as well.
  auto missing = Output(Command{.path = "/nonexistent/prog", .args = {"prog"}}, 3s, 1s);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.Success());
}

TEST(Output, KillsAtTheDeadlineAndReaps) {
  // With exec, sleep takes over the shell's process, so the kill also closes the pipe. A sleep
  // forked by the shell would survive and hold the output open.
  auto r = Output(shell("echo early; exec sleep 1000"), 200ms, 1s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.out, "early\n");
  // Nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Output, GivesUpOnOutputHeldOpenByAChild) {
  // The shell exits at once, but the background sleep inherited its standard output, so the pipe
  // never reaches its end and Output stops 100 ms after the shell ended. The printed number is
  // used below to kill the sleep.
  auto r = Output(shell("sleep 1000 & echo $!"), 3s, 100ms);
  EXPECT_TRUE(r.output_open);
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(Spawn, ChildDoesNotInheritIgnoredSignals) {
  struct sigaction old {};
  struct sigaction ign {};
  // An ignored signal stays ignored across exec, unlike a handled one, so Spawn has to reset it
  // explicitly.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  auto p = Spawn(Command{.path = "/bin/sleep", .args = {"sleep", "1000"}});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(p.has_value());
  auto status = base::ReadFile("/proc/" + std::to_string(p->Pid()) + "/status");
  ASSERT_TRUE(status.has_value());
  for (const auto& line : base::Split(*status, "\n")) {
    if (!base::HasPrefix(line, "SigIgn:")) continue;
    // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE is 13, so its bit is 0x1000.
    unsigned long long mask = std::stoull(base::TrimSpace(line.substr(7)), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  }
  ASSERT_TRUE(p->SendSignal(SIGKILL).has_value());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  // Once reaped, the number is not signalled again.
  EXPECT_FALSE(p->SendSignal(SIGKILL).has_value());
}

// The descriptor numbers a shell sees in /proc/self/fd, sorted; the listing's
// own directory descriptor is the lowest free number, 3.
std::vector<std::string> childDescriptors(Command cmd) {
  // Only the program and its arguments are replaced; the stream descriptors chosen by the caller
  // stay, apart from standard output, which Output puts on its pipe.
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "for f in /proc/self/fd/*; do echo ${f##*/}; done"};
  auto r = Output(cmd, 10s, 1s);
  EXPECT_TRUE(r.Success());
  auto lines = base::Split(base::TrimSpace(r.out), "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Spawn, ChildSeesNoDescriptorOfOurs) {
  // Opened without close-on-exec, as a library might.
  base::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  int fds[2];
  // Plain pipe leaves both ends inheritable, so they stay out of the child only because Spawn
  // closes everything from 3 up.
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  const std::vector<std::string> only_streams = {"0", "1", "2", "3"};
  EXPECT_EQ(childDescriptors(Command{}), only_streams);
  // Standard streams given as descriptors are kept, and only they.
  EXPECT_EQ(childDescriptors(Command{.stdin_fd = rd.get(), .stderr_fd = wr.get()}), only_streams);
}

TEST(Spawn, StandardStreamsMayBeOurOwnNumbers) {
  // A stream that already sits in its slot reaches the child even when it is
  // close-on-exec here.
  base::UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.valid());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  ASSERT_EQ(::dup2(rd.get(), 0), 0);
  // dup2 has just cleared the flag on descriptor 0, so it is set again to make the test
  // meaningful: Spawn must clear it in the child.
  ASSERT_EQ(::fcntl(0, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(::write(wr.get(), "in\n", 3), 3);
  wr.reset();
  Command cmd = shell("read x; echo \"got $x\"");
  cmd.stdin_fd = 0;
  auto r = Output(cmd, 10s, 1s);
  ASSERT_EQ(::dup2(saved.get(), 0), 0);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "got in\n");
}

TEST(Spawn, StartFailuresSayWhere) {
  struct Case {
    Command cmd;
    std::string text;
  } cases[] = {
      {Command{.path = "/nonexistent/prog", .args = {"prog"}},
       "fork/exec /nonexistent/prog: no such file or directory"},
      {Command{.path = "/bin/true", .args = {"true"}, .dir = "/nonexistent/dir"},
       "chdir /nonexistent/dir: no such file or directory"},
      {Command{.path = "/bin/true", .controlling_terminal = true},
       "a controlling terminal needs a new session and a terminal to give"},
  };
  // The first two cases fail with the same errno; the folder is named only because Spawn tries to
  // open it after the failure. The third is refused before any process is started.
  for (const auto& c : cases) {
    auto p = Spawn(c.cmd);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Text(), c.text);
  }
  // Nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, LeaderKeepsWhatItLeftBehind) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  auto p = Spawn(Command{.path = "/bin/sh",
                         .args = {"sh", "-c", "sleep 1000 & echo $!"},
                         .stdout_fd = wr.get(),
                         .new_session = true});
  ASSERT_TRUE(p.has_value());
  wr.reset();
  std::string text;
  char c;
  while (::read(rd.get(), &c, 1) == 1 && c != '\n') text += c;
  // The loop above stops at the newline since the sleep keeps the write end open and the end of
  // the pipe would not come.
  const int child = std::stoi(text);
  // The list is made only while reaping, and an ended but unreaped child still exists, so this
  // check and the next hold even if the shell has already exited.
  EXPECT_EQ(p->LeftBehind(), nullptr);
  EXPECT_TRUE(p->Exists());
  ASSERT_TRUE(p->Wait().has_value());
  EXPECT_FALSE(p->Exists());
  auto left = p->LeftBehind();
  // This needs a kernel with pidfds; without one the list is never taken.
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].pid, child);
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace quillmoor::proctree
