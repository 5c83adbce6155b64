/*
 * Checks the compiled-in adapter manifest, the refusals of Parse and the version rules against
 * exact expected values. The manifest cases build a JSON text from one valid entry, change it, and
 * compare the error text, or a marker for success, with the wanted sentence. The version cases
 * feed loose text to ParseVersion and check the parts read, the order Compare gives and the
 * verdict of Adapter::Accepts. Most tests are tables run by a loop, with the case name or text
 * printed on a failure, so a new rule usually needs just a new row. Error wording is part of what
 * is pinned here, so rewording a message in the parser means changing these tables too.
 */
#include "acp/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmoor::acp::manifest {
namespace {

using J = base::Json;

// A valid adapter entry that each case below breaks in one way.
J goodAdapter() {
  // The entry uses minVersion and has no pin, so a case about pins has to add one. It also leaves
  // out note and runsWithoutAsking, which shows that both may be absent. Its id "tool" is the one
  // quoted in the expected messages unless a case changes it.
  return J{{"id", "tool"},
           {"name", "Tool"},
           {"command", "tool-acp"},
           {"args", J::array({"--acp"})},
           {"package", "@scope/tool"},
           {"minVersion", "1.0.0"},
           {"needsNode", true},
           {"minNode", "20.0.0"},
           {"testedWith", "1.0.0"},
           {"testedOn", "2026-01-02"},
           {"install", "npm install -g @scope/tool"}};
}

// Wraps a list of entries in an otherwise valid document. The format can be overridden so that a
// wrong one can be tested with a good list.
std::string doc(const J& adapters, int format = 1) {
  return J{{"manifest", format}, {"adapters", adapters}}.dump();
}

// Folds both outcomes into one string, so a table can hold expected successes and expected errors
// in the same column. The marker "<parsed>" cannot be mistaken for a parser message, since those
// begin with "adapter manifest: ".
std::string errorOf(std::string_view text) {
  auto m = Parse(text);
  if (m) return "<parsed>";
  return m.error().Text();
}

TEST(ManifestTest, CompiledInManifestParsesWithItsThreeAdapters) {
  auto m = Parse(kManifest);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Format, 1);
  ASSERT_EQ(m->Adapters.size(), 3u);
  EXPECT_EQ(m->Adapters[0].ID, "opencode");
  EXPECT_EQ(m->Adapters[1].ID, "gemini");
  EXPECT_EQ(m->Adapters[2].ID, "codex");
  // IDs sorts by bytes, while Adapters above keeps the order of the document; here the two orders
  // differ, so a mix-up would show.
  EXPECT_EQ(m->IDs(), (std::vector<std::string>{"codex", "gemini", "opencode"}));

  const Adapter& opencode = m->Adapters[0];
  EXPECT_TRUE(opencode.RunsWithoutAsking);
  EXPECT_FALSE(opencode.NeedsNode);
  EXPECT_EQ(opencode.ArgList(), std::vector<std::string>{"acp"});
  EXPECT_EQ(opencode.Want(), "1.19.3");

  const Adapter& codex = m->Adapters[2];
  EXPECT_FALSE(codex.RunsWithoutAsking);
  EXPECT_EQ(codex.Command, "codex-acp");
  // An empty list must arrive as a present but empty optional, because an absent one means the
  // member was missing. The assertion also has to come first, as the next line dereferences the
  // optional.
  ASSERT_TRUE(codex.Args.has_value());
  EXPECT_TRUE(codex.Args->empty());
  EXPECT_EQ(codex.Want(), "2.2.2");
  EXPECT_EQ(codex.Install, "npm install --prefix <folder> @agentclientprotocol/codex-acp@2.2.2");
  EXPECT_FALSE(m->Adapters[1].RunsWithoutAsking);
  EXPECT_EQ(m->Adapters[1].MinNode, "20.0.0");

  ASSERT_TRUE(m->Lookup("gemini"));
  EXPECT_EQ(m->Lookup("gemini")->Command, "gemini");
  // Member names ignore letter case when read, but id values do not.
  EXPECT_FALSE(m->Lookup("Gemini"));  // ids match exactly
  EXPECT_FALSE(m->Lookup(""));
}

TEST(ManifestTest, TableOfTheCompiledInManifest) {
  auto m = Parse(kManifest);
  ASSERT_TRUE(m);
  // The whole text is compared, so a change to an adapter in the manifest must be repeated here.
  // The rows cover both forms of the Accepts column, "or newer" for a minimum and "only" for a
  // pin, and a command without arguments, which is shown with no trailing space.
  EXPECT_EQ(m->Table(),
            "| Adapter | Starts with | Needs Node | Accepts | Tested with | Tested on |\n"
            "| --- | --- | --- | --- | --- | --- |\n"
            "| opencode | `opencode acp` | no | 1.19.3 or newer | 1.19.3 | 2026-10-19 |\n"
            "| Gemini CLI | `gemini --acp` | yes, 20.0.0 or newer | 0.64.0 or newer | 0.64.0 | "
            "2026-10-19 |\n"
            "| Codex (ACP adapter) | `codex-acp` | yes, 20.0.0 or newer | 2.2.2 only | 2.2.2 | "
            "2026-10-19 |\n");
}

TEST(ManifestTest, DocumentRefusals) {
  const J one = J::array({goodAdapter()});
  J second = goodAdapter();
  // Just the name differs, so the entry clashes with the first by id alone, and the error names
  // the later of the two, adapters[1].
  second["name"] = "Other";
  struct Case {
    std::string name, text, want;
  };
  // A missing "manifest" member is reported as format 0, the initial value of Manifest::Format,
  // and a null list is treated like an empty one.
  const std::vector<Case> cases = {
      {"text after", doc(one) + "\n {}", "adapter manifest: text after the object"},
      {"garbage after", doc(one) + "x", "adapter manifest: text after the object"},
      {"format 2", doc(one, 2), "adapter manifest: format 2, this build reads 1"},
      {"format absent", J{{"adapters", one}}.dump(),
       "adapter manifest: format 0, this build reads 1"},
      {"empty list", doc(J::array()), "adapter manifest: no adapters"},
      {"null list", J{{"manifest", 1}, {"adapters", nullptr}}.dump(),
       "adapter manifest: no adapters"},
      {"id twice", doc(J::array({goodAdapter(), second})),
       "adapter manifest: adapters[1]: id \"tool\" twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.text), c.want) << c.name;
  }
}

TEST(ManifestTest, ReaderRefusalsNameTheManifest) {
  J unknown_top = J{{"manifest", 1}, {"adapters", J::array({goodAdapter()})}, {"extra", 1}};
  J unknown_member = goodAdapter();
  unknown_member["minVersions"] = "1.0.0";
  J wrong_type = goodAdapter();
  wrong_type["args"] = "--acp";
  struct Case {
    std::string name, text, mentions;
  };
  // These errors carry details from the JSON reader, so the test looks for the fixed prefix and a
  // telling word rather than the full sentence. An empty word is found in any string, which leaves
  // the last two rows checked by prefix alone.
  const std::vector<Case> cases = {
      {"unknown top-level member", unknown_top.dump(), "extra"},
      {"unknown adapter member", doc(J::array({unknown_member})), "minVersions"},
      {"args not a list", doc(J::array({wrong_type})), "args"},
      {"format a fraction", R"({"manifest": 1.5, "adapters": []})", "manifest"},
      {"not an object", "[1]", "array"},
      {"broken JSON", R"({"manifest": 1,)", ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    const std::string err = errorOf(c.text);
    EXPECT_TRUE(err.starts_with("adapter manifest: ")) << c.name << ": " << err;
    EXPECT_NE(err, "<parsed>") << c.name;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.name << ": " << err;
  }
}

TEST(ManifestTest, MemberNamesDifferingOnlyInCaseAreRead) {
  J a = goodAdapter();
  // The usual spelling is removed first, so the value 1.2.0 can come from nowhere but the
  // lower-case member.
  a.erase("minVersion");
  a["minversion"] = "1.2.0";
  a["RunsWithoutAsking"] = true;
  J top = {{"Manifest", 1}, {"ADAPTERS", J::array({a})}};
  auto m = Parse(top.dump());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Adapters[0].MinVersion, "1.2.0");
  EXPECT_TRUE(m->Adapters[0].RunsWithoutAsking);
}

TEST(ManifestTest, EntryRules) {
  // A refused argument is quoted up to 40 bytes and then "...", so the 101-byte argument appears
  // in its error as 40 letters and the dots.
  const std::string kAbc40 = std::string(40, 'a');
  struct Case {
    std::string name;
    // Edits the fresh copy of the valid entry in place.
    std::function<void(J&)> change;
    std::string want;  // the rule's text; empty when the entry must pass
  };
  const std::string kLower = "id must be lower case letters, digits and hyphens";
  const std::string kClaude =
      "there is no adapter for Claude Code: id, name, command, package and args may not name "
      "claude or anthropic";
  const std::string kRequired = "name, command and install are required";
  const std::string kText = "name, install or note is too long or holds a control character";
  const std::string kCommand =
      "command is a name looked up on PATH: letters, digits, dot, underscore and hyphen";
  const std::string kArgs = "args is required, [] if there are none";
  const std::string kTested = "testedWith and testedOn (YYYY-MM-DD) are required";
  auto exact = [](const std::string& key, const std::string& value) {
    return key + " \"" + value + "\" is not an exact version (no ranges, no tags, no latest)";
  };
  // Rows on either side of a limit pin it exactly: a name may have 60 bytes but not 61, an
  // argument 100 but not 101, and a list 16 arguments but not 17. Rows that break two rules at
  // once pin which rule is reported first.
  const std::vector<Case> cases = {
      {"valid", [](J&) {}, ""},
      {"empty args", [](J& a) { a["args"] = J::array(); }, ""},
      {"pin with package",
       [](J& a) {
         // The pin takes the place of minVersion; the package stays, since a pin without one is
         // refused.
         a["pin"] = "1.0.0";
         a.erase("minVersion");
       },
       ""},
      {"no node",
       [](J& a) {
         // Both members have to change together: needsNode set to false with minNode left in is an
         // error of its own, tested further down.
         a["needsNode"] = false;
         a.erase("minNode");
       },
       ""},
      {"upper-case id", [](J& a) { a["id"] = "Tool"; }, kLower},
      {"double hyphen", [](J& a) { a["id"] = "a--b"; }, kLower},
      {"no id", [](J& a) { a.erase("id"); }, kLower},
      {"claude id", [](J& a) { a["id"] = "claude-acp"; }, kClaude},
      {"anthropic name", [](J& a) { a["name"] = "AnThRoPiC helper"; }, kClaude},
      {"anthropic package", [](J& a) { a["package"] = "@anthropic-ai/x"; }, kClaude},
      {"claude command", [](J& a) { a["command"] = "Claude"; }, kClaude},
      {"claude arg", [](J& a) { a["args"] = J::array({"--for=CLAUDE"}); }, kClaude},
      {"claude id before empty name",
       [](J& a) {
         // The entry breaks the vendor rule and the required-name rule, and the vendor rule must
         // win.
         a["id"] = "claude";
         a["name"] = "";
       },
       kClaude},
      {"no name", [](J& a) { a["name"] = ""; }, kRequired},
      {"no install", [](J& a) { a.erase("install"); }, kRequired},
      {"required before args",
       [](J& a) {
         // With command and args both missing, the required-members rule is the one reported.
         a.erase("command");
         a.erase("args");
       },
       kRequired},
      {"long name", [](J& a) { a["name"] = std::string(61, 'n'); }, kText},
      {"60-byte name", [](J& a) { a["name"] = std::string(60, 'n'); }, ""},
      {"long install", [](J& a) { a["install"] = std::string(401, 'i'); }, kText},
      {"long note", [](J& a) { a["note"] = std::string(401, 'x'); }, kText},
      {"tab in name", [](J& a) { a["name"] = "a\tb"; }, kText},
      {"DEL in note", [](J& a) { a["note"] = "a\x7f"; }, kText},
      {"command with slash", [](J& a) { a["command"] = "bin/tool"; }, kCommand},
      {"command from dot", [](J& a) { a["command"] = ".tool"; }, kCommand},
      {"long command", [](J& a) { a["command"] = std::string(61, 'c'); }, kCommand},
      {"upper-case package", [](J& a) { a["package"] = "Tool"; },
       "package is not an npm package name"},
      {"long package", [](J& a) { a["package"] = std::string(215, 'p'); },
       "package is not an npm package name"},
      {"null args", [](J& a) { a["args"] = nullptr; }, kArgs},
      {"no args", [](J& a) { a.erase("args"); }, kArgs},
      {"no version", [](J& a) { a.erase("minVersion"); }, "one of pin and minVersion is required"},
      {"pin without package",
       [](J& a) {
         a["pin"] = "1.0.0";
         a.erase("package");
       },
       "pin needs the npm package it is a version of"},
      {"bad date", [](J& a) { a["testedOn"] = "2026-1-02"; }, kTested},
      {"no tested version", [](J& a) { a.erase("testedWith"); }, kTested},
      {"impossible day has the right shape", [](J& a) { a["testedOn"] = "2026-99-99"; }, ""},
      {"needsNode without minNode", [](J& a) { a.erase("minNode"); }, "needsNode needs minNode"},
      {"minNode without needsNode", [](J& a) { a["needsNode"] = false; },
       "minNode without needsNode"},
      {"17 args", [](J& a) { a["args"] = J(std::vector<std::string>(17, "x")); }, "too many args"},
      {"16 args", [](J& a) { a["args"] = J(std::vector<std::string>(16, "x")); }, ""},
      {"arg with space",
       [](J& a) {
         // The first argument is fine, so the check must go past it. The message quotes the second
         // one trimmed: " a b " is shown as "a b".
         a["args"] = J::array({"ok", " a b "});
       },
       "arg \"a b\" is not a plain argument"},
      {"arg with quote", [](J& a) { a["args"] = J::array({"a\"b"}); },
       "arg \"a\\\"b\" is not a plain argument"},
      {"101-byte arg", [](J& a) { a["args"] = J::array({std::string(101, 'a')}); },
       "arg \"" + kAbc40 + "...\" is not a plain argument"},
      {"100-byte arg", [](J& a) { a["args"] = J::array({std::string(100, 'a')}); }, ""},
      {"caret pin", [](J& a) { a["pin"] = "^2.2.2"; }, exact("pin", "^2.2.2")},
      {"latest pin", [](J& a) { a["pin"] = "latest"; }, exact("pin", "latest")},
      {"short pin", [](J& a) { a["pin"] = "2.2"; }, exact("pin", "2.2")},
      {"leading zero", [](J& a) { a["pin"] = "02.2.2"; }, exact("pin", "02.2.2")},
      {"v prefix", [](J& a) { a["minVersion"] = "v1.0.0"; }, exact("minVersion", "v1.0.0")},
      {"range minNode", [](J& a) { a["minNode"] = ">=20.0.0"; }, exact("minNode", ">=20.0.0")},
      {"leading zero pre-release", [](J& a) { a["testedWith"] = "1.0.0-01"; },
       exact("testedWith", "1.0.0-01")},
      {"pre-release and build", [](J& a) { a["testedWith"] = "1.0.0-rc.1+b.7"; }, ""},
  };
  for (const auto& c : cases) {
    J a = goodAdapter();
    c.change(a);
    // Taken after the change, because the message quotes the id as the entry now has it: the
    // upper-case row expects adapters[0] "Tool". A removed id is quoted as an empty string.
    const std::string id = a.contains("id") ? a["id"].get<std::string>() : "";
    const std::string want =
        c.want.empty() ? "<parsed>" : "adapter manifest: adapters[0] \"" + id + "\": " + c.want;
    EXPECT_EQ(errorOf(doc(J::array({a}))), want) << c.name;
  }
}

TEST(ManifestTest, RuleErrorsNameTheIndex) {
  J bad = goodAdapter();
  // A different id keeps the duplicate-id rule out of the way, so the null args are the entry's
  // one fault.
  bad["id"] = "other";
  bad["args"] = nullptr;
  EXPECT_EQ(errorOf(doc(J::array({goodAdapter(), bad}))),
            "adapter manifest: adapters[1] \"other\": args is required, [] if there are none");
}

TEST(VersionTest, ParseVersion) {
  struct Case {
    std::string text;
    int64_t major, minor, patch;
    std::string pre, string;
  };
  const std::vector<Case> cases = {
      {"1.2.3-beta.1+build.5", 1, 2, 3, "beta.1", "1.2.3-beta.1"},
      {"v2.2.2", 2, 2, 2, "", "2.2.2"},
      {"codex-acp 2.2.2 (linux x64)", 2, 2, 2, "", "2.2.2"},
      {"node v20.11.1\n", 20, 11, 1, "", "20.11.1"},
      {"0.0.0", 0, 0, 0, "", "0.0.0"},
      {"1.2.3.4", 1, 2, 3, "", "1.2.3"},
      {"999999.0.1", 999999, 0, 1, "", "999999.0.1"},
      {"gemini 0.64.0-preview.3 and 1.0.0", 0, 64, 0, "preview.3", "0.64.0-preview.3"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(v->Major, c.major) << c.text;
    EXPECT_EQ(v->Minor, c.minor) << c.text;
    EXPECT_EQ(v->Patch, c.patch) << c.text;
    EXPECT_EQ(v->Pre, c.pre) << c.text;
    EXPECT_EQ(v->String(), c.string) << c.text;
  }
}

TEST(VersionTest, NoVersion) {
  const std::string long_text = std::string(70, 'x');
  struct Case {
    std::string text, want;
  };
  // The quoted text is trimmed and cut to 60 bytes plus "...", so 70 letters come back as 60 and
  // the dots. Two numbers, as in "1.2", do not make a version.
  const std::vector<Case> cases = {
      {"  not installed \n", "no version in \"not installed\""},
      {"1.2", "no version in \"1.2\""},
      {"", "no version in \"\""},
      {long_text, "no version in \"" + std::string(60, 'x') + "...\""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Text(), c.want);
  }
}

TEST(VersionTest, PrecedenceChain) {
  // Strictly ascending, and a new entry must keep it so, because the loops derive the wanted
  // result from the positions. Numeric parts compare as numbers, so 2 comes before 10, and they
  // rank below words. The twenty-digit part is larger than an int64_t can hold, yet must still
  // sort above 10. A longer pre-release follows its own prefix, as alpha.1 follows alpha, and the
  // plain release follows all its pre-releases.
  const std::vector<std::string> ordered = {"0.9.99",
                                            "1.0.0-0",
                                            "1.0.0-2",
                                            "1.0.0-10",
                                            "1.0.0-99999999999999999999",
                                            "1.0.0-alpha",
                                            "1.0.0-alpha.1",
                                            "1.0.0-alpha.beta",
                                            "1.0.0-beta",
                                            "1.0.0-beta.2",
                                            "1.0.0-beta.11",
                                            "1.0.0-rc.1",
                                            "1.0.0",
                                            "1.0.1",
                                            "1.2.0",
                                            "1.10.0",
                                            "2.0.0"};
  // Comparing all pairs, not just neighbours, also checks both argument orders and that each
  // version equals itself.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      auto a = ParseVersion(ordered[i]);
      auto b = ParseVersion(ordered[j]);
      ASSERT_TRUE(a && b);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(*a, *b), want) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Build metadata does not take part.
  EXPECT_EQ(Compare(*ParseVersion("1.0.0+a"), *ParseVersion("1.0.0+b")), 0);
}

TEST(VersionTest, Accepts) {
  auto m = Parse(kManifest);
  ASSERT_TRUE(m);
  // Copied out, since Lookup returns a temporary optional and a reference into it would dangle
  // after this statement. The table below points at these copies.
  const Adapter codex = *m->Lookup("codex");
  const Adapter opencode = *m->Lookup("opencode");
  struct Case {
    const Adapter* adapter;
    std::string text;
    bool want;
  };
  // A pin refuses newer versions as well as older ones, while a minimum has no upper bound, so
  // 2.0.0 passes for 1.19.3. A pre-release ranks below its release and so fails both kinds; build
  // metadata is ignored, so 2.2.2+build.9 equals the pin.
  const std::vector<Case> cases = {
      {&codex, "codex-acp 2.2.2", true}, {&codex, "v2.2.2", true},
      {&codex, "2.2.2+build.9", true},   {&codex, "2.2.2-preview.1", false},
      {&codex, "2.2.3", false},          {&codex, "2.2.1", false},
      {&opencode, "1.19.3", true},       {&opencode, "opencode 1.20.0", true},
      {&opencode, "2.0.0", true},        {&opencode, "1.19.3-rc.1", false},
      {&opencode, "1.19.2", false},
  };
  for (const auto& c : cases) {
    auto got = c.adapter->Accepts(c.text);
    // Tests that a version was read at all; the verdict is the value inside, and a refusal is
    // still a successful result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.adapter->ID << " " << c.text;
  }
  // Text without a version is an error rather than false, so a caller can tell an unreadable
  // version from an unsuitable one.
  auto none = opencode.Accepts("command not found");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no version in \"command not found\"");
}

}  // namespace
}  // namespace quillmoor::acp::manifest
