// Reading a pane's screen from its raw terminal output.
//
// Agents that report nothing about their turns are read from what they write:
// stripANSI turns terminal output into plain text (carriage returns, back
// spaces and cursor moves applied the way a screen would show them, escape
// sequences dropped), and the pattern rule matches the agent's waiting and
// idle phrases against the last lines of it. The screen tail (the bottom
// lines of the screen and when they last changed) is what the typed-wake
// service judges before it types into an idle agent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/wake.h"
#include "base/clock.h"

namespace quillmoor::session {

// The bottom of a pane's screen.
struct ScreenTail {
  std::vector<std::string> Lines;  // top to bottom; empty when the screen shows nothing
  base::Clock::WallTime ChangedAt{};
};

// The screen tail judged by the agent's wake rule.
struct WakeReading {
  agent::WakeVerdict Verdict = agent::WakeVerdict::kUnknown;
  std::string Prompt;   // the prompt line the rule found
  std::string Version;  // the rule's version; empty without a rule
  std::string Source;   // the rule's source; empty without a rule
  ScreenTail Tail;
};

// Plain text of terminal output.
std::string stripANSI(std::string_view in);

// Drops everything up to and including the first line feed, when there is one.
std::string_view dropPartialLine(std::string_view b);

// Drops UTF-8 sequences cut at either end of b.
std::string_view trimPartialRunes(std::string_view b);

enum class PatternMatch { kNone, kWaiting, kIdle };

// Reads text upwards from its last line: the first line (trimmed, lower-cased,
// not empty) holding a waiting phrase gives kWaiting, one holding only an
// idle phrase kIdle. Phrases are folded (trimmed, lower-cased).
PatternMatch matchPatterns(std::string_view text, const std::vector<std::string>& waiting,
                           const std::vector<std::string>& idle);

// The screen tail's text from the newest output bytes: at most 12 lines
// joined by line feeds, trailing blanks of each line and trailing empty lines
// dropped.
std::string tailText(std::string_view newest, bool cut);

}  // namespace quillmoor::session
