// Throughput of a pane's output path: the pump reading the pseudo-terminal into
// the scrollback ring and four live subscribers, with screen reading active
// (an agent pane without lifecycle events, with screen phrases, whose screen
// tail is watched), against the same bytes read raw from a pseudo-terminal;
// and the cost of a full replay of the ring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/spec.h"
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

// One run of cat through a pane: the pump, the ring and four subscribers.
// Returns the bytes written, or -1 when the pane could not start.
int64_t PumpOnce(const std::string& file) {
  agent::Spec spec;
  spec.Patterns.Waiting = {"Do you want to proceed?"};
  spec.Patterns.Idle = {"ready>"};
  auto s = session::Session::Start({.ID = "bench",
                                    .Kind = session::KindAgent,
                                    .Spec = spec,
                                    .Argv = {"cat", file},
                                    .Cols = 200});
  if (!s) return -1;
  (void)(*s)->ReadScreenTail();  // the wake service watches the tail
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    auto sub = (*s)->Subscribe();
    readers.emplace_back([q = sub.queue] {
      while (q->Recv()) {
      }
    });
  }
  WaitExited(**s);
  const int64_t written = (*s)->Written();
  readers.clear();
  return written;
}

// The same bytes read raw from a pseudo-terminal; -1 on failure.
int64_t RawOnce(const std::string& file) {
  std::vector<char> buf(32768);
  auto pty = session::Pty::Open();
  if (!pty) return -1;
  (void)(*pty)->Resize(200, 24);
  auto proc = session::StartOnTerminal(
      {.path = "/bin/cat", .argv = {"cat", file}, .dir = {}, .env = {}}, **pty);
  if (!proc) return -1;
  (*pty)->ReleasePeer();
  int64_t total = 0;
  while (auto n = (*pty)->Read(buf)) total += static_cast<int64_t>(*n);
  (void)proc->Wait();
  return total;
}

void BM_PumpToRingAndFourSubscribers(benchmark::State& state) {
  const std::string& file = DataFile();
  int64_t total = 0;
  for (auto _ : state) {
    int64_t n = PumpOnce(file);
    if (n < 0) {
      state.SkipWithError("the pane did not start");
      return;
    }
    total += n;
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PumpToRingAndFourSubscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPtyCat(benchmark::State& state) {
  const std::string& file = DataFile();
  int64_t total = 0;
  for (auto _ : state) {
    int64_t n = RawOnce(file);
    if (n < 0) {
      state.SkipWithError("the raw terminal did not start");
      return;
    }
    total += n;
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_RawPtyCat)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pump against raw cat in one run: the two alternate, so a busy machine
// slows both alike, and the medians of many runs give a steady ratio (the
// figures are also printed, one line).
void BM_PumpAgainstRaw(benchmark::State& state) {
  constexpr int kRuns = 21;
  const std::string& file = DataFile();
  auto rate = [](auto once, const std::string& f) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = once(f);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return n < 0 ? -1.0 : static_cast<double>(n) / d.count() / 1e6;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto _ : state) {
    std::vector<double> pump, raw;
    for (int i = 0; i < kRuns; ++i) {
      pump.push_back(rate(PumpOnce, file));
      raw.push_back(rate(RawOnce, file));
      if (pump.back() < 0 || raw.back() < 0) {
        state.SkipWithError("a run did not start");
        return;
      }
    }
    const double p = median(pump), r = median(raw);
    state.counters["pump_MB/s"] = p;
    state.counters["raw_MB/s"] = r;
    state.counters["ratio"] = p / r;
    std::printf("pump %.0f MB/s, raw cat %.0f MB/s, ratio %.3f (medians of %d runs)\n", p, r, p / r,
                kRuns);
  }
}
BENCHMARK(BM_PumpAgainstRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
