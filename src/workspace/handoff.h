// Whether a baton stays with its company: the comparison of the company a
// baton came from with the one that would receive it, the settings a git
// branch's commit holds (for a helper whose worktree may not exist yet), and
// the record of what was decided, which Spawn checks once more just before
// the helper starts (Workspace::checkApproved), so that a change of settings
// while the user was being asked cannot slip a baton past the decision.
//
//   std::string change = providerChange(srcAgent, srcProv, dstAgent, dstProv);
//   if (!change.empty()) ...ask the user, then target.ApprovalRequired = true;
//   o.Approved = target;  // Spawn refuses when the agent or company moved
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/spec.h"
#include "workspace/provider.h"

namespace quillmoor::workspace {

// What was decided for one baton handed to a new helper.
struct ApprovedTarget {
  std::string Agent;           // the agent the helper was to run
  std::string Provider;        // its provider when judged; "" when unknown
  std::string SourceProvider;  // the provider of the baton's own agent; "" when unknown
  bool ApprovalRequired = false;  // the user allowed a change of company
  std::vector<std::string> From;  // further folders whose project settings counted
};

// Why the baton would change company, "" when it stays.
std::string providerChange(const std::string& sourceAgent, const std::string& sourceProvider,
                           const std::string& targetAgent, const std::string& targetProvider);
// A provider as a change shows it.
std::string shownProvider(const std::string& provider);
// {folder} when it is not empty and differs from planned once both are cleaned.
std::vector<std::string> alsoFrom(const std::string& folder, const std::string& planned);

// The company of spec started for a baton in folder or, when branch is not
// empty, in that branch's worktree, which may not exist yet: judged by the
// settings the branch's commit holds and those of folder too.
ProviderAnswer targetProvider(const std::string& folder, const std::string& branch,
                              const agent::Spec& spec);

// The raw .claude/settings.json and settings.local.json a branch's commit
// holds (HEAD's for a branch that does not exist yet), or why they could not
// be read. Outside a repository: none and no problem.
std::pair<std::vector<std::string>, std::string> BranchSettings(const std::string& folder,
                                                                const std::string& branch);
// The tree a .claude link in commit points at, or why it is not followed.
std::pair<std::string, std::string> resolveClaudeLink(const std::string& root,
                                                      const std::string& commit,
                                                      const std::string& target);

}  // namespace quillmoor::workspace
