/*
 * Pins down the exact text the terminal printer writes. The streaming tests give a Printer a sink
 * that gathers its output in a string, feed it text in pieces, end the message and compare the
 * result with plain or ANSI-coloured text. Other tests cover whole notice lines, dim reasoning and
 * the measuring and wrapping helpers. The last one changes the process environment, since the
 * width and colour choices are read from there.
 */
#include "chat/printer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmoor::chat {
namespace {

// Gathers what a Printer writes. The sink holds a pointer to this object, so an Out must stay in
// place and outlive the Printer using it; the tests declare it first, which makes it the later one
// destroyed.
struct Out {
  std::string text;
  int writes = 0;
  Printer::Output sink() {
    return [this](std::string_view s) {
      text += s;
      ++writes;
    };
  }
};

// The printer's shaping of streamed answers, with and without colour.
TEST(Printer, ShapesStreamedText) {
  struct Case {
    std::string name;
    std::string in;
    // In columns, and a line may fill it exactly: at 20, "- one two three four" is 20 wide and
    // stays whole, while "10. one two three" is 17 and " four" would make it 22, so it wraps.
    int width;
    std::string plain;
    // Empty where the case is checked without colour alone.
    std::string coloured;
  } cases[] = {
      {"heading", "## The plan\nnext", 80, "The plan\nnext\n",
       "\33[1mThe\33[0m \33[1mplan\33[0m\nnext\n"},
      {"seven hashes stay", "####### x\n", 80, "####### x\n", "####### x\n"},
      {"bold and code", "a **bold** `code` b\n", 80, "a bold code b\n",
       "a \33[1mbold\33[0m \33[36mcode\33[0m b\n"},
      {"bold across words ends with its line", "**two words\nthen\n", 80, "two words\nthen\n",
       "\33[1mtwo\33[0m \33[1mwords\33[0m\nthen\n"},
      {"list item wraps after its marker", "- one two three four five six\n", 20,
       "- one two three four\n  five six\n", ""},
      {"numbered item of 10", "10. one two three four five\n", 20,
       "10. one two three\n    four five\n", ""},
      {"indented item keeps its indentation", "  * aa bb cc dd ee ff gg\n", 20,
       "  * aa bb cc dd ee\n    ff gg\n", ""},
      {"fence", "text\n```go\nfunc  main() {\n\n}\n```\nafter\n", 80,
       "text\nfunc  main() {\n\n}\nafter\n",
       "text\n\33[36mfunc  main() {\33[0m\n\n\33[36m}\33[0m\nafter\n"},
      {"table row as it comes", "| a  |  b |\n| -- | -- |\n", 10, "| a  |  b |\n| -- | -- |\n", ""},
      {"empty lines collapse", "\n\none\n\n\n\ntwo\n", 80, "one\n\ntwo\n", ""},
      {"escape shown, NUL replaced", "a\33[31mred\x01\n", 80, "a\u241B[31mred\uFFFD\n", ""},
      {"direction override replaced", "ab\u202Ecd\n", 80, "ab\uFFFDcd\n", ""},
      {"invalid bytes replaced", "a\xff\xfe b\n", 80, "a\uFFFD\uFFFD b\n", ""},
      {"wide characters measured two a column", "ab 漢字漢字漢字漢字漢字\n", 20,
       "ab\n漢字漢字漢字漢字漢字\n", ""},
      {"wraps at the width", "aaaa bbbb cccc dddd eeee ffff\n", 20,
       "aaaa bbbb cccc dddd\neeee ffff\n", ""},
      {"carriage returns dropped", "a\r\nb\r\n", 80, "a\nb\n", ""},
      {"unfinished line ended", "no line end", 80, "no line end\n", ""},
      {"unfinished code line", "```\ncode", 80, "code\n", "\33[36mcode\33[0m\n"},
  };
  for (const auto& c : cases) {
    for (bool colour : {false, true}) {
      if (colour && c.coloured.empty()) continue;
      Out out;
      Printer p(out.sink(), c.width, colour);
      // Fed in small pieces, as a stream arrives.
      for (size_t i = 0; i < c.in.size(); i += 3) p.text(c.in.substr(i, 3));
      // Closes what the stream left open: a last word still held back is written and its line
      // ended, so "no line end" gains a newline.
      p.endMessage();
      EXPECT_EQ(out.text, colour ? c.coloured : c.plain) << c.name << (colour ? " (colour)" : "");
    }
  }
}

// Pieces that split a word still make one word, and every operation is
// flushed so the text shows at once.
TEST(Printer, FlushesEveryPiece) {
  Out out;
  Printer p(out.sink(), 80, false);
  p.text("hel");
  EXPECT_EQ(out.text, "") << "a word is written once it ends";
  p.text("lo wor");
  // The space is held back until the next word is complete, as a line break may have to take its
  // place.
  EXPECT_EQ(out.text, "hello");
  p.text("ld\n");
  EXPECT_EQ(out.text, "hello world\n");
  p.bare(Style::kBold, "you > ");
  EXPECT_EQ(out.text, "hello world\nyou > ");
}

TEST(Printer, LinesAndBlankLines) {
  struct Case {
    std::string name;
    Style style;
    std::string text;
    bool colour;
    std::string want;
  } cases[] = {
      {"dim wrapped", Style::kDim,
       "(the API is limiting how often this key asks; trying again in 2s)", false,
       "(the API is limiting how often this key asks;\ntrying again in 2s)\n"},
      {"red wrapped, coloured", Style::kRed, "could not reach the endpoint: connection refused now",
       true, "\33[31mcould not reach the endpoint: connection\33[0m\n\33[31mrefused now\33[0m\n"},
      {"blue not wrapped", Style::kBlue, "· read_file README.md and a long description of it",
       false, "· read_file README.md and a long description of it\n"},
      {"rest of a dim text after its first line", Style::kDim,
       "one two three four five six seven eight nine ten eleven\r\nsecond", false,
       "one two three four five six seven eight nine\nten eleven\nsecond\n"},
      {"plain", Style::kPlain, "x\ry", true, "x\ny\n"},
  };
  for (const auto& c : cases) {
    Out out;
    // At 45 columns the first notice breaks after "asks;", which ends exactly in column 45; "nine"
    // ends in column 44, and " ten" would reach 48.
    Printer p(out.sink(), 45, c.colour);
    p.line(c.style, c.text);
    EXPECT_EQ(out.text, c.want) << c.name;
  }
  Out out;
  Printer p(out.sink(), 80, false);
  p.blankLine();
  EXPECT_EQ(out.text, "") << "nothing above";
  p.text("answer");
  p.endMessage();
  p.blankLine();
  p.blankLine();
  p.line(Style::kDim, "note");
  EXPECT_EQ(out.text, "answer\n\nnote\n");
}

TEST(Printer, DimReasoning) {
  Out out;
  Printer p(out.sink(), 80, true);
  p.setDim(true);
  p.text("**why** `x`\n");
  p.setDim(false);
  p.endMessage();
  // The reset after a word ends the dimming too, so the dim code is written again before the next
  // word's own style.
  EXPECT_EQ(out.text, "\33[2m\33[1mwhy\33[0m \33[2m\33[36mx\33[0m\n");
}

TEST(Printer, Helpers) {
  EXPECT_EQ(runeWidth(U'a'), 1);
  EXPECT_EQ(runeWidth(U'漢'), 2);
  EXPECT_EQ(runeWidth(U'\U0001F600'), 2);
  EXPECT_EQ(runeWidth(0x0301), 0);  // combining acute accent
  EXPECT_EQ(runeWidth(0x200D), 0);
  EXPECT_EQ(runeWidth(0xFE0F), 0);
  // 1 for the e, 0 for the combining accent and 2 for the wide character.
  EXPECT_EQ(displayWidth("e\u0301漢"), 3);
  for (const char* m : {"*", "+", "-", "\u2022", "1.", "10)", "200."})
    EXPECT_TRUE(isListMarker(m)) << m;
  for (const char* m : {"1..", ".", "a.", "--", "1"}) EXPECT_FALSE(isListMarker(m)) << m;
  // "  aa bb" fills the 7 columns exactly, and the continued line repeats the indentation.
  EXPECT_EQ(wrapNotice("  aa bb cc", 7), (std::vector<std::string>{"  aa bb", "  cc"}));
  EXPECT_EQ(wrapNotice("aaaaaaaaaa b", 5), (std::vector<std::string>{"aaaaaaaaaa", "b"}));
  EXPECT_EQ(Visible("plain\ttext\n"), "plain\ttext\n");
  EXPECT_EQ(Visible("emoji \U0001F469\u200D\U0001F4BB"), "emoji \U0001F469\u200D\U0001F4BB");
}

// QUILLMOOR_COLUMNS is asked first, then the terminal, then COLUMNS, with 80 as the fallback. A
// value that is not a number or is too narrow, as 19 and 10 are here, passes the choice on to the
// next source.
TEST(Printer, WidthAndColourFromTheEnvironment) {
  struct Case {
    const char* quill;
    const char* columns;
    int terminal;
    int want;
  } cases[] = {
      {"19", "100", 0, 100},    {nullptr, nullptr, 0, 80}, {" 120 ", "100", 0, 120},
      {nullptr, "100", 90, 90}, {nullptr, "10", 19, 80},   {"x", nullptr, 0, 80},
  };
  for (const auto& c : cases) {
    c.quill ? ::setenv("QUILLMOOR_COLUMNS", c.quill, 1) : ::unsetenv("QUILLMOOR_COLUMNS");
    c.columns ? ::setenv("COLUMNS", c.columns, 1) : ::unsetenv("COLUMNS");
    EXPECT_EQ(resolveWidth(c.terminal), c.want) << (c.quill ? c.quill : "-");
  }
  ::unsetenv("QUILLMOOR_COLUMNS");
  ::unsetenv("COLUMNS");
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColourWanted());
  ::unsetenv("NO_COLOR");
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(ColourWanted());
}

}  // namespace
}  // namespace quillmoor::chat
