/*
 * Checks the exact wording of the listing, the refusals and the warnings against a small catalog
 * held in memory. fixture() fills in the data, and Fixture::readers() wraps it in functions that
 * look at it again on each call. The tests therefore change the fixture's fields between calls to
 * reach further cases, and later expectations build on the earlier changes.
 */
#include "hooks/agents_listing.h"

#include <gtest/gtest.h>

#include <set>

namespace quillmoor::hooks {
namespace {

// The runner is compared with agent::kRunnerAPI in the code under test, so "api" has to equal that
// constant for beta to be worded as "set up" rather than "install".
agent::Spec spec(std::string id, std::string name, std::string runner,
                 std::vector<std::string> models, std::string install = "") {
  agent::Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Runner = std::move(runner);
  for (auto& m : models) {
    agent::Model mm;
    mm.ID = m;
    s.Models.push_back(mm);
  }
  s.Install = std::move(install);
  return s;
}

struct Fixture {
  std::vector<agent::Spec> specs;
  std::string def = "alpha";
  std::string notice;
  std::vector<agent::Role> roles;
  std::set<std::string> available;

  // The lambdas capture this, so the Fixture must outlive the readers and must not be moved or
  // copied in their place. In return, a field changed later shows up in the next call.
  CatalogReaders readers() {
    CatalogReaders c;
    c.catalogAgents = [this] { return VisibleAgents{specs, def, notice}; };
    c.catalogRoles = [this] { return std::make_pair(roles, notice); };
    c.available = [this](const agent::Spec& s) { return available.count(s.ID) > 0; };
    return c;
  }
};

Fixture fixture() {
  Fixture f;
  // Each agent covers a different case: alpha has named models and the empty id, beta has no name
  // and falls back to its id, and gamma has the empty id alone.
  f.specs = {spec("alpha", "Alpha CLI", "cli", {"fast", "deep", ""}, "npm i -g alpha"),
             spec("beta", "", "api", {"b1"}, "quillmoor keys set beta"),
             spec("gamma", "Gamma", "cli", {""}, "apt install gamma")};
  f.available = {"alpha"};
  agent::Role tester;
  tester.ID = "tester";
  tester.Name = "Tester";
  tester.Worktree = "own";
  tester.Agent = "codex";
  // Tester has a tier and no model, so the tier is shown; manager below has both, so its tier must
  // not appear.
  tester.Tier = "mid";
  agent::Role manager;
  manager.ID = "manager";
  manager.Model = "opus";
  manager.Tier = "top";
  manager.Spawns = {"tester", "reviewer"};
  f.roles = {tester, manager};
  return f;
}

TEST(AgentsListing, Listing) {
  Fixture f = fixture();
  // Compares the whole text, so the blank lines, the order of the marks and the missing install
  // line under alpha are all pinned down.
  EXPECT_EQ(ListAgents(f.readers()),
            "Agents quillmoor can run.\n"
            "\n"
            "alpha - Alpha CLI  [installed, default]\n"
            "  models: fast, deep, or none for whatever it is already set to\n"
            "\n"
            "beta - beta  [not set up]\n"
            "  models: b1\n"
            "  set up: quillmoor keys set beta\n"
            "\n"
            "gamma - Gamma  [not installed]\n"
            "  models: whatever you ask it for\n"
            "  install: apt install gamma\n"
            "\n"
            "Choose one for a whole run with `quillmoor -agent <id>`, or for a single\n"
            "helper with `quillmoor spawn --agent <id> --model <model> <task>`.\n"
            "\n"
            "Roles for `quillmoor spawn --role <id> <task>`.\n"
            "\n"
            "tester - Tester  [own checkout, agent codex, mid tier model]\n"
            "manager - manager  [model opus]\n"
            "  may start: tester, reviewer\n");

  // Making beta available must turn its mark to "ready" and remove its "set up" line, which the
  // search below proves by expecting a blank line straight after the models.
  f.available.insert("beta");
  f.notice = "agents.json: line 3 is odd";
  f.roles.clear();
  std::string text = ListAgents(f.readers());
  EXPECT_TRUE(text.starts_with(
      "Agents quillmoor can run.\n\nNote: your agents.json was not fully read, so an agent "
      "defined there may be missing: agents.json: line 3 is odd\n\n"))
      << text;
  // An API agent set up here is ready to start in the chat client.
  EXPECT_NE(text.find("beta - beta  [ready]\n  models: b1\n\n"),
            std::string::npos)
      << text;
  // With the roles cleared, the listing must stop at the helper line, with no empty roles heading.
  EXPECT_TRUE(text.ends_with("<model> <task>`.\n")) << text;
}

TEST(AgentsListing, Checks) {
  Fixture f = fixture();
  // Taken once for the whole test; the changes made to f further down still reach it.
  auto c = f.readers();
  EXPECT_TRUE(CheckAgent(c, "", "").has_value());
  EXPECT_TRUE(CheckAgent(c, "alpha", "").has_value());
  EXPECT_TRUE(CheckAgent(c, "alpha", "deep").has_value());
  // gamma lists only an empty id, so its list does not hold "deep" either; but
  // an agent without any list of models takes any.
  auto st = CheckAgent(c, "alpha", "huge");
  ASSERT_FALSE(st.has_value());
  // Alpha has three entries but the refusal names two, because the empty id is left out.
  EXPECT_EQ(st.error().Text(), "alpha has no model called \"huge\"; it offers fast, deep");
  st = CheckAgent(c, "", "deep");
  EXPECT_TRUE(st.has_value());
  st = CheckAgent(c, "", "nowhere");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Text(),
      "no agent offers a model called \"nowhere\"; run `quillmoor agents` to see what each of "
      "them does");
  // Delta has no model list, so "nowhere", refused just above, is now accepted when no agent is
  // named.
  f.specs.push_back(spec("delta", "", "cli", {}));
  EXPECT_TRUE(CheckAgent(c, "", "nowhere").has_value());

  // The notice is added only to the refusal of an unknown agent, after the ids in catalog order,
  // with the newly added delta last.
  f.notice = "agents.json: broken";
  st = CheckAgent(c, "omega", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Text(),
      "no agent called \"omega\"; quillmoor can run alpha, beta, gamma, delta (run `quillmoor "
      "agents` for what each of them offers). Also, your agents.json was not fully read, so "
      "an agent defined there may be missing: agents.json: broken");

  EXPECT_EQ(NotInstalledWarning(c, "alpha"), "");
  // An unknown id gives no warning, since refusing it is CheckAgent's part.
  EXPECT_EQ(NotInstalledWarning(c, "omega"), "");
  EXPECT_EQ(NotInstalledWarning(c, "beta"),
            "beta is not set up here, so its panes will not start; to set it up: quillmoor keys "
            "set beta");
  EXPECT_EQ(
      NotInstalledWarning(c, "gamma"),
      "Gamma is not installed here, so its panes will not start; to install it: apt install gamma");
}

}  // namespace
}  // namespace quillmoor::hooks
