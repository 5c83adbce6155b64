// One conflict radar round over 8 worktrees of a 10,000-file repository:
// a scratch folder, a snapshot of each worktree's uncommitted work against
// the chosen base, and the engine's merges of the pairs whose changes meet
// (every worktree edits one shared file, so all 28 pairs are merged). The
// verdict cache is emptied each round by a fresh engine, as after a change
// in every checkout.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/worker_pool.h"
#include "gitx/bases.h"
#include "gitx/run.h"
#include "gitx/snapshot.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "radar/engine.h"

namespace {

using namespace quillmoor;

struct Repo {
  std::string main;
  std::vector<std::string> trees;
};

const Repo& Setup() {
  static const Repo repo = [] {
    ::setenv("GIT_AUTHOR_NAME", "B", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "b@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "B", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "b@example.invalid", 1);
    char tmpl[] = "/tmp/qmradarbench.XXXXXX";
    Repo r;
    std::string top = ::mkdtemp(tmpl);
    r.main = top + "/repo";
    (void)base::MkdirAll(r.main, 0755);
    auto git = [](const std::string& dir, std::vector<std::string> args) {
      auto out = gitx::RunCapture({}, std::chrono::minutes(5), dir, std::move(args));
      if (!out) std::fprintf(stderr, "bench setup: %s\n", out.error().Text().c_str());
    };
    git(r.main, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 10'000; ++i) {
      std::string sub = r.main + "/d" + std::to_string(i / 100);
      if (i % 100 == 0) (void)base::MkdirAll(sub, 0755);
      (void)base::WriteFile(sub + "/f" + std::to_string(i) + ".txt",
                            "line " + std::to_string(i) + "\n");
    }
    std::string shared;
    for (int i = 0; i < 200; ++i) shared += "int f" + std::to_string(i) + "(void);\n";
    (void)base::WriteFile(r.main + "/shared.c", shared);
    git(r.main, {"add", "-A"});
    git(r.main, {"commit", "-q", "-m", "files"});
    for (int w = 0; w < 8; ++w) {
      std::string t = top + "/wt" + std::to_string(w);
      git(r.main, {"worktree", "add", "-q", "-b", "b" + std::to_string(w), t});
      // Half the worktrees edit the same line, the others lines of their own.
      std::string text = shared;
      std::string line = "int f" + std::to_string(w % 2 ? 100 : 20 * w + 1) + "(void);";
      text.replace(text.find(line), line.size(), "int w" + std::to_string(w) + "(void);");
      (void)base::WriteFile(t + "/shared.c", text);
      (void)base::WriteFile(t + "/d" + std::to_string(w) + "/new.txt", "new\n");
      r.trees.push_back(t);
    }
    return r;
  }();
  return repo;
}

void BM_RadarRound8Worktrees(benchmark::State& state) {
  const Repo& r = Setup();
  auto common = gitx::CommonDir(r.main);
  auto bases = gitx::ResolveBases({}, r.main);
  if (!common || !bases) std::abort();
  base::WorkerPool workers;  // as the instance lends the radar its pool
  const gitx::Submitter pool = gitx::OnPool(&workers);
  for (auto _ : state) {
    auto scratch = gitx::NewScratch(*common);
    if (!scratch) std::abort();
    std::vector<radar::Input> inputs(r.trees.size());
    gitx::TaskGroup::ForEach(pool, r.trees.size(), 8, [&](size_t i) {
      auto base = gitx::ChooseBase({}, r.trees[i], "", **bases);
      auto snap = base ? gitx::Snapshot({}, r.trees[i], **scratch, *base, true)
                       : base::Result<gitx::Snap>(base::Unexpected(base.error()));
      if (!snap || snap->Blank) std::abort();
      inputs[i].ID = r.trees[i];
      inputs[i].Ready = true;
      inputs[i].Commit = snap->Commit;
      inputs[i].Tree = snap->Tree;
      inputs[i].Head = snap->Head;
      inputs[i].Paths = snap->Paths;
      inputs[i].Dirs = snap->Dirs;
    });
    auto engine = radar::Engine::NewEngineWith(nullptr, nullptr, {}, 0);
    radar::Report rep = engine->Update({}, r.main, scratch->get(), inputs);
    if (rep.Merges != 28) std::abort();
    (void)(*scratch)->Close();
  }
}
BENCHMARK(BM_RadarRound8Worktrees)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
