// The pane refresh on a large repository: 10 panes, each in its own linked
// worktree of one repository of 50,000 files (a few changed in each), read by
// Workspace::RefreshGit on an eight-thread pool as the instance does (the
// confined status read of each checkout, and the conflict radar where it is
// available), against `git status --porcelain=v2 -z` run alone in the same
// ten checkouts, eight at a time. The Ratio benchmark alternates the two and
// reports refresh/alone (target <= 2). The files are empty, so that eleven
// checkouts of 50,000 files fit in little disk space; git's status work is
// the same stat of every file either way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/worker_pool.h"
#include "gitx/confine.h"
#include "gitx/run.h"
#include "gitx/workers.h"
#include "proctree/process.h"
#include "workspace/workspace.h"

namespace {

using namespace quillmoor;

constexpr int kFiles = 50'000;
constexpr int kPanes = 10;

struct Bench {
  std::string dir;
  std::vector<std::string> checkouts;
  std::unique_ptr<base::WorkerPool> pool;
  std::unique_ptr<workspace::Workspace> ws;

  Bench() {
    char tmpl[] = "/tmp/qm-refresh-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string home = dir + "/home", conf = dir + "/config", repo = dir + "/repo";
    for (const auto& d : {home, conf + "/quillmoor", repo}) (void)base::MkdirAll(d, 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "B", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "b@example.invalid", 1);
    }
    auto git = [](const std::string& in, std::vector<std::string> args) {
      auto r = gitx::RunCapture({}, std::chrono::minutes(5), in, std::move(args));
      if (!r) {
        std::fprintf(stderr, "bench setup: %s\n", r.error().Text().c_str());
        std::abort();
      }
    };
    git(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) {
      std::string sub = repo + "/src/module-" + std::to_string(i / 1000);
      if (i % 1000 == 0) (void)base::MkdirAll(sub, 0755);
      (void)base::WriteFile(sub + "/file-" + std::to_string(i) + ".txt", "");
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "files"});
    for (int p = 0; p < kPanes; ++p) {
      std::string wt = dir + "/wt" + std::to_string(p);
      git(repo, {"worktree", "add", "-q", "-b", "b" + std::to_string(p), wt});
      for (int i = 0; i < 5; ++i) {
        (void)base::WriteFile(wt + "/src/module-" + std::to_string(p) + "/file-" +
                                  std::to_string(p * 1000 + i) + ".txt",
                              "changed\n");
        (void)base::WriteFile(wt + "/new-" + std::to_string(i), "n\n");
      }
      git(wt, {"update-index", "-q", "--refresh"});
      checkouts.push_back(wt);
    }
    (void)base::WriteFile(conf + "/quillmoor/agents.json",
                          R"({"defaults":{"agent":"ghost"},"agents":[{"id":"ghost","name":"Ghost",)"
                          R"("exe":"qm-bench-missing-agent"}]})",
                          0600);
    pool = std::make_unique<base::WorkerPool>(base::WorkerPool::Options{.threads = 8});
    workspace::Options o;
    o.root = repo;
    o.self = "/usr/bin/true";
    o.post = [](std::function<void()> fn) { fn(); };
    o.git_workers = gitx::OnPool(pool.get());
    auto w = workspace::Workspace::New(std::move(o));
    if (!w) std::abort();
    ws = std::move(*w);
    // Panes whose program is missing: open, in their folders, with no process.
    for (const std::string& wt : checkouts) ws->NewTabWith(session::KindAgent, "ghost", "", wt, "");
  }
  ~Bench() {
    ws->Close();
    ws.reset();
    pool.reset();
    (void)base::RemoveAll(dir);
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void refresh() {
  bench().ws->RefreshGit([](std::function<void()> fn) { fn(); });
}

void statusAlone() {
  static const std::string git = *base::LookPath("git");
  gitx::TaskGroup::ForEach(gitx::OnPool(bench().pool.get()), kPanes, 8, [](size_t i) {
    proctree::Command cmd{.path = git,
                          .args = {"git", "status", "--porcelain=v2", "-z"},
                          .dir = bench().checkouts[i]};
    auto r = proctree::Output(cmd, std::chrono::seconds(60), std::chrono::seconds(2));
    if (!r.Success()) std::abort();
    benchmark::DoNotOptimize(r.out);
  });
}

void BM_GitStatusAloneTenCheckouts(benchmark::State& state) {
  bench();
  for (auto _ : state) statusAlone();
}
BENCHMARK(BM_GitStatusAloneTenCheckouts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaneRefreshTenPanes(benchmark::State& state) {
  bench();
  for (auto _ : state) refresh();
  state.counters["confined"] = gitx::ConfinementAvailable() ? 1 : 0;
}
BENCHMARK(BM_PaneRefreshTenPanes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratio(benchmark::State& state) {
  bench();
  using clock = std::chrono::steady_clock;
  clock::duration alone{}, refreshed{};
  for (auto _ : state) {
    auto t0 = clock::now();
    statusAlone();
    auto t1 = clock::now();
    refresh();
    auto t2 = clock::now();
    alone += t1 - t0;
    refreshed += t2 - t1;
  }
  state.counters["ratio"] =
      static_cast<double>(refreshed.count()) / static_cast<double>(alone.count());
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
