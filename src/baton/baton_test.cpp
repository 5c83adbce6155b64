/*
 * Pins down the baton's text form from both sides: the exact bytes Render writes, and what Parse
 * accepts, skips or refuses. Round trips are checked on a sample baton, on bodies that imitate the
 * format's own markers, and on mutated input. Further tests cover escaping of headings and fence
 * tags, copying through Set and Fork, and the form of ids. Most tests start from a baton built by
 * hand or a literal text, render or parse it, and compare the result field by field or as whole
 * text.
 */
#include "baton/baton.h"

#include <gtest/gtest.h>

#include "testsupport/mutate.h"

namespace quillmoor::baton {
namespace {

base::Time utcTime(const char* text) { return base::ParseRFC3339(text).value(); }

Baton sample() {
  Baton b;
  b.ID = "20260102-030405-a1b2c3";
  b.Title = "Fix the flaky login test";
  b.FromPane = "p1";
  b.FromAgent = "claude";
  b.FromModel = "opus";
  b.Cwd = "/src/app";
  b.Branch = "feature";
  b.BaseCommit = "1a2b3c4 (feature, 2 commits ahead of origin/main)";
  b.Created = utcTime("2026-01-02T03:04:05Z");
  b.Derived = {"20251231-000000-000001"};
  // The last entry is not one of the eight fixed sections, so it shows that such a key never
  // reaches the text.
  b.Sections = {{"Goal", "Make login pass."},
                {"Files touched", "- `a.go` (modified, +3 -1)"},
                {"Open questions", "_Not filled in._"},
                {"Unknown", "never written"}};
  b.Redactions = {{"api-key", 1}, {"secret-value", 2}};
  return b;
}

// The map sorts "Files touched" before "Goal", yet Goal is expected first: the order comes from
// SectionOrder, not from the map.
TEST(Baton, RenderGolden) {
  EXPECT_EQ(Render(sample()),
            "---\n"
            "id: 20260102-030405-a1b2c3\n"
            "created: 2026-01-02T03:04:05Z\n"
            "pane: p1\n"
            "agent: claude\n"
            "model: opus\n"
            "cwd: /src/app\n"
            "branch: feature\n"
            "base: 1a2b3c4 (feature, 2 commits ahead of origin/main)\n"
            "derived: 20251231-000000-000001\n"
            "redacted: api-key=1, secret-value=2\n"
            "---\n"
            "\n"
            "# Baton: Fix the flaky login test\n"
            "\n"
            "## Goal\n"
            "\n"
            "Make login pass.\n"
            "\n"
            "## Files touched\n"
            "\n"
            "- `a.go` (modified, +3 -1)\n"
            "\n"
            "## Open questions\n"
            "\n"
            "_Not filled in._\n");
}

TEST(Baton, RoundTrip) {
  Baton b = sample();
  auto back = Parse(Render(b));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ID, b.ID);
  EXPECT_EQ(back->Title, b.Title);
  EXPECT_EQ(back->FromPane, "p1");
  EXPECT_EQ(back->FromAgent, "claude");
  EXPECT_EQ(back->FromModel, "opus");
  EXPECT_EQ(back->Cwd, "/src/app");
  EXPECT_EQ(back->Branch, "feature");
  EXPECT_EQ(back->BaseCommit, b.BaseCommit);
  EXPECT_EQ(back->Created, b.Created);
  EXPECT_EQ(back->Derived, b.Derived);
  EXPECT_EQ(back->Redactions, b.Redactions);
  // The sample without its unlisted section, since Render drops that one and Parse cannot bring it
  // back.
  std::map<Section, std::string> want = {{"Goal", "Make login pass."},
                                         {"Files touched", "- `a.go` (modified, +3 -1)"},
                                         {"Open questions", "_Not filled in._"}};
  EXPECT_EQ(back->Sections, want);
  // Windows line ends read the same.
  std::string crlf;
  // Puts a carriage return before each line feed to make the Windows form of the same text.
  for (char c : Render(b)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto fromCrlf = Parse(crlf);
  ASSERT_TRUE(fromCrlf);
  EXPECT_EQ(fromCrlf->Sections, want);
  EXPECT_EQ(fromCrlf->Title, b.Title);
}

TEST(Baton, FrontMatterMarkers) {
  // Front matter with no field closes on its next line.
  auto bare = Parse("---\n---\n# Baton: x\n");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->Title, "x");
  // Three ways to have no front matter: an opening marker without its line feed, no marker at all,
  // and a block that is never closed.
  EXPECT_EQ(Parse("---").error().Text(), "not a baton: no front matter");
  EXPECT_EQ(Parse("no front matter").error().Text(), "not a baton: no front matter");
  EXPECT_EQ(Parse("---\nid: x\n").error().Text(), "not a baton: no front matter");
  // A blank line between the markers is empty front matter, not an error, and leaves the baton
  // without fields.
  auto empty = Parse("---\n\n---\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, "");
  EXPECT_TRUE(empty->Sections.empty());
}

// Render and Parse undo each other for what the builder can make, the
// front matter with no field and bodies holding front-matter lines included.
TEST(Baton, RenderAndParseAreInverse) {
  Baton empty;
  Baton body;
  body.Title = "t";
  // This baton has no id, created time or other field, so its front matter closes at once. A
  // reader that searched on for a closing line would stop inside the Goal body and take the forged
  // id, which the id comparison below would catch.
  body.Sections = {{"Goal", "---\nid: forged\n---"}, {"Where things stand", "a\n---\nb"}};
  Baton full = sample();
  full.Sections["Goal"] = "see\n---\nthere";
  for (const Baton& b : {empty, body, full}) {
    const std::string once = Render(b);
    auto back = Parse(once);
    ASSERT_TRUE(back) << once;
    // Texts are compared, not structs, because Render is not lossless: an empty title comes back
    // as "Untitled" and unlisted sections vanish.
    EXPECT_EQ(Render(*back), once);
    EXPECT_EQ(back->ID, b.ID);
  }
}

// Whatever a mutated baton file reads back as renders to a text that reads
// back as the same baton: the fixpoint holds for every input the mutation
// loop keeps, not only for those the builder makes. Run under the
// sanitizers, a fault in the reader shows as their report.
TEST(Baton, RenderOfAnyParsedTextIsAFixpoint) {
  Baton fenced = sample();
  // A seed whose body holds a front matter marker, a field, a section heading and both fence tags,
  // so mutations start near the places where escaping matters.
  fenced.Sections["Goal"] = "a\n---\nid: x\n---\n## Goal\n<baton id=\"x\">\n</baton>";
  int parsed = 0;
  const auto runs = testsupport::FuzzFor(
      "baton", {Render(sample()), Render(Baton{}), Render(fenced), "---\n---\n", "# Baton: x\n"},
      [&parsed](std::string_view in) {
        auto b = Parse(in);
        // Refused input has nothing to render, so it is passed over. The counter checked at the
        // end makes sure that some inputs did parse.
        if (!b) return;
        ++parsed;
        const std::string once = Render(*b);
        auto back = Parse(once);
        // A fatal assertion leaves only this lambda, not the whole test.
        ASSERT_TRUE(back) << once;
        ASSERT_EQ(Render(*back), once);
      });
  EXPECT_GT(runs, 0);
  EXPECT_GT(parsed, 0);
}

TEST(Baton, Tolerance) {
  auto b = Parse(
      "---\n"
      "no colon here\n"
      "unknown: kept out\n"
      "created: yesterday\n"
      "redacted: secret-value=2, api-key=two, =3\n"
      "redacted: jwt=-1\n"
      "derived: a, , b\n"
      "derived: c\n"
      "model: one\n"
      "model: two\n"
      "---\n"
      "text before any heading\n"
      "# Baton: first\n"
      "# Baton: second\n"
      "## Goal   \t\n"
      "goal line\n"
      "# Baton: not a title\n"
      "## Elsewhere\n"
      "### Goal\n"
      "## Goal\n"
      "the last Goal wins\n");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Created.IsZero());
  // Both redacted lines add to the list, in document order and unsorted. "api-key=two" has no
  // whole number and "=3" no kind, so both are dropped, while the signed count is accepted.
  EXPECT_EQ(b->Redactions, (std::vector<Redaction>{{"secret-value", 2}, {"jwt", -1}}));
  // Derived lines add up as well, and the blank piece between the commas is skipped.
  EXPECT_EQ(b->Derived, (std::vector<std::string>{"a", "b", "c"}));
  // For a plain field such as this one, the last line replaces the earlier one.
  EXPECT_EQ(b->FromModel, "two");
  EXPECT_EQ(b->Title, "second");
  // The second Goal heading replaces the first body, which had held the late title line, "##
  // Elsewhere" and "### Goal".
  EXPECT_EQ(b->section(kGoal), "the last Goal wins");
  EXPECT_EQ(b->Sections.size(), 1u);

  // With a single Goal heading the body survives, so it can be seen that the title line and the
  // unknown heading stay in it as text.
  auto first = Parse("---\n\n---\n## Goal\ngoal line\n# Baton: not a title\n## Elsewhere\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->section(kGoal), "goal line\n# Baton: not a title\n## Elsewhere");
}

TEST(Baton, UntitledAndOneLineValues) {
  Baton b;
  b.ID = "x";
  // The line break with its indent and the tab each become one space, and the zero-width space
  // disappears.
  b.Cwd = "/a\n  b\t\u200bc";
  std::string text = Render(b);
  EXPECT_NE(text.find("cwd: /a b c\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# Baton: Untitled\n"), std::string::npos);
  // The placeholder is read back as a real title, not as an empty one.
  EXPECT_EQ(Parse(text)->Title, "Untitled");
}

TEST(Baton, HeadingsInBodiesAreEscaped) {
  Baton b;
  b.ID = "x";
  // Trailing blanks do not stop a line from being a heading, so the second one is escaped too. The
  // lower-case one matches no section and stays as it is.
  b.Sections[Section(kWhereThingsStand)] = "before\n## Goal\n## Goal  \n## goal\nafter";
  std::string text = Render(b);
  EXPECT_NE(text.find("before\n\\## Goal\n\\## Goal  \n## goal\nafter\n"), std::string::npos)
      << text;
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sections.size(), 1u);
  EXPECT_EQ(back->section(kWhereThingsStand), "before\n## Goal\n## Goal  \n## goal\nafter");
  EXPECT_TRUE(knownHeading("## Goal \t\r"));
  EXPECT_FALSE(knownHeading(" ## Goal"));
  EXPECT_FALSE(knownHeading("##Goal"));
}

TEST(Baton, TagsInBodiesAreEscaped) {
  struct Case {
    std::string in, escaped, back;
  };
  // An escaped tag does not record which bracket it had, so a look-alike bracket comes back as a
  // plain "<". The slash, letters and fillers after it return unchanged.
  const Case cases[] = {
      {"end </baton> here", "end &lt;/baton> here", "end </baton> here"},
      {"<BaToN id=\"x\">", "&lt;BaToN id=\"x\">", "<BaToN id=\"x\">"},
      {"< / baton>", "&lt; / baton>", "< / baton>"},
      {"\uFF1C\uFF0F\uFF42\uFF41\uFF54\uFF4F\uFF4E\uFF1E",
       "&lt;\uFF0F\uFF42\uFF41\uFF54\uFF4F\uFF4E\uFF1E",
       "<\uFF0F\uFF42\uFF41\uFF54\uFF4F\uFF4E\uFF1E"},
      {"\u2039\u3000/baton", "&lt;\u3000/baton", "<\u3000/baton"},
      {"<batch> and a<b", "<batch> and a<b", "<batch> and a<b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeTags(c.in), c.escaped) << c.in;
    EXPECT_EQ(unescapeBody(escapeBody(c.in)), c.back) << c.in;
  }
  Baton b;
  b.ID = "x";
  b.Sections[Section(kGoal)] = "stop </baton> now";
  std::string text = Render(b);
  // The bare closing tag must not appear in the rendered text, or it would end the fence wrapped
  // around it.
  EXPECT_EQ(text.find("</baton>"), std::string::npos);
  EXPECT_EQ(Parse(text)->section(kGoal), "stop </baton> now");
}

TEST(Baton, SetAndForkLeaveTheOriginal) {
  Baton parent;
  parent.ID = "B";
  parent.Derived = {"A"};
  parent.Sections[Section(kGoal)] = "g";
  parent.Redactions = {{"jwt", 1}};
  Baton edited = parent.Set(kGoal, "  new  ");
  EXPECT_EQ(parent.section(kGoal), "g");
  // Set keeps the text as given; only the section accessor trims it.
  EXPECT_EQ(edited.Sections.at(Section(kGoal)), "  new  ");
  EXPECT_EQ(edited.section(kGoal), "new");

  const base::Time t = utcTime("2026-03-04T05:06:07Z");
  Baton child = parent.Fork(t);
  EXPECT_EQ(child.Derived, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(parent.Derived, (std::vector<std::string>{"A"}));
  // The tail is random, so only the time part can be compared, and ValidID checks the form of the
  // whole.
  EXPECT_TRUE(child.ID.starts_with("20260304-050607-")) << child.ID;
  EXPECT_TRUE(ValidID(child.ID));
  EXPECT_EQ(child.Created, t);
  EXPECT_EQ(child.Redactions, parent.Redactions);
  EXPECT_EQ(child.section(kGoal), "g");
}

TEST(Baton, Ids) {
  // A local time is written in UTC.
  base::Time t = utcTime("2026-03-04T23:30:00-02:00");
  // 23:30 at two hours behind UTC is 01:30 on the following day, so the date moves as well as the
  // hour.
  EXPECT_TRUE(NewID(t).starts_with("20260305-013000-"));
  // Both ids carry the same time, so only the random digits can make them differ.
  EXPECT_NE(NewID(t), NewID(t));
  EXPECT_TRUE(ValidID("20260102-030405-a1b2c3"));
  // Covers a path, upper-case hex, a trailing line feed, a date one digit short and the empty
  // string.
  for (const char* bad : {"../x", "20260102-030405-A1B2C3", "20260102-030405-a1b2c3\n",
                          "2026010-030405-a1b2c3", ""}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(Baton, SortRedactions) {
  std::vector<Redaction> r = {{"jwt", 1}, {"api-key", 2}, {"aws-key", 3}};
  SortRedactions(r);
  EXPECT_EQ(r, (std::vector<Redaction>{{"api-key", 2}, {"aws-key", 3}, {"jwt", 1}}));
}

}  // namespace
}  // namespace quillmoor::baton
