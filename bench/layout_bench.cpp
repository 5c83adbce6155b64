// Costs of the layout work the workspace does often: computing a busy tab's
// geometry, and the half-minute save of a layout that has not changed (which
// should cost a status query and a read, never a write).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "layout/tree.h"
#include "store/layout.h"

namespace {

using namespace quillmoor;

// A tab of n panes made the way a user makes them: each pane is split in turn,
// rows and columns alternating by generation (about seven levels for 64).
std::unique_ptr<layout::Node> busyTree(int n) {
  auto root = layout::NewLeaf("p0");
  for (int i = 1; i < n; ++i) {
    const auto dir = std::bit_width(static_cast<unsigned>(i)) % 2 == 0 ? layout::Dir::kRow
                                                                       : layout::Dir::kColumn;
    root->Split("p" + std::to_string((i - 1) / 2), "p" + std::to_string(i), dir);
  }
  return root;
}

void BM_Compute64(benchmark::State& state) {
  auto root = busyTree(64);
  for (auto _ : state) {
    root->Compute({0, 0, 1000, 1000});
    benchmark::DoNotOptimize(root->Rect());
  }
}
BENCHMARK(BM_Compute64);

store::Node savedTree(const layout::Node& n) {
  store::Node out;
  out.Weight = n.Weight;
  if (n.IsLeaf()) {
    store::Pane p;
    p.ID = n.Pane;
    p.Kind = "agent";
    p.Cwd = "/home/ana/src/app";
    p.Agent = "claude";
    p.AutoReview = false;
    out.Pane = p;
    return out;
  }
  out.Dir = n.Dir == layout::Dir::kColumn ? "v" : "h";
  for (const auto& c : n.Children) out.Children.push_back(savedTree(*c));
  return out;
}

void BM_SaveUnchanged(benchmark::State& state) {
  char tmpl[] = "/tmp/qmbench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  store::State st;
  store::Tab tab;
  tab.Title = "app";
  tab.Root = savedTree(*busyTree(64));
  st.Tabs.push_back(tab);
  st.HandNames = true;
  if (!store::Save("/home/ana/src/app", st)) state.SkipWithError("first save failed");
  for (auto _ : state) {
    auto s = store::Save("/home/ana/src/app", st);
    benchmark::DoNotOptimize(s);
  }
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_SaveUnchanged);

}  // namespace
