/*
 * Feeds short lists of text lines to wake rules copied from the built-in table and checks the
 * verdict and prompt line that come back. The helpers change only their own copy of a rule or of
 * the idle lines, so each case starts from the same base. One table drives WakeRule::Judge; the
 * smaller tests cover the free Judge on an absent rule, the words for verdicts, and sameShape.
 */
#include "agent/wake.h"

#include <gtest/gtest.h>

#include "agent/builtins.h"

namespace quillmoor::agent {
namespace {

using Lines = std::vector<std::string>;

// The rule is picked by position, so reordering Builtins() changes what these tests exercise.
// Entry 0 must have a Wake rule, since the optional is dereferenced unchecked.
WakeRule claudeRule(bool tested, std::string source = "built-in") {
  WakeRule r = *Builtins()[0].Wake;
  r.Tested = tested;
  r.Source = std::move(source);
  return r;
}

// Needs at least ten built-in entries, the tenth with a Wake rule. Source stays as the table has
// it.
WakeRule chatRule(bool tested) {
  WakeRule r = *Builtins()[9].Wake;
  r.Tested = tested;
  return r;
}

// The base that a tested built-in rule answers with kOk. Cases replace lines by index: 0 is plain
// output, 2 to 4 are the box, 5 is the footer. The prompt line ends in two spaces that the
// expected PromptLine lacks, which pins the trimming.
const Lines kClaudeIdle = {"Done. The tests pass.",
                           "",
                           "\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAE",  // ╭───╮
                           "\xE2\x94\x82 >                \xE2\x94\x82  ",  // │ > │
                           "\xE2\x95\xB0\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAF",  // ╰───╯
                           "  ? for shortcuts"};

// Takes the lines by value, so kClaudeIdle stays intact and calls can be nested to change two
// lines. The index is unchecked and must be below the size.
Lines with(Lines l, size_t i, std::string s) {
  l[i] = std::move(s);
  return l;
}

struct Case {
  std::string name;
  WakeRule rule;
  Lines lines;
  WakeVerdict want;
  // Cases that don't expect kOk leave this empty, and the loop then requires an empty PromptLine
  // too.
  std::string prompt = "";
};

TEST(Judge, Table) {
  const std::string box_top = kClaudeIdle[2];
  const std::string box_bottom = kClaudeIdle[4];
  WakeRule blank_prompts = chatRule(true);
  // With nothing but blank prompts the answer is kUnknown, on the same three lines that the
  // unchanged chat rule accepts.
  blank_prompts.Prompts = {"  ", ""};
  WakeRule upper = chatRule(true);
  // Matches the line "  You >  " despite case and outer spaces; the reported prompt is "You >",
  // trimmed but in the case of the line, not of the rule.
  upper.Prompts = {"  YOU >  "};
  WakeRule double_space = claudeRule(true);
  // Runs of spaces in the lines are folded before the search but the phrase is not, so two spaces
  // here can't match even a line reading "esc  to".
  double_space.Forbid = {"esc  to"};

  const std::vector<Case> cases = {
      {"untested built-in rule never says ok", claudeRule(false), kClaudeIdle,
       WakeVerdict::kUnknown},
      {"tested built-in rule", claudeRule(true), kClaudeIdle, WakeVerdict::kOk,
       "\xE2\x94\x82 >                \xE2\x94\x82"},
      {"user rule", claudeRule(true, "user"), kClaudeIdle, WakeVerdict::kUnknown},
      {"edited built-in rule", claudeRule(true, "built-in, edited"), kClaudeIdle,
       WakeVerdict::kUnknown},
      {"no is not hidden by the trust step", claudeRule(false), with(kClaudeIdle, 0, "Do you want"),
       WakeVerdict::kNo},
      {"text typed after the prompt", claudeRule(true),
       with(kClaudeIdle, 3, "\xE2\x94\x82 > fix it \xE2\x94\x82"), WakeVerdict::kNo},
      {"forbidden phrase anywhere", claudeRule(true), with(kClaudeIdle, 0, "  (ESC to interrupt)"),
       WakeVerdict::kNo},
      {"forbidden phrase across a line end", claudeRule(true),
       with(with(kClaudeIdle, 0, "press esc"), 1, "  to   interrupt"), WakeVerdict::kNo},
      {"forbidden phrase with two spaces never matches", double_space,
       with(kClaudeIdle, 0, "esc  to"), WakeVerdict::kOk,
       "\xE2\x94\x82 >                \xE2\x94\x82"},
      {"footer required", claudeRule(true), Lines(kClaudeIdle.begin(), kClaudeIdle.end() - 1),
       WakeVerdict::kNo},
      {"letter beside the box bottom", claudeRule(true), with(kClaudeIdle, 4, box_bottom + "x"),
       WakeVerdict::kNo},
      {"tab in a border line", claudeRule(true),
       with(kClaudeIdle, 2, "\xE2\x95\xAD\xE2\x94\x80\t\xE2\x94\x80\xE2\x95\xAE"),
       WakeVerdict::kNo},
      {"box bottom on the second line", claudeRule(true),
       Lines{"\xE2\x94\x82 > \xE2\x94\x82", box_bottom, "? for shortcuts"}, WakeVerdict::kNo},
      {"second prompt form", claudeRule(true),
       Lines{box_top, "\xE2\x94\x82 \xE2\x9D\xAF \xE2\x94\x82", box_bottom, "? for shortcuts"},
       WakeVerdict::kOk, "\xE2\x94\x82 \xE2\x9D\xAF \xE2\x94\x82"},
      {"empty tail", claudeRule(true), Lines{}, WakeVerdict::kNo},
      {"blank tail", claudeRule(true), Lines{"", "  ", "\t"}, WakeVerdict::kNo},
      {"only footers", claudeRule(true), Lines{"? for shortcuts", " "}, WakeVerdict::kNo},
      {"blank prompts", blank_prompts, Lines{"", "ready", "you >"}, WakeVerdict::kUnknown},
      {"chat prompt under a status line", chatRule(true), Lines{"", "ready", "you >"},
       WakeVerdict::kOk, "you >"},
      {"letter case does not matter", upper, Lines{"x", "", "READY", "  You >  "}, WakeVerdict::kOk,
       "You >"},
      {"status line missing", chatRule(true), Lines{"", "", "you >"}, WakeVerdict::kNo},
      {"no blank line above the status line", chatRule(true), Lines{"x", "ready", "you >"},
       WakeVerdict::kNo},
      {"prompt on the second line", chatRule(true), Lines{"ready", "you >"}, WakeVerdict::kNo},
      {"chat approval question", chatRule(true), Lines{"", "[y] yes  [n] no (enter)", "you >"},
       WakeVerdict::kNo},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all cases share the same two expectations.
    SCOPED_TRACE(c.name);
    WakeJudgement j = c.rule.Judge(c.lines);
    EXPECT_EQ(String(j.Verdict), String(c.want));
    EXPECT_EQ(j.PromptLine, c.prompt);
  }
}

TEST(Judge, AbsentRule) {
  EXPECT_EQ(Judge(std::optional<WakeRule>{}, kClaudeIdle).Verdict, WakeVerdict::kUnknown);
  // An absent rule gives kUnknown even for an empty tail, where a present rule answers kNo.
  EXPECT_EQ(Judge(nullptr, Lines{}).Verdict, WakeVerdict::kUnknown);
}

TEST(WakeVerdict, Words) {
  EXPECT_EQ(String(WakeVerdict::kUnknown), "unknown");
  EXPECT_EQ(String(WakeVerdict::kNo), "no");
  EXPECT_EQ(String(WakeVerdict::kOk), "ok");
  // A value without a word of its own falls back to "unknown".
  EXPECT_EQ(String(static_cast<WakeVerdict>(7)), "unknown");
}

TEST(SameShape, IgnoresTestedAndSource) {
  WakeRule a = claudeRule(false);
  WakeRule b = claudeRule(true, "user");
  EXPECT_TRUE(sameShape(&a, &b));
  b.Forbid.push_back("more");
  EXPECT_FALSE(sameShape(&a, &b));
  // Starting again from a copy of a undoes the previous change, so each difference is tested
  // alone.
  b = a;
  // The order of prompts is part of the shape; the rule needs at least two prompts for this swap.
  std::swap(b.Prompts[0], b.Prompts[1]);
  EXPECT_FALSE(sameShape(&a, &b));
  b = a;
  b.Prompts[0] = " > ";  // same when folded, but shapes compare as written
  EXPECT_FALSE(sameShape(&a, &b));
  EXPECT_FALSE(sameShape(&a, nullptr));
  EXPECT_TRUE(sameShape(std::optional<WakeRule>{}, std::optional<WakeRule>{}));
}

}  // namespace
}  // namespace quillmoor::agent
