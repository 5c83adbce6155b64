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

// Wake-ups per second of an idle instance with 10 shell panes and one
// window, counted over 10 s after it settled.
void BM_IdleWakeupsTenPanes(benchmark::State& state) {
  double rate = -1;
  for (auto _ : state) {
    Instance inst;
    std::unique_ptr<RawWs> win;
    if (!inst.Start() || !(win = inst.Window()) || !Instance::SplitTo(*win, 1, 10)) {
      inst.Stop();
      return state.SkipWithError("could not open 10 panes");
    }
    std::this_thread::sleep_for(5s);
    const long long a = inst.Wakeups();
    std::this_thread::sleep_for(10s);
    rate = static_cast<double>(inst.Wakeups() - a) / 10.0;
    inst.Stop();
  }
  state.counters["wakeups_per_s"] = rate;
}
BENCHMARK(BM_IdleWakeupsTenPanes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
