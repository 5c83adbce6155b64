/*
 * Checks the action table and the whole path from page source to JSON. The first tests feed small
 * strings to the internal functions and compare exact output or error text, so a change of wording
 * in a message or label shows up here. The last two run on the real embedded pages and share the
 * one cached result of Pages(), so a mistake in a single page makes both fail.
 */
#include "help/help.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "help/actions.h"

namespace quillmoor::help {
namespace {

// The count, the first row and the last row are pinned, so adding an action or moving one to
// either end means updating this test.
TEST(ActionsTest, TableShape) {
  ASSERT_EQ(Actions().size(), 58u);
  EXPECT_EQ(Actions().front().id, "splitRight");
  EXPECT_EQ(Actions().back().confirm, "Stop every agent in every open project?");
  ASSERT_NE(FindAction("closeFinishedPanes"), nullptr);
  EXPECT_EQ(FindAction("closeFinishedPanes")->Name(), "Close finished panes");
  EXPECT_EQ(FindAction("zoomPane")->Name(), "Zoom pane");
  EXPECT_EQ(FindAction("nope"), nullptr);
  // A row whose section is not in Sections() would be left out of {{keys}} without an error, so
  // each row is checked here.
  for (const Key& k : Actions()) {
    bool known = false;
    for (std::string_view s : Sections()) known = known || s == k.section;
    EXPECT_TRUE(known) << k.id;
  }
}

// Covers an action with a chord, one without, a label cut at its dash, text around a placeholder,
// and one section's table with its rows in table order.
TEST(ExpandTest, Placeholders) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"[[key:worktrees]]", "<kbd>Ctrl+Shift+G</kbd>"},
      {"[[action:splitRightShell]]", "**Split right (shell)**"},
      {"[[action:closeFinishedPanes]]", "**Close finished panes**"},
      {"a [[action:zoomPane]] b", "a <kbd>Ctrl+Shift+Z</kbd> b"},
      {"{{keys:Git}}",
       "| Keys | Action |\n| --- | --- |\n| <kbd>Ctrl+Shift+G</kbd> | Worktrees |\n"
       "| <kbd>Ctrl+Shift+S</kbd> | Review changes, commit and push |\n"},
  };
  for (const Case& tc : cases) {
    auto r = expand(tc.in, true);
    ASSERT_TRUE(r.has_value()) << tc.in << ": " << r.error().Text();
    EXPECT_EQ(*r, tc.out) << tc.in;
  }
  // A colon with no name after it means the whole table, the same as no colon.
  EXPECT_EQ(*expand("{{keys:}}", true), *expand("{{keys}}", true));
}

// Messages are compared in full, because they are what tells a page's author which placeholder to
// mend. The cases take in a keyless action, unknown names and placeholders that are not closed.
TEST(ExpandTest, Failures) {
  struct Case {
    std::string in, error;
  };
  const std::vector<Case> cases = {
      {"[[key:splitRightShell]]",
       "[[key:splitRightShell]]: \"Split right (shell)\" has no binding; use "
       "[[action:splitRightShell]] instead"},
      {"[[key:nothing]]", "[[key:nothing]]: no such action"},
      {"[[action:nothing]]", "[[action:nothing]]: no such action"},
      {"[[key:zoomPane", "unterminated [[key: placeholder"},
      {"{{keys:Nowhere}}", "{{keys:Nowhere}}: no such section"},
      {"{{keys", "unterminated {{keys placeholder"},
  };
  for (const Case& tc : cases) {
    auto r = expand(tc.in, true);
    ASSERT_FALSE(r.has_value()) << tc.in;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

TEST(RenderTest, PageParts) {
  // The source puts text before the heading and extra blanks around the title, and breaks the
  // first paragraph over two lines. The summary must come out as one line with the bare chord,
  // while the HTML keeps the <kbd> form.
  auto p = renderPage("t",
                      "intro\n#  A title \n\nUse [[key:worktrees]] here\nand on.\n\n- list\n\n"
                      "[out](https://example.com/x) [in](#worktrees) [[action:tilePanes]]\n");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->title, "A title");
  EXPECT_EQ(p->summary, "Use Ctrl+Shift+G here and on.");
  EXPECT_NE(
      p->html.find(
          R"(<a href="https://example.com/x" target="_blank" rel="noopener noreferrer">out</a>)"),
      std::string::npos)
      << p->html;
  // A link within the manual must stay free of the target and rel attributes that outside links
  // get.
  EXPECT_NE(p->html.find(R"(<a href="#worktrees">in</a>)"), std::string::npos) << p->html;
  EXPECT_NE(p->html.find("<strong>Tile these panes evenly</strong>"), std::string::npos);
  EXPECT_NE(p->html.find("<kbd>Ctrl+Shift+G</kbd>"), std::string::npos);

  // With a list straight after the heading there is no opening paragraph, and an empty summary is
  // not an error.
  auto list_first = renderPage("l", "# T\n\n- a list\n");
  ASSERT_TRUE(list_first.has_value());
  EXPECT_EQ(list_first->summary, "");

  auto none = renderPage("n", "no heading\n");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "help: n: no top-level heading");
  // Placeholder errors reach the caller with the page's slug in front.
  auto bad = renderPage("b", "# T\n\n[[key:splitRightShell]]\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("help: b: [[key:splitRightShell]]"));
}

TEST(RenderTest, TablesStrikethroughAndPlainText) {
  // The table and the struck-out text need the two attached extensions, and the raw span needs the
  // option that keeps HTML.
  auto html = toHTML("| a | b |\n| --- | --- |\n| 1 | 2 |\n\n~~gone~~ <span>raw</span>\n");
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<table>"), std::string::npos);
  EXPECT_NE(html->find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(html->find("<span>raw</span>"), std::string::npos);
  // "&nbsp;" is not among the decoded entities and has to pass through unchanged; the newline and
  // the opening tag between the paragraphs shrink to one space.
  EXPECT_EQ(plainText("<p>a &amp; b</p>\n<p>c&nbsp;&#39;d&#34;</p>"), "a & b c&nbsp;'d\"");
  EXPECT_EQ(plainText("x</b>y"), "xy");
}

// The shortcut tables list what the window offers: not the keys it leaves to
// the terminal for another interface, nor the surfaces this build lacks.
TEST(PagesTest, TheShortcutTablesListOnlyWhatTheWindowOffers) {
  auto pages = Pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().Text();
  std::string text;
  // If no page had this slug, the text would stay empty and the first loop below would fail, so
  // the checks for absent entries cannot pass for want of a page.
  for (const Page& p : **pages) {
    if (p.slug == "shortcuts") text = p.text;
  }
  for (const char* shown : {"Zoom pane", "Select tab by number", "Help", "Quit"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
  // Both labels and chords are looked for, since a row left in by mistake would bring its chord
  // along.
  for (const char* left : {"Next agent that needs you", "Message the manager", "Quillmoor Remote",
                           "Helper apps", "Ctrl+Shift+U", "Ctrl+Shift+H"}) {
    EXPECT_EQ(text.find(left), std::string::npos) << left;
  }
}

TEST(PagesTest, EveryPageRendersInOrder) {
  auto pages = Pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().Text();
  ASSERT_EQ((*pages)->size(), 23u);
  EXPECT_EQ((*pages)->front().slug, "getting-started");
  EXPECT_EQ((*pages)->front().title, "Getting started");
  for (size_t i = 0; i < PageSlugs().size(); ++i) EXPECT_EQ((**pages)[i].slug, PageSlugs()[i]);
  auto again = Pages();
  ASSERT_TRUE(again.has_value());
  // Equal pointers show that the second call shares the first list and does not render again.
  EXPECT_EQ(again->get(), pages->get());
  auto doc = PagesJSON();
  ASSERT_TRUE(doc.has_value());
  // Parsing the document back shows that it is well-formed JSON with one entry for each page.
  auto v = base::Parse(**doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["pages"].size(), 23u);
}

}  // namespace
}  // namespace quillmoor::help
