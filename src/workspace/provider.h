// Which company an agent sends what it is told to, worked out fresh on every
// call from its catalog entry, its own environment entries, this process's
// environment, Claude Code's settings files (user, managed, project, local,
// and those a git branch holds) and Codex's config.toml. A handoff between
// agents of different companies needs the user's approval; this is the
// question that rule rests on.
//
// The answer is a provider value ("anthropic", "openai", "gemini", an API
// agent's wire and base URL, or a program's name), or, when no company can be
// named, an empty provider and a reason phrase that fits into a sentence:
//
//   auto [provider, reason] = BatonProviderWith(dir, spec, {}, {}, "");
//   if (provider.empty()) say(spec.Name + " sends " + reason);
//
// A settings file that cannot be read is never taken as harmless: the company
// counts as unknown until it is mended or removed. Nothing here is cached and
// nothing is shared, so any thread may call it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/spec.h"
#include "workspace/toml.h"

namespace quillmoor::workspace {

// (provider, reason phrase); at most one of them is non-empty.
using ProviderAnswer = std::pair<std::string, std::string>;

// The company of an agent started in dir. extraDirs are further folders whose
// project settings count too; branchFiles are the raw settings.json files a
// branch's commit holds under .claude, and branchProblem why they could not be
// read (empty when there was none).
ProviderAnswer BatonProviderWith(const std::string& dir, const agent::Spec& spec,
                                 const std::vector<std::string>& extraDirs,
                                 const std::vector<std::string>& branchFiles,
                                 const std::string& branchProblem);

// ProviderHost of the provider for dir and spec alone; "" when the company
// cannot be named.
std::string BatonProviderShown(const std::string& dir, const agent::Spec& spec);

// The provider as shown: "wire via <host>" for an API agent's address, "wire
// via a custom endpoint" when no host can be read from it.
std::string ProviderHost(std::string_view provider);

// The host name of a URL or a bare host, in lower case, without port,
// brackets or a trailing dot, cut to 80 bytes; "" when none can be read.
std::string HostOf(std::string_view text);

// ---- Inner pieces (internal; exposed for the package's tests) ----

// One row of the gateway variable table.
struct gatewayVar {
  std::string name;
  std::vector<std::string> official;  // hosts under which it still names the vendor
  bool flag = false;                  // a switch: its truth means a cloud's copy
};

// The rows of a vendor word ("claude", "codex", "gemini"), in table order.
const std::vector<gatewayVar>& gatewayVars(std::string_view vendor);

// The paths of Claude Code's managed settings files; by default
// "/etc/claude-code/managed-settings.json". Replaced by tests only.
using ManagedSettingsList = std::function<std::vector<std::string>()>;
void setManagedSettingsList(ManagedSettingsList fn);

std::string exeName(const agent::Spec& spec);
std::string vendorOf(const agent::Spec& spec);

// A settings file's env object, or false when the file cannot be read as one
// JSON object with at most one member spelled exactly "env".
std::pair<std::map<std::string, std::string>, bool> parseSettingsEnv(std::string_view bytes);

// The env maps of every Claude Code settings file that counts for dirs, and the
// first problem met reading them.
std::pair<std::vector<std::map<std::string, std::string>>, std::string> claudeSettingsEnv(
    const std::vector<std::string>& dirs);

// The project folders whose .claude settings count for dir.
std::vector<std::string> settingsDirs(const std::string& dir);
std::vector<std::string> projectDirs(const std::string& dir);
bool editorFile(std::string_view name);

// Reads of one variable from a source.
std::string environFold(std::string_view name);
std::string lookupFold(const std::map<std::string, std::string>& env, std::string_view name);

// The reason a Codex agent does not send to OpenAI's own API, from its
// configuration; "" when nothing says so.
std::string codexConfigOverride();
std::string codexOverrideFrom(const tomlTable& root);
std::string codexURLOverride(const tomlValue& value);

}  // namespace quillmoor::workspace
