/*
 * Checks how chords reduce to signatures and how binding changes are refused, stored and reported.
 * The signature cases call signatureOf alone, while the fixture cases change bindings through
 * SetBinding, ResetBinding and ResetAll and look at the result through How, Load or the raw file
 * text. The binding calls take no path, so Path() has to name the same file they use under tmp_.
 * Steps inside one case build on the bindings left by the steps before them, so their order
 * matters.
 */
#include "keybindings/keybindings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/temp_state.h"

namespace quillmoor::keybindings {
namespace {

// GoogleTest constructs the fixture anew for each TEST_F, so tmp_ lives exactly as long as one
// test.
class KeybindingsTest : public ::testing::Test {
 protected:
  std::string Path() const { return tmp_.StateDir() + "/keybindings.json"; }
  std::string Contents() const {
    std::ifstream in(Path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& text) const {
    // An ofstream does not create missing directories, so the state directory has to exist first.
    std::filesystem::create_directories(tmp_.StateDir());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following Load.
    std::ofstream(Path()) << text;
  }
  testsupport::TempState tmp_;
};

TEST(SignatureTest, Chords) {
  struct Case {
    std::string chord, sig;
  };
  // Order, case and repetition of modifiers do not matter, and a chord without modifiers keeps the
  // colon, as in ":f6". An unsupported modifier, a missing key or a range gives the empty
  // signature.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+D", "cs:d"},
      {"Shift+Ctrl+d", "cs:d"},
      {"ctrl+shift+ctrl+D", "cs:d"},
      {"F6", ":f6"},
      {"Ctrl+Shift+←", "cs:arrowleft"},
      {"Alt + 1", "a:1"},
      {"Meta+K", ""},
      {"Ctrl+", ""},
      {"Alt+1 … Alt+9", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(signatureOf(tc.chord), tc.sig) << tc.chord;
}

TEST_F(KeybindingsTest, HowNamesTheActionWithItsKeys) {
  EXPECT_EQ(How("zoomPane"), "Zoom pane (Ctrl+Shift+Z)");
  EXPECT_EQ(How("tilePanes"), "Tile these panes evenly (command palette)");
  EXPECT_EQ(How("noSuchAction"), "noSuchAction");
  ASSERT_TRUE(SetBinding("zoomPane", "Ctrl+Shift+X").has_value());
  EXPECT_EQ(How("zoomPane"), "Zoom pane (Ctrl+Shift+X)");
  // An empty chord unbinds the action, so How falls back to naming the command palette.
  ASSERT_TRUE(SetBinding("zoomPane", "").has_value());
  EXPECT_EQ(How("zoomPane"), "Zoom pane (command palette)");
}

TEST_F(KeybindingsTest, ConflictsAndOverrides) {
  std::optional<ConflictError> clash;
  auto r = SetBinding("splitRight", "Ctrl+Shift+E", &clash);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Ctrl+Shift+E is already Split down (agent)");
  ASSERT_TRUE(clash.has_value());
  EXPECT_EQ(clash->with.id, "splitDown");
  // A refused change must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(Path()));

  ASSERT_TRUE(SetBinding("splitDown", "").has_value());
  // The blanks around the chord are dropped before it is stored, as the next checks show.
  ASSERT_TRUE(SetBinding("splitRight", " Ctrl+Shift+E ").has_value());
  auto f = Load();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->overrides, (std::map<std::string, std::string>{{"splitDown", ""},
                                                              {"splitRight", "Ctrl+Shift+E"}}));
  EXPECT_EQ(Contents(),
            "{\n  \"version\": 1,\n  \"overrides\": {\n    \"splitDown\": \"\",\n"
            "    \"splitRight\": \"Ctrl+Shift+E\"\n  }\n}");

  // Back to the default chord: the override goes.
  ASSERT_TRUE(SetBinding("splitRight", "Ctrl+Shift+D").has_value());
  EXPECT_EQ(Load()->overrides.count("splitRight"), 0u);

  // A chord with no signature is never checked; ranges are refused.
  EXPECT_TRUE(SetBinding("zoomPane", "Meta+K").has_value());
  EXPECT_EQ(SetBinding("selectTab", "Alt+1").error().Text(),
            "Select tab by number has no single binding to give it: it names a range, not a chord");
  EXPECT_EQ(SetBinding("zoomPane", "Alt+1 … Alt+9").error().Text(),
            "Zoom pane has no single binding to give");
  EXPECT_TRUE(SetBinding("fontUp", "Alt+1").has_value());
  EXPECT_EQ(SetBinding("nothing", "F2").error().Text(), "no such action: nothing");

  // With no overrides left, the "overrides" key itself is left out of the file.
  ASSERT_TRUE(ResetAll().has_value());
  EXPECT_EQ(Contents(), "{\n  \"version\": 1\n}");
}

TEST_F(KeybindingsTest, AResetCanShareAChordUntilTheNextChange) {
  ASSERT_TRUE(SetBinding("splitRight", "Ctrl+Alt+D").has_value());
  ASSERT_TRUE(SetBinding("zoomPane", "Ctrl+Shift+D").has_value());
  // The reset is accepted although zoomPane now holds the default chord of splitRight, so two
  // actions share it.
  ASSERT_TRUE(ResetBinding("splitRight").has_value());
  std::optional<ConflictError> clash;
  ASSERT_FALSE(SetBinding("closePane", "Ctrl+Shift+D", &clash).has_value());
  ASSERT_TRUE(clash.has_value());
  EXPECT_EQ(clash->with.id, "splitRight");  // the first in table order
}

TEST_F(KeybindingsTest, ADamagedFileCountsAsNoOverrides) {
  Write("{not json");
  auto f = Load();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->overrides.empty());
  // The next successful change replaces the damaged text with a well-formed file.
  ASSERT_TRUE(SetBinding("zoomPane", "Ctrl+Shift+X").has_value());
  EXPECT_EQ(Contents(),
            "{\n  \"version\": 1,\n  \"overrides\": {\n    \"zoomPane\": \"Ctrl+Shift+X\"\n  }\n}");
}

}  // namespace
}  // namespace quillmoor::keybindings
