// Whether a baton stays with its company, and the settings a branch's commit
// holds for a helper's worktree that may not exist yet.

#include "workspace/handoff.h"

#include "base/text.h"
#include "base/utf8.h"
#include "gitx/queries.h"
#include "gitx/worktree.h"
#include "workspace/helper_worktree.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"
#include "workspace/provider.h"

namespace quillmoor::workspace {

namespace {

// Both limits are handed to gitx::BlobLimited: this one for the text of a link, the next for each
// settings file by itself, not for their sum.
constexpr int64_t kLinkLimit = 4096;
constexpr int64_t kSettingsLimit = 1 << 20;

std::string linkRefused(const std::string& reason) {
  return ".claude is a link whose target is not followed (" + reason + ")";
}

// Why a link target may not be followed; "" when it may.
std::string linkTargetProblem(const std::string& target) {
  // This check has to come first: the decoding below needs valid UTF-8, and front() and back()
  // need at least one character.
  if (target.empty() || !base::utf8::Valid(target)) return "empty or not text";
  std::vector<char32_t> runes;
  for (size_t i = 0; i < target.size();) {
    size_t n = 0;
    runes.push_back(base::utf8::Decode(std::string_view(target).substr(i), &n));
    i += n;
  }
  if (base::utf8::IsSpace(runes.front())) return "it starts with a space";
  if (base::utf8::IsSpace(runes.back())) return "it ends with a space";
  for (char32_t r : runes) {
    // A line break left inside the target falls under 0x20 and is refused here. A colon or
    // backslash can mean a drive or a separator on Windows but is part of a plain name elsewhere.
    if (r < 0x20 || r == ':' || r == '\\' || r == 0x7F) {
      return "it holds a character that is read differently by different systems";
    }
  }
  if (target.front() == '/') return "it is absolute";
  return "";
}

// Case is ignored because a file system that ignores case would open Settings.JSON under the
// lower-case name too.
bool settingsName(const std::string& name) {
  return base::utf8::EqualFold(name, "settings.json") ||
         base::utf8::EqualFold(name, "settings.local.json");
}

}  // namespace

// For wording only: "X via Y" becomes "X through a custom endpoint", so Y is not shown.
// providerChange compares the full strings, not these.
std::string shownProvider(const std::string& provider) {
  if (provider.empty()) return "a company that is not known";
  if (size_t via = provider.find(" via "); via != std::string::npos) {
    return provider.substr(0, via) + " through a custom endpoint";
  }
  return provider;
}

ProviderAnswer targetProvider(const std::string& folder, const std::string& branch,
                              const agent::Spec& spec) {
  if (branch.empty()) return BatonProviderWith(folder, spec, {}, {}, "");
  // A problem does not end the work here; it is passed on to BatonProviderWith along with an empty
  // file list.
  auto [files, problem] = BranchSettings(folder, branch);
  const std::string planned = PlannedWorktree(folder, branch);
  return BatonProviderWith(planned, spec, alsoFrom(folder, planned), files, problem);
}

std::string providerChange(const std::string& sourceAgent, const std::string& sourceProvider,
                           const std::string& targetAgent, const std::string& targetProvider) {
  // An equal, non-empty agent name settles the answer before the companies are looked at, so it
  // gives "" even when one of them is unknown.
  if (!sourceAgent.empty() && sourceAgent == targetAgent) return "";
  // Must stay ahead of the equality test, or two unknown companies, both empty, would count as the
  // same one.
  if (sourceProvider.empty() || targetProvider.empty()) {
    return "the company of one of the two agents is not known";
  }
  if (sourceProvider == targetProvider) return "";
  return "it would go from " + shownProvider(sourceProvider) + " to " +
         shownProvider(targetProvider);
}

// Gives the folder as a further place to look only when the planned worktree is a different path;
// cleaning both keeps two spellings of one path from counting as two.
std::vector<std::string> alsoFrom(const std::string& folder, const std::string& planned) {
  if (folder.empty() || base::CleanPath(folder) == base::CleanPath(planned)) return {};
  return {folder};
}

// Returns the tree's id and "", or "" and the reason. The target is walked from the top of the
// commit, using git's objects and not the disk.
std::pair<std::string, std::string> resolveClaudeLink(const std::string& root,
                                                      const std::string& commit,
                                                      const std::string& bytes) {
  std::string target = bytes;
  // Drops a final line break only if it is the sole one: "a\n" becomes "a", while "a\nb\n" stays
  // whole and is refused by linkTargetProblem.
  if (!target.empty() && target.back() == '\n' &&
      target.find('\n') == target.size() - 1) {
    target.pop_back();
  }
  if (std::string why = linkTargetProblem(target); !why.empty()) return {"", linkRefused(why)};
  std::string path = target;
  // One closing slash is allowed: "cfg/" becomes "cfg", but "cfg//" still leaves an empty part and
  // is refused.
  if (path.back() == '/') path.pop_back();
  std::vector<std::string> parts = base::Split(path, "/");
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == "..") {
      return {"", linkRefused("it has an empty, . or .. part")};
    }
  }
  // For "cfg/claude", tree is first the commit, then the id of cfg, then that of claude, which is
  // returned.
  std::string tree = commit;
  for (const auto& part : parts) {
    auto entries = gitx::TreeEntries(root, tree);
    if (!entries) {
      return {"", ".claude is a link that cannot be followed: " + entries.error().Text()};
    }
    const gitx::TreeEntry* found = nullptr;
    for (const auto& e : *entries) {
      if (e.Name == part) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) return {"", linkRefused(part + " is not in the commit")};
    // Mode 120000 is a symbolic link. Refusing it here means links are not chained, so the walk
    // ends after the target's own parts.
    if (found->Mode == "120000") return {"", linkRefused(part + " is itself a link")};
    if (found->Type != "tree") return {"", linkRefused(part + " is not a folder in the commit")};
    tree = found->Sha;
  }
  return {tree, ""};
}

std::pair<std::vector<std::string>, std::string> BranchSettings(const std::string& folder,
                                                                const std::string& branch) {
  auto root = gitx::Root(folder);
  if (!root || root->empty()) return {{}, ""};
  // A branch that does not exist yet is read as HEAD. The full refs/heads/ name keeps a tag of the
  // same name from being picked.
  const std::string commit =
      gitx::BranchExists(*root, branch) ? "refs/heads/" + branch : std::string("HEAD");
  // Each failure returns an empty list, dropping files already read, so a caller does not get part
  // of the settings as if they were all.
  auto problem = [&commit](const std::string& detail) {
    return std::pair<std::vector<std::string>, std::string>{
        {}, "the settings the commit " + commit + " holds could not be read: " + detail};
  };
  auto top = gitx::TreeEntries(*root, commit);
  if (!top) return problem(top.error().Text());

  std::vector<std::string> files;
  for (const auto& entry : *top) {
    // A commit can hold both .claude and .Claude, so the loop goes on after a match and gathers
    // files from each.
    if (!base::utf8::EqualFold(entry.Name, ".claude")) continue;
    std::string tree;
    // Mode 160000 records only a commit id of another repository, so there is no tree here to
    // list.
    if (entry.Mode == "160000") return problem(".claude is a submodule in the commit");
    if (entry.Mode == "120000") {
      auto target = gitx::BlobLimited(*root, entry.Sha, kLinkLimit);
      if (!target) return problem(".claude is a link that cannot be read: " + target.error().Text());
      auto [resolved, why] = resolveClaudeLink(*root, commit, *target);
      if (!why.empty()) return problem(why);
      tree = resolved;
    } else if (entry.Type == "tree") {
      // Uses the entry's own spelling, as in HEAD:.Claude, because git looks up paths in a tree by
      // exact case.
      tree = commit + ":" + entry.Name;
    } else {
      continue;  // a plain file named so
    }
    auto inner = gitx::TreeEntries(*root, tree);
    if (!inner) return problem(inner.error().Text());
    for (const auto& f : *inner) {
      if (!settingsName(f.Name)) continue;
      // Only the two regular file modes pass: a link's blob would hold a path instead of settings,
      // and a folder has no blob.
      if (f.Mode != "100644" && f.Mode != "100755") {
        return problem(f.Name + " is not a regular file in the commit");
      }
      auto content = gitx::BlobLimited(*root, f.Sha, kSettingsLimit);
      if (!content) return problem(f.Name + ": " + content.error().Text());
      files.push_back(std::move(*content));
    }
  }
  return {files, ""};
}

}  // namespace quillmoor::workspace
