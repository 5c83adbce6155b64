/*
 * Builds the command line for one start of an agent and expands variables and a leading tilde in
 * configured text. BuildArgv picks a template and appendArgs walks it, asking Tokens::Value
 * whether an element is kept and Tokens::Expand for its text. Both expansion loops copy the text
 * between matches and go on behind each match in the source, so an inserted value is not expanded
 * again.
 */
#include "agent/spec.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::agent {
namespace {

// Tokens::Value relies on this order by index, and tokenRe spells the same names in its pattern,
// so a new token needs a change in all three places.
constexpr std::string_view kTokenNames[] = {"session", "model", "settings",
                                            "prompt",  "cwd",   "pane"};

// A well-formed token; the name is captured.
const RE2& tokenRe() {
  static const RE2 re(R"(\{\{\s*(session|model|settings|prompt|cwd|pane)\s*\}\})");
  return re;
}

// %NAME% (parentheses allowed, as in ProgramFiles(x86)), ${NAME} and $NAME,
// tried in that order at one position.
const RE2& varRe() {
  static const RE2 re(
      R"(%[A-Za-z_][A-Za-z0-9_()]*%|\$\{[A-Za-z_][A-Za-z0-9_]*\}|\$[A-Za-z_][A-Za-z0-9_]*)");
  return re;
}

// cut is a set of characters, not a prefix: "{{ model }}" cut by "{}" leaves " model ", spaces
// included. The result points into s.
std::string_view trimChars(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The whole value must be the token: "{{ prompt }}" counts, "--ask={{prompt}}" does not.
bool isPromptArg(std::string_view value) {
  std::string name;
  return RE2::FullMatch(value, tokenRe(), &name) && name == "prompt";
}

void appendArgs(const std::vector<Arg>& list, bool in_group, const Spec& spec, const Tokens& tokens,
                std::vector<std::string>& out) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Arg& a = list[i];
    // An unknown token name reads as empty, so its element is dropped; on a group this drops all
    // its arguments.
    if (!a.If.empty() && tokens.Value(a.If).empty()) continue;
    if (!a.Args.empty()) {
      appendArgs(a.Args, true, spec, tokens, out);
      continue;
    }
    if (a.Value.empty()) continue;
    std::string text = tokens.Expand(a.Value);
    // No empty argument is passed on. With no model, a lone "{{model}}" vanishes but a separate
    // "--model" before it would stay, which is why such pairs belong in a group with a condition.
    if (text.empty()) continue;
    // Inside a group only the first element can be a bare prompt: a prompt
    // after a flag is that flag's value and cannot be mistaken for an option.
    bool prompt_arg = isPromptArg(a.Value) && (!in_group || i == 0);
    // The prompt "-v is broken" becomes the two arguments "--" and "-v is broken".
    if (prompt_arg && !spec.NoDashDash && text.front() == '-') out.emplace_back("--");
    out.push_back(std::move(text));
  }
}

}  // namespace

std::string Tokens::Value(std::string_view name) const {
  std::string n = base::TrimSpace(trimChars(name, "{}"));
  if (n == kTokenNames[0]) return Session;
  if (n == kTokenNames[1]) return Model;
  if (n == kTokenNames[2]) return Settings;
  if (n == kTokenNames[3]) return Prompt;
  if (n == kTokenNames[4]) return Cwd;
  if (n == kTokenNames[5]) return Pane;
  return "";
}

std::string Tokens::Expand(std::string_view text) const {
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && tokenRe().Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += Value(std::string_view(m.data(), m.size()));
    // A prompt that itself contains "{{cwd}}" therefore reaches the agent as typed.
    pos = start + m.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool Spec::OffersWakeText() const { return Caps.TextWake || Runner == kRunnerACP; }

std::vector<std::string> BuildArgv(bool resume, const Spec& spec, const Tokens& tokens) {
  const std::vector<Arg>& tmpl = resume && !spec.ResumeArgs.empty() ? spec.ResumeArgs : spec.Args;
  std::vector<std::string> out;
  if (spec.Runner == kRunnerACP) return out;
  if (spec.Runner != kRunnerAPI && !spec.Exe.empty()) out.push_back(spec.Exe);
  appendArgs(tmpl, false, spec, tokens, out);
  return out;
}

std::string expandVars(std::string_view s) {
  std::string out;
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < s.size() && varRe().Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - s.data());
    std::string_view match(m.data(), m.size());
    out.append(s.substr(pos, start - pos));
    // "${HOME}" gives HOME, and "%ProgramFiles(x86)%" keeps its parentheses.
    std::string name(trimChars(match, "%${}"));
    std::string value;
    if (base::LookupEnv(name.c_str(), &value)) {
      out += value;
    } else {
      out.append(match);
    }
    pos = start + m.size();
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

std::string expandExe(std::string_view s) {
  std::string v(s);
  if (v == "~" || base::HasPrefix(v, "~/") || base::HasPrefix(v, "~\\")) {
    // Only the tilde is cut, so with the home folder /home/u, "~/bin/x" becomes "/home/u/bin/x". A
    // form such as "~bob/x" does not get here.
    if (auto home = base::HomeDir(); home) v = *home + v.substr(1);
  }
  return expandVars(v);
}

}  // namespace quillmoor::agent
