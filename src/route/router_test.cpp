/*
 * Checks routing decisions, glob matching, the reading of file names and words out of a text, and
 * the old log from reading to removal. The decision tests share one path: autoPolicy gives a
 * policy, the test adjusts it, New builds a router, and Decide answers a request made by req. A
 * router keeps its settings once built, so a changed policy goes through New again. Expectations
 * compare whole Decision values, so a right model under a wrong rule name still fails.
 */
#include "route/router.h"

#include <gtest/gtest.h>

#include "agent/catalog.h"
#include "base/clock.h"
#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::route {
namespace {

agent::Spec agentABC() {
  agent::Spec s;
  s.ID = "x";
  s.Models = {{"a", "", "", "small"}, {"b", "", "", "mid"}, {"c", "", "", "top"}};
  return s;
}

agent::RoutingPolicy autoPolicy() {
  agent::RoutingPolicy p;
  p.Mode = "auto";
  return p;
}

Request req(std::string text, agent::Spec spec, std::string model, std::string kind = "turn") {
  Request r;
  r.Kind = std::move(kind);
  r.Text = std::move(text);
  r.Spec = std::move(spec);
  r.Model = std::move(model);
  return r;
}

TEST(Router, BuiltinRules) {
  // Rules is left unset, which brings in the built-in rules; FloorAndCostFallback sets an empty
  // list instead to have none.
  Router r = New(autoPolicy());
  std::string words26 = "rename";
  for (int i = 0; i < 25; ++i) words26 += " w";
  struct Case {
    std::string text;
    Decision want;
  };
  const std::vector<Case> cases = {
      {"Run the tests", {"a", true, "", "run the tests"}},
      {"please run the tests", {}},
      {"rename foo to bar", {"a", true, "", "rename or move"}},
      {words26, {}},  // over the rename rule's 25 words
      {"update db/schema.sql", {"c", true, "", "schema changes"}},
      {"fix db/migrations/0001_init.sql", {"c", true, "", "hard work"}},
      {"fix the typo in README.md", {"a", true, "", "changelog and docs wording"}},
  };
  for (const Case& c : cases) {
    // Starting from the mid model b makes a move down to a and a move up to c both visible;
    // starting on either would hide one.
    EXPECT_EQ(r.Decide(req(c.text, agentABC(), "b")), c.want) << c.text;
  }
  // A model of no known tier: the first matching rule decides to leave it.
  agent::Catalog cat = agent::BuiltinCatalog();
  EXPECT_EQ(r.Decide(req("refactor the session store", *cat.Find("claude"), "")),
            (Decision{"", false, "", "hard work"}));
  // Off or empty mode: nothing, whatever the rules.
  agent::RoutingPolicy off;
  EXPECT_FALSE(New(off).On());
  EXPECT_EQ(New(off).Decide(req("Run the tests", agentABC(), "b")), Decision{});
}

TEST(Router, FloorAndCostFallback) {
  agent::RoutingPolicy p = autoPolicy();
  p.Floor = "mid";
  // The rule still matches and is named, but the floor of mid rules out the small model, so the
  // work stays on b.
  EXPECT_EQ(New(p).Decide(req("run the tests", agentABC(), "b")),
            (Decision{"", false, "", "run the tests"}));

  // Two small models priced 1+5 and 0.8+4 (claude-haiku-4-5 and gpt-5.6-luna).
  agent::Spec s;
  s.ID = "x";
  s.Models = {{"claude-haiku-4-5", "", "", "small"},
              {"gpt-5.6-luna", "", "", "small"},
              {"claude-opus-5", "", "", "top"},
              {"gpt-6-astra", "", "", "top"}};
  agent::RoutingPolicy cost = autoPolicy();
  cost.Strategy = "cost";
  // With a rule list that is present but empty no rule can match, so the strategy decides and Rule
  // comes back empty.
  cost.Rules = std::vector<agent::RoutingRule>{};
  // The sums are 6 and 4.8, so the second small model must win; taking the first listed would fail
  // here.
  EXPECT_EQ(New(cost).Decide(req("anything", s, "claude-opus-5")),
            (Decision{"gpt-5.6-luna", true, "", ""}));
  cost.Floor = "top";
  // Under a floor of top, work already on a top model stays there, and work on a small one is
  // raised.
  EXPECT_EQ(New(cost).Decide(req("anything", s, "claude-opus-5")), Decision{});
  EXPECT_EQ(New(cost).Decide(req("anything", s, "gpt-5.6-luna")),
            (Decision{"claude-opus-5", true, "", ""}));
  // An unpriced candidate: the first of the tier is taken.
  s.Models.insert(s.Models.begin(), {"unpriced-small", "", "", "small"});
  cost.Floor = "";
  EXPECT_EQ(New(cost).Decide(req("anything", s, "claude-opus-5")),
            (Decision{"unpriced-small", true, "", ""}));
}

TEST(Router, CrossAgentRules) {
  agent::RoutingRule rule;
  rule.Name = "other";
  rule.Model = "m";
  rule.Agent = "other";
  agent::RoutingRule later;
  later.Name = "later";
  later.Tier = "small";
  agent::RoutingPolicy p = autoPolicy();
  p.Rules = std::vector<agent::RoutingRule>{rule, later};
  agent::Spec other;
  other.ID = "other";
  other.Models = {{"m", "", "", "mid"}};
  int asked = 0;
  auto resolver = [&](bool ok) {
    return [&asked, ok, other](const std::string& id) -> std::optional<agent::Spec> {
      ++asked;
      if (!ok || id != "other") return std::nullopt;
      return other;
    };
  };
  // A turn never moves to another agent: the rule does not match, the next does.
  Request turn = req("x", agentABC(), "b", "turn");
  turn.OtherAgent = resolver(true);
  p.CrossAgent = true;
  EXPECT_EQ(New(p).Decide(turn), (Decision{"a", true, "", "later"}));
  Request spawn = req("x", agentABC(), "b", "spawn");
  spawn.OtherAgent = resolver(true);
  EXPECT_EQ(New(p).Decide(spawn), (Decision{"m", true, "other", "other"}));
  spawn.OtherAgent = resolver(false);
  // A refusal ends the search: the rule is named with nothing routed, and the later rule, which
  // would have matched, is not tried.
  EXPECT_EQ(New(p).Decide(spawn), (Decision{"", false, "", "other"}));
  // One call for each of the two spawns; the turn before them asked for nothing.
  EXPECT_EQ(asked, 2);
  p.CrossAgent = false;
  EXPECT_EQ(New(p).Decide(spawn), (Decision{"a", true, "", "later"}));
}

TEST(Router, MatchGlob) {
  struct Case {
    std::string glob, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"**/*.sql", "db/x.sql", true},
      {"**/*.sql", "x.sql", true},
      {"*.md", "docs/guide/README.md", true},
      {"docs/*.md", "docs/a/b.md", false},
      {"docs/*.md", "docs/b.md", true},
      {"**/migrations/**", "migrations/1.sql", true},
      {"**/migrations/**", "app/db/migrations/2024/1.sql", true},
      {"**/migrations/**", "app/migration/1.sql", false},
      {"Docs\\Guide.MD", "docs/guide.md", true},
      {"./src/*.c", "src/a.c", true},
      {"src/[a-c]?.go", "src/bx.go", true},
      {"src/[^a-c]?.go", "src/bx.go", false},
      {"src/[a-", "src/a", false},
      {"*.go", "dir/", false},
      {"dir", "a/dir/", true},
  };
  // Chains of "**" against a deep path finish (each pair of positions is tried once).
  std::string deep = "a";
  // The path has 201 elements, and eight "**" can be spread over them in a vast number of ways, so
  // plain backtracking would not end in useful time.
  for (int i = 0; i < 200; ++i) deep += "/a";
  EXPECT_FALSE(MatchGlob("**/**/**/**/**/**/**/**/z", deep));
  EXPECT_TRUE(MatchGlob("**/**/**/**/**/**/**/**/a", deep));
  for (const Case& c : cases) {
    EXPECT_EQ(MatchGlob(c.glob, c.path), c.want) << c.glob << " " << c.path;
  }
}

TEST(Router, FilesInAndWords) {
  EXPECT_EQ(filesIn("see ./src/index.html, and README.md."),
            (std::vector<std::string>{"src/index.html", "README.md"}));
  EXPECT_EQ(filesIn("C:\\work\\a.txt and v1.2 and foo-bar.Go"),
            (std::vector<std::string>{"work/a.txt", "foo-bar.Go"}));
  EXPECT_EQ(countWords("  one\ttwo\u00a0three \n"), 3u);
  EXPECT_EQ(countWords(""), 0u);
}

TEST(Router, OldLog) {
  testsupport::TempState st;
  auto [none, err] = ReadLog(st.root());
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(ClearLog(st.root()).has_value());
  // Six lines give four entries: broken ones are skipped without an error, and a trailing CR does
  // no harm. Stats then leaves out the empty rule name and counts the missing outcome as kept.
  st.WriteFile("routing.jsonl",
               "{\"at\":\"2025-01-02T03:04:05Z\",\"rule\":\"hard work\",\"outcome\":\"overridden: "
               "user\"}\nnot json\n{\"rule\":\"hard work\",\"outcome\":\"kept\"}\r\n"
               "{\"rule\":\"\",\"outcome\":\"kept\"}\n{\"rule\":5}\n"
               "{\"rule\":\"run the tests\"}\n");
  auto [entries, err2] = ReadLog(st.root());
  EXPECT_TRUE(err2.ok());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(Stats(entries), (std::vector<RuleStat>{{"hard work", 1, 1}, {"run the tests", 1, 0}}));
  EXPECT_TRUE(ClearLog(st.root()).has_value());
  EXPECT_FALSE(base::Stat(st.root() + "/routing.jsonl").has_value());

  // The second line is one byte longer than 1 MiB, which fails the read; the entry before it must
  // still come back beside the error.
  st.WriteFile("routing.jsonl", "{\"rule\":\"a\"}\n" + std::string((1 << 20) + 1, 'x') + "\n");
  auto [some, err3] = ReadLog(st.root());
  EXPECT_EQ(some.size(), 1u);
  EXPECT_FALSE(err3.ok());
}

}  // namespace
}  // namespace quillmoor::route
