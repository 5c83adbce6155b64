/*
 * Pins down how routing policies are read, looked up and edited, including the exact wording of
 * the messages, so a reworded sentence fails here. Parsing is driven by a table of raw JSON texts,
 * each compared with the policy and problem list it must give. The catalog and editing tests work
 * on an agents.json in a temporary state folder: they write a file, call the code under test, then
 * inspect the catalog or read the file back. The editing steps build on one another, so their
 * order matters.
 */
#include "agent/routing.h"

#include <gtest/gtest.h>

#include "agent/catalog.h"
#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::agent {
namespace {

// A bad value falls to the cautious side of its setting: an unknown mode turns routing off, an
// unknown floor becomes top, and an unknown strategy becomes balanced. A setting that is simply
// absent stays an empty string and is no problem.
TEST(Routing, ParseAndCheck) {
  struct Case {
    std::string raw;
    std::string mode, floor, strategy;
    int rules;  // -1: absent (built-in rules)
    std::vector<std::string> problems;
  };
  // In the long rules case, nine of the eleven rules (b to j) are dropped with one sentence each
  // and only a and k remain, hence the 2. The second rule has a blank name, so its message falls
  // back to its position, "rule 2".
  const std::vector<Case> cases = {
      {R"({"mode": " Auto "})", "auto", "", "", -1, {}},
      {R"({"mode": "suggest"})",
       "off",
       "",
       "",
       -1,
       {"routing: mode \"suggest\" no longer exists, so routing is off there; set it to auto to "
        "have routing choose models"}},
      {R"({"mode": "ON", "floor": "huge", "strategy": "fast"})",
       "off",
       "top",
       "balanced",
       -1,
       {"routing: mode \"on\" is not off or auto, so routing is off there",
        "routing: floor \"huge\" is not small, mid or top, so nothing there is moved below top",
        "routing: strategy \"fast\" is not balanced or cost, so routing stays quality-aware "
        "there"}},
      {R"("auto")",
       "off",
       "",
       "",
       -1,
       {"routing could not be read (json: cannot unmarshal string into a routing policy), so "
        "routing is off there"}},
      {R"({"mode": 1})",
       "off",
       "",
       "",
       -1,
       {"routing could not be read (\"mode\" cannot be number), so routing is off there"}},
      {R"({"rules": []})", "", "", "", 0, {}},
      {R"({"rules": null})", "", "", "", -1, {}},
      {R"({"rules": [
          {"name": "a", "tier": "Small"},
          {"name": " ", "tier": "small", "model": "x"},
          {"name": "c"},
          {"name": "d", "tier": "huge"},
          {"name": "e", "model": "m"},
          {"name": "f", "tier": "top", "when": {"task": "(unclosed"}},
          {"name": "g", "tier": "top", "when": {"files": ["src/[a-"]}},
          {"name": "h", "tier": "top", "when": {"files": ["a\\"]}},
          {"name": "i", "tier": "top", "when": {"kind": "fanout"}},
          {"name": "j", "tier": "top", "when": {"kind": "batch"}},
          {"name": "k", "tier": "mid", "when": {"kind": "Spawn", "files": ["**/x/*.go"]}}]})",
       "",
       "",
       "",
       2,
       {"routing: rule \"rule 2\" names both a tier and a model, and should name one, so it is "
        "skipped",
        "routing: rule \"c\" names neither a tier nor a model, so it is skipped",
        "routing: rule \"d\" asks for tier \"huge\"; the tiers are small, mid and top, so it is "
        "skipped",
        "routing: rule \"e\" names the model \"m\" but not the agent it belongs to, so it is "
        "skipped",
        "routing: rule \"f\" has a task pattern that is not a regular expression (missing ): "
        "(?i)(unclosed), so it is skipped",
        "routing: rule \"g\" has a file pattern \"src/[a-\" that is not a glob, so it is skipped",
        "routing: rule \"h\" has a file pattern \"a\\\\\" that is not a glob, so it is skipped",
        "routing: rule \"i\" matches kind \"fanout\", which no longer exists because Fan out was "
        "removed; the kinds are spawn and turn, so it is skipped",
        "routing: rule \"j\" matches kind \"batch\"; the kinds are spawn and turn, so it is "
        "skipped"}},
  };
  for (const Case& c : cases) {
    ParsedRouting p = parseRouting(c.raw, "routing");
    EXPECT_EQ(p.Policy.Mode, c.mode) << c.raw;
    EXPECT_EQ(p.Policy.Floor, c.floor) << c.raw;
    EXPECT_EQ(p.Policy.Strategy, c.strategy) << c.raw;
    // An empty list gives 0 and an absent or null one gives -1, because the first means no rules
    // and the second means the built-in ones.
    EXPECT_EQ(p.Policy.Rules ? static_cast<int>(p.Policy.Rules->size()) : -1, c.rules) << c.raw;
    EXPECT_EQ(p.Problems, c.problems) << c.raw;
  }
  // Skipped rules leave no gap, so index 1 is rule k, the eleventh in the text. "Small" and
  // "Spawn" must come out in lower case.
  ParsedRouting p = parseRouting(cases.back().raw, "routing");
  EXPECT_EQ((*p.Policy.Rules)[0].Tier, "small");
  EXPECT_EQ((*p.Policy.Rules)[1].When.Kind, "spawn");
}

// GoogleTest builds a new fixture object for each test, so an agents.json written by one test is
// not seen by the next.
class RoutingFileTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the
  // test that called it.
  void write(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(st_.root() + "/agents.json", content).has_value());
  }
  // A file that cannot be read comes back as an empty File instead of an error.
  File read() { return ReadConfig(st_.root()).value_or(File{}); }
  // The text as stored, for checking that a refused or needless change left the file byte for byte
  // the same.
  std::string raw() { return base::ReadFile(st_.root() + "/agents.json").value_or(""); }
  base::Status set(std::string_view project, std::string_view name, std::string_view value) {
    return SetRouting(st_.root(), project, name, value);
  }
  testsupport::TempState st_;
};

TEST_F(RoutingFileTest, CatalogPolicies) {
  write(R"({"routing": {"mode": "auto", "rules": [{"name": "r", "model": "m", "agent": "ghost"}]},
            "projects": {"/home/u/p/": {"routing": {"mode": "off", "floor": "x"}}}})");
  Catalog c = LoadFrom(st_.root());
  // The notice joins both problems with "; " behind one file prefix, the global policy's first,
  // and quotes the project key as the file writes it, trailing slash included.
  EXPECT_EQ(c.Notice,
            "agents.json: routing: rule \"r\" names the agent \"ghost\", which is not one of the "
            "agents here, so it never matches; routing for /home/u/p/: floor \"x\" is not small, "
            "mid or top, so nothing there is moved below top");
  // The key in the file ends in a slash and the folder asked for does not, yet they match. The
  // flag tells that the project has a policy of its own.
  auto [own, is_own] = c.RoutingFor("/home/u/p");
  EXPECT_TRUE(is_own);
  EXPECT_EQ(own.Mode, "off");
  auto [global, g_own] = c.RoutingFor("/elsewhere");
  EXPECT_FALSE(g_own);
  EXPECT_EQ(global.Mode, "auto");
  EXPECT_EQ(global.Rules->size(), 1u);  // kept although its agent is unknown

  // Without an agents file the answer is a default policy, whose empty mode leaves routing off.
  Catalog none = BuiltinCatalog();
  EXPECT_EQ(none.RoutingFor("/x"), std::make_pair(RoutingPolicy{}, false));
}

// A rule gives at most one sentence, and its own agent is looked at before the one in its
// conditions: with "ghost" and "spook" both unknown, only "ghost" is reported.
TEST(Routing, UnknownAgentsReportsTheFirstUnknownOfAgentAndWhenAgent) {
  struct Case {
    std::string agent, when_agent;
    std::string reported;  // empty: no problem
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"claude", "", ""},
      {"claude", "codex", ""},
      {"ghost", "", "ghost"},
      {"", "ghost", "ghost"},
      {"claude", "ghost", "ghost"},
      {"ghost", "claude", "ghost"},
      {"ghost", "spook", "ghost"},
  };
  const Catalog c = BuiltinCatalog();
  for (const Case& tc : cases) {
    RoutingRule rule;
    rule.Name = "r";
    rule.Agent = tc.agent;
    rule.When.Agent = tc.when_agent;
    RoutingPolicy policy;
    // The rule goes straight into the policy because parseRouting would skip it for naming neither
    // a tier nor a model.
    policy.Rules = std::vector<RoutingRule>{rule};
    std::vector<std::string> want;
    if (!tc.reported.empty()) {
      want.push_back("routing: rule \"r\" names the agent \"" + tc.reported +
                     "\", which is not one of the agents here, so it never matches");
    }
    EXPECT_EQ(c.unknownAgents("routing", policy), want) << tc.agent << " / " << tc.when_agent;
  }
}

TEST_F(RoutingFileTest, SetRouting) {
  struct Refusal {
    std::string project, name, value, err;
  };
  // An empty mode is refused here because the project is empty too; further down the same value is
  // accepted for a single project.
  for (const Refusal& r : std::vector<Refusal>{
           {"", "mode", "", "\"\" is not a routing mode; the modes are off and auto"},
           {"", "floor", "huge", "\"huge\" is not a tier; the tiers are small, mid and top"},
           {"", "strategy", "x",
            "\"x\" is not a routing strategy; the strategies are balanced and cost"},
           {"", "crossAgent", "yes", "\"yes\" is not true or false"},
           {"", "rules", "[]", "routing has no setting called \"rules\""},
       }) {
    auto st = set(r.project, r.name, r.value);
    ASSERT_FALSE(st.has_value()) << r.name;
    EXPECT_EQ(st.error().Text(), r.err);
  }
  // A refused change must not create the file either.
  EXPECT_FALSE(base::Stat(st_.root() + "/agents.json").has_value());

  // The setup has a key routing does not know ("dud"), a project with another setting but no
  // routing (/p), and a project with nothing but routing (/q).
  write(R"({"routing": {"mode": "auto", "rules": [{"name": "a", "tier": "top"}], "dud": 1},
            "projects": {"/p": {"agent": "codex"}, "/q": {"routing": {"mode": "auto"}}}})");
  // A project's policy replaces the global one whole, so the first setting made for /p starts from
  // a copy of the global routing. The result therefore holds the mode, the rules and even "dud"
  // beside the new floor. "/p/" finds the entry "/p", and "MID" is stored in lower case.
  ASSERT_TRUE(set("/p/", "floor", "MID").has_value());
  File f = read();
  EXPECT_EQ(compactRaw(*f.Projects.at("/p").Routing),
            R"({"dud":1,"floor":"mid","mode":"auto","rules":[{"name":"a","tier":"top"}]})");
  EXPECT_EQ(f.Projects.at("/p").Agent, "codex");

  // Balanced is the default, so no strategy key is written for it, while crossAgent is stored as a
  // JSON boolean and not as the text "true".
  ASSERT_TRUE(set("", "strategy", "Balanced").has_value());
  ASSERT_TRUE(set("", "crossAgent", "true").has_value());
  EXPECT_EQ(compactRaw(*read().Routing),
            R"({"crossAgent":true,"dud":1,"mode":"auto","rules":[{"name":"a","tier":"top"}]})");
  // Setting crossAgent to false removes its key, but mode "off" is written out.
  ASSERT_TRUE(set("", "crossAgent", "false").has_value());
  ASSERT_TRUE(set("", "mode", "off").has_value());
  EXPECT_EQ(compactRaw(*read().Routing),
            R"({"dud":1,"mode":"off","rules":[{"name":"a","tier":"top"}]})");

  // An empty mode hands a project back to the policy for every project.
  ASSERT_TRUE(set("/q", "mode", "").has_value());
  // Routing was all that /q held, so the whole entry goes; /p keeps its entry below because it
  // still names an agent.
  EXPECT_FALSE(read().Projects.contains("/q"));
  ASSERT_TRUE(set("/p", "mode", "").has_value());
  EXPECT_FALSE(read().Projects.at("/p").Routing.has_value());
  // Clearing a policy that is already gone must leave the text unchanged, not merely equivalent.
  const std::string before = raw();
  ASSERT_TRUE(set("/p", "mode", "").has_value());  // nothing to do
  EXPECT_EQ(raw(), before);

  // A routing value of the wrong kind is refused, not overwritten, so what the user wrote
  // survives.
  write(R"({"routing": "auto"})");
  auto st = set("", "mode", "auto");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "\"routing\" in agents.json is not an object, so it was not changed");
  EXPECT_EQ(raw(), R"({"routing": "auto"})");
}

}  // namespace
}  // namespace quillmoor::agent
