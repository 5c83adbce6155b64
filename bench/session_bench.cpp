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

using Seconds = std::chrono::duration<double>;

// What one run moved and how long it took, from before the terminal was
// opened until the last byte had reached its last reader and the program had
// been reaped; closing the pane afterwards (ending what the program may have
// left behind) is not output and is not counted. bytes is -1 when the
// program could not start.
struct Run {
  int64_t bytes = -1;
  Seconds time{};
};

// One run of cat through a pane: the pump, the ring and four subscribers.
Run PumpOnce(const std::string& file) {
  agent::Spec spec;
  spec.Patterns.Waiting = {"Do you want to proceed?"};
  spec.Patterns.Idle = {"ready>"};
  const auto t0 = std::chrono::steady_clock::now();
  auto s = session::Session::Start({.ID = "bench",
                                    .Kind = session::KindAgent,
                                    .Spec = spec,
                                    .Argv = {"/bin/cat", file},
                                    .Cols = 200});
  if (!s) return {};
  (void)(*s)->ReadScreenTail();  // the wake service watches the tail
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    auto sub = (*s)->Subscribe();
    readers.emplace_back([q = sub.queue] {
      while (q->Recv()) {
      }
    });
  }
  // The queues close once the pane has exited, after its last output.
  readers.clear();
  const Seconds took = std::chrono::steady_clock::now() - t0;
  return {(*s)->Written(), took};
}

// The same bytes read raw from a pseudo-terminal, through the same reads.
Run RawOnce(const std::string& file) {
  std::vector<char> buf(session::Session::kReadBuffer);
  const auto t0 = std::chrono::steady_clock::now();
  auto pty = session::Pty::Open();
  if (!pty) return {};
  (void)(*pty)->Resize(200, 24);
  auto proc = session::StartOnTerminal(
      {.path = "/bin/cat", .argv = {"cat", file}, .dir = {}, .env = {}}, **pty);
  if (!proc) return {};
  (*pty)->ReleasePeer();
  int64_t total = 0;
  while (auto n = (*pty)->Read(buf)) total += static_cast<int64_t>(*n);
  (void)proc->Wait();
  return {total, std::chrono::steady_clock::now() - t0};
}

template <class Once>
void RunEach(benchmark::State& state, Once once, const char* what) {
  const std::string& file = DataFile();
  int64_t total = 0;
  for (auto _ : state) {
    Run r = once(file);
    if (r.bytes < 0) {
      state.SkipWithError(what);
      return;
    }
    state.SetIterationTime(r.time.count());
    total += r.bytes;
  }
  state.SetBytesProcessed(total);
}

void BM_PumpToRingAndFourSubscribers(benchmark::State& state) {
  RunEach(state, PumpOnce, "the pane did not start");
}
BENCHMARK(BM_PumpToRingAndFourSubscribers)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RawPtyCat(benchmark::State& state) {
  RunEach(state, RawOnce, "the raw terminal did not start");
}
BENCHMARK(BM_RawPtyCat)->Unit(benchmark::kMillisecond)->UseManualTime();

// The pump against raw cat in one run. Runs come in pairs, one of each, the
// order alternating from pair to pair; a pair's ratio compares two runs made
// a moment apart, so that the machine's load, which changes from second to
// second on a shared machine, slows both alike. The figure is the median of
// the pairs' ratios (with the medians of the two rates), and the spread of
// the ratios is printed beside it.
void BM_PumpAgainstRaw(benchmark::State& state) {
  constexpr int kPairs = 101;
  const std::string& file = DataFile();
  auto rate = [](const Run& r) { return static_cast<double>(r.bytes) / r.time.count() / 1e6; };
  auto at = [](const std::vector<double>& sorted, double q) {
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
  };
  for (auto _ : state) {
    std::vector<double> pump, raw, ratio;
    for (int i = 0; i < kPairs; ++i) {
      Run p, r;
      if (i % 2 == 0) {
        p = PumpOnce(file);
        r = RawOnce(file);
      } else {
        r = RawOnce(file);
        p = PumpOnce(file);
      }
      if (p.bytes < 0 || r.bytes < 0) {
        state.SkipWithError("a run did not start");
        return;
      }
      pump.push_back(rate(p));
      raw.push_back(rate(r));
      ratio.push_back(pump.back() / raw.back());
    }
    for (auto* v : {&pump, &raw, &ratio}) std::sort(v->begin(), v->end());
    const double p = at(pump, 0.5), r = at(raw, 0.5), q = at(ratio, 0.5);
    state.counters["pump_MB/s"] = p;
    state.counters["raw_MB/s"] = r;
    state.counters["ratio"] = q;
    std::printf(
        "pump %.0f MB/s, raw cat %.0f MB/s, ratio %.3f (median of %d pairs; quartiles %.3f %.3f, "
        "range %.3f to %.3f)\n",
        p, r, q, kPairs, at(ratio, 0.25), at(ratio, 0.75), ratio.front(), ratio.back());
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
