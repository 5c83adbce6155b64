// Throughput of a pane's output path: the pump reading the pseudo-terminal into
// the scrollback ring and four live subscribers, against the same bytes read
// raw from a pseudo-terminal; and the cost of a full replay of the ring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "session/pty.h"
#include "session/session.h"

namespace {

using namespace quillmoor;
using namespace std::chrono_literals;

constexpr size_t kBytes = 16 << 20;

// A file of terminal-like output (text lines with some colour sequences),
// removed when the program ends.
struct TempFile {
  std::string path;
  ~TempFile() { (void)base::Remove(path); }
};

const std::string& DataFile() {
  static const TempFile file{[] {
    std::string line = "\x1b[32mok\x1b[0m  src/session/session.cpp:123 building the thing\n";
    std::string data;
    while (data.size() < kBytes) data += line;
    data.resize(kBytes);
    std::string p = "/tmp/qm_session_bench_" + std::to_string(::getpid());
    (void)base::WriteFile(p, data, 0600);
    return p;
  }()};
  return file.path;
}

void WaitExited(session::Session& s) {
  while (!s.Exited()) std::this_thread::sleep_for(1ms);
}

void BM_PumpToRingAndFourSubscribers(benchmark::State& state) {
  const std::string& file = DataFile();
  int64_t total = 0;
  for (auto _ : state) {
    auto s = session::Session::Start({.ID = "bench", .Argv = {"cat", file}, .Cols = 200});
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      auto sub = (*s)->Subscribe();
      readers.emplace_back([q = sub.queue] {
        while (q->Recv()) {
        }
      });
    }
    WaitExited(**s);
    total += (*s)->Written();
    readers.clear();
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PumpToRingAndFourSubscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPtyCat(benchmark::State& state) {
  const std::string& file = DataFile();
  int64_t total = 0;
  std::vector<char> buf(32768);
  for (auto _ : state) {
    auto pty = session::Pty::Open();
    if (!pty) {
      state.SkipWithError(pty.error().Text().c_str());
      return;
    }
    (void)(*pty)->Resize(200, 24);
    auto proc = session::StartOnTerminal(
        {.path = "/bin/cat", .argv = {"cat", file}, .dir = {}, .env = {}}, **pty);
    if (!proc) {
      state.SkipWithError(proc.error().Text().c_str());
      return;
    }
    (*pty)->ReleasePeer();
    while (auto n = (*pty)->Read(buf)) total += static_cast<int64_t>(*n);
    (void)proc->Wait();
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_RawPtyCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullReplay(benchmark::State& state) {
  auto s = session::Session::Start({.ID = "bench", .Argv = {"cat", DataFile()}, .Cols = 200});
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  WaitExited(**s);
  int64_t total = 0;
  for (auto _ : state) {
    auto sub = (*s)->Subscribe();
    benchmark::DoNotOptimize(sub.backlog.data());
    total += static_cast<int64_t>(sub.backlog.size());
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_FullReplay);

}  // namespace
