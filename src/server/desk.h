// The desk views the window server builds from the workspace: the agents
// overview (every pane of every project, the ones waiting on a person first),
// the agent picker's catalog carried in every state, the agent address and
// default commands, the Team panel's picture with its commands and pushes,
// and the team graph of one project.
//
// Everything here runs on the command loop except the slow parts, which run
// on the hub's worker pool and hand their results back through the loop: the
// catalog rebuild (it asks the PATH and the key store), the git refresh the
// overview starts, and the agents.json writes. The Team panel and the graph
// are pushed to the windows that watch them before every state push and from
// one timer each: at most one push per 500 ms, built once per watched project
// and sent to a window only when its bytes differ from what it last got.
//
//   auto desk = std::make_shared<DeskViews>(hub, loop, ws, pool);
//   hooks.before_push = [desk] { desk->BeforePush(); };
//   state.agents_json = desk->CatalogJSON();   // on the loop, every state
//   desk->Close();                             // before the hub goes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::net {
class IoPool;
class PoolTimer;
}  // namespace quillmoor::net

namespace quillmoor::agent {
struct Catalog;
}  // namespace quillmoor::agent

namespace quillmoor::server {

class ControlHub;
class ControlClient;
class Loop;

// The refusal every Team panel and graph command gets from a relay window.
inline constexpr std::string_view kDeskOnlyTeam =
    "The Team panel is used on the machine Quillmoor runs on, not from a window reached through "
    "the relay";

// ---- Builders, usable without a server (tests, benchmarks); on the loop ----

// The agent catalog's JSON for a project root: offered agents with models,
// prices and availability, the defaults, roles and the catalog's notice.
// run_agent is the agent this run was started with (-agent), which panes
// start with whatever the defaults say.
std::string BuildCatalogJSON(const agent::Catalog& cat, const std::string& root,
                             const base::Time& now, const std::string& run_agent = "");
// An address fit to show: a password in its user information becomes "xxxxx";
// text that is no URL is shown as it is.
std::string MaskAddress(const std::string& address);

// The agents overview message for one window.
std::string AgentsMessage(workspace::Workspace& ws, base::Clock::WallTime now);

// The Team panel's cache of encoded pictures by project root.
struct TeamCache {
  struct Entry {
    std::string stamp;
    std::string data;
  };
  std::map<std::string, Entry> entries;
  int64_t builds = 0;  // pictures built rather than taken from the cache
};
// The "team" message of a project (empty root: the one on show): the resolved
// root and the bytes, from the cache when nothing it shows has changed.
base::Result<std::pair<std::string, std::string>> TeamData(workspace::Workspace& ws,
                                                           TeamCache& cache,
                                                           const std::string& root);

// The graph's cache of per-project parts that change only with the board,
// the messages or the roster.
struct GraphCache;
std::shared_ptr<GraphCache> NewGraphCache();
// The "graph" message of a project (empty root: the one on show), as of now;
// spend is the pane's spend view (dollars, unpriced, partial) when it has one.
struct SpendFacts {
  double usd = 0;
  bool unpriced = false;
  bool partial = false;
};
using SpendOf = std::function<std::optional<SpendFacts>(const std::string& pane)>;
base::Result<std::pair<std::string, std::string>> GraphData(workspace::Workspace& ws,
                                                            GraphCache& cache,
                                                            const std::string& root,
                                                            const base::Time& now,
                                                            const SpendOf& spend);

// ---- The server's part ----

struct DeskOptions {
  net::IoPool* pool = nullptr;  // the timers; required
  base::Clock* clock = nullptr;  // null: the machine's clock
  std::chrono::milliseconds git_every{15'000};
  std::chrono::milliseconds graph_tick{30'000};
  SpendOf spend;
};

class DeskViews : public std::enable_shared_from_this<DeskViews> {
 public:
  DeskViews(ControlHub& hub, Loop& loop, workspace::Workspace& ws, DeskOptions opts);
  ~DeskViews();
  DeskViews(const DeskViews&) = delete;
  DeskViews& operator=(const DeskViews&) = delete;

  // Registers the commands on the hub. Call once, after construction.
  void Install();
  // Stops the timers; later timer steps and rebuilds are dropped.
  void Close();

  // On the loop, before each state push: the Team panel's and the graph's turn.
  void BeforePush();
  // On the loop: the catalog to put in the state (built on the spot the first
  // time, else the copy on hand, with a rebuild started when it is stale).
  std::string CatalogJSON();
  // On the loop: forget cached availability and rebuild the catalog.
  void RefreshAgents();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmoor::server
