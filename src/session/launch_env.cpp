#include "session/launch_env.h"

#include <algorithm>
#include <unordered_set>

extern char** environ;

namespace quillmoor::session {

namespace {

// Variables never passed to a pane.
constexpr std::string_view kDropped[] = {
    // Claude Code's session variables: a Claude Code started in a pane would
    // take itself for a child of the session the instance was started from.
    "CLAUDECODE",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_CODE_DONT_INHERIT_ENV",
    // The chat command's endpoint overrides, current and former names: each
    // API pane gets its own endpoint from its agent.
    "QUILLMOOR_BASE_URL",
    "QUILLMOOR_WIRE",
    "QUILLMOOR_KEY_ENV",
    "VESKO_BASE_URL",
    "VESKO_WIRE",
    "VESKO_KEY_ENV",
    // The terminal the instance was started from; the pane's terminal is ours.
    "TERM_PROGRAM",
    "TERM_PROGRAM_VERSION",
    "LC_TERMINAL",
    "LC_TERMINAL_VERSION",
    "TMUX",
    "TMUX_PANE",
    "STY",
    "KONSOLE_VERSION",
    "GNOME_TERMINAL_SERVICE",
    "XTERM_VERSION",
};

// The text before the first "=", or nothing for an entry without one.
bool nameOf(std::string_view entry, std::string_view* name) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  *name = entry.substr(0, eq);
  return true;
}

// Every form the argument builder expands counts: an If with braces, and a
// token with white space inside them. Otherwise a template that writes one
// would get no value for it, and the flag before it would take the next
// argument (the prompt) as its value.
bool mentions(const agent::Arg& arg, const agent::Tokens& probe, std::string_view mark) {
  if (!arg.If.empty() && probe.Value(arg.If) == mark) return true;
  if (probe.Expand(arg.Value).find(mark) != std::string::npos) return true;
  return std::any_of(arg.Args.begin(), arg.Args.end(),
                     [&](const agent::Arg& a) { return mentions(a, probe, mark); });
}

}  // namespace

std::vector<std::string> layerEnv(const std::vector<std::vector<std::string>>& layers) {
  std::vector<std::string> taken;
  std::unordered_set<std::string_view> seen;
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    for (auto e = layer->rbegin(); e != layer->rend(); ++e) {
      std::string_view name;
      if (nameOf(*e, &name) && !seen.insert(name).second) continue;
      taken.push_back(*e);
    }
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::vector<std::string> envStrippingFrom(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& strip,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> layered =
      layerEnv({{"TERM=xterm-256color", "COLORTERM=truecolor"}, extra});
  std::unordered_set<std::string_view> drop(std::begin(kDropped), std::end(kDropped));
  drop.insert(strip.begin(), strip.end());
  for (const std::string& e : layered) {
    std::string_view name;
    if (nameOf(e, &name)) drop.insert(name);
  }
  std::vector<std::string> out;
  for (const std::string& e : inherited) {
    std::string_view name;
    if (!nameOf(e, &name) || !drop.contains(name)) out.push_back(e);
  }
  out.insert(out.end(), std::make_move_iterator(layered.begin()),
             std::make_move_iterator(layered.end()));
  return out;
}

std::vector<std::string> EnvStripping(const std::vector<std::string>& strip,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  return envStrippingFrom(inherited, strip, extra);
}

std::vector<std::string> shellArgsFor(const Getenv& getenv, const LookPath& look_path) {
  std::string shell = getenv("SHELL");
  if (!shell.empty() && look_path(shell)) return {std::move(shell), "-l"};
  return {"/bin/sh"};
}

std::string chatExeFor(std::string_view exe) { return std::string(exe); }

bool mentionsToken(const std::vector<agent::Arg>& args, std::string_view name) {
  // A value no template holds, given to the named token alone.
  const std::string mark = "\x01token\x01";
  agent::Tokens probe;
  bool known = false;
  for (std::string* slot :
       {&probe.Session, &probe.Model, &probe.Settings, &probe.Prompt, &probe.Cwd, &probe.Pane}) {
    *slot = mark;
    if (probe.Value(name) == mark) {
      known = true;
      break;
    }
    slot->clear();
  }
  if (!known) return false;
  return std::any_of(args.begin(), args.end(),
                     [&](const agent::Arg& a) { return mentions(a, probe, mark); });
}

bool WantsSettings(const agent::Spec& spec) {
  return mentionsToken(spec.Args, "settings") || mentionsToken(spec.ResumeArgs, "settings");
}

proctree::Command ClaudeShellCommand(std::string_view line) {
  proctree::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", std::string(line)};
  return cmd;
}

}  // namespace quillmoor::session
