// The routing policy: whether, and by which rules, the model for some work
// is chosen before an agent starts on it (a smaller model for
// mechanical work, a stronger one for hard work). The decisions themselves
// are the model router's (route/router.h).
//
// One policy applies to every project (agents.json "routing") and one may be
// given per project ("projects.<directory>.routing"); a project's policy
// replaces the global one whole. Policies are read and checked when a catalog
// is built, every problem becoming a sentence of the catalog's notice and a
// bad setting falling back to its safe value; SetRouting changes one setting
// from a window under the agents-file mutex.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agents_file.h"
#include "base/error.h"

namespace quillmoor::agent {

inline constexpr std::string_view kRoutingAuto = "auto";
inline constexpr std::string_view kRoutingOff = "off";
inline constexpr std::string_view kStrategyBalanced = "balanced";
inline constexpr std::string_view kStrategyCost = "cost";
inline constexpr std::string_view kKindSpawn = "spawn";  // a helper started by an agent
inline constexpr std::string_view kKindTurn = "turn";    // the first prompt sent to a pane

// The conditions of a rule, all of which must hold. JSON keys are the field
// names in lower camel case, each left out when empty or zero.
struct RuleMatch {
  std::string Task;                // RE2 pattern searched in the text, case-insensitively
  int64_t MinWords = 0;            // when above 0: at least this many words
  int64_t MaxWords = 0;            // when above 0: at most this many words
  std::vector<std::string> Files;  // path globs; one must match a path the text names
  std::string Kind;                // kKindSpawn, kKindTurn or empty (both)
  std::string Agent;               // the agent the work would run on; empty: any

  bool operator==(const RuleMatch&) const = default;
};

// One rule: a tier, or a model together with its agent, never both.
struct RoutingRule {
  std::string Name;  // always written
  std::string Tier;
  std::string Model;
  std::string Agent;
  RuleMatch When;  // always written

  bool operator==(const RoutingRule&) const = default;
};

struct RoutingPolicy {
  std::string Mode;      // "auto"; "off" or empty: routing does nothing
  std::string Floor;     // lowest tier routing may choose; empty: small
  std::string Strategy;  // "balanced" or empty; "cost": unmatched work to the cheapest
  bool CrossAgent = false;
  // Absent: the built-in rules apply. An empty list: no rules.
  std::optional<std::vector<RoutingRule>> Rules;

  bool operator==(const RoutingPolicy&) const = default;
};

// The five rules that apply when a policy lists none.
const std::vector<RoutingRule>& BuiltinRules();

// Reads one raw routing object; place names it in messages ("routing", or
// "routing for " and the project key).
struct ParsedRouting {
  RoutingPolicy Policy;
  std::vector<std::string> Problems;
};
ParsedRouting parseRouting(std::string_view raw, std::string_view place);
// Normalises and checks a policy in place; returns the problems.
std::vector<std::string> checkRouting(RoutingPolicy& policy, std::string_view place);
// The problem of one rule (normalising its tier and kind), or empty.
std::string ruleProblem(RoutingRule& rule);

// Changes one setting ("mode", "floor", "strategy", "crossAgent") of the
// routing for every project (project empty) or for one project, in the
// agents.json of dir.
base::Status SetRouting(const std::string& dir, std::string_view project, std::string_view name,
                        std::string_view value);
// The raw routing object with one setting changed.
base::Result<std::string> setRoutingField(std::string_view raw, std::string_view name,
                                          std::string_view value);

// JSON forms.
nlohmann::ordered_json routingJson(const RoutingPolicy& policy);
nlohmann::ordered_json ruleJson(const RoutingRule& rule);

}  // namespace quillmoor::agent
