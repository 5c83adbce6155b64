/*
 * Builds the records of the shipped agents and the argument templates for the program's own chat
 * command. Small helpers each fill one kind of record (command line, structured adapter or API),
 * and Builtins calls them in catalog order, adding by hand what differs per agent. Arguments are
 * templates: placeholders in double braces stay as text here, and a group ties its strings to a
 * token. API records leave with empty templates, and the catalog's normalize later calls chatArgs
 * with the record's id, wire, address and key variables. No state is shared, so two calls return
 * independent records.
 */
#include "agent/builtins.h"

#include <string>

#include "agent/availability.h"
#include "base/text.h"

namespace quillmoor::agent {
namespace {

// An unconditional argument: If stays empty and no nested arguments are added, which sets it apart
// from a group.
Arg plain(std::string v) {
  Arg a;
  a.Value = std::move(v);
  return a;
}

// A group kept only when the token is non-empty.
Arg group(std::string token, std::vector<std::string> values) {
  // Value stays empty, as the strings go into Args. For example, group("model", {"--model",
  // "{{model}}"}) has If "model" and two nested arguments, so a flag and its value are kept or
  // dropped together.
  Arg a;
  a.If = std::move(token);
  for (std::string& v : values) a.Args.push_back(plain(std::move(v)));
  return a;
}

// Shared by the command-line templates and chatArgs. With an empty model the whole group goes, so
// no bare "--model" is left without a value.
Arg modelGroup() { return group("model", {"--model", "{{model}}"}); }

Model model(std::string id, std::string name, std::string note, std::string tier) {
  return Model{std::move(id), std::move(name), std::move(note), std::move(tier)};
}

// The empty id is the point of this entry: choosing it leaves the model token empty, so modelGroup
// drops out and the tool's own setting decides.
Model cliDefault() { return model("", "Default", "whatever the CLI is set to", ""); }

Spec cli(std::string id, std::string name, std::string install) {
  Spec s;
  // The id is copied here and moved into Exe further down. Moving it here instead would leave Exe
  // with a moved-from string.
  s.ID = id;
  s.Name = std::move(name);
  s.Runner = kRunnerCLI;
  s.Exe = std::move(id);
  s.Install = std::move(install);
  return s;
}

// Leaves Exe, Args and ResumeArgs empty, and normalize returns early for this runner, so they stay
// empty in the catalog too.
Spec structured(std::string id, std::string name, std::string adapter, std::string auth,
                std::string login, bool mcp, std::string install) {
  Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Runner = kRunnerACP;
  s.ACP.Adapter = std::move(adapter);
  s.ACP.Auth = std::move(auth);
  s.ACP.Login = std::move(login);
  // One list covers both families of system: USERPROFILE, APPDATA and LOCALAPPDATA are Windows
  // names, the XDG ones belong to Unix-like desktops. The tests expect eight names.
  s.ACP.PassEnv = {"HOME",           "USERPROFILE",     "APPDATA",
                   "LOCALAPPDATA",   "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                   "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  s.ACP.MCP = mcp;
  s.Install = std::move(install);
  return s;
}

// Returned by value, so each API agent owns its rule and changing one leaves the others alone.
// Tested, Boxed, RequireFooter and Footers keep their defaults, which the tests check as false or
// empty.
WakeRule chatWake() {
  WakeRule w;
  w.Version = "quillmoor-chat-untested-1";
  w.Source = kWakeSourceBuiltin;
  w.Prompts = {"you >"};
  w.StatusLine = true;
  w.Forbid = {"[y] yes", "[n] no (enter)", "or type what to do instead"};
  return w;
}

// Needs no Exe, address or argument templates from the caller. Normalize derives the templates
// from the fields set here, so ID, Wire and KeyEnv must be right before it runs.
Spec api(std::string id, std::string name, std::string wire, std::vector<std::string> key_env,
         std::string default_model, std::string install, std::vector<Model> models) {
  Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Runner = kRunnerAPI;
  s.Models = std::move(models);
  s.DefaultModel = std::move(default_model);
  s.API.Wire = std::move(wire);
  s.API.KeyEnv = std::move(key_env);
  // Because capabilities are set here, normalize's test for an untouched Caps fails and its own
  // defaults are not applied to these records.
  s.Caps.Hooks = s.Caps.Resume = s.Caps.Transcript = true;
  s.Caps.Context = kContextHook;
  s.Wake = chatWake();
  s.Install = std::move(install);
  return s;
}

// Install pages of the vendors whose tools install by a script of their own
// rather than a package command; each is the page the vendor points users to.
constexpr const char* kClaudeInstall = "https://docs.anthropic.com/en/docs/claude-code/setup";
constexpr const char* kOpencodeInstall = "https://opencode.ai/docs/";
constexpr const char* kCursorInstall = "https://cursor.com/cli";

}  // namespace

// The order is part of the contract: the catalog keeps these positions when a user entry edits a
// built-in, and when "claude" is not offered it falls back to the first listed agent.
std::vector<Spec> Builtins() {
  std::vector<Spec> out;
  // Six command-line, three structured and four API agents. The number just saves reallocations;
  // an agent more would still be added correctly.
  out.reserve(13);

  Spec claude = cli("claude", "Claude Code", kClaudeInstall);
  // The prompt comes last, after the optional groups. With a session, no settings and the model
  // "opus", what remains is --session-id, the session, --model, opus and the prompt.
  claude.Args = {group("session", {"--session-id", "{{session}}"}),
                 group("settings", {"--settings", "{{settings}}"}), modelGroup(),
                 plain("{{prompt}}")};
  // Resuming passes the same session token under another flag and carries no prompt.
  claude.ResumeArgs = {group("session", {"--resume", "{{session}}"}),
                       group("settings", {"--settings", "{{settings}}"}), modelGroup()};
  claude.Models = {cliDefault(), model("opus", "Opus", "most capable", "top"),
                   model("sonnet", "Sonnet", "the everyday one", "mid"),
                   model("haiku", "Haiku", "fastest", "small"),
                   model("opusplan", "Opus plan", "Opus to plan, Sonnet to carry it out", "")};
  // Catalog::StripEnv gathers these names, together with those of other agents, into one list
  // without duplicates.
  claude.StripEnv = {"CLAUDECODE",
                     "CLAUDE_CODE_CHILD_SESSION",
                     "CLAUDE_CODE_ENTRYPOINT",
                     "CLAUDE_CODE_SESSION_ID",
                     "CLAUDE_CODE_SSE_PORT",
                     "CLAUDE_CODE_DONT_INHERIT_ENV"};
  claude.Caps.Hooks = claude.Caps.Resume = claude.Caps.Transcript = claude.Caps.Trust = true;
  claude.Caps.Context = kContextHook;
  // Until its first lifecycle event the screen is read: the folder trust
  // question comes before any. Claude Code's choice menus end with "Enter to
  // confirm", but it moves the cursor up over its choices afterwards, which
  // the screen reading takes as a redraw from there: of the trust question
  // the link to its security guide is what stays on the lines read.
  claude.Patterns.Waiting = {"trust this folder", "enter to confirm", "security guide"};
  WakeRule cw;
  cw.Version = "claude-code-untested-1";
  cw.Source = kWakeSourceBuiltin;
  // The second prompt is U+276F, the heavy angle bracket, written as an escape so that the source
  // stays plain ASCII. The tests compare its UTF-8 bytes.
  cw.Prompts = {">", "\u276F"};
  cw.Footers = {"? for shortcuts"};
  cw.Boxed = true;
  cw.RequireFooter = true;
  // "enter to confirm" and "trust this folder" also appear in the waiting patterns above. A user's
  // edited rule can add to this list, but mergeWake puts back whatever it leaves out.
  cw.Forbid = {"esc to interrupt",  "do you want",         "(y/n)",
               "enter to confirm",  "esc to cancel",       "do you trust",
               "trust this folder", "select login method", "press enter to continue",
               "ctrl+g to edit",    "-- insert --"};
  claude.Wake = std::move(cw);
  out.push_back(std::move(claude));

  Spec codex = cli("codex", "Codex", "npm install -g @openai/codex");
  // The prompt is positional here, as for Claude Code and Cursor Agent, and those three leave
  // NoDashDash unset. The agents that take the prompt as a flag's value set it.
  codex.Args = {modelGroup(), plain("{{prompt}}")};
  codex.Caps.Context = kContextPrompt;
  codex.Models = {cliDefault(),
                  model("gpt-6-astra", "GPT-6 Astra", "most capable, and the dearest", "top"),
                  model("gpt-5.6-sol", "GPT-5.6 Sol", "for complex coding", "top"),
                  model("gpt-5.6-terra", "GPT-5.6 Terra", "the everyday one", "mid"),
                  model("gpt-5.6-luna", "GPT-5.6 Luna", "fastest and cheapest", "small")};
  out.push_back(std::move(codex));

  Spec gemini = cli("gemini", "Gemini CLI", "npm install -g @google/gemini-cli");
  gemini.Args = {modelGroup(), group("prompt", {"-i", "{{prompt}}"})};
  gemini.Caps.Context = kContextPrompt;
  gemini.NoDashDash = true;
  gemini.Models = {cliDefault(),
                   model("auto", "Auto", "Gemini CLI chooses Pro or Flash itself", ""),
                   model("gemini-2.5-pro", "Gemini 2.5 Pro", "", "top"),
                   model("gemini-2.5-flash", "Gemini 2.5 Flash", "cheaper and quicker", "mid")};
  out.push_back(std::move(gemini));

  Spec aider = cli("aider", "Aider", "python -m pip install aider-install && aider-install");
  aider.Args = {modelGroup(), group("prompt", {"--message", "{{prompt}}"})};
  aider.Caps.Context = kContextTask;
  aider.Caps.TextWake = true;
  aider.NoDashDash = true;
  aider.Models = {cliDefault()};
  out.push_back(std::move(aider));

  // Has no model list, not even the "Default" entry, and the tests expect it empty.
  Spec opencode = cli("opencode", "opencode", kOpencodeInstall);
  opencode.Args = {modelGroup(), group("prompt", {"--prompt", "{{prompt}}"})};
  opencode.Caps.Context = kContextPrompt;
  opencode.NoDashDash = true;
  out.push_back(std::move(opencode));

  Spec cursor = cli("cursor-agent", "Cursor Agent", kCursorInstall);
  cursor.Args = {modelGroup(), plain("{{prompt}}")};
  cursor.Caps.Context = kContextPrompt;
  out.push_back(std::move(cursor));

  out.push_back(structured("opencode-acp", "opencode (structured)", "opencode", "none", "", true,
                           kOpencodeInstall));
  Spec gacp = structured("gemini-acp", "Gemini CLI (structured)", "gemini", "external",
                         "Run `gemini` once in a terminal and sign in.", false,
                         "npm install -g @google/gemini-cli");
  // Hidden keeps the agent out of Visible and the fallback choices even when structured agents are
  // switched on. Find still returns it, so a request by its exact id resolves.
  gacp.Hidden = true;
  out.push_back(std::move(gacp));
  Spec cacp = structured("codex-acp", "Codex (structured)", "codex", "external",
                         "Run `codex login` in a terminal.", false,
                         "npm install --prefix <folder> @agentclientprotocol/codex-acp@2.2.2");
  cacp.Hidden = true;
  out.push_back(std::move(cacp));

  // The default model is named explicitly because normalize would otherwise take the first in the
  // list, here claude-opus-5 instead of claude-sonnet-5.
  out.push_back(api("anthropic", "Claude API", "anthropic", {"ANTHROPIC_API_KEY"},
                    "claude-sonnet-5", "set a key with `quillmoor keys set anthropic`",
                    {model("claude-opus-5", "Opus 5", "most capable", "top"),
                     model("claude-sonnet-5", "Sonnet 5", "the everyday one", "mid"),
                     model("claude-haiku-4-5-20251001", "Haiku 4.5", "fastest", "small")}));
  out.push_back(api("openai", "OpenAI API", "openai", {"OPENAI_API_KEY"}, "gpt-5.6-terra",
                    "set a key with `quillmoor keys set openai`",
                    {model("gpt-6-astra", "GPT-6 Astra", "most capable, and the dearest", "top"),
                     model("gpt-5.6-sol", "GPT-5.6 Sol", "for complex work", "top"),
                     model("gpt-5.6-terra", "GPT-5.6 Terra", "the everyday one", "mid"),
                     model("gpt-5.6-luna", "GPT-5.6 Luna", "fastest and cheapest", "small")}));
  out.push_back(api(
      "google", "Gemini API", "gemini", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}, "gemini-3.8-flash",
      "set a key with `quillmoor keys set google`",
      {model("gemini-3.1-pro-preview", "Gemini 3.1 Pro", "most capable; a preview", "top"),
       model("gemini-3.8-flash", "Gemini 3.8 Flash", "the everyday one", "mid"),
       model("gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite", "fastest and cheapest", "small")}));
  // Speaks the same wire as the OpenAI entry but names no key variable or model. With an empty
  // list normalize has nothing to pick, so DefaultModel stays empty.
  out.push_back(api("openai-compatible", "OpenAI-compatible endpoint", "openai", {}, "",
                    "give it an address: pick it here and type one, such as "
                    "http://127.0.0.1:11434/v1, or run `quillmoor keys endpoint "
                    "openai-compatible <address>`",
                    {}));
  return out;
}

std::vector<Arg> chatArgs(std::string_view id, std::string_view wire, std::string_view base_url,
                          const std::vector<std::string>& key_env, bool resume) {
  std::vector<Arg> out = {plain("--agent"), plain(std::string(id))};
  if (!wire.empty()) {
    out.push_back(plain("--wire"));
    out.push_back(plain(std::string(wire)));
  }
  if (!base_url.empty()) {
    out.push_back(plain("--base-url"));
    out.push_back(plain(std::string(base_url)));
  }
  // Filters the key variables by wire and address. In the tests, an agent with an empty wire and a
  // local address keeps openai_api_key and MY_KEY but loses ANTHROPIC_API_KEY.
  std::vector<std::string> own = OwnKeyEnv(wire, base_url, key_env);
  if (!own.empty()) {
    out.push_back(plain("--key-env"));
    // The names go in one comma-separated argument, so the flag takes a single value however many
    // there are.
    out.push_back(plain(base::Join(own, ",")));
  }
  out.push_back(modelGroup());
  out.push_back(group("session", {"--session", "{{session}}"}));
  // The last argument is where the two templates differ: a fresh start carries the prompt, a
  // resumed one the bare flag, with the session named by the group before it.
  out.push_back(plain(resume ? "--resume" : "{{prompt}}"));
  return out;
}

}  // namespace quillmoor::agent
