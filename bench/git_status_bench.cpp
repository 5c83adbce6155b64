// The pane headers' status read (gitx::StatusWithin: the runner, its fixed
// options and environment, the parse) against `git status --porcelain=v2 -z`
// run alone, on a checkout of 10,000 files with a few changes. The Ratio
// benchmark alternates the two and reports refresh/alone (target <= 1.2).
// The Start benchmarks give what confining a read adds to starting git
// (`git --version`, started plainly and confined).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/lookpath.h"
#include "gitx/confine.h"
#include "gitx/run.h"
#include "gitx/status.h"
#include "proctree/process.h"

namespace {

using namespace quillmoor;

// Built once, by the first call, and kept in a static, so later calls only return the path. The
// benchmarks that read the tree call this before their loop, which keeps the long setup out of the
// timed iterations.
const std::string& Checkout() {
  static const std::string dir = [] {
    ::setenv("GIT_AUTHOR_NAME", "B", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "b@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "B", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "b@example.invalid", 1);
    char tmpl[] = "/tmp/qmgitbench.XXXXXX";
    std::string d = std::string(::mkdtemp(tmpl)) + "/repo";
    (void)base::MkdirAll(d, 0755);
    auto git = [&](std::vector<std::string> args) {
      // A failed git step is printed and the setup carries on with the next one.
      auto r = gitx::RunCapture({}, std::chrono::minutes(5), d, std::move(args));
      if (!r) std::fprintf(stderr, "bench setup: %s\n", r.error().Text().c_str());
    };
    git({"init", "-q", "-b", "main"});
    for (int i = 0; i < 10'000; ++i) {
      std::string sub = d + "/d" + std::to_string(i / 100);
      // Each folder is made just before its first file: file 250 goes into d2, which was made when
      // i was 200.
      if (i % 100 == 0) (void)base::MkdirAll(sub, 0755);
      (void)base::WriteFile(sub + "/f" + std::to_string(i) + ".txt",
                            "line " + std::to_string(i) + "\n");
    }
    git({"add", "-A"});
    git({"commit", "-q", "-m", "files"});
    // Leaves ten tracked files in d0 modified and ten untracked files at the top; statusRefresh
    // checks for that second ten.
    for (int i = 0; i < 10; ++i) {
      (void)base::WriteFile(d + "/d0/f" + std::to_string(i) + ".txt", "changed\n");
      (void)base::WriteFile(d + "/new" + std::to_string(i), "n\n");
    }
    // Brings the file times and sizes held in the index up to date, so that the timed status runs
    // can pass over unchanged files without reading them. With -q it carries on past the ten
    // modified files.
    git({"update-index", "-q", "--refresh"});
    return d;
  }();
  return dir;
}

void statusAlone() {
  static const std::string git = *base::LookPath("git");
  proctree::Command cmd{
      .path = git, .args = {"git", "status", "--porcelain=v2", "-z"}, .dir = Checkout()};
  auto r = proctree::Output(cmd, std::chrono::seconds(60), std::chrono::seconds(2));
  // A run that failed early would count as a fast one, so it ends the program instead.
  if (!r.Success()) std::abort();
  benchmark::DoNotOptimize(r.out);
}

void statusRefresh() {
  auto st = gitx::StatusWithin(Checkout(), std::chrono::seconds(10));
  if (!st || st->Untracked != 10) std::abort();
  benchmark::DoNotOptimize(st);
}

void BM_GitStatusAlone(benchmark::State& state) {
  Checkout();
  for (auto _ : state) statusAlone();
}
BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond);

void BM_StatusRefresh(benchmark::State& state) {
  Checkout();
  for (auto _ : state) statusRefresh();
}
BENCHMARK(BM_StatusRefresh)->Unit(benchmark::kMillisecond);

void BM_Ratio(benchmark::State& state) {
  Checkout();
  using clock = std::chrono::steady_clock;
  clock::duration alone{}, refresh{};
  for (auto _ : state) {
    auto t0 = clock::now();
    statusAlone();
    auto t1 = clock::now();
    statusRefresh();
    auto t2 = clock::now();
    // Times are summed over all iterations and divided once at the end: totals of 300 ms alone and
    // 330 ms for the refresh give 1.1, so long runs weigh more than in a mean of per-pair ratios.
    alone += t1 - t0;
    refresh += t2 - t1;
  }
  state.counters["ratio"] =
      static_cast<double>(refresh.count()) / static_cast<double>(alone.count());
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(30);

void startGit(bool confined) {
  static const std::string git = *base::LookPath("git");
  // The request holds only pointers to these buffers, so they must outlive RunChild.
  gitx::Buffer out, err;
  gitx::ChildRequest req;
  req.cmd.path = git;
  req.cmd.args = {"git", "--version"};
  req.out = &out;
  req.err = &err;
  req.confined = confined;
  gitx::ChildResult r = gitx::RunChild(req);
  if (!r.started || r.status != 0) std::abort();
}

void BM_StartPlain(benchmark::State& state) {
  for (auto _ : state) startGit(false);
}
// Real time, because git runs in a child process whose work this process's own CPU time would
// leave out.
BENCHMARK(BM_StartPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartConfined(benchmark::State& state) {
  if (!gitx::ConfinementAvailable()) {
    state.SkipWithError("this kernel cannot confine program starts");
    return;
  }
  for (auto _ : state) startGit(true);
}
BENCHMARK(BM_StartConfined)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
