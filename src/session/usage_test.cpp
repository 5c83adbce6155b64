/*
 * Tests the measuring in three layers. Made-up process worlds with chosen times check the
 * arithmetic and the tree walk exactly, a counting reader checks how long a table is reused, and
 * real processes check UsageAsOf against /proc. Because the time of a table is passed in, most
 * cases run without waiting; the busy-process test alone has to let real processor time pass.
 */
#include "session/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <map>
#include <thread>

#include "proctree/proctree.h"
#include "testsupport/chosen_pid.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;
using Mono = base::Clock::MonoTime;

// Well away from zero, because a meter whose usageAt is zero counts as not yet measured.
const Mono kT0 = Mono(std::chrono::hours(100));

// A made-up process world: parents and figures per process.
struct World {
  std::map<int, std::vector<int>> kids;
  std::map<int, procMetric> procs;

  void Add(int pid, int parent, int64_t started, std::chrono::nanoseconds cpu = 0s,
           uint64_t rss = 4096) {
    // Adding a process sets its figures and lists it under its parent; a parent that was not added
    // itself, such as 1, is fine.
    procs[pid] = procMetric{cpu, rss, started};
    if (parent > 0) kids[parent].push_back(pid);
  }
  procTable Table(Mono at) const {
    procTable t;
    t.at = at;
    for (const auto& [p, k] : kids) t.kids[p] = k;
    return t;
  }
  MetricsFn Metrics() const {
    // The function reads procs when it is called, so a test can change figures between
    // measurements. It holds a pointer to this World, which has to outlive it.
    return [this](int pid) -> std::optional<procMetric> {
      auto it = procs.find(pid);
      if (it == procs.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(MeasureUsage, FirstSecondAndAveragedShares) {
  World w;
  w.Add(10, 1, 100, 2s, 1000);
  w.Add(11, 10, 150, 1s, 500);
  UsageMeter m;
  Usage first = measureUsage(m, 10, w.Table(kT0), w.Metrics());
  // Memory is 1000 + 500. The share is 0 although 3 s were used, since there is no earlier table
  // to measure them against.
  EXPECT_EQ(first, (Usage{0, 1500, 2, true}));
  // The same table again gives the stored figures.
  w.procs[10].cpu = 100s;
  EXPECT_EQ(measureUsage(m, 10, w.Table(kT0), w.Metrics()), first);

  // The next table: 2.5 s of processor time in 5 s is 50%.
  w.procs[10].cpu = 4s;
  w.procs[11].cpu = 1500ms;
  Usage second = measureUsage(m, 10, w.Table(kT0 + 5s), w.Metrics());
  EXPECT_TRUE(second.Known);
  EXPECT_NEAR(second.CPUPercent, 50.0, 1e-9);

  // Then it moves toward the new level (0% here) with a 15 s time constant.
  Usage third = measureUsage(m, 10, w.Table(kT0 + 10s), w.Metrics());
  // No time was gained, so the old share just decays: 50 times e^(-1/3) is about 35.8.
  EXPECT_NEAR(third.CPUPercent, 50.0 * std::exp(-5.0 / 15.0), 1e-9);
}

TEST(MeasureUsage, ANewChildBringsAllItsTime) {
  World w;
  w.Add(10, 1, 100, 1s);
  UsageMeter m;
  measureUsage(m, 10, w.Table(kT0), w.Metrics());
  w.Add(12, 10, 200, 3s);
  Usage u = measureUsage(m, 10, w.Table(kT0 + 10s), w.Metrics());
  EXPECT_EQ(u.Procs, 2);
  // Process 10 gained nothing and the new child brings its 3 s, which over 10 s is 30%. This is
  // the first real share, so it is not averaged.
  EXPECT_NEAR(u.CPUPercent, 30.0, 1e-9);
}

TEST(MeasureUsage, WalkRules) {
  World w;
  w.Add(10, 1, 100);
  w.Add(20, 10, 50);   // older than the root: a reused number, skipped
  w.Add(21, 20, 300);  // with its subtree
  w.Add(30, 10, 0);    // cannot be measured (it just ended) ...
  w.procs.erase(30);
  // Add has already listed 30 under 10, so it now stands there twice, and the walk still has to
  // visit it once.
  w.kids[10].push_back(30);
  w.Add(31, 30, 400);  // ... but its child is still found
  UsageMeter m;
  Usage u = measureUsage(m, 10, w.Table(kT0), w.Metrics());
  // The two are 10 and 31: 20 is too old, 21 hangs below it, and 30 has no figures.
  EXPECT_EQ(u.Procs, 2);
  EXPECT_EQ(m.usageCPU.count(31), 1u);
  EXPECT_EQ(m.usageCPU.count(21), 0u);
}

TEST(MeasureUsage, StopsQueueingAt512) {
  for (bool flat : {true, false}) {
    World w;
    w.Add(1000, 1, 1);
    // Flat gives the root 2000 children, so the bound is met in the middle of one list. Otherwise
    // each process is the child of the one before, and the bound is met between lists. Both end at
    // 512 with the root included.
    for (int i = 1; i <= 2000; ++i) w.Add(1000 + i, flat ? 1000 : 1000 + i - 1, 2);
    UsageMeter m;
    EXPECT_EQ(measureUsage(m, 1000, w.Table(kT0), w.Metrics()).Procs, 512) << flat;
  }
}

TEST(MeasureUsage, VanishedTreeStartsOver) {
  World w;
  w.Add(10, 1, 100, 1s);
  UsageMeter m;
  measureUsage(m, 10, w.Table(kT0), w.Metrics());
  measureUsage(m, 10, w.Table(kT0 + 5s), w.Metrics());
  // A share of 0 seeds the average too: what counts is having had an interval, not having used
  // time.
  EXPECT_TRUE(m.cpuSeeded);
  World gone;
  EXPECT_EQ(measureUsage(m, 10, gone.Table(kT0 + 10s), gone.Metrics()), Usage{});
  EXPECT_FALSE(m.cpuSeeded);
  EXPECT_EQ(m.usage, Usage{});
}

TEST(ProcTableCache, RereadsAfterFiveSeconds) {
  int reads = 0;
  bool fail = false;
  ProcTableCache cache([&]() -> std::optional<std::unordered_map<int, int>> {
    ++reads;
    if (fail) return std::nullopt;
    // The pairs are process and parent. 1 has parent 0 and 4 names itself, the two cases the table
    // leaves out.
    return std::unordered_map<int, int>{{2, 1}, {3, 2}, {1, 0}, {4, 4}};
  });
  auto a = cache.Current(kT0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kids.at(1), std::vector<int>{2});
  EXPECT_EQ(a->kids.count(0), 0u);  // parent 0 is nobody's child list
  EXPECT_EQ(a->kids.count(4), 0u);  // nor is a process its own parent
  EXPECT_EQ(cache.Current(kT0 + 4900ms), a);
  EXPECT_EQ(reads, 1);
  // Exactly 5 s is already too old; 4.9 s was not.
  EXPECT_NE(cache.Current(kT0 + 5s), a);
  EXPECT_EQ(reads, 2);
  fail = true;
  // The table from 5 s earlier is not handed out in place of the failed read.
  EXPECT_EQ(cache.Current(kT0 + 10s), nullptr);
}

TEST(UsageAsOf, NoProcessOrExitedIsZero) {
  std::shared_mutex mu;
  UsageMeter m;
  // Figures put in beforehand show that the zero answers below are not the stored ones, and that
  // the meter is left alone.
  m.usage = Usage{5, 6, 1, true};
  EXPECT_EQ(UsageAsOf(
                mu, m, proctree::Process{}, [] { return false; }, kT0),
            Usage{});
  auto p = proctree::Spawn(proctree::Command{.path = "/bin/sleep", .args = {"sleep", "1000"}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(UsageAsOf(
                mu, m, *p, [] { return true; }, base::RealClock().Mono()),
            Usage{});
  EXPECT_EQ(m.usage, (Usage{5, 6, 1, true}));
  ASSERT_TRUE(p->SendSignal(SIGKILL).has_value());
  ASSERT_TRUE(p->Wait().has_value());
}

TEST(UsageAsOf, NeverMeasuresANumberTakenOverAfterTheReap) {
  // The program was reaped but the pane is not marked exited yet; another
  // process has its number meanwhile.
  auto tree = proctree::Start(proctree::Command{.path = "/bin/sh", .args = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(tree.has_value());
  // Waiting reaps the shell, which frees its number for the decoy.
  ASSERT_TRUE(tree->process().Wait().has_value());
  const pid_t decoy = testsupport::StartWithPid(tree->process().Pid(), "exec sleep 1000");
  if (decoy < 0) GTEST_SKIP() << "the kernel hands out no chosen process numbers here";
  // The decoy can be measured, so the zero below comes from the check on the program and not from
  // a failed read.
  ASSERT_TRUE(procMetrics(decoy).has_value());

  std::shared_mutex mu;
  UsageMeter m;
  EXPECT_EQ(UsageAsOf(
                mu, m, tree->process(), [] { return false; }, base::RealClock().Mono()),
            Usage{});
  EXPECT_EQ(m.usageAt, Mono{});
  ::kill(decoy, SIGKILL);
  int st = 0;
  EXPECT_EQ(::waitpid(decoy, &st, 0), decoy);
}

TEST(Usage, OfARealBusyProcess) {
  auto tree = proctree::Start(
      proctree::Command{.path = "/bin/sh", .args = {"sh", "-c", "while :; do :; done"}});
  ASSERT_TRUE(tree.has_value());
  base::Signal reaped;
  // The thread reaps the shell once it ends and tells End so through the signal. It is declared
  // after reaped, so it is joined before the signal goes away.
  std::jthread waiter([&] {
    (void)tree->process().Wait();
    reaped.Fire();
  });
  const int pid = tree->process().Pid();

  std::shared_mutex mu;
  UsageMeter m;
  Usage first = UsageAsOf(
      mu, m, tree->process(), [] { return false; }, base::RealClock().Mono());
  EXPECT_TRUE(first.Known);
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_GE(first.Procs, 1);

  // Let it use some processor time, then measure it against a later table.
  auto start = procMetrics(pid);
  ASSERT_TRUE(start.has_value());
  // Waits for 50 ms of processor time, for at least 10 s of tries before giving up.
  for (int i = 0; i < 2000; ++i) {
    auto now = procMetrics(pid);
    if (now && now->cpu >= start->cpu + 50ms) break;
    std::this_thread::sleep_for(5ms);
  }
  // A cache of its own reads /proc afresh, where the program-wide one could still return the first
  // table. The time given is made up: it sets the interval to 5 s however long the loop took, so
  // 50 ms would be 1%.
  ProcTableCache cache;
  auto later = cache.Current(m.usageAt + 5s);
  ASSERT_NE(later, nullptr);
  Usage second = measureUsage(m, pid, *later);
  EXPECT_TRUE(second.Known);
  EXPECT_GT(second.CPUPercent, 0);
  EXPECT_GT(second.RSSBytes, 0u);  // just after exec it may still be 0

  tree->End(&reaped, 3s);
  EXPECT_TRUE(reaped.Fired());
}

}  // namespace
}  // namespace quillmoor::session
