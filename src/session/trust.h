// Whether Claude Code already trusts a folder.
//
// Claude Code asks, the first time it runs in a folder, whether the user
// trusts it, and an agent started there before the answer stops at that
// question. IsTrusted reads Claude Code's configuration the way Claude Code
// records the answer: the folder, a parent up to its repository's root, or
// the repository's main checkout (for a linked worktree) counts. It only
// reads, never answers for the user, and leans to "not trusted": anything it
// cannot read or follow, and anything on a network mount, is not trusted.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::session {

// True when the agent asks no trust question (caps.trust off), else IsTrusted.
bool TrustedFor(const std::string& folder, const agent::Spec& spec);

// True only when Claude Code's configuration records the folder, a parent up
// to its repository root, or its repository's main checkout as trusted.
bool IsTrusted(const std::string& folder);

// ".claude.json" in CLAUDE_CONFIG_DIR when set, else in the home folder; ""
// when neither is known.
std::string configPath();

// The configuration as an object; a missing file or JSON null reads as an
// empty object.
base::Result<nlohmann::ordered_json> readClaudeConfig();

// The nearest folder, abs itself first, holding a ".git" entry (links
// followed); "" when there is none.
std::string repoRoot(const std::string& abs);

// The main checkout when root is a linked worktree whose pointer files agree
// both ways (or the bare repository it belongs to); otherwise root.
std::string canonicalRoot(const std::string& root);

// The configuration keys a folder may be recorded under.
std::vector<std::string> trustKeys(const std::string& folder);

// The trimmed content (at most 4096 bytes) of a small regular file that is
// not a symbolic link and lies off network mounts; nullopt otherwise.
std::optional<std::string> readPointer(const std::string& path);

// The absolute, cleaned path a pointer's text names, relative texts joined to
// base; nullopt for an empty text or a network path.
std::optional<std::string> pointerTarget(const std::string& base, std::string_view text);

// Whether an absolute path's first component is "net" or "network" (any case).
bool networkPath(std::string_view path);

// Whether the path, with every symbolic link along it followed (at most 39),
// stays off network mounts.
bool staysLocal(const std::string& path);

}  // namespace quillmoor::session
