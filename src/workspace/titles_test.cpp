/*
 * Runs summarisePrompt over a table of prompts and expected titles: cuts at a space and inside a
 * word, lengths just at and over the limit, letters of several bytes, markdown marks that are
 * dropped, and prompts that give no title.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace quillmoor::workspace {
namespace {

TEST(SummarisePromptTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Refactor the authentication module to use tokens", "Refactor the authentication…"},
      {"Fix the flaky test in the payments service please", "Fix the flaky test in the…"},
      {"## Plan\n- [ ] add **retry** to the __init__ loader", "Plan add retry to the init…"},
      {std::string(50, 'a'), std::string(28, 'a') + "…"},
      {std::string(28, 'b'), std::string(28, 'b')},
      {std::string(29, 'c'), std::string(28, 'c') + "…"},
      {"/compact now", ""},
      {"<system>hi</system>", ""},
      {"```\n```", ""},
      {"  \n\t ", ""},
      {"#hashtag", "#hashtag"},
      {"##", "##"},
      {"> quoted\n>> twice", "quoted twice"},
      {"* [x] done\n• bullet", "done bullet"},
      {"__bold__ start", "bold start"},
      {"ééééééééééééééééééééééééééééééé", "éééééééééééééééééééééééééééé…"},
  };
  // The prompt is added to the failure message, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(summarisePrompt(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmoor::workspace
