#include "session/escape.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "session/ring.h"
#include "session/screen.h"
#include "session/session.h"

namespace quillmoor::session {
namespace {

// One table for the three readers of terminal bytes: the plain text, whether
// the output rang the bell, and whether the bytes as input are a terminal
// report. They share the tokenizer, so a string cut off by ESC, a BEL inside a
// string and so on read the same in all three.
TEST(EscapeTokenizerTest, OneTableForTheThreeReaders) {
  struct Case {
    std::string name;
    std::string in;
    std::string text;
    bool bell;
    bool report;
  };
  const Case cases[] = {
      {"plain text", "abc", "abc", false, false},
      {"colour", "\x1b[31mred\x1b[0m", "red", false, false},
      {"bell in text", "a\x07", "a", true, false},
      {"bell inside a control sequence", "\x1b[1\x07m", "", true, false},
      {"OSC ended by BEL", "\x1b]0;title\x07", "", false, true},
      {"OSC ended by ST", "\x1b]0;title\x1b\\", "", false, true},
      {"DCS ended by ST", "\x1bP1$r0m\x1b\\", "", false, true},
      {"BEL inside a DCS is part of it",
       "\x1bPa\x07"
       "b\x1b\\c",
       "c", false, false},
      {"BEL inside an APC is part of it",
       "\x1b_a\x07"
       "b\x1b\\",
       "", false, true},
      {"SOS is a string too", "\x1bXhidden\x1b\\shown", "shown", false, false},
      {"ESC cuts a string off and starts a sequence", "\x1b]0;t\x1b[1mx", "x", false, false},
      {"a string cut off is no report", "\x1b]11;rgb:0\x1bx", "", false, false},
      {"ESC ESC restarts the sequence", "\x1b\x1b[31mx", "x", false, false},
      {"CAN abandons a control sequence", "\x1b[3\x18x", "x", false, false},
      {"SUB abandons a string", "\x1b]0;t\x1ax", "x", false, false},
      {"charset selection", "\x1b(Bok", "ok", false, false},
      {"title split from text by ST", "a\x1b]2;t\x1b\\b", "ab", false, false},
      {"cursor position reply", "\x1b[12;40R", "", false, true},
      {"arrow key", "\x1b[A", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripANSI(c.in), c.text) << c.name;
    BellScanner scanner;
    EXPECT_EQ(scanner.scan(std::span<const char>(c.in.data(), c.in.size())), c.bell) << c.name;
    EXPECT_EQ(terminalReport(c.in), c.report) << c.name;
  }
}

// The same bytes split at every point give the same tokens.
TEST(EscapeTokenizerTest, StateCarriesAcrossChunks) {
  const std::string in = "x\x1b]0;t\x1b[?2004h\x07y\x1b[1\x07m";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    BellScanner whole, split;
    const bool want = whole.scan(std::span<const char>(in.data(), in.size()));
    bool got = split.scan(std::span<const char>(in.data(), cut));
    got = split.scan(std::span<const char>(in.data() + cut, in.size() - cut)) || got;
    EXPECT_EQ(got, want) << cut;
    EXPECT_EQ(split.modes(), whole.modes()) << cut;
  }
  BellScanner s;
  (void)s.scan(std::span<const char>(in.data(), in.size()));
  // The ESC that cut the title off began the mode change.
  EXPECT_TRUE(s.modes().bracketedPaste());
}

}  // namespace
}  // namespace quillmoor::session
