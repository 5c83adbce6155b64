// The settings of a structured agent (runner "acp"): which adapter of the
// compiled-in manifest runs it, how it signs in, which of the pane's variables
// the adapter may see, and whether it gets the pane's MCP servers.
//
// checkACP vets and normalises the settings read from agents.json; the
// availability probe and the structured pane's start look the adapter up
// with ACPAdapter; ACPPassEnv picks the pane's variables the adapter gets on
// top of its minimal environment. Variables of the program's own pane
// identity (QUILLMOOR_*, VESKO_*) never reach an adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/manifest/manifest.h"
#include "agent/spec.h"

namespace quillmoor::agent {

// Sign-in modes.
inline constexpr std::string_view kAuthNone = "none";
inline constexpr std::string_view kAuthExternal = "external";

// The longest sign-in hint, and the most variables an adapter may be handed.
inline constexpr int kLoginMax = 300;
inline constexpr int kPassEnvMax = 64;

// The manifest's adapter named by the agent, when its runner is "acp" and the
// manifest has an adapter of exactly that id.
std::optional<acp::manifest::Adapter> ACPAdapter(const Spec& spec);
// True when that adapter runs commands and edits files without asking.
bool RunsWithoutAsking(const Spec& spec);
// The entries of the pane's environment (NAME=value) to add to the adapter's
// minimal environment, in the given order.
std::vector<std::string> ACPPassEnv(const Spec& spec, const std::vector<std::string>& env);

struct ACPCheck {
  std::vector<std::string> Lines;  // notice lines, without the "agents.json: " lead-in
  bool Accepted = true;            // false: leave the entry out of the catalog
};
// Vets a structured agent's settings and normalises Auth, Login and PassEnv in
// place. Other runners give no lines and are accepted.
ACPCheck checkACP(Spec& spec);

// Whether the name, upper-cased, begins with QUILLMOOR_ or VESKO_.
bool reservedEnv(std::string_view name);
// text made one clean line: invalid UTF-8, control and format characters
// removed, cut to at most n characters, then trimmed.
std::string cleanLine(std::string_view text, size_t n);

}  // namespace quillmoor::agent
