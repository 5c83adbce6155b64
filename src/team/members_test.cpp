/*
 * Checks target resolution and member descriptions against small hand-built rosters. The
 * resolution table runs its targets over one shared roster, in which names, roles and exited panes
 * overlap on purpose, and compares either the resulting pane ids or the exact refusal text. The
 * later tests cover a name shared with the asking pane, the choice of lines under a limit, and the
 * text and JSON forms of one member.
 */
#include "team/members.h"

#include <gtest/gtest.h>

namespace quillmoor::team {
namespace {

Member member(std::string pane, std::string name, std::string role, std::string status = "idle",
              std::string peer = "", bool self = false) {
  Member m;
  m.Pane = std::move(pane);
  m.Name = std::move(name);
  m.Role = std::move(role);
  m.Status = std::move(status);
  m.Peer = std::move(peer);
  m.Self = self;
  return m;
}

std::vector<std::string> panes(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Pane);
  return out;
}

TEST(ResolveTest, Table) {
  // The overlaps carry the cases: "main" names both the asking pane and an exited one, "Bob" and
  // "bob" differ only in case, and p7 is named "worker" while three others hold that role.
  // Changing an entry can move several expected results.
  std::vector<Member> roster = {
      member("p1", "main", "manager", "working", "", true),
      member("P2", "api", "reviewer", "idle", "rita"),
      member("p3", "web", "worker", "working", "Bob"),
      member("p4", "web2", "worker", "idle", "bob"),
      member("p5", "main", "worker", "exited"),
      member("p6", "docs", "tester", "exited"),
      member("p7", "worker", "docs"),
  };
  struct Case {
    std::string target;
    std::vector<std::string> want;
    // An empty err marks a case that must succeed, and want is compared only then.
    std::string err;
  } cases[] = {
      {"", {}, "say who the message is for: a pane id, a name or a role"},
      {"P2", {"P2"}, ""},
      {"p2",
       {},
       "no pane, name or role matches \"p2\" in this project; `quillmoor team` lists who is here"},
      {"Reviewer", {"P2"}, ""},
      {"role:Reviewer", {"P2"}, ""},
      {"role:", {}, "role: needs a role id"},
      {"role: worker ", {"p3", "p4"}, ""},
      {"RITA", {"P2"}, ""},
      {"bob",
       {},
       "\"bob\" is the name of 2 panes; send to one by its pane id:\n"
       "  worker: \"Bob\" (pane name \"web\"), working, pane p3\n"
       "  worker: \"bob\" (pane name \"web2\"), idle, pane p4"},
      {"main", {}, "the pane p5 (main) has exited, so it would never read the message"},
      {"p1", {}, "that is this pane; a message to yourself goes nowhere"},
      {"role:manager", {}, "no other pane in this project has the role \"manager\""},
      {"manager",
       {},
       "no pane, name or role matches \"manager\" in this project; `quillmoor team` lists who is "
       "here"},
      {"tester", {}, "every pane with the role \"tester\" has exited"},
      {"worker", {"p7"}, ""},
      {"role:worker", {"p3", "p4"}, ""},
      {"nobody",
       {},
       "no pane, name or role matches \"nobody\" in this project; `quillmoor team` lists who is "
       "here"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(roster, c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().Text();
      EXPECT_EQ(panes(*got), c.want) << c.target;
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().Text(), c.err) << c.target;
    }
  }
}

TEST(ResolveTest, NameOfSelfAndOne) {
  // With both panes in the roster the name goes to "b". With only the asking pane left, the same
  // name is refused as a message to oneself.
  std::vector<Member> roster = {member("a", "same", "", "idle", "", true), member("b", "same", "")};
  auto got = Resolve(roster, "SAME");
  ASSERT_TRUE(got);
  EXPECT_EQ(panes(*got), std::vector<std::string>{"b"});
  auto self = Resolve({roster[0]}, "same");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "that is this pane; a message to yourself goes nowhere");
}

TEST(MemberTest, Lines) {
  std::vector<Member> roster;
  for (int i = 0; i < 15; ++i) {
    // Of the 15 members, p14 is the asking pane, p3 and p5 have exited and 12 others are live. A
    // limit of 12 keeps p14 and the first 11 live ones, leaving out p13, p3 and p5.
    std::string status = (i == 3 || i == 5) ? "exited" : "idle";
    roster.push_back(
        member(fmt::format("p{}", i), fmt::format("n{}", i), "worker", status, "", i == 14));
  }
  auto r = Lines(roster, 12);
  EXPECT_EQ(r.LeftOut, 3);
  ASSERT_EQ(r.Lines.size(), 12u);
  std::vector<std::string> want;
  for (int i : {0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 14}) {
    want.push_back(roster[static_cast<size_t>(i)].Line());
  }
  EXPECT_EQ(r.Lines, want);
  EXPECT_EQ(Lines(roster, 0).Lines.size(), 15u);

  // The peer name differs from the pane name and the role is empty, so the line shows both
  // optional parts. The JSON carries the raw peer name without the "(agent)" label, and has no
  // role key.
  Member m = member("p9", "web", "", "working", "The User", true);
  m.Agent = "claude";
  m.Model = "opus";
  EXPECT_EQ(m.Line(),
            "no role: \"(agent) The User\" (pane name \"web\"), claude \u00b7 opus, working, pane "
            "p9 (you)");
  EXPECT_EQ(
      MemberJSON(m),
      R"({"pane":"p9","name":"web","peer":"The User","agent":"claude","model":"opus","status":"working","self":true})");
}

}  // namespace
}  // namespace quillmoor::team
