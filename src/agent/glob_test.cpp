/*
 * Runs a table of patterns and names through both glob functions, covering matches, mismatches and
 * malformed patterns.
 */
#include "agent/glob.h"

#include <gtest/gtest.h>

namespace quillmoor::agent {
namespace {

TEST(Glob, MatchAndWellFormed) {
  struct Case {
    std::string pattern, name;
    std::optional<bool> want;  // nullopt: malformed
  };
  const std::vector<Case> cases = {
      {"*.sql", "x.sql", true},
      {"*.sql", "a/x.sql", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*", "", true},
      {"", "", true},
      {"[", "a", std::nullopt},
      {"[]", "a", std::nullopt},
      {"[a-", "a", std::nullopt},
      {"[-a]", "a", std::nullopt},
      {"ab\\", "ab", std::nullopt},
      {"x*[", "y", std::nullopt},  // malformed even where the start already failed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
    // Whether a pattern is well formed must not depend on the name, so each row's expected answer
    // serves for this check too: false counts as well formed, and only nullopt as malformed.
    EXPECT_EQ(validGlob(c.pattern), c.want.has_value()) << c.pattern;
  }
}

}  // namespace
}  // namespace quillmoor::agent
