// The agents listing: which agents this machine can run, the default one, the
// models each takes, how to install or set up the missing ones, and the roles
// `spawn -role` takes; and the checks that keep a bad -agent or -model from
// becoming a pane that never starts. The catalog is read afresh on each call,
// through replaceable readers so the listing can be exercised on a fixture.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/roles.h"
#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::hooks {

struct VisibleAgents {
  std::vector<agent::Spec> specs;  // in catalog order, hidden ones and switched-off kinds left out
  std::string defaultAgent;        // the catalog's default for no particular project
  std::string notice;              // the catalog's notice, not yet prefixed
};

struct CatalogReaders {
  std::function<VisibleAgents()> catalogAgents;
  // The catalog's roles and notice.
  std::function<std::pair<std::vector<agent::Role>, std::string>()> catalogRoles;
  std::function<bool(const agent::Spec&)> available;
};

// Readers over agents.json, the preferences and the PATH.
CatalogReaders RealCatalog();

// The whole listing.
std::string ListAgents(const CatalogReaders& c);
// The roles section (empty when there are no roles).
std::string ListRoles(const CatalogReaders& c);
// One line on the models an agent takes.
std::string modelSummary(const agent::Spec& spec);
// Refuses an agent or model the catalog does not offer; either may be empty.
base::Status CheckAgent(const CatalogReaders& c, const std::string& agent,
                        const std::string& model);
// A warning when the agent's program or key is missing here, else empty.
std::string NotInstalledWarning(const CatalogReaders& c, const std::string& agent);

}  // namespace quillmoor::hooks
