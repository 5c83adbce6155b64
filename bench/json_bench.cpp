// Writing and reading a document the size of a large saved layout: eight tabs
// of sixteen panes, each pane with a dozen fields, under nested split trees.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

using quillmoor::base::Json;

// The varying fields follow from i alone, so each run builds the same document: pane 0 is a pinned
// "claude" with a worktree, pane 1 an unpinned "shell" with an empty one.
Json pane(int tab, int i) {
  Json p = Json::object();
  p["id"] = "pane-" + std::to_string(tab) + "-" + std::to_string(i);
  p["agent"] = i % 3 == 0 ? "claude" : "shell";
  p["model"] = "sonnet";
  p["title"] = "Work on <module> & tests #" + std::to_string(i);
  p["cwd"] = "/home/user/projects/quillmoor/src/module" + std::to_string(i);
  p["worktree"] = i % 4 == 0 ? "feature-" + std::to_string(i) : "";
  p["role"] = "implementer";
  p["cols"] = 120 + i;
  p["rows"] = 40;
  p["weight"] = 0.5 + i / 32.0;
  p["pinned"] = i % 5 == 0;
  p["started"] = "2024-05-01T12:34:56.123456789+02:00";
  return p;
}

// A balanced split tree over panes [lo, hi).
Json split(int tab, int lo, int hi, int depth) {
  // The range must hold at least one pane: an empty one never gets down to this case and would
  // recurse without end.
  if (hi - lo == 1) {
    Json leaf = Json::object();
    leaf["pane"] = pane(tab, lo);
    leaf["weight"] = 1.0 / (depth + 1);
    return leaf;
  }
  // Sixteen panes halve as 16, 8, 4, 2, 1, so every leaf sits at depth 4 with weight 1/5, under 15
  // split nodes whose direction alternates by level.
  int mid = (lo + hi) / 2;
  Json node = Json::object();
  node["dir"] = depth % 2 == 0 ? "h" : "v";
  node["weight"] = 0.5;
  node["children"] = Json::array({split(tab, lo, mid, depth + 1), split(tab, mid, hi, depth + 1)});
  return node;
}

Json layout() {
  Json doc = Json::object();
  doc["version"] = 3;
  doc["root"] = "/home/user/projects/quillmoor";
  doc["active"] = 2;
  Json tabs = Json::array();
  for (int t = 0; t < 8; ++t) {
    Json tab = Json::object();
    tab["name"] = "tab " + std::to_string(t);
    // Matches the id that pane() gives the tab's first leaf.
    tab["focus"] = "pane-" + std::to_string(t) + "-0";
    tab["tree"] = split(t, 0, 16, 0);
    tabs.push_back(std::move(tab));
  }
  doc["tabs"] = std::move(tabs);
  return doc;
}

void BM_MarshalLayout(benchmark::State& state) {
  // Built before the loop, so that only the writing is timed.
  Json doc = layout();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quillmoor::base::Marshal(doc);
    // Each pass writes the same document, so the last size times the iterations is the total
    // written.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalLayout);

void BM_ParseLayout(benchmark::State& state) {
  std::string text = quillmoor::base::Marshal(layout());
  for (auto _ : state) {
    auto v = quillmoor::base::Parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLayout);

void BM_ScanLayout(benchmark::State& state) {
  std::string text = quillmoor::base::Marshal(layout());
  for (auto _ : state) {
    // Takes the same text as BM_ParseLayout, so the two byte rates can be compared directly.
    auto members = quillmoor::base::ScanObject(text);
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanLayout);

// One object of many members, as a hostile control frame or hook body sends:
// the time per key has to stay flat from 10k to 100k keys.
void BM_ParseWideObject(benchmark::State& state) {
  // Put together as text, with distinct keys: a range of 3 gives {"key0":0,"key1":1,"key2":2}.
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  for (auto _ : state) {
    auto v = quillmoor::base::Parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  // Counts keys, not documents, so that the rates of the three sizes compare.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The size against which the linear fit requested at registration sets the measured times.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseWideObject)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
