// Whether a window's commands stay answered while another window does what
// used to hold the command loop: starting agent panes while `git` is slow
// (every run of it takes 3 s), and closing 32 panes whose shells ignore the
// hang-up (each needs the hang-up's grace and a kill). A second window
// renames a tab over and over and waits for the state that shows the new
// title: one command through the loop and back. Reports that round trip's
// p99 and worst during each, and how many were answered.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using bench::Instance;
using bench::RawWs;
using SteadyClock = std::chrono::steady_clock;
namespace base = quillmoor::base;

// A folder of programs put in front of the instance's PATH: a git that takes
// 3 s for everything, and an agent that only waits.
struct SlowTools {
  std::string dir = "/tmp/qmbench-tools.XXXXXX";
  bool Make() {
    if (::mkdtemp(dir.data()) == nullptr) return false;
    return base::WriteFile(dir + "/git", "#!/bin/sh\nsleep 3\nexec /usr/bin/git \"$@\"\n", 0755)
               .has_value() &&
           base::WriteFile(
               dir + "/claude",
               "#!/bin/sh\n[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)' && exit 0\n"
               "exec sleep 100000\n",
               0755)
               .has_value();
  }
  ~SlowTools() { (void)base::RemoveAll(dir); }
};

// The first tab's id and how many panes the first state lists.
std::optional<std::pair<std::string, size_t>> FirstState(RawWs& w) {
  for (int i = 0; i < 50; ++i) {
    auto m = w.Read();
    if (!m) return std::nullopt;
    auto v = base::Parse(*m);
    if (!v || !v->is_object() || v->value("type", "") != "state") continue;
    if (!(*v)["tabs"].is_array() || (*v)["tabs"].empty()) continue;
    return std::make_pair((*v)["tabs"][0].value("id", ""), (*v)["panes"].size());
  }
  return std::nullopt;
}

// One command through the loop: renames tab and waits for the state showing
// the title. The round trip in ms, or nullopt when no such state came.
std::optional<double> Answered(RawWs& w, const std::string& tab, int n) {
  const std::string title = "probe " + std::to_string(n);
  const auto start = SteadyClock::now();
  if (!w.Send(R"({"cmd":"renameTab","id":")" + tab + R"(","text":")" + title + R"("})", false)) {
    return std::nullopt;
  }
  while (SteadyClock::now() - start < 20s) {
    auto m = w.Read(20s);
    if (!m) return std::nullopt;
    if (m->find("\"type\":\"state\"") == std::string::npos) continue;
    if (m->find("\"" + title + "\"") == std::string::npos) continue;
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  }
  return std::nullopt;
}

// Probes w's commands on another thread until stopped; the round trips.
class Prober {
 public:
  Prober(RawWs& w, std::string tab)
      : thread_([this, &w, tab = std::move(tab)] {
          for (int n = 0; !stop_.load(); ++n) {
            auto d = Answered(w, tab, n);
            if (!d) {
              failed_ = true;
              return;
            }
            if (measuring_.load()) times_.push_back(*d);
            std::this_thread::sleep_for(10ms);  // a person's pace, not a flood
          }
        }) {}
  void Measure(bool on) { measuring_ = on; }
  // Stops and gives the sorted round trips measured.
  std::vector<double> Stop() {
    stop_ = true;
    thread_.join();
    std::sort(times_.begin(), times_.end());
    return times_;
  }
  bool Failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false}, measuring_{false}, failed_{false};
  std::vector<double> times_;
  std::thread thread_;
};

void Report(benchmark::State& state, const std::vector<double>& t) {
  state.counters["other_window_p99_ms"] = t[std::min(t.size() - 1, t.size() * 99 / 100)];
  state.counters["other_window_worst_ms"] = t.back();
  state.counters["other_window_answered"] = static_cast<double>(t.size());
}

void BM_OtherWindowWhileFiveAgentPanesStartWithASlowGit(benchmark::State& state) {
  for (auto _ : state) {
    SlowTools tools;
    if (!tools.Make()) return state.SkipWithError("no tools folder");
    Instance inst;
    inst.path_prefix = tools.dir;
    std::unique_ptr<RawWs> win, other;
    auto fail = [&](const char* why) {
      inst.Stop();
      state.SkipWithError(why);
    };
    if (!inst.Start()) return fail("the instance did not start");
    other = std::make_unique<RawWs>();
    if (!(win = inst.Window()) || !other->Open(inst.port, "/ws/control?t=" + inst.token)) {
      return fail("no control window");
    }
    auto first = FirstState(*other);
    if (!first) return fail("no state");
    Prober probe(*other, first->first);
    std::this_thread::sleep_for(1s);
    probe.Measure(true);
    const auto asked = SteadyClock::now();
    for (int i = 0; i < 5; ++i) {
      if (!win->Send(R"({"cmd":"splitPane","dir":"v","kind":"agent"})", false)) break;
    }
    auto all = Instance::PanesWhen(*win, first->second + 5, 60000ms);
    const double shown_ms =
        std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
    // The starts' git runs go on after the panes show: keep probing through them.
    std::this_thread::sleep_for(4s);
    auto t = probe.Stop();
    inst.Stop();
    if (probe.Failed()) return state.SkipWithError("the other window stopped being answered");
    if (!all) return state.SkipWithError("the agent panes did not show");
    if (t.empty()) return state.SkipWithError("no command answered while the panes started");
    Report(state, t);
    state.counters["five_panes_shown_ms"] = shown_ms;
  }
}
BENCHMARK(BM_OtherWindowWhileFiveAgentPanesStartWithASlowGit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_OtherWindowWhile32HangupIgnoringPanesClose(benchmark::State& state) {
  constexpr size_t kTabs = 4, kPerTab = 8;
  for (auto _ : state) {
    Instance inst;
    std::unique_ptr<RawWs> win, other;
    auto fail = [&](const char* why) {
      inst.Stop();
      state.SkipWithError(why);
    };
    std::string kept;
    if (!inst.Start()) return fail("the instance did not start");
    other = std::make_unique<RawWs>();
    if (!(win = inst.Window(&kept)) || !other->Open(inst.port, "/ws/control?t=" + inst.token)) {
      return fail("no control window");
    }
    auto first = FirstState(*other);
    if (!first) return fail("no state");
    // Four more tabs of eight shells each, every shell told to ignore the hang-up.
    size_t have = first->second;
    const std::vector<std::string> before = {kept};
    std::vector<std::unique_ptr<RawWs>> terms;
    std::vector<std::string> all;
    for (size_t t = 0; t < kTabs; ++t) {
      if (!win->Send(R"({"cmd":"newTab","kind":"shell"})", false)) return fail("no new tab");
      if (!Instance::PanesWhen(*win, ++have)) return fail("the new tab did not show");
      auto ids = Instance::SplitTo(*win, have, have + kPerTab - 1);
      if (!ids) return fail("the splits did not show");
      have += kPerTab - 1;
      all = *ids;
    }
    for (const auto& id : all) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      auto term = std::make_unique<RawWs>();
      if (!term->Open(inst.port, "/ws/pty?id=" + id + "&t=" + inst.token) ||
          !term->Send("trap '' HUP TERM INT\r", true)) {
        return fail("no terminal socket for a shell");
      }
      terms.push_back(std::move(term));
    }
    std::this_thread::sleep_for(2s);  // the traps are set
    Prober probe(*other, first->first);
    std::this_thread::sleep_for(1s);
    probe.Measure(true);
    for (const auto& id : all) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      if (!win->Send(R"({"cmd":"closePane","id":")" + id + R"("})", false)) break;
    }
    auto left = Instance::PanesWhen(*win, first->second, 60000ms);
    // The shells' ends (grace, kill) go on after the state: keep probing.
    std::this_thread::sleep_for(5s);
    auto t = probe.Stop();
    terms.clear();
    inst.Stop();
    if (probe.Failed()) return state.SkipWithError("the other window stopped being answered");
    if (!left) return state.SkipWithError("the panes did not close");
    if (t.empty()) return state.SkipWithError("no command answered while the panes closed");
    Report(state, t);
  }
}
BENCHMARK(BM_OtherWindowWhile32HangupIgnoringPanesClose)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
