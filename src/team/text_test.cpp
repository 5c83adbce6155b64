/*
 * Table-driven checks of the team text helpers, with the input printed when a looped case fails.
 */
#include "team/text.h"

#include <gtest/gtest.h>

namespace quillmoor::team {
namespace {

TEST(PlainTextTest, Cases) {
  struct Case {
    std::string in;
    size_t limit;
    // The limit counts characters, not bytes: at 4 the accented letter stays whole, giving 4
    // characters in 5 UTF-8 bytes. At 6 the cut falls after the space behind "cd", and that space
    // is dropped.
    std::string want;
  } cases[] = {
      {" \t\n ", 10, ""},
      {"ab  cd ef", 5, "ab cd"},
      {"ab  cd ef", 6, "ab cd"},
      {"\x01x\x7f\xc2\x85y", 10, "x y"},
      {"h\u00e9llo w", 4, "h\u00e9ll"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.in, c.limit), c.want) << c.in;
}

TEST(CleanLineTest, Cases) {
  // The literal is split because a hex escape would take the following e and f as digits too.
  EXPECT_EQ(CleanLine("ab\ncd\x7f"
                      "ef",
                      64),
            "abcdef");
  std::string long_text(70, 'z');
  EXPECT_EQ(CleanLine("\t" + long_text, 64), std::string(64, 'z'));
}

TEST(AgentLabelTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"the user", "(agent) the user"},
      {"Admin!", "(agent) Admin!"},
      {std::string(70, 'n'), std::string(64, 'n')},
      {"a\tb\nc", "a b c"},
      {"reviewer", "reviewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentLabel(c.in), c.want) << c.in;
}

TEST(ImpersonatesTest, Cases) {
  for (const char* yes : {"The User", "the_user (at the window)", "YOU", "Quillmoor", "system",
                          "you at the desk", "you-at-window", "Quillmoor System", "me"}) {
    EXPECT_TRUE(Impersonates(yes)) << yes;
  }
  // Reserved words count only as whole words.
  for (const char* no : {"yours truly", "users", "planner", "systematic"}) {
    EXPECT_FALSE(Impersonates(no)) << no;
  }
}

}  // namespace
}  // namespace quillmoor::team
