/*
 * Pins down the built-in roles, how agents.json entries are merged over them, and what a catalog
 * answers from the merged list. Expected values are whole id lists, problem lists and error texts,
 * so a change of order or wording fails a test as surely as a change of behaviour. The MayStart
 * cases put a merged list straight into an otherwise default Catalog, while Choose starts from
 * BuiltinCatalog because it looks up real agents and their models.
 */
#include "agent/roles.h"

#include <gtest/gtest.h>

#include "agent/catalog.h"

namespace quillmoor::agent {
namespace {

std::vector<std::string> ids(const std::vector<Role>& roles) {
  std::vector<std::string> out;
  for (const Role& r : roles) out.push_back(r.ID);
  return out;
}

TEST(Roles, Builtins) {
  auto roles = builtinRoles();
  EXPECT_EQ(ids(roles), (std::vector<std::string>{"manager", "planner", "worker", "reviewer",
                                                  "tester", "docs"}));
  // Sizes are in bytes. The last check compares two booleans, so it also fails if the manager's
  // briefing gains the inbox line.
  for (const Role& r : roles) {
    EXPECT_GE(r.Briefing.size(), 850u) << r.ID;
    EXPECT_LE(r.Briefing.size(), 3500u) << r.ID;
    EXPECT_EQ(r.Briefing.starts_with("Arm `quillmoor inbox -follow` first"), r.ID != "manager");
  }
}

TEST(Roles, Merge) {
  // Entries without a usable id are numbered by their place in this list, counting from 1, which
  // makes the nameless object role 3 and the bare string role 4. The second "qa" entry is laid
  // over the first: it replaces the name and leaves the spawns.
  MergedRoles m = mergeRoles({
      R"({"id": " Manager ", "spawns": ["Worker", "ghost"]})",
      R"({"id": "qa", "spawns": ["tester"], "name": "QA"})",
      R"({"name": "no id"})",
      R"("bare")",
      R"({"id": "worker", "tier": 5})",
      R"({"id": "x", "worktree": "Shared", "tier": "large"})",
      R"({"id": "y", "worktree": " OWN "})",
      R"({"id": "qa", "name": "Quality"})",
  });
  EXPECT_EQ(ids(m.Roles), (std::vector<std::string>{"manager", "planner", "worker", "reviewer",
                                                    "tester", "docs", "qa", "x", "y"}));
  const Role& mgr = m.Roles[0];
  EXPECT_EQ(mgr.Spawns, (std::vector<std::string>{"worker", "ghost"}));
  EXPECT_EQ(mgr.Worktree, "main");
  EXPECT_TRUE(mgr.Plain);
  EXPECT_EQ(mgr.Briefing, builtinRoles()[0].Briefing);
  EXPECT_EQ(m.Roles[2], builtinRoles()[2]);  // the bad worker entry changed nothing
  EXPECT_EQ(m.Roles[6].Name, "Quality");
  EXPECT_EQ(m.Roles[6].Spawns, std::vector<std::string>{"tester"});
  EXPECT_EQ(m.Roles[7].Worktree, "");
  EXPECT_EQ(m.Roles[7].Tier, "");
  EXPECT_EQ(m.Roles[8].Worktree, "own");
  // The ghost problem is expected last although the first entry causes it, after the problems of
  // reading single entries. The unknown id still stays in the manager's Spawns.
  EXPECT_EQ(m.Problems,
            (std::vector<std::string>{
                "role 3 has no id",
                "role 4 has no id",
                "role \"worker\": \"tier\" cannot be number",
                "role \"x\" has worktree \"Shared\"; the policies are own, readonly and main",
                "role \"x\" has tier \"large\"; the tiers are small, mid and top",
                "role \"manager\" may spawn \"ghost\", which is not a role",
            }));
  // Nothing done to one merge reaches the built-in table.
  EXPECT_EQ(builtinRoles()[0].Spawns.size(), 5u);
}

TEST(Roles, MayStart) {
  Catalog c;
  c.Roles = mergeRoles({R"({"id": "lead", "spawns": ["ghost"]})"}).Roles;
  struct Case {
    std::string from, role, err;  // err empty: allowed
  };
  // An empty "from" and one that names no existing role are both unrestricted. An empty "role"
  // asks for an agent without a role, which depends on Plain and not on Spawns.
  const std::vector<Case> cases = {
      {"", "worker", ""},
      {"", "", ""},
      {"removed", "worker", ""},
      {"manager", "worker", ""},
      {"manager", "", ""},
      {"manager", "manager",
       "the manager role may start planner, worker, reviewer, tester, docs, not manager"},
      {"planner", "worker", "the planner role may not start agents in a role"},
      {"worker", "", "the worker role may not start an agent without a role; use -role"},
      {"lead", "ghost", ""},  // allowed here; CheckRole refuses the unknown role
  };
  for (const Case& k : cases) {
    auto st = c.MayStart(k.from, k.role);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), k.err) << k.from << "->" << k.role;
  }
  auto bad = c.CheckRole("ghost");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "no role called \"ghost\"; the roles are manager, planner, worker, reviewer, tester, "
            "docs, lead");
  EXPECT_EQ(c.CheckRole("worker")->ID, "worker");
  // Merging lower-cases ids, but the lookup is exact, so callers must pass the stored form.
  EXPECT_FALSE(c.CheckRole("Worker").has_value());
}

TEST(Roles, Choose) {
  Catalog c = BuiltinCatalog();
  Role r;
  r.Agent = "codex";
  r.Model = "m1";
  using P = std::pair<std::string, std::string>;
  // The results are agent and model, empty where the choice is left open. A model named by the
  // caller drops the role's agent as well, and naming an agent other than the role's drops the
  // role's model, since m1 goes with codex.
  EXPECT_EQ(c.Choose(r, "", "", "claude"), (P{"codex", "m1"}));
  EXPECT_EQ(c.Choose(r, "", "m2", "claude"), (P{"", "m2"}));
  EXPECT_EQ(c.Choose(r, "claude", "", "claude"), (P{"claude", ""}));
  EXPECT_EQ(c.Choose(r, "codex", "", "claude"), (P{"codex", "m1"}));

  Role small;
  small.Tier = "small";
  // With no agent named by caller or role, the last argument decides whose models the tier is
  // looked up in, yet the returned agent stays empty.
  EXPECT_EQ(c.Choose(small, "", "", "claude"), (P{"", "haiku"}));
  EXPECT_EQ(c.Choose(small, "", "", "aider"), (P{"", ""}));  // aider has no small model
  EXPECT_EQ(c.Choose(small, "codex", "", "claude"), (P{"codex", "gpt-5.6-luna"}));
}

}  // namespace
}  // namespace quillmoor::agent
