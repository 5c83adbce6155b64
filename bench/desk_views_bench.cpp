// The Team panel's picture and the team graph of a busy project: 100 panes
// (a manager with helpers, each a pane whose program is missing, so that no
// process runs) and a board of 2,000 tasks. Measured: building the Team
// panel's picture from scratch, taking it from its cache when nothing
// changed, and building the graph (its static part cached, as between pushes,
// and rebuilt, as after a board change).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "server/desk.h"
#include "tasks/board.h"
#include "tasks/records.h"
#include "workspace/workspace.h"

namespace {

namespace base = quillmoor::base;
namespace server = quillmoor::server;
namespace workspace = quillmoor::workspace;
namespace tasks = quillmoor::tasks;
namespace session = quillmoor::session;

struct Desk {
  std::string dir;
  std::unique_ptr<workspace::Workspace> ws;
  std::string root;

  Desk() {
    char tmpl[] = "/tmp/qm-desk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string home = dir + "/home", conf = dir + "/config", project = dir + "/project";
    for (const auto& d : {home, conf + "/quillmoor", project}) (void)base::MkdirAll(d, 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
    (void)base::WriteFile(conf + "/quillmoor/agents.json",
                          R"({"defaults":{"agent":"ghost"},"agents":[{"id":"ghost","name":"Ghost",)"
                          R"("exe":"qm-bench-missing-agent"}]})",
                          0600);
    workspace::Options o;
    o.root = project;
    o.self = "/usr/bin/true";
    o.post = [](std::function<void()> fn) { fn(); };
    auto w = workspace::Workspace::New(std::move(o));
    if (!w) std::abort();
    ws = std::move(*w);
    root = ws->ActiveRoot();
    // A manager with seven helpers, each of which started a few of its own;
    // the rest are panes the user opened. Their program is missing, so the
    // panes stay open without a process and the parents are set by hand.
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      ids.push_back(ws->NewTabWith(session::KindAgent, "ghost", "", "", "")->Focus);
    }
    for (int i = 1; i < 60; ++i) {
      auto p = ws->Pane(ids[i]);
      std::string parent = i < 8 ? ids[0] : ids[1 + (i % 7)];
      p->Parent = parent;
      p->Ancestors = {parent};
      if (parent != ids[0]) p->Ancestors.push_back(ids[0]);
      p->Role = i < 8 ? "worker" : "";
    }
    ws->Pane(ids[0])->Role = "manager";
    // The board file written whole once, as a long-lived project has it.
    auto board = ws->TeamBoard(root);
    if (!board) std::abort();
    base::Time now = base::Time::FromSysUTC(std::chrono::system_clock::now());
    std::string file = R"({"version":1,"next":2001,"tasks":[)";
    for (int i = 1; i <= 2000; ++i) {
      tasks::Task t;
      t.ID = "T" + std::to_string(i);
      t.Title = "Task number " + std::to_string(i);
      t.Body = "Do the thing carefully.";
      t.Creator = tasks::UserActor();
      static const char* kStates[] = {"planned", "assigned", "in-progress", "in-review",
                                      "done",    "blocked",  "cancelled"};
      t.State = kStates[i % 7];
      if (i % 3 == 0) t.OwnerRole = "worker";
      t.Created = now;
      t.Updated = now;
      t.History.push_back({tasks::UserActor(), now, "moved the task from planned to " + t.State});
      file += (i > 1 ? "," : "") + tasks::TaskJSON(t);
    }
    file += "]}";
    (void)base::MkdirAll(base::DirName((*board)->Path()), 0700);
    if (!base::WriteFile((*board)->Path(), file, 0600)) std::abort();
  }
  ~Desk() {
    ws->Close();
    ws.reset();
    (void)base::RemoveAll(dir);
  }
};

Desk& desk() {
  static Desk* d = new Desk();
  return *d;
}

void BM_TeamPictureBuilt(benchmark::State& state) {
  Desk& d = desk();
  size_t bytes = 0;
  for (auto _ : state) {
    server::TeamCache cache;
    auto r = server::TeamData(*d.ws, cache, d.root);
    if (!r) state.SkipWithError("no picture");
    bytes = r ? r->second.size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TeamPictureBuilt)->Unit(benchmark::kMillisecond);

void BM_TeamPictureUnchanged(benchmark::State& state) {
  Desk& d = desk();
  server::TeamCache cache;
  (void)server::TeamData(*d.ws, cache, d.root);
  for (auto _ : state) benchmark::DoNotOptimize(server::TeamData(*d.ws, cache, d.root));
}
BENCHMARK(BM_TeamPictureUnchanged)->Unit(benchmark::kMicrosecond);

void BM_GraphCachedStatic(benchmark::State& state) {
  Desk& d = desk();
  auto cache = server::NewGraphCache();
  base::Time now = base::Time::FromSysUTC(std::chrono::system_clock::now());
  (void)server::GraphData(*d.ws, *cache, d.root, now, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = server::GraphData(*d.ws, *cache, d.root, now, nullptr);
    if (!r) state.SkipWithError("no graph");
    bytes = r ? r->second.size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GraphCachedStatic)->Unit(benchmark::kMillisecond);

void BM_GraphRebuilt(benchmark::State& state) {
  Desk& d = desk();
  base::Time now = base::Time::FromSysUTC(std::chrono::system_clock::now());
  for (auto _ : state) {
    auto cache = server::NewGraphCache();
    benchmark::DoNotOptimize(server::GraphData(*d.ws, *cache, d.root, now, nullptr));
  }
}
BENCHMARK(BM_GraphRebuilt)->Unit(benchmark::kMillisecond);

}  // namespace
