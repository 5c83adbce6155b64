#include "proctree/proctree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testsupport/chosen_pid.h"

namespace quillmoor::proctree {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or a generous bound passes.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Gone, or a zombie waiting for whoever adopted it.
bool ended(int pid) {
  auto f = Stat(pid);
  return !f || (*f)[2] == "Z";
}

int field(int pid, size_t i) {
  auto f = Stat(pid);
  return f ? std::stoi((*f)[i]) : -1;
}

// A shell started as a session leader, whose output lines are the ids of the
// children it started; an exit waiter reaps it and fires `reaped`.
struct Pane {
  explicit Pane(const std::string& script) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out.reset(fds[0]);
    base::UniqueFd wr(fds[1]);
    auto t = Start(Command{.path = "/bin/sh", .args = {"sh", "-c", script}, .stdout_fd = wr.get()});
    EXPECT_TRUE(t.has_value());
    tree = std::move(*t);
    waiter = std::jthread([this] {
      (void)tree.process().Wait();
      reaped.Fire();
    });
  }
  ~Pane() {
    if (!reaped.Fired()) tree.End(&reaped, 3s);
  }
  int NextPid() {
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1 : std::stoi(line);
  }
  int Pid() const { return tree.process().Pid(); }

  base::UniqueFd out;
  Tree tree;
  base::Signal reaped;
  std::jthread waiter;
};

int readPid(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line.empty() ? -1 : std::stoi(line);
}

TEST(SplitStat, Lines) {
  std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21";
  struct Case {
    std::string line;
    bool ok;
    std::string name, state;
  } cases[] = {
      {"42 (sleep)" + tail, true, "sleep", "S"},
      {"42 (a) (b c) (d)" + tail, true, "a) (b c) (d", "S"},
      {"42 ()" + tail, true, "", "S"},
      {"42 sleep" + tail, false, "", ""},
      {"42 )sleep(" + tail, false, "", ""},
      {"42 (sleep) S 1 2 3", false, "", ""},
  };
  for (const auto& c : cases) {
    auto f = splitStat(c.line);
    ASSERT_EQ(f.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ((*f)[0], "42");
    EXPECT_EQ((*f)[1], c.name);
    EXPECT_EQ((*f)[2], c.state);
    EXPECT_EQ((*f)[3], "1");
    EXPECT_EQ(f->size(), 24u);
  }
}

TEST(ProcReaders, SeeThisProcess) {
  auto f = Stat(getpid());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)[0], std::to_string(getpid()));
  EXPECT_EQ((*f)[3], std::to_string(getppid()));
  EXPECT_FALSE(Stat(0).has_value());
  auto parents = Parents();
  ASSERT_TRUE(parents.has_value());
  EXPECT_EQ(parents->at(getpid()), getppid());
}

TEST(Tree, StartsASessionAndEndsEverythingInIt) {
  Pane pane("sleep 1000 & echo $!; wait");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  EXPECT_EQ(field(pane.Pid(), 4), pane.Pid());  // process group
  EXPECT_EQ(field(pane.Pid(), 5), pane.Pid());  // session
  auto members = SessionMembers(pane.Pid());
  EXPECT_NE(std::find(members.begin(), members.end(), child), members.end());
  EXPECT_EQ(std::find(members.begin(), members.end(), pane.Pid()), members.end());

  pane.tree.End(&pane.reaped, 3s);
  EXPECT_TRUE(pane.reaped.Fired());
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(Tree, KillsWhatIgnoresHangup) {
  Pane pane("trap '' HUP; sleep 1000 & echo $!; wait");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  pane.tree.End(&pane.reaped, 3s);
  EXPECT_TRUE(pane.reaped.Fired());
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(Tree, EndsWhatAnExitedProgramLeftBehind) {
  Pane pane("sleep 1000 & echo $!");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(pane.reaped.WaitFor(20s));
  EXPECT_FALSE(ended(child));
  pane.tree.End(&pane.reaped, 3s);
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(Tree, SendsNothingWhileTheLeadersNumberAnswers) {
  // The leader has exited but is not reaped yet, so its number is still
  // taken; to the left-behind rule that looks like a reused number.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  auto tree = Start(Command{
      .path = "/bin/sh", .args = {"sh", "-c", "sleep 1000 & echo $!"}, .stdout_fd = wr.get()});
  ASSERT_TRUE(tree.has_value());
  wr.reset();
  std::string text;
  char c;
  while (::read(rd.get(), &c, 1) == 1 && c != '\n') text += c;
  int child = std::stoi(text);
  ASSERT_TRUE(eventually([&] { return ended(tree->process().Pid()); }));

  EXPECT_FALSE(signalLeftBehind(tree->process().Pid(), SIGKILL));
  EXPECT_FALSE(ended(child));

  ASSERT_TRUE(tree->process().Wait().has_value());
  EXPECT_TRUE(signalLeftBehind(tree->process().Pid(), SIGKILL));
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(Tree, ReachesOwnGroupButNotOwnSession) {
  Pane pane(
      "perl -e 'setpgrp(0,0); sleep 1000' & echo $!;"
      "setsid sleep 1000 & echo $!; wait");
  int grouped = pane.NextPid();
  int apart = pane.NextPid();
  ASSERT_GT(grouped, 0);
  ASSERT_GT(apart, 0);
  ASSERT_TRUE(eventually([&] { return field(grouped, 4) == grouped; }));
  ASSERT_TRUE(eventually([&] { return field(apart, 5) == apart; }));

  pane.tree.End(&pane.reaped, 3s);
  EXPECT_TRUE(eventually([&] { return ended(grouped); }));
  EXPECT_FALSE(ended(apart));
  ::kill(apart, SIGKILL);
}

TEST(Tree, EndWithoutNoticeOnlyKillsTheProgram) {
  Pane pane("trap '' HUP; sleep 1000 & echo $!; wait");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  End(pane.tree.process(), nullptr, 3s);
  ASSERT_TRUE(pane.reaped.WaitFor(20s));
  EXPECT_FALSE(ended(child));
  signalSession(pane.Pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(Tree, NeverSignalsASessionThatTookOverTheNumber) {
  // The program ended and was reaped, but the reap notice has not fired yet
  // (the exit waiter is between the two) when End runs; meanwhile another
  // session leader got the number.
  auto tree = Start(Command{.path = "/bin/sh", .args = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(tree.has_value());
  const pid_t number = tree->process().Pid();
  ASSERT_TRUE(tree->process().Wait().has_value());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  const pid_t decoy = testsupport::StartWithPid(number, "sleep 1000 & echo $!; wait", wr.get());
  if (decoy < 0) GTEST_SKIP() << "the kernel hands out no chosen process numbers here";
  wr.reset();
  ASSERT_EQ(decoy, number);
  const int decoy_child = readPid(rd.get());
  ASSERT_GT(decoy_child, 0);
  ASSERT_TRUE(eventually([&] { return field(decoy_child, 5) == decoy; }));

  base::Signal reaped;
  tree->End(&reaped, 0s);
  EXPECT_FALSE(ended(decoy));
  EXPECT_FALSE(ended(decoy_child));
  EXPECT_FALSE(signalLeftBehind(tree->process(), SIGKILL));
  EXPECT_FALSE(ended(decoy_child));

  signalSession(decoy, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(decoy, &st, 0), decoy);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Tree, EndsWhatWasLeftBehindOnceTheLeaderIsReaped) {
  // The leader left a child and was reaped; End reaches the child through
  // what the leader's Wait kept, without the leader's number.
  Pane pane("trap '' HUP; sleep 1000 & echo $!");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(pane.reaped.WaitFor(20s));
  signalSession(pane.tree.process(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

// The threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An Ending of pane's tree, told of the reap as a pane's own thread tells it;
// over fires when its done ran.
struct Ended {
  Ended(Pane& pane, std::chrono::nanoseconds grace) {
    ending = Ending::Start(pane.tree.process(), pane.reaped.Fired(), grace, [this] {
      ++runs;
      over.Fire();
    });
    teller = std::jthread([this, &pane](std::stop_token st) {
      if (pane.reaped.Wait(st)) ending->Reaped();
    });
  }
  std::shared_ptr<Ending> ending;
  std::atomic<int> runs{0};
  base::Signal over;
  std::jthread teller;
};

TEST(Ending, EndsTreesTheWaysEndDoes) {
  struct Case {
    const char* name;
    const char* script;
    bool exited_first;  // the leader is reaped before the end begins
  } cases[] = {
      {"a session that takes the hang-up", "sleep 1000 & echo $!; wait", false},
      {"a session that ignores it", "trap '' HUP; sleep 1000 & echo $!; wait", false},
      {"what an exited leader left behind", "sleep 1000 & echo $!", true},
      {"left behind, ignoring the hang-up", "trap '' HUP; sleep 1000 & echo $!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pane pane(c.script);
    int child = pane.NextPid();
    ASSERT_GT(child, 0);
    if (c.exited_first) {
      ASSERT_TRUE(pane.reaped.WaitFor(20s));
    }
    Ended e(pane, 3s);
    ASSERT_TRUE(e.over.WaitFor(20s));
    EXPECT_TRUE(pane.reaped.Fired());
    EXPECT_TRUE(eventually([&] { return ended(child); }));
    e.ending->Reaped();  // late news changes nothing
    EXPECT_EQ(e.runs.load(), 1);
  }
}

TEST(Ending, ManyTreesIgnoringTheHangupHoldNoThreadWhileTheyEnd) {
  constexpr int kPanes = 32;
  std::vector<std::unique_ptr<Pane>> panes;
  std::vector<int> children;
  for (int i = 0; i < kPanes; ++i) {
    panes.push_back(std::make_unique<Pane>("trap '' HUP; sleep 1000 & echo $!; wait"));
    children.push_back(panes.back()->NextPid());
    ASSERT_GT(children.back(), 0);
  }
  // The clock's timer thread is started by the first timer, not by the ends.
  base::Signal warm;
  auto t = base::AfterFunc(base::RealClock(), 0s, [&] { warm.Fire(); });
  ASSERT_TRUE(warm.WaitFor(20s));
  const size_t before = threadCount();
  std::vector<std::shared_ptr<Ending>> endings;
  std::vector<std::unique_ptr<base::Signal>> over;
  for (auto& p : panes) {
    over.push_back(std::make_unique<base::Signal>());
    endings.push_back(
        Ending::Start(p->tree.process(), false, 3s, [s = over.back().get()] { s->Fire(); }));
  }
  // Every tree is in its grace now, or already past it: either way no thread
  // waits for one (the panes' own waiters end as their shells are killed).
  EXPECT_LE(threadCount(), before);
  for (size_t i = 0; i < panes.size(); ++i) {
    // No one tells these of the reap: the final wait's timer ends them.
    ASSERT_TRUE(over[i]->WaitFor(20s));
    EXPECT_TRUE(eventually([&] { return ended(children[i]); }));
  }
}

TEST(Ending, LettingGoCancelsWhatIsLeft) {
  Pane pane("trap '' HUP; sleep 1000 & echo $!; wait");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  base::Signal ran;
  auto e = Ending::Start(pane.tree.process(), false, 3s, [&] { ran.Fire(); });
  e.reset();  // before the grace is over: no kill follows
  EXPECT_FALSE(pane.reaped.WaitFor(kHangupGrace * 3));
  EXPECT_FALSE(ran.Fired());
  EXPECT_FALSE(ended(child));
  pane.tree.End(&pane.reaped, 3s);
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

TEST(KillTree, EndsTheSession) {
  Pane pane("trap '' HUP; sleep 1000 & echo $!; wait");
  int child = pane.NextPid();
  ASSERT_GT(child, 0);
  KillTree(pane.Pid());
  EXPECT_TRUE(pane.reaped.WaitFor(20s));
  EXPECT_TRUE(eventually([&] { return ended(child); }));
}

}  // namespace
}  // namespace quillmoor::proctree
