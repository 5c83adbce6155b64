// The cost of saving a state file whose content has not changed: layouts are
// saved every half minute and after most changes, so this is the common case.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "store/projects.h"
#include "store/store.h"

namespace {

void BM_WriteAtomicUnchanged(benchmark::State& state) {
  // A folder of its own: never the user's state directory.
  std::string dir = "/tmp/qmbench.XXXXXX";
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string path = dir + "/layout-0123456789abcdef.json";
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  if (!quillmoor::store::WriteAtomic(path, data)) {
    state.SkipWithError("first write failed");
    return;
  }
  for (auto _ : state) {
    auto r = quillmoor::store::WriteAtomic(path, data);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  (void)quillmoor::base::RemoveAll(dir);
}
BENCHMARK(BM_WriteAtomicUnchanged)->Arg(1 << 10)->Arg(64 << 10);

// Arranging a hand-made (or hostile) projects.json of 2,000 distinct roots of
// 4 kB each, half of them written with a trailing slash: every recents list
// and every change of it pays this, so it has to stay well under 50 ms.
void BM_ArrangeRecents(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<quillmoor::store::Project> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string root = "/" + std::string(4000, 'd') + "/" + std::to_string(i);
    if (i % 2 == 1) root += "/";
    quillmoor::store::Project p;
    p.Root = std::move(root);
    p.LastUsed.unix_sec = static_cast<int64_t>(1'700'000'000 + i);
    list.push_back(std::move(p));
  }
  for (auto _ : state) {
    auto arranged = quillmoor::store::arrangeRecents(list);
    benchmark::DoNotOptimize(arranged);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrangeRecents)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
