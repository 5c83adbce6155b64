// Typed-wake screen rules: whether an idle agent sits at its empty input
// prompt with nothing else on screen waiting for an answer, so that a line can
// be typed into its terminal safely.
//
// A WakeRule describes, per agent, what that safe state looks like on the last
// lines of the screen; Judge compares a screen tail with the rule. Only a rule
// that is both marked tested and shipped unedited with the program may answer
// kOk: everything else is at best kUnknown, so a guessed rule never types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::agent {

// The answer of a wake rule. Stored as an integer; any number other than the
// three below reads "unknown".
enum class WakeVerdict : int {
  kUnknown = 0,  // no rule, no prompt in the rule, or a result that may not be trusted
  kNo = 1,       // the screen does not show a safe prompt
  kOk = 2,       // safe to type
};

// "unknown", "no" or "ok".
std::string_view String(WakeVerdict v);

// Where a rule comes from; set by the catalog, never read from agents.json.
inline constexpr std::string_view kWakeSourceBuiltin = "built-in";
inline constexpr std::string_view kWakeSourceBuiltinEdited = "built-in, edited";
inline constexpr std::string_view kWakeSourceUser = "user";

struct WakeJudgement {
  WakeVerdict Verdict = WakeVerdict::kUnknown;
  // The prompt line as it stood on screen, trimmed; set only with kOk.
  std::string PromptLine;
};

// JSON keys: version, tested, prompts, footers, boxed, requireFooter,
// statusLine, forbid (each left out when empty). source is not written.
struct WakeRule {
  std::string Version;
  bool Tested = false;
  std::vector<std::string> Prompts;  // the empty input line, one entry per accepted form
  std::vector<std::string> Footers;  // lines that may stand below the prompt
  bool Boxed = false;                // prompt alone in the middle of a three-line box
  bool RequireFooter = false;        // at least one footer line must be present
  bool StatusLine = false;           // non-blank line above the prompt, blank above that
  std::vector<std::string> Forbid;   // phrases that anywhere in the tail rule a wake out
  std::string Source;                // kWakeSource...

  // Judges the last lines of the agent's screen, top to bottom.
  WakeJudgement Judge(const std::vector<std::string>& lines) const;

  bool operator==(const WakeRule&) const = default;
};

// Judge for an agent that may have no rule: no rule gives kUnknown.
WakeJudgement Judge(const WakeRule* rule, const std::vector<std::string>& lines);
inline WakeJudgement Judge(const std::optional<WakeRule>& rule,
                           const std::vector<std::string>& lines) {
  return Judge(rule ? &*rule : nullptr, lines);
}

// Whether two rules have the same shape: both absent, or equal in version,
// flags and the three phrase lists as written. tested and source are ignored.
// The catalog uses it to tell an edited built-in rule from an untouched one.
bool sameShape(const WakeRule* a, const WakeRule* b);
inline bool sameShape(const std::optional<WakeRule>& a, const std::optional<WakeRule>& b) {
  return sameShape(a ? &*a : nullptr, b ? &*b : nullptr);
}

}  // namespace quillmoor::agent
