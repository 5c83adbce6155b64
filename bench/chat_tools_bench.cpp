// The chat agent's search tools on a tree of 50,000 source-like files (500
// folders of 100, about 1.5 KiB each, 50 of them holding the word searched
// for): grep against ripgrep (`rg`, Debian's ripgrep) searching the same tree
// for the same expression, one pair after the other so both see the same
// load (target: grep/rg <= 3), once with rg on all its threads and once on
// one, as grep runs; glob against `rg --files` walking the tree; and list_dir
// of one folder of 100 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/lookpath.h"
#include "chat/tool/tools.h"
#include "paired.h"
#include "proctree/process.h"

namespace {

using namespace quillmoor;
using chat::tool::Set;

constexpr int kFolders = 500;
constexpr int kPerFolder = 100;

// The folder holding the tree, removed when the program ends.
struct TempTree {
  std::string top;
  ~TempTree() {
    if (!top.empty()) (void)base::RemoveAll(top);
  }
};

const std::string& Tree() {
  static TempTree holder;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qmtoolbench.XXXXXX";
    holder.top = ::mkdtemp(tmpl);
    std::string d = holder.top + "/tree";
    std::string body;
    for (int l = 0; l < 40; ++l) {
      body += "    value_" + std::to_string(l) + " = compute(input, " + std::to_string(l) + ");\n";
    }
    for (int f = 0; f < kFolders; ++f) {
      std::string sub = d + "/pkg" + std::to_string(f / 50) + "/mod" + std::to_string(f);
      (void)base::MkdirAll(sub, 0755);
      for (int i = 0; i < kPerFolder; ++i) {
        int n = f * kPerFolder + i;
        std::string text =
            "// file " + std::to_string(n) + "\nfunc f" + std::to_string(n) + "() {\n" + body;
        if (n % 1000 == 7) text += "    needle_" + std::to_string(n) + "();\n";
        text += "}\n";
        (void)base::WriteFile(sub + "/f" + std::to_string(i) + ".go", text);
      }
    }
    return d;
  }();
  return dir;
}

Set& Tools() {
  static Set set = *chat::tool::New(Tree());
  return set;
}

chat::tool::Tool& tool(size_t i) { return *Tools().Tools()[i]; }

bool runTool(size_t i, const std::string& args, std::string_view must_hold) {
  auto r = tool(i).Run({}, args);
  if (!r || r->find(must_hold) == std::string::npos) return false;
  benchmark::DoNotOptimize(r);
  return true;
}

bool runRg(std::vector<std::string> args, std::string_view must_hold) {
  static const std::string rg = [] {
    auto p = base::LookPath("rg");
    return p ? *p : std::string();
  }();
  if (rg.empty()) return false;
  args.insert(args.begin(), "rg");
  proctree::Command cmd{.path = rg, .args = std::move(args), .dir = Tree()};
  auto r = proctree::Output(cmd, std::chrono::minutes(2), std::chrono::seconds(2));
  if (!r.Success() || r.out.find(must_hold) == std::string::npos) return false;
  benchmark::DoNotOptimize(r.out);
  return true;
}

constexpr size_t kGlob = 4, kGrep = 5, kList = 3;
const std::string kPattern = "needle_[0-9]+";

void BM_GrepVsRipgrep(benchmark::State& state) {
  Tree();
  const bool one_thread = state.range(0) == 1;
  bench::Paired pairs;
  for (auto _ : state) {
    bool ok = pairs.Run(
        [&] { return runTool(kGrep, R"({"pattern":"needle_[0-9]+"})", "50 matches in 50 files."); },
        [&] {
          std::vector<std::string> a = {"-n", "--no-heading", kPattern, "."};
          if (one_thread) a.insert(a.begin(), "-j1");
          return runRg(a, "needle_49007");
        });
    if (!ok) return state.SkipWithError("a run failed (is ripgrep installed? scripts/deps)");
  }
  pairs.Report(state);
}
BENCHMARK(BM_GrepVsRipgrep)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("rg_one_thread")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_GlobVsRipgrepFiles(benchmark::State& state) {
  Tree();
  bench::Paired pairs;
  for (auto _ : state) {
    bool ok = pairs.Run(
        [&] { return runTool(kGlob, R"({"pattern":"**/f42.go"})", "pkg9/mod499/f42.go"); },
        [&] {
          return runRg({"--files", "-j1", "-g", "**/f42.go"}, "f42.go");
        });
    if (!ok) return state.SkipWithError("a run failed (is ripgrep installed? scripts/deps)");
  }
  pairs.Report(state);
}
BENCHMARK(BM_GlobVsRipgrepFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListDir(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    if (!runTool(kList, R"({"path":"pkg0/mod0"})", "0 directories, 100 files")) {
      return state.SkipWithError("list_dir failed");
    }
  }
}
BENCHMARK(BM_ListDir)->Unit(benchmark::kMicrosecond);

void BM_GlobStopsAtAThousand(benchmark::State& state) {
  Tree();
  for (auto _ : state) {
    if (!runTool(kGlob, R"({"pattern":"**/*.go"})", "[stopped at 1000 matches")) {
      return state.SkipWithError("glob failed");
    }
  }
}
BENCHMARK(BM_GlobStopsAtAThousand)->Unit(benchmark::kMillisecond);

}  // namespace
