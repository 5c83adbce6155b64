// The running instance's concurrency shape, measured from outside as a user's
// windows would meet it: how many threads a headless instance runs with one
// window, and with 20 windows of 5 terminal sockets each (the windows and
// sockets should cost no threads beyond a fixed pool); and how many times per
// second its threads wake while a viewer of a busy pane has stopped reading
// (the stalled socket should cost next to nothing: it waits for write
// completions, never polls). Each run gets a private home and state folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using bench::Instance;
using bench::RawWs;

void BM_ThreadsWithWindowsAndTerminalSockets(benchmark::State& state) {
  long base_threads = -1, with = -1;
  for (auto _ : state) {
    Instance inst;
    std::string pane;
    std::unique_ptr<RawWs> first;
    if (!inst.Start() || !(first = inst.Window(&pane))) {
      inst.Stop();
      state.SkipWithError("the instance did not start");
      return;
    }
    std::vector<std::unique_ptr<RawWs>> keep;
    auto term = std::make_unique<RawWs>();
    if (!term->Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token)) {
      inst.Stop();
      state.SkipWithError("no terminal socket");
      return;
    }
    keep.push_back(std::move(term));
    std::this_thread::sleep_for(1s);
    base_threads = inst.Threads();
    for (int w = 0; w < 20; ++w) {
      auto win = inst.Window();
      if (!win) break;
      keep.push_back(std::move(win));
      for (int t = 0; t < 5; ++t) {
        auto s = std::make_unique<RawWs>();
        if (s->Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token))
          keep.push_back(std::move(s));
      }
    }
    std::this_thread::sleep_for(1s);
    with = inst.Threads();
    keep.clear();
    inst.Stop();
  }
  state.counters["threads_one_window"] = static_cast<double>(base_threads);
  state.counters["threads_20_windows_x5_terminals"] = static_cast<double>(with);
  state.counters["threads_added"] = static_cast<double>(with - base_threads);
}
BENCHMARK(BM_ThreadsWithWindowsAndTerminalSockets)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_StalledViewerOfABusyPaneWakeups(benchmark::State& state) {
  double busy = 0, stalled = 0;
  for (auto _ : state) {
    Instance inst;
    std::string pane;
    std::unique_ptr<RawWs> win;
    if (!inst.Start() || !(win = inst.Window(&pane))) {
      inst.Stop();
      state.SkipWithError("the instance did not start");
      return;
    }
    // The pane prints without pause, a line of 200 characters every few
    // milliseconds.
    {
      RawWs typist;
      if (!typist.Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token) ||
          !typist.Send("while :; do printf '%0200d\\n' 0; sleep 0.005; done\r", true)) {
        inst.Stop();
        state.SkipWithError("no terminal socket");
        return;
      }
      (void)typist.Read(2s);
    }
    std::this_thread::sleep_for(2s);
    auto rate = [&inst] {
      long long a = inst.Wakeups();
      std::this_thread::sleep_for(5s);
      return static_cast<double>(inst.Wakeups() - a) / 5.0;
    };
    busy = rate();
    // A viewer opens the pane's stream and never reads it; its small receive
    // buffer fills within the first second.
    RawWs viewer;
    if (!viewer.Open(inst.port, "/ws/pty?id=" + pane + "&t=" + inst.token, 4096)) {
      inst.Stop();
      state.SkipWithError("no viewer socket");
      return;
    }
    std::this_thread::sleep_for(5s);  // its buffers fill
    stalled = rate();
    inst.Stop();
  }
  state.counters["wakeups_per_s_busy_pane"] = busy;
  state.counters["wakeups_per_s_with_stalled_viewer"] = stalled;
  state.counters["stalled_viewer_cost_per_s"] = stalled - busy;
}
BENCHMARK(BM_StalledViewerOfABusyPaneWakeups)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
