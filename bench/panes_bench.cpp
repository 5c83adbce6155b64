// What many panes cost a user, against tmux doing the same on this machine:
// the time of one more split at 100 shell panes (the instance's state showing
// the new pane, against `tmux split-window` returning), paired and
// alternating; the memory of the instance with those 100 idle panes against
// the tmux server's; and how often an idle instance with 10 shell panes wakes.
// Each run gets a private home and state folder and a tmux server of its own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "paired.h"

namespace {

using namespace std::chrono_literals;
using bench::Instance;
using bench::RawWs;
namespace base = quillmoor::base;
namespace proctree = quillmoor::proctree;

// A tmux server of its own (socket name and config), run as a user would.
class Tmux {
 public:
  Tmux() : name_("qmbench" + std::to_string(::getpid())) {}
  ~Tmux() { (void)run({"kill-server"}); }

  bool run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tmux", "-L", name_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    proctree::Command cmd{.path = "/usr/bin/tmux",
                          .args = argv,
                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                                          "TERM=xterm-256color", "HOME=/tmp"}};
    auto p = proctree::Spawn(cmd);
    if (!p) return false;
    auto st = p->Wait();
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }
  // The server's process number, from its socket's owner.
  pid_t serverPid() const {
    auto out = proctree::Output(
        proctree::Command{.path = "/usr/bin/tmux",
                          .args = {"tmux", "-L", name_, "display-message", "-p", "#{pid}"},
                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"}},
        5s, 1s);
    return out.Success() ? static_cast<pid_t>(std::atoi(out.out.c_str())) : 0;
  }

 private:
  std::string name_;
};

void BM_SplitAt100PanesAgainstTmux(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) return state.SkipWithError("no /usr/bin/tmux");
  Instance inst;
  std::string first;
  std::unique_ptr<RawWs> win;
  if (!inst.Start() || !(win = inst.Window(&first))) {
    inst.Stop();
    return state.SkipWithError("the instance did not start");
  }
  Tmux tmux;
  auto opened = Instance::SplitTo(*win, 1, 99);
  bool ready = opened && tmux.run({"new-session", "-d", "-s", "s", "-x", "1000", "-y", "1000"});
  for (int i = 1; ready && i < 99; ++i) {
    ready = tmux.run({"split-window", "-d", "-t", "s", ";", "select-layout", "-t", "s", "tiled"});
  }
  if (!ready) {
    inst.Stop();
    return state.SkipWithError("could not open 99 panes in both");
  }
  const std::vector<std::string> before = *opened;
  bench::Paired pairs;
  for (auto _ : state) {
    std::vector<std::string> after;
    const bool ok = pairs.Run(
        [&] {
          if (!win->Send(R"({"cmd":"splitPane","dir":"v","kind":"shell"})", false)) return false;
          auto ids = Instance::PanesWhen(*win, 100);
          if (ids) after = *ids;
          return ids.has_value();
        },
        [&] { return tmux.run({"split-window", "-d", "-t", "s"}); });
    if (!ok) break;
    // Back to 99 in both, untimed.
    std::string added;
    for (const auto& id : after) {
      if (std::find(before.begin(), before.end(), id) == before.end()) added = id;
    }
    if (added.empty() ||
        !win->Send(R"({"cmd":"closePane","id":")" + added + R"("})", false) ||
        !Instance::PanesWhen(*win, 99) || !tmux.run({"kill-pane", "-t", "s:0.1"})) {
      state.SkipWithError("could not close the pane again");
      break;
    }
  }
  pairs.Report(state);
  // Memory at 100 panes: the instance against the tmux server.
  if (win->Send(R"({"cmd":"splitPane","dir":"v","kind":"shell"})", false) &&
      Instance::PanesWhen(*win, 100) && tmux.run({"split-window", "-d", "-t", "s"})) {
    std::this_thread::sleep_for(2s);
    const double ours = static_cast<double>(inst.StatusKiB("VmRSS:"));
    const double theirs = static_cast<double>(Instance::StatusKiBOf(tmux.serverPid(), "VmRSS:"));
    state.counters["rss_KiB_100_panes"] = ours;
    state.counters["tmux_rss_KiB_100_panes"] = theirs;
    if (theirs > 0) state.counters["rss_ratio"] = ours / theirs;
    state.counters["threads_100_panes"] = static_cast<double>(inst.Threads());
  }
  inst.Stop();
}
BENCHMARK(BM_SplitAt100PanesAgainstTmux)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseRealTime();

// The idle window of the wake-up counts: QM_BENCH_IDLE_SECONDS, 60 by default
// (two of a window's keep-alive pings).
std::chrono::seconds idleWindow() {
  const char* s = std::getenv("QM_BENCH_IDLE_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 60);
}

// Wake-ups per second of inst over window: its threads' voluntary context
// switches, which count a sleeping thread woken whatever the machine's load.
// While win is given, its messages are read (and its pings answered) as a
// browser would. The rates by thread name go to standard error.
double idleWakeups(const Instance& inst, RawWs* win, std::chrono::seconds window,
                   const char* label) {
  const auto before = inst.WakeupsByThread();
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (win == nullptr || !win->Read(std::max(left, 1ms))) std::this_thread::sleep_until(until);
  }
  const auto after = inst.WakeupsByThread();
  const double secs = static_cast<double>(window.count());
  std::map<std::string, double> byName;
  double total = 0;
  for (const auto& [key, n] : after) {
    auto was = before.find(key);
    const double d = static_cast<double>(n - (was == before.end() ? 0 : was->second)) / secs;
    byName[key.substr(key.find(' ') + 1)] += d;
    total += d;
  }
  std::fprintf(stderr, "wake-ups/s %s: %.2f\n", label, total);
  for (const auto& [name, rate] : byName) {
    if (rate > 0) std::fprintf(stderr, "  %-16s %.2f\n", name.c_str(), rate);
  }
  return total;
}

// Wake-ups per second of an idle instance with 10 shell panes, with one
// window connected and after it left, each counted over the idle window once
// the instance settled.
void BM_IdleWakeupsTenPanes(benchmark::State& state) {
  const auto window = idleWindow();
  for (auto _ : state) {
    Instance inst;
    std::unique_ptr<RawWs> win;
    if (!inst.Start() || !(win = inst.Window()) || !Instance::SplitTo(*win, 1, 10)) {
      inst.Stop();
      return state.SkipWithError("could not open 10 panes");
    }
    std::this_thread::sleep_for(5s);
    state.counters["wakeups_per_s_window"] = idleWakeups(inst, win.get(), window, "with a window");
    win.reset();
    std::this_thread::sleep_for(5s);
    state.counters["wakeups_per_s_no_window"] = idleWakeups(inst, nullptr, window, "no window");
    inst.Stop();
  }
}
BENCHMARK(BM_IdleWakeupsTenPanes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
