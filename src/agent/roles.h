// Roles: what part an agent plays in a team, and whom it may start.
//
// A manager breaks a request into tasks and starts the others; a planner,
// worker, reviewer, tester or docs writer does one kind of work. The six
// built-in roles can be changed by "roles" entries of agents.json with their
// ids, never removed; other entries add roles after them. The merged list is
// built once per catalog (Catalog::Roles) and only read afterwards, so the
// questions asked of it (Catalog::CheckRole, MayStart, Choose) need no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"

namespace quillmoor::agent {

// Checkout policies told to an agent in its briefing (advisory).
inline constexpr std::string_view kWorktreeOwn = "own";
inline constexpr std::string_view kWorktreeReadonly = "readonly";
inline constexpr std::string_view kWorktreeMain = "main";

// One role. JSON keys as in the "roles" list of agents.json; every key but
// "id" is left out when empty.
struct Role {
  std::string ID;                   // trimmed and lower-cased; unique within a catalog
  std::string Name;                 // display name
  std::string Description;          // one sentence on what the role does
  std::string Agent;                // agent a spawn in this role runs when it names none
  std::string Model;                // model a spawn in this role runs (see Catalog::Choose)
  std::string Tier;                 // tier a spawn runs when no model is named
  std::string Briefing;             // instructions added to the agent's briefing
  std::string Worktree;             // kWorktree... or empty
  std::vector<std::string> Spawns;  // roles an agent in this role may start
  bool Plain = false;               // may start an agent with no role

  bool operator==(const Role&) const = default;
};

// A fresh copy of the six built-in roles, in their order.
std::vector<Role> builtinRoles();

// The built-in roles with the "roles" entries of agents.json (raw JSON, in
// file order) laid over them, and the problems found, in order.
struct MergedRoles {
  std::vector<Role> Roles;
  std::vector<std::string> Problems;
};
MergedRoles mergeRoles(const std::vector<std::string>& entries);

// Normalises the role's worktree policy and tier, emptying bad ones; returns
// the problems (at most two).
std::vector<std::string> checkRole(Role& role);

// The id of the agent entry's first model of that tier with a non-empty id, or empty.
std::string ModelOfTier(const Spec& spec, std::string_view tier);

// The role's JSON object.
nlohmann::ordered_json roleJson(const Role& role);

}  // namespace quillmoor::agent
