// The state push of a busy desk: 100 panes in 10 tabs of one project. A push
// builds the picture, encodes it and compares the bytes with the last push;
// an unchanged picture (the common case while agents work quietly) stops
// there. Measured: assembling the picture from pane facts, encoding it, the
// whole unchanged-push check, and a viewer device's reduced copy.
#include <benchmark/benchmark.h>

#include <string>

#include "server/snapshot.h"

namespace {

using namespace quillmoor::server;

// Only the id depends on the tab; everything else repeats from tab to tab for the same i.
PaneView pane(int tab, int i) {
  PaneView p;
  // The last group keeps 12 digits and is distinct while i stays below 100: tab 3, pane 7 gives
  // 100000000307.
  p.id = "0f8e2c1a-6b7d-4e3f-9a21-" + std::to_string(100000000000 + tab * 100 + i);
  p.kind = i % 4 == 0 ? "shell" : "agent";
  p.name = "worker-" + std::to_string(i);
  p.cwd = "/home/user/projects/quillmoor/worktrees/feature-" + std::to_string(i);
  p.branch = "feature/" + std::to_string(i);
  // With i from 0 to 9, panes 0, 3, 6 and 9 wait, and the same test below gives them a permission
  // request.
  p.status = i % 3 == 0 ? "waiting" : "working";
  p.activity = p.status;
  p.detail = "Bash";
  p.status_since = "2026-12-14T16:00:00Z";
  if (i % 3 == 0) {
    p.permission_json =
        R"({"tool":"Bash","summary":"Run a command","command":"go test ./...","options":[]})";
  }
  p.peer_name = "builder-" + std::to_string(i);
  p.task = "Make the parser handle nested <templates> & keep the old tests passing";
  p.last =
      LastReplyView{"I changed the parser and the tests pass.", "2026-12-14T16:00:01Z", "text"};
  p.agent = p.kind == "agent" ? "claude" : "";
  p.model = p.kind == "agent" ? "sonnet" : "";
  p.cols = 120;
  p.rows = 40;
  p.dirty = i % 5;
  p.ahead = 1;
  p.cpu = ShownCPU(12.4 + i);
  p.rss = ShownMemory(150'000'000ull + i * 1'000'000ull);
  p.procs = 3;
  p.spend_json = R"({"usd":1.25,"tokens":120000,"source":"report"})";
  return p;
}

// The input of assemble, kept apart from the message so that building it stays outside the timed
// loops.
struct Facts {
  std::vector<ProjectView> projects;
  std::vector<TabView> tabs;
  std::vector<PaneView> panes;
};

Facts facts() {
  Facts f;
  ProjectView pv;
  pv.root = "/home/user/projects/quillmoor";
  pv.name = "quillmoor";
  pv.active = true;
  // Written by hand: these two counts have to follow the loops below, 10 tabs of 10 panes.
  pv.tabs = 10;
  pv.panes = 100;
  f.projects.push_back(pv);
  for (int t = 0; t < 10; ++t) {
    TabView tv;
    tv.id = "tab-" + std::to_string(t);
    tv.title = "Tab " + std::to_string(t);
    NodeView root;
    // Node ids step by 100 per tab, leaving room for the leaves: tab 2 has root n200 and leaves
    // n201 to n210.
    root.id = "n" + std::to_string(t * 100);
    root.dir = "h";
    for (int i = 0; i < 10; ++i) {
      PaneView p = pane(t, i);
      NodeView leaf;
      leaf.id = "n" + std::to_string(t * 100 + i + 1);
      // Has to be read before p is moved into f.panes below.
      leaf.pane = p.id;
      // Ten leaves at 0.1 share out a total weight of 1.
      leaf.weight = 0.1;
      root.children.push_back(leaf);
      f.panes.push_back(std::move(p));
    }
    tv.root = root;
    tv.focus = root.children[0].pane;
    f.tabs.push_back(std::move(tv));
  }
  return f;
}

// Copies out of f and leaves it unchanged, so one Facts serves every iteration. Needs at least one
// project and one tab, since it reads the first of each.
StateMsg assemble(const Facts& f) {
  StateMsg m;
  m.root = f.projects[0].root;
  m.active_tab = f.tabs[0].id;
  m.projects = f.projects;
  m.tabs = f.tabs;
  // Keyed by pane id, which is why the ids have to differ across tabs as well as within one.
  for (const PaneView& p : f.panes) m.panes.emplace(p.id, p);
  m.agents_json = R"({"items":[{"id":"claude","name":"Claude Code"}],"default":"claude"})";
  m.can_start_agent = m.can_search_conversation = m.can_mute_pane = m.can_auto_review = true;
  return m;
}

void BM_Assemble100Panes(benchmark::State& state) {
  Facts f = facts();
  for (auto _ : state) benchmark::DoNotOptimize(assemble(f));
}
BENCHMARK(BM_Assemble100Panes);

void BM_Encode100Panes(benchmark::State& state) {
  // Assembled before the loop, so that only the encoding is timed.
  StateMsg m = assemble(facts());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = EncodeState(m);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // Every iteration encodes the same message, so the last size stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode100Panes);

// A push whose picture did not change: assemble, encode, compare, send nothing.
void BM_UnchangedPushCheck(benchmark::State& state) {
  Facts f = facts();
  // Comes from the same facts as each later picture. Equal strings have to be compared to their
  // end, whereas differing ones could stop early.
  std::string last = EncodeState(assemble(f));
  for (auto _ : state) {
    std::string now = EncodeState(assemble(f));
    bool changed = now != last;
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_UnchangedPushCheck);

void BM_ViewerCopy100Panes(benchmark::State& state) {
  StateMsg m = assemble(facts());
  // Times the reduction and the encoding together; m is built once and reused.
  for (auto _ : state) benchmark::DoNotOptimize(EncodeState(ViewerState(m, true)));
}
BENCHMARK(BM_ViewerCopy100Panes);

}  // namespace
