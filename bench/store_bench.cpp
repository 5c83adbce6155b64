// The cost of saving a state file whose content has not changed: layouts are
// saved every half minute and after most changes, so this is the common case.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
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

}  // namespace
