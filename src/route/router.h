// The model router: turns a routing policy (agent/routing.h) into decisions.
//
// Given some work (the task of a helper an agent starts, or the first
// prompt sent to a pane) and the agent and model it would run on, Decide says
// whether the work moves to another model, which one, and, for a new helper
// under a cross-agent policy, possibly to another agent. It decides from the
// policy's rules, the text of the work and the tiers and prices of the
// agent's models alone. A Router is immutable once built; callers build a
// fresh one for every decision.
//
//   route::Router r = route::New(catalog.RoutingFor(dir).first);
//   if (r.On()) {
//     route::Decision d = r.Decide({.Kind = "spawn", .Text = task, .Spec = entry, .Model = m});
//     if (d.Routed) ...
//   }
//
// It also reads, summarises and removes routing.jsonl, a log of routing
// choices an older version kept; nothing writes that file any more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/routing.h"
#include "agent/spec.h"
#include "base/error.h"
#include "base/text.h"

namespace re2 {
class RE2;
}
namespace quillmoor::base {
class Clock;
}

namespace quillmoor::route {

inline constexpr std::string_view kLogFile = "routing.jsonl";

// "small" 1, "mid" 2, "top" 3; anything else 0 (no known size).
int tierRank(std::string_view tier);

// What the caller asks about.
struct Request {
  std::string Kind;   // agent::kKindSpawn or agent::kKindTurn
  std::string Text;   // the helper's task or the prompt
  agent::Spec Spec;   // the agent the work would run on
  std::string Model;  // the model it would run on; empty: the agent's default
  // The resolver for other agents, given only for spawns under crossAgent;
  // succeeds only for an agent that may take the work now. May block.
  std::function<std::optional<agent::Spec>(const std::string& agent_id)> OtherAgent;
};

// The answer; the zero value means the work stays where it is.
struct Decision {
  std::string Model;  // set only when routed
  bool Routed = false;
  std::string Agent;  // the other agent when a rule moved the work there
  std::string Rule;   // the deciding rule, also when it left the work alone

  bool operator==(const Decision&) const = default;
};

class Router {
 public:
  // Whether the mode is "auto".
  bool On() const { return mode_ == agent::kRoutingAuto; }
  Decision Decide(const Request& request) const;

 private:
  struct Rule {
    agent::RoutingRule def;
    std::shared_ptr<const re2::RE2> task;  // null when the rule has no task pattern
  };
  friend Router New(const agent::RoutingPolicy& policy, base::Clock* clock);

  bool matches(const Rule& rule, const Request& req, size_t words,
               const std::vector<std::string>& files, bool cross_allowed) const;
  Decision apply(const Rule& rule, const Request& req) const;
  Decision fallback(const Request& req) const;
  // The cheapest model of exactly rank among the agent's models (the current
  // one when it is among them); nullptr when there is none.
  const agent::Model* pick(int rank, std::string_view current, const agent::Spec& spec) const;

  std::string mode_;
  std::string strategy_;
  int floor_ = 1;
  bool cross_agent_ = false;
  std::vector<Rule> rules_;
  base::Clock* clock_ = nullptr;  // today's date for the price table
};

// A router for policy. clock (default: the machine's) gives today's date for
// price lookups.
Router New(const agent::RoutingPolicy& policy, base::Clock* clock = nullptr);

// The file paths a text names, in order.
std::vector<std::string> filesIn(std::string_view text);
// The number of words (maximal runs of non-white-space characters).
size_t countWords(std::string_view text);
// Whether path matches glob: "**" spans any number of path elements, other
// parts are shell-style; a glob without "/" matches the path's last element.
// Letter case is ignored.
bool MatchGlob(std::string_view glob, std::string_view path);

// One line of the old routing log. Only Rule and Outcome matter here.
struct LogEntry {
  base::Time At;
  std::string Kind, Project, Pane, Agent, BaselineAgent, Source, Rule, Baseline, Routed, Outcome;
};
struct RuleStat {
  std::string Rule;
  int Kept = 0;
  int Overridden = 0;

  bool operator==(const RuleStat&) const = default;
};

// The entries of routing.jsonl in dir, in file order; a missing file gives
// none. On a read error the entries before it come back with the error.
std::pair<std::vector<LogEntry>, base::Error> ReadLog(const std::string& dir);
// Kept and overridden counts per rule name, in order of first appearance.
std::vector<RuleStat> Stats(const std::vector<LogEntry>& entries);
// Removes routing.jsonl from dir; a missing file is success.
base::Status ClearLog(const std::string& dir);

}  // namespace quillmoor::route
