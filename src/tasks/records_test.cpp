/*
 * Pins the exact values and refusal texts of the field rules, and the sentences that an actor and
 * a set of counts turn into. The parsing and cleaning tests hand a table of typed inputs, together
 * with the function under test, to runCases, which checks either the value or the error text.
 * Texts are compared whole, so rewording a refusal means changing these tables too.
 */
#include "tasks/records.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillmoor::tasks {
namespace {

struct Case {
  std::string in;
  std::optional<std::string> want;  // nullopt: refused with err
  // Compared only when want is nullopt; accepted rows leave it empty.
  std::string err;
};

// State is an alias of std::string, so ParseState runs through the same helper as the cleaners. A
// row with the wrong kind of outcome ends the table, because ASSERT returns from this function,
// while a wrong text is recorded and the next row still runs.
template <class F>
void runCases(const std::vector<Case>& cases, F f) {
  for (const auto& c : cases) {
    auto got = f(c.in);
    // Tests whether a value is expected, not whether it is empty: an empty string would be a valid
    // result to want.
    if (c.want) {
      ASSERT_TRUE(got) << base::Quote(c.in) << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << base::Quote(c.in);
    } else {
      ASSERT_FALSE(got) << base::Quote(c.in) << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.err) << base::Quote(c.in);
    }
  }
}

// Written out by hand instead of joined from States(), so a renamed or reordered state makes the
// refusal rows fail.
const std::string kStates = "planned, assigned, in-progress, in-review, done, blocked, cancelled";

// Matching ignores outer spaces, but the refusal quotes the text as typed: " doing " keeps both of
// its spaces.
TEST(ParseState, Spellings) {
  runCases(
      {
          {"  In Progress ", "in-progress", ""},
          {"in_progress", "in-progress", ""},
          {"INPROGRESS", "in-progress", ""},
          {"canceled", "cancelled", ""},
          {"Cancelled", "cancelled", ""},
          {"inreview", "in-review", ""},
          {"in review", "in-review", ""},
          {"done", "done", ""},
          {"all", std::nullopt, "\"all\" is not a task state; the states are " + kStates},
          {" doing ", std::nullopt, "\" doing \" is not a task state; the states are " + kStates},
          {"", std::nullopt, "\"\" is not a task state; the states are " + kStates},
      },
      ParseState);
}

// There are two refusals. Text of the right form whose number is zero gets the short one, and text
// of the wrong form gets the hint about T3. The "#" may follow the T but not stand before it, and
// 999999999 passes where the ten-digit 1234567890 does not. Quoting turns a newline into a space
// and cuts 70 characters to 64.
TEST(ParseID, FormsAndRefusals) {
  const std::string longer =
      " is not a task id; ids look like T3, and `quillmoor task list` shows them";
  runCases(
      {
          {"T3", "T3", ""},
          {"t3", "T3", ""},
          {"#3", "T3", ""},
          {"3", "T3", ""},
          {"T#3", "T3", ""},
          {"003", "T3", ""},
          {" #12 ", "T12", ""},
          {"\tt12\n", "T12", ""},
          {"T999999999", "T999999999", ""},
          {"T0", std::nullopt, "\"T0\" is not a task id"},
          {"#000", std::nullopt, "\"#000\" is not a task id"},
          {"T-3", std::nullopt, "\"T-3\"" + longer},
          {"1234567890", std::nullopt, "\"1234567890\"" + longer},
          {"", std::nullopt, "\"\"" + longer},
          {"#T3", std::nullopt, "\"#T3\"" + longer},
          {"TT3", std::nullopt, "\"TT3\"" + longer},
          {"T3x", std::nullopt, "\"T3x\"" + longer},
          {"a\nb", std::nullopt, "\"a b\"" + longer},
          {std::string(70, 'x'), std::nullopt, "\"" + std::string(64, 'x') + "\"" + longer},
      },
      ParseID);
}

// Unlike ParseID, idNumber neither cleans its input nor refuses it. Text it cannot read and a
// number too large for int64_t both give 0, the same as "T0", while "T-2" gives -2, so only a
// positive result names a task.
TEST(IdNumber, ReadsOnlyACapitalT) {
  struct {
    std::string id;
    int64_t want;
  } cases[] = {{"T12", 12}, {"t12", 0},  {"T3x", 0},
               {"", 0},     {"T", 0},    {"T0", 0},
               {"7", 7},    {"T-2", -2}, {"T99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(idNumber(c.id), c.want) << c.id;
}

// A hyphen may stand inside a role id but not first, 32 characters pass and 33 do not, and a
// letter outside ASCII is refused.
TEST(CleanRole, Pattern) {
  runCases(
      {
          {"  Reviewer ", "reviewer", ""},
          {"qa_2-x", "qa_2-x", ""},
          {std::string(32, 'a'), std::string(32, 'a'), ""},
          {"-lead", std::nullopt, "\"-lead\" is not a role id"},
          {"code review", std::nullopt, "\"code review\" is not a role id"},
          {std::string(33, 'a'), std::nullopt, "\"" + std::string(33, 'a') + "\" is not a role id"},
          {"", std::nullopt, "\"\" is not a role id"},
          {"rôle", std::nullopt, "\"rôle\" is not a role id"},
      },
      CleanRole);
}

// Two limits apply in turn: 800 characters as typed, then 200 after folding. So 801 spaces are
// refused as far over the limit, while 250 spaces pass the first limit and are then found empty.
TEST(CleanTitle, FoldsAndLimits) {
  const std::string longer = "the title is longer than 200 characters; put the detail in the body";
  runCases(
      {
          {"a\n\tb", "a b", ""},
          {"  Fix the token refresh  ", "Fix the token refresh", ""},
          {std::string(200, 'x'), std::string(200, 'x'), ""},
          {std::string(201, 'x'), std::nullopt, longer},
          {std::string(801, ' '), std::nullopt,
           "the title is far over the limit of 200 characters"},
          {std::string(250, ' '), std::nullopt, "the title is empty"},
          // 800 characters that fold down to 200 pass.
          {std::string(300, ' ') + std::string(200, 'y') + std::string(300, ' '),
           std::string(200, 'y'), ""},
      },
      CleanTitle);
  // Characters, not bytes: 200 two-byte letters are within the limit.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_EQ(CleanTitle(wide).value(), wide);
}

// These limits count bytes, and text of exactly the limit passes. An empty body is allowed but a
// blank note is not, and a body keeps its inner newline where a title would fold it.
TEST(CleanBodyNoteBranch, Limits) {
  EXPECT_EQ(CleanBody(" a\nb \n").value(), "a\nb");
  EXPECT_EQ(CleanBody("").value(), "");
  EXPECT_TRUE(CleanBody(std::string(16384, 'b')));
  EXPECT_EQ(CleanBody(std::string(16385, 'b')).error().Text(),
            "the body is 16385 bytes and the limit is 16384; write the detail to a file and put "
            "its path in the body");

  EXPECT_TRUE(CleanNote(std::string(4096, 'n')));
  EXPECT_EQ(CleanNote(std::string(4097, 'n')).error().Text(),
            "the note is 4097 bytes and the limit is 4096; write the detail to a file and put its "
            "path in the note");
  EXPECT_EQ(CleanNote("   ").error().Text(), "the note is empty");

  // U+0085 and U+2028 count as white space here, but the no-break space U+00A0 stays in the name.
  // The refusal shows the offending character as a plain space, so four different inputs read "a
  // b". The DEL literal is split because the b would otherwise be read as another hex digit.
  runCases(
      {
          {"feature/x", "feature/x", ""},
          {" fix-auth ", "fix-auth", ""},
          {"a\u00a0b", "a\u00a0b", ""},
          {"", std::nullopt, "the branch name is empty"},
          {"a b", std::nullopt,
           "\"a b\" is not a branch name: it has white space or a control character"},
          {"a\u0085b", std::nullopt,
           "\"a b\" is not a branch name: it has white space or a control character"},
          {"a\u2028b", std::nullopt,
           "\"a b\" is not a branch name: it has white space or a control character"},
          {"a\x7f"
           "b",
           std::nullopt, "\"a b\" is not a branch name: it has white space or a control character"},
          {std::string(201, 'b'), std::nullopt,
           "the branch name is 201 bytes and the limit is 200"},
      },
      CleanBranch);
}

// The fields are given by position: pane, role, name, User. A pane id never stands in for a
// missing name, so the second actor is "unknown" although it has pane p1.
TEST(Actor, Label) {
  EXPECT_EQ((Actor{"p1", "worker", "Ada", false}).Label(), "Ada (worker)");
  EXPECT_EQ((Actor{"p1", "", "", false}).Label(), "unknown");
  EXPECT_EQ((Actor{"p1", "", " Ada\nLovelace ", false}).Label(), "Ada Lovelace");
  EXPECT_EQ(UserActor().Label(), "the user (at the window)");
}

// Mine includes the unclaimed tasks of the actor's role, so the phrase subtracts them: 3 of Mine
// with 1 Unclaimed reads as 2 assigned and 1 for the role. With 2 and 2 nothing is left to call
// assigned, and that part is dropped.
TEST(Counts, Phrase) {
  struct {
    Counts c;
    std::string want;
  } cases[] = {
      {{}, "the board has no open tasks"},
      {{.Total = 3, .Mine = 2, .InReview = 1}, "2 tasks assigned to you, 1 in review"},
      {{.Total = 2, .Mine = 2, .Unclaimed = 2}, "2 tasks for your role, none claimed yet"},
      {{.Total = 4, .Mine = 3, .MineActive = 1, .Unclaimed = 1},
       "2 tasks assigned to you (1 in progress), 1 task for your role, not claimed yet"},
      {{.Total = 1, .Mine = 1, .MineActive = 1}, "1 task assigned to you (1 in progress)"},
      {{.Total = 5, .Unassigned = 2}, "2 planned and not assigned"},
      {{.Total = 5}, "5 open, none assigned to you or in review"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Phrase(), c.want);
}

}  // namespace
}  // namespace quillmoor::tasks
