// Restoring a saved project of 40 panes in 8 tabs until every pane runs,
// against starting the same 40 programs on pseudo-terminals directly. Each
// pane is a shell pane whose shell is `cat`, so both sides start one small
// program per pane and the difference is what the restore adds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "session/session.h"
#include "store/layout.h"
#include "workspace/workspace.h"

namespace {

using namespace quillmoor;

constexpr int kTabs = 8;
constexpr int kPanesPerTab = 5;

// A private home and state folder for the benchmark's life.
struct PrivateHome {
  std::string root;
  PrivateHome() {
    char tmpl[] = "/tmp/qm-bench-restore-XXXXXX";
    root = ::mkdtemp(tmpl);
    (void)base::MkdirAll(root + "/home", 0700);
    (void)base::MkdirAll(root + "/config/quillmoor", 0700);
    (void)base::MkdirAll(root + "/project", 0700);
    (void)base::WriteFile(root + "/cat-shell", "#!/bin/sh\nexec cat\n", 0755);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("SHELL", (root + "/cat-shell").c_str(), 1);
  }
  ~PrivateHome() { (void)base::RemoveAll(root); }
  std::string project() const { return root + "/project"; }
};

PrivateHome& home() {
  static PrivateHome h;
  return h;
}

void saveLayout(const std::string& project) {
  store::State st;
  int n = 0;
  for (int t = 0; t < kTabs; ++t) {
    store::Node split;
    split.Dir = "h";
    split.Weight = 1;
    for (int p = 0; p < kPanesPerTab; ++p) {
      store::Node leaf;
      leaf.Pane = store::Pane{};
      leaf.Pane->ID = fmt::format("aaaaaaaa-aaaa-4aaa-8aaa-{:012d}", ++n);
      leaf.Pane->Kind = "shell";
      leaf.Pane->Cwd = project;
      leaf.Weight = 1;
      split.Children.push_back(std::move(leaf));
    }
    store::Tab tab;
    tab.Title = fmt::format("tab {}", t + 1);
    tab.Root = std::move(split);
    st.Tabs.push_back(std::move(tab));
  }
  (void)store::Save(project, st);
}

void BM_RestoreFortyPanes(benchmark::State& state) {
  const std::string project = home().project();
  for (auto _ : state) {
    state.PauseTiming();
    saveLayout(project);
    workspace::Options o;
    o.root = project;
    o.self = "/usr/bin/true";
    o.post = [](std::function<void()> fn) { fn(); };
    auto ws = workspace::Workspace::New(std::move(o));
    if (!ws) {
      state.SkipWithError(ws.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    if (!(*ws)->Restore()) {
      state.SkipWithError("nothing was restored");
      return;
    }
    auto allRunning = [&] {
      auto ids = (*ws)->PaneIDs();
      if (ids.size() != kTabs * kPanesPerTab) return false;
      for (const auto& id : ids) {
        auto p = (*ws)->Pane(id);
        if (!p || !(*ws)->SessionOf(p)) return false;
      }
      return true;
    };
    while (!allRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    (*ws)->Close();
    ws->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreFortyPanes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StartFortyCatsDirectly(benchmark::State& state) {
  const std::string project = home().project();
  for (auto _ : state) {
    std::vector<std::unique_ptr<session::Session>> all;
    for (int i = 0; i < kTabs * kPanesPerTab; ++i) {
      session::StartOptions o;
      o.ID = fmt::format("p{}", i);
      o.Argv = {"cat"};
      o.Cwd = project;
      auto s = session::Session::Start(std::move(o));
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      all.push_back(std::move(*s));
    }
    state.PauseTiming();
    for (auto& s : all) (void)s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartFortyCatsDirectly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
