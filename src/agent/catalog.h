// The agent catalog: the agents the program can start, with the user's
// default choices, roles and routing policies.
//
// A catalog is the built-in agents with the user's agents.json laid over
// them (an entry with a known id edits that agent, any other adds one), every
// agent entry normalised (defaults filled, "~" and variables expanded, API agents
// given their chat arguments). Problems never stop a load: the entry at fault
// is left out or left as it was, and every problem becomes one sentence of
// Notice, which begins "agents.json: ". A catalog is built anew by every load
// and never changed afterwards (but for Structured, set before it is shared),
// so any thread may read it without locks.
//
//   agent::Catalog cat = agent::Load();
//   cat.Structured = prefs.StructuredPanes;
//   auto r = cat.Resolve(project_dir, "", "");
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agents_file.h"
#include "agent/roles.h"
#include "agent/routing.h"
#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::agent {

// What Resolve answers: the agent entry to start and the model to start it with.
struct Resolved {
  Spec spec;
  std::string model;
  bool ok = false;  // false only when no agent at all can be offered
};

struct Catalog {
  std::vector<Spec> Specs;  // built-ins (edited), then the file's own agents in file order
  agent::Defaults Defaults;
  std::map<std::string, agent::Defaults> Projects;  // keyed as written in the file
  RoutingPolicy Routing;
  std::map<std::string, RoutingPolicy> ProjectRouting;  // keyed as written in the file
  std::vector<agent::Role> Roles;
  bool Structured = false;  // structured panes are switched on
  std::string Notice;       // the problems found while loading; empty when none

  // The first agent entry with exactly that id, or nullptr.
  const Spec* Find(std::string_view id) const;
  // The agent entries offered in lists, in catalog order.
  std::vector<Spec> Visible() const;
  // Whether the agent entry is offered in lists (not hidden; structured only while
  // structured panes are on).
  bool listed(const Spec& spec) const;
  // Whether an agent entry has exactly that id and is listed.
  bool offered(std::string_view id) const;

  // The defaults that apply in a project folder (may be empty); always names
  // an agent.
  agent::Defaults DefaultsFor(std::string_view dir) const;
  // The agent entry and model to start when the user, a project or nobody names one.
  Resolved Resolve(std::string_view dir, std::string_view agent, std::string_view model) const;
  // Variable names to remove from every pane's environment.
  std::vector<std::string> StripEnv() const;

  // Roles (roles.cpp).
  const agent::Role* FindRole(std::string_view id) const;
  std::vector<std::string> RoleIDs() const;
  base::Result<agent::Role> CheckRole(std::string_view id) const;
  base::Status MayStart(std::string_view from, std::string_view role) const;
  // The agent (empty: the default agent) and model (empty: the agent's
  // default) a spawn in role runs.
  std::pair<std::string, std::string> Choose(const agent::Role& role, std::string_view agent,
                                             std::string_view model,
                                             std::string_view default_agent) const;

  // Routing (routing.cpp): the policy that applies in dir, and whether it is
  // the project's own.
  std::pair<RoutingPolicy, bool> RoutingFor(std::string_view dir) const;
  std::vector<std::string> parseAllRouting(const File& file);
  std::vector<std::string> unknownAgents(std::string_view place, const RoutingPolicy& policy) const;

  // The check of default agents that do not exist.
  std::vector<std::string> missingDefaults() const;
};

// The catalog of agents.json in the state directory, or the built-in one when
// there is no state directory.
Catalog Load();
// The catalog of the agents.json in dir.
Catalog LoadFrom(const std::string& dir);
// The catalog of a file already read.
Catalog Merge(const File& file);
// The built-in catalog: the built-ins normalised and the six roles.
Catalog BuiltinCatalog();

// Fills an agent entry's defaults and expands its executable, environment and address.
void normalize(Spec& spec);

}  // namespace quillmoor::agent
