// Closing a tab whose six shells ignore the hang-up signal, as a user's other
// window sees it: while the tab's panes are torn down (which takes the
// escalation to a harder signal), typing into a pane of the other tab must
// keep echoing and the other window must keep getting its state. Reports the
// typed echo's p99 and worst latency during the close, and how long the
// closing window waited for the state without the tab.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using bench::Instance;
using bench::RawWs;
using SteadyClock = std::chrono::steady_clock;

// The tab ids and pane ids of the first state read from w that satisfies
// want(tabs, panes), within bound.
struct Seen {
  std::vector<std::string> tabs;
  std::vector<std::string> panes;
};
template <class Want>
std::optional<Seen> StateWhen(RawWs& w, Want want, std::chrono::milliseconds bound = 30000ms) {
  const auto until = SteadyClock::now() + bound;
  while (SteadyClock::now() < until) {
    auto m = w.Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()));
    if (!m) return std::nullopt;
    auto v = quillmoor::base::Parse(*m);
    if (!v || !v->is_object() || v->value("type", "") != "state") continue;
    Seen s;
    if ((*v)["tabs"].is_array()) {
      for (const auto& t : (*v)["tabs"]) s.tabs.push_back(t.value("id", ""));
    }
    if ((*v)["panes"].is_object()) {
      for (auto it = (*v)["panes"].begin(); it != (*v)["panes"].end(); ++it) {
        s.panes.push_back(it.key());
      }
    }
    if (want(s)) return s;
  }
  return std::nullopt;
}

// One typed key and its echo; the latency, or nullopt when none came.
std::optional<std::chrono::microseconds> Echo(RawWs& term) {
  auto start = SteadyClock::now();
  if (!term.Send("x", true)) return std::nullopt;
  while (SteadyClock::now() - start < 10s) {
    auto m = term.Read(10s);
    if (!m) return std::nullopt;
    if (m->find('x') != std::string::npos) {
      return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start);
    }
  }
  return std::nullopt;
}

void BM_CloseTabOfSixHangupIgnoringShellsWhileTyping(benchmark::State& state) {
  double p99_ms = 0, worst_ms = 0, closed_ms = 0, states_seen = 0, probes = 0;
  for (auto _ : state) {
    Instance inst;
    std::string typed_pane;
    std::unique_ptr<RawWs> win, other;
    auto fail = [&](const char* why) {
      inst.Stop();
      state.SkipWithError(why);
    };
    if (!inst.Start()) return fail("the instance did not start");
    if (!(win = inst.Window(&typed_pane)) || !(other = inst.Window())) {
      return fail("no control window");
    }
    if (!win->Send(R"({"cmd":"newTab","kind":"shell"})", false)) return fail("no new tab");
    auto two = StateWhen(*win, [](const Seen& s) { return s.tabs.size() == 2; });
    if (!two) return fail("the new tab did not show");
    const std::string tab = two->tabs.back();
    auto split = Instance::SplitTo(*win, two->panes.size(), 7);
    if (!split) return fail("the splits did not show");
    std::vector<std::unique_ptr<RawWs>> shells;
    for (const auto& id : *split) {
      if (id == typed_pane) continue;
      auto t = std::make_unique<RawWs>();
      if (!t->Open(inst.port, "/ws/pty?id=" + id + "&t=" + inst.token) ||
          !t->Send("trap '' HUP TERM INT\r", true)) {
        return fail("no terminal socket for a shell of the tab");
      }
      shells.push_back(std::move(t));
    }
    std::this_thread::sleep_for(1s);  // the traps are set
    auto typist = std::make_unique<RawWs>();
    if (!typist->Open(inst.port, "/ws/pty?id=" + typed_pane + "&t=" + inst.token)) {
      return fail("no terminal socket for the typed pane");
    }
    (void)typist->Read(2s);
    // The other window reads its states throughout, as an open page does.
    std::atomic<bool> stop{false};
    std::atomic<int> states{0};
    std::thread reader([&] {
      while (!stop.load()) {
        auto m = other->Read(500ms);
        if (!m) {
          std::this_thread::sleep_for(50ms);  // a closed socket answers at once
          continue;
        }
        if (m->find("\"type\":\"state\"") != std::string::npos) ++states;
      }
    });
    // Typing flows before, during and for a while after the close.
    std::atomic<bool> closing{false};
    std::vector<double> during;
    std::thread typing([&] {
      while (!stop.load()) {
        auto d = Echo(*typist);
        if (!d) break;
        if (closing.load()) during.push_back(static_cast<double>(d->count()) / 1000.0);
        std::this_thread::sleep_for(10ms);
      }
    });
    std::this_thread::sleep_for(1s);
    const int states_before = states.load();
    const auto asked = SteadyClock::now();
    closing = true;
    bool sent = win->Send(R"({"cmd":"closeTab","id":")" + tab + R"("})", false);
    auto one = sent ? StateWhen(*win, [](const Seen& s) { return s.tabs.size() == 1; })
                    : std::nullopt;
    closed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - asked).count();
    // The shells' teardown goes on after the state: keep typing through it.
    std::this_thread::sleep_for(5s);
    stop = true;
    typing.join();
    reader.join();
    states_seen = states.load() - states_before;
    inst.Stop();
    if (!one) return state.SkipWithError("the tab did not close");
    if (during.empty()) return state.SkipWithError("no echo during the close");
    std::sort(during.begin(), during.end());
    probes = static_cast<double>(during.size());
    p99_ms = during[std::min(during.size() - 1, during.size() * 99 / 100)];
    worst_ms = during.back();
  }
  state.counters["echo_p99_ms_during_close"] = p99_ms;
  state.counters["echo_worst_ms_during_close"] = worst_ms;
  state.counters["echo_probes"] = probes;
  state.counters["close_to_state_ms"] = closed_ms;
  state.counters["other_window_states"] = states_seen;
}
BENCHMARK(BM_CloseTabOfSixHangupIgnoringShellsWhileTyping)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
