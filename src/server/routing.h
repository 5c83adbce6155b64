// Model routing as the window server applies and shows it: the agent and
// model of a helper an agent spawns without naming either, the direction a
// routed pane was moved (down or up a tier), the routing view carried in the
// agent catalog with its rules worded for people, and the window commands
// that change the policy (setRouting) and clear the old routing history
// (clearRoutingLog). The decisions themselves are the router's
// (route/router.h); the policy lives in agents.json (agent/routing.h).
//
//   SpawnChoice c = routeSpawnChoice(catalog, root, task, reach);
//   if (c.decision.Routed) ... start on c.decision.Model ...
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/catalog.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "route/router.h"

namespace quillmoor::workspace {
struct Pane;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class ControlHub;

// Whether API endpoints answer, each answer kept for 5 s so that a burst of
// spawns or a catalog build does not dial the same endpoint again. Any thread
// may ask; the lock is never held across a dial, so two callers may probe
// the same endpoint at once and the later answer wins.
class Reachability {
 public:
  // Opens a TCP connection to host and port within limit and closes it;
  // true when it opened.
  using Dialer = std::function<bool(const std::string& host, const std::string& port,
                                    std::chrono::milliseconds limit)>;
  static constexpr std::chrono::milliseconds kDialLimit{500};
  static constexpr std::chrono::seconds kKeep{5};

  // Defaults: the machine's clock and a real TCP dial.
  explicit Reachability(base::Clock* clock = nullptr, Dialer dial = nullptr);

  // False for an address that does not parse or names no host. Without a
  // port, "https" means 443 and any other scheme 80.
  bool endpointReachable(const std::string& address);

 private:
  struct reachResult {
    bool ok = false;
    base::Clock::MonoTime at;
  };
  base::Clock& clock_;
  Dialer dial_;
  std::mutex mu_;
  std::unordered_map<std::string, reachResult> cache_;  // "host:port"
};

// The default agent and model of a project and what routing decided for a
// helper's task; all empty when routing does not apply.
struct SpawnChoice {
  std::string agent;
  std::string model;
  route::Decision decision;
};

// Runs on the spawn handler's task: may wait up to 500 ms per cross-agent
// endpoint it probes.
SpawnChoice routeSpawnChoice(const agent::Catalog& cat, const std::string& root,
                             const std::string& task, Reachability& reach);

// The chooser of another agent for cross-agent rules: the agent's spec only
// when the catalog has it, it can start now, it needs no folder trust or root
// is trusted, and its API address is empty or answers.
std::function<std::optional<agent::Spec>(const std::string&)> otherAgentFor(
    const agent::Catalog& cat, const std::string& root, Reachability& reach);

// The routing keys of a pane's entry in the state message; each is left out
// when empty.
struct PaneRouteView {
  std::string routed;           // the rule that chose the model
  std::string routedFrom;       // the model it would have had
  std::string routedFromAgent;  // the agent it would have run
  std::string route;            // "down", "up" or empty

  bool operator==(const PaneRouteView&) const = default;
};
PaneRouteView paneRoute(const agent::Catalog& cat, const workspace::Pane* pane);

// The routing view of the agent catalog (its `routing` key).
struct RoutingChoiceView {
  std::string mode;      // "off" when the policy has none
  std::string floor;     // as written, possibly empty
  std::string strategy;  // "balanced" when the policy has none
};
struct RuleView {
  std::string name;
  std::string choice;                   // a tier, or "agent · model"
  std::string when;                     // describeWhen of its conditions
  std::optional<int> kept, overridden;  // from the routing history, when it was read
};
struct RoutingView {
  RoutingChoiceView every;
  std::optional<RoutingChoiceView> project;  // the project's own policy
  std::vector<RuleView> rules;               // written null when empty
  bool builtIn = false;
  std::string note;
  bool crossAgent = false;
  std::string config;  // the path of agents.json
};
RoutingView routingOf(const agent::Catalog& cat, const std::string& root);
base::Json RoutingViewJSON(const RoutingView& view);

// A rule's conditions in words: "always" when it has none.
std::string describeWhen(const agent::RuleMatch& when);
// What keeps routing from choosing for the default model of spec; empty when
// nothing does.
std::string routeNote(const std::string& model, const agent::Spec& spec);
// What the first cross-agent rule that cannot work lacks; empty when the
// policy allows no other agents or every such rule can work.
std::string crossAgentNoteFor(const agent::Catalog& cat, const agent::RoutingPolicy& policy);

// Installs setRouting and clearRoutingLog.
void InstallRoutingCommands(ControlHub& hub);

}  // namespace quillmoor::server
