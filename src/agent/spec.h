// The record that describes one agent, and the building of its command line.
//
// This record says how an agent runs (a command-line program in a pseudo-terminal,
// the program's own chat command against a model API, or a structured agent
// over the Agent Client Protocol), which program and argument template start
// it, which models it offers, what it can do, how its screen is read and how
// it is installed. The built-in agents and the entries of the user's
// agents.json are both agent records, under the same JSON keys.
//
// An argument template is a list of Arg; its values may hold the six tokens
// {{session}} {{model}} {{settings}} {{prompt}} {{cwd}} {{pane}}, filled from
// Tokens by BuildArgv:
//
//   agent::Tokens t;
//   t.Session = id;
//   t.Prompt = text;
//   std::vector<std::string> argv = agent::BuildArgv(/*resume=*/false, entry, t);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wake.h"

namespace quillmoor::agent {

// Runner values.
inline constexpr std::string_view kRunnerCLI = "cli";  // a program in a pseudo-terminal
inline constexpr std::string_view kRunnerAPI = "api";  // the program's own chat command
inline constexpr std::string_view kRunnerACP = "acp";  // a structured agent, no terminal

// Context modes: how a pane's briefing reaches the agent. Any other value
// behaves as "hook".
inline constexpr std::string_view kContextHook = "hook";      // in the session-start hook reply
inline constexpr std::string_view kContextPrompt = "prompt";  // in front of the first prompt
inline constexpr std::string_view kContextTask = "task";      // in front of it when there is a task

// Model tiers; an empty tier is outside the scale.
inline constexpr std::string_view kTierSmall = "small";
inline constexpr std::string_view kTierMid = "mid";
inline constexpr std::string_view kTierTop = "top";

// One model an agent offers. JSON: id (always written, may be empty: the
// agent's own setting then decides), name, note, tier.
struct Model {
  std::string ID;
  std::string Name;
  std::string Note;
  std::string Tier;  // kTierSmall, kTierMid, kTierTop or empty

  bool operator==(const Model&) const = default;
};

// One element of an argument template. JSON: value, if, args. An element with
// non-empty Args is a group and its Value is ignored. If names a token (with
// or without braces); the element is kept only when that token is non-empty.
struct Arg {
  std::string Value;
  std::string If;
  std::vector<Arg> Args;

  bool operator==(const Arg&) const = default;
};

// The token values for one start; any may be empty.
struct Tokens {
  std::string Session;   // {{session}}: the conversation id
  std::string Model;     // {{model}}: the model id
  std::string Settings;  // {{settings}}: the generated settings file
  std::string Prompt;    // {{prompt}}: the opening prompt
  std::string Cwd;       // {{cwd}}: the pane's working directory
  std::string Pane;      // {{pane}}: the pane id

  // The value of one token; the name may carry its braces and white space
  // ("model", "{{ model }}"). Unknown names give the empty string.
  std::string Value(std::string_view name) const;
  // text with every well-formed token replaced by its value; text between
  // double braces naming no token is left as written.
  std::string Expand(std::string_view text) const;
};

// JSON key "api": for "api" agents.
struct APISpec {
  std::string Wire;                 // JSON "wire": "anthropic", "openai" or "gemini"
  std::string BaseURL;              // JSON "baseURL"; empty: the vendor's own endpoint
  std::vector<std::string> KeyEnv;  // JSON "keyEnv": variables that may hold the key

  bool operator==(const APISpec&) const = default;
};

// JSON key "acp": for structured agents.
struct ACPSpec {
  std::string Adapter;               // an adapter id of the compiled-in manifest
  std::string Auth;                  // "none" or "external"
  std::string Login;                 // one line on how to sign in
  std::vector<std::string> PassEnv;  // JSON "passEnv": variables handed to the adapter
  bool MCP = false;                  // JSON "mcp": hand the pane's MCP servers over

  bool operator==(const ACPSpec&) const = default;
};

// JSON key "caps": what the agent can do.
struct Caps {
  bool Hooks = false;       // reports its lifecycle through the hook command
  bool Resume = false;      // resumes a stored conversation by id
  bool Transcript = false;  // stores conversations the readers can read
  bool Trust = false;       // asks whether to trust a folder
  std::string Context;      // a context mode
  bool TextWake = false;    // JSON "textWake": may be woken by typing a line

  bool operator==(const Caps&) const = default;
};

// JSON key "patterns": phrases that mark the agent's screen waiting or idle.
struct Patterns {
  std::vector<std::string> Waiting;
  std::vector<std::string> Idle;

  bool operator==(const Patterns&) const = default;
};

// One agent. Field order is the JSON key order (the key is the field name in
// lower camel case: id, name, ..., resumeArgs, defaultModel, stripEnv, api,
// acp, ..., noDashDash, hidden); every key but id and name is left out when
// empty.
struct Spec {
  std::string ID;                     // unique, matched exactly everywhere
  std::string Name;                   // shown to the user
  std::string Runner;                 // kRunnerCLI, kRunnerAPI or kRunnerACP
  std::string Exe;                    // the program of a "cli" agent
  std::vector<Arg> Args;              // template for a fresh start
  std::vector<Arg> ResumeArgs;        // template for resuming (empty: Args)
  std::vector<agent::Model> Models;   // in the order shown
  std::string DefaultModel;           // model used when a pane names none
  std::vector<std::string> Env;       // NAME=VALUE entries for the pane
  std::vector<std::string> StripEnv;  // removed from every pane's environment
  APISpec API;
  ACPSpec ACP;
  agent::Caps Caps;
  agent::Patterns Patterns;
  std::optional<WakeRule> Wake;  // absent: no typed-wake rule
  std::string Install;           // install hint shown where the agent is missing
  bool NoDashDash = false;       // never put "--" before a prompt
  bool Hidden = false;           // kept out of the lists offered

  // True when the agent may be woken with text: caps.textWake, or a
  // structured agent (which takes the wake text as a prompt).
  bool OffersWakeText() const;

  bool operator==(const Spec&) const = default;
};

// The argument list of a "cli" or "api" agent for one start. For "cli" it
// begins with the executable; for "api" it holds the arguments only (the
// caller puts the program's own executable and "chat" in front); for "acp" it
// is empty. resume selects resumeArgs when there are any.
std::vector<std::string> BuildArgv(bool resume, const Spec& spec, const Tokens& tokens);

// Expansion used by the catalog's normalisation.
//
// expandVars replaces %NAME%, ${NAME} and $NAME with the variable's value when
// it is set (also when set to the empty string); unset ones stay as written.
std::string expandVars(std::string_view s);
// expandExe expands a leading "~" ("~", "~/...", "~\...") to the home folder
// (left alone when none is known), then the variables.
std::string expandExe(std::string_view s);

}  // namespace quillmoor::agent
