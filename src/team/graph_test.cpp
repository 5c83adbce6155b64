/*
 * Builds small sets of panes and tasks by hand and checks the graph and the needs lists made from
 * them. The needs tests first build a graph and then pass it on with the same panes, because teams
 * come from the graph and the pane details from the list. Times are offsets from one fixed base
 * and "now" is passed in, so limits can be tested to the nanosecond without a clock.
 */
#include "team/graph.h"

#include <gtest/gtest.h>

namespace quillmoor::team {
namespace {

// The defaults describe an idle pane with no parent and no role, which on its own yields no team
// and waits on nothing. Status copies the activity, so tests set them together.
GraphPane pane(std::string id, std::string parent = "", std::string role = "",
               std::string activity = "idle") {
  GraphPane p;
  p.ID = std::move(id);
  p.Parent = std::move(parent);
  p.Role = std::move(role);
  p.Activity = std::move(activity);
  p.Status = p.Activity;
  p.Agent = "claude";
  return p;
}

const GraphNode& node(const Graph& g, const std::string& id) {
  for (const auto& n : g.Nodes) {
    if (n.Pane == id) return n;
  }
  // Throws because there is no node to refer to. The test then fails with the id in its message.
  throw std::runtime_error("no node " + id);
}

GraphTask task(std::string id, std::string state, std::string owner) {
  GraphTask t;
  t.ID = std::move(id);
  t.State = std::move(state);
  t.OwnerPane = std::move(owner);
  return t;
}

// Offsets may be negative, for times before the base.
base::Time at(int64_t sec) {
  base::Time t;
  t.unix_sec = 1'700'000'000 + sec;
  return t;
}

TEST(GraphTest, TeamsDepthsAndSolo) {
  // O names a parent that isn't there, S names itself, and the second A repeats an id. The repeat
  // is ignored, so nine panes give eight nodes and W gets no child.
  auto g = BuildGraph({pane("R"), pane("A", "R"), pane("B", "R"), pane("C", "A"), pane("W"),
                       pane("M", "", "manager"), pane("O", "gone"), pane("S", "S"), pane("A", "W")},
                      {});
  ASSERT_EQ(g.Nodes.size(), 8u);
  ASSERT_EQ(g.Teams.size(), 2u);
  EXPECT_EQ(g.Teams[0].Members, (std::vector<std::string>{"R", "A", "B", "C"}));
  // M has no children and is a team because of its role, while W, just as alone, ends up in the
  // solo list.
  EXPECT_EQ(g.Teams[1].Members, (std::vector<std::string>{"M"}));
  EXPECT_EQ(g.Solo, (std::vector<std::string>{"W", "O", "S"}));
  EXPECT_EQ(node(g, "C").Depth, 2);
  EXPECT_EQ(node(g, "B").Depth, 1);
  EXPECT_EQ(node(g, "R").Children, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(node(g, "W").Children.empty());
  EXPECT_TRUE(node(g, "O").Orphaned);
  EXPECT_TRUE(node(g, "S").Orphaned);
  EXPECT_EQ(node(g, "S").Parent, "");
}

TEST(GraphTest, LoopsAreCutAtFirstMember) {
  // The two panes name each other. X comes first in the input, so X loses its parent and Y stays
  // below it at depth 1.
  auto two = BuildGraph({pane("X", "Y"), pane("Y", "X")}, {});
  EXPECT_TRUE(node(two, "X").Orphaned);
  EXPECT_EQ(node(two, "X").Parent, "");
  EXPECT_EQ(node(two, "Y").Parent, "X");
  ASSERT_EQ(two.Teams.size(), 1u);
  EXPECT_EQ(two.Teams[0].Members, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(node(two, "Y").Depth, 1);

  // D hangs below a loop B -> C -> E -> B; B comes first among the loop.
  auto three = BuildGraph({pane("D", "C"), pane("B", "E"), pane("C", "B"), pane("E", "C")}, {});
  EXPECT_TRUE(node(three, "B").Orphaned);
  EXPECT_EQ(node(three, "B").Parent, "");
  EXPECT_EQ(node(three, "D").Parent, "C");
  // D was never part of the loop, so it keeps its parent although the walk started there.
  EXPECT_FALSE(node(three, "D").Orphaned);
  ASSERT_EQ(three.Teams.size(), 1u);
  EXPECT_EQ(three.Teams[0].Root, "B");
  // D and E are both children of C and follow in input order.
  EXPECT_EQ(three.Teams[0].Members, (std::vector<std::string>{"B", "C", "D", "E"}));
}

TEST(GraphTest, WaitingOn) {
  GraphPane down = pane("down");
  down.Exited = true;
  GraphPane failed = pane("failed");
  failed.Failed = true;
  // The tab becomes a space in the shown text, as does the line break in the prompt below.
  failed.FailureReason = "no\tkey";
  GraphPane asking = pane("asking", "", "", "waiting");
  asking.HasPrompt = true;
  asking.PromptText = "Allow\nrm?";
  GraphPane setup = pane("setup", "", "", "blocked");
  setup.SetupText = "log in";
  GraphPane owner = pane("owner", "", "", "working");
  GraphPane self_review = pane("selfrev", "", "", "working");
  GraphPane boss = pane("boss", "", "manager", "idle");
  GraphPane h1 = pane("h1", "boss", "", "working");
  GraphPane h2 = pane("h2", "boss", "", "idle");
  GraphPane h3 = pane("h3", "boss", "", "waiting");
  GraphPane rev = pane("rev");
  rev.Peer = "rita";

  GraphTask blocked = task("T1", "blocked", "owner");
  blocked.LastNote = "need creds";
  GraphTask review = task("T2", "in-review", "owner");
  review.ReviewerPane = "rev";
  // The owner is set as its own reviewer, which must read as having no reviewer.
  GraphTask own = task("T3", "in-review", "selfrev");
  own.ReviewerPane = "selfrev";
  // Gives the exited pane a task in review, to show that being down comes first.
  GraphTask downTask = task("T4", "in-review", "down");

  auto g = BuildGraph({down, failed, asking, setup, owner, self_review, boss, h1, h2, h3, rev},
                      {blocked, review, own, downTask});
  struct Case {
    std::string pane;
    WaitingOn want;
  } cases[] = {
      {"down", {"down", "exited", "down"}},
      {"failed", {"down", "failed: no key", "failed"}},
      {"asking", {"user", "Allow rm?", ""}},
      {"setup", {"user", "log in", ""}},
      {"owner", {"reviewer", "T2 is in review by rita", "T2"}},
      {"selfrev", {"reviewer", "T3 is in review, and nobody is set to review it", "T3"}},
      {"boss", {"helpers", "2 helpers are busy", "h1"}},
      {"h2", {"none", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(node(g, c.pane).Waiting, c.want) << c.pane;

  // With a role set, the text names the role. The blocked T5 of the same owner stays behind the
  // review.
  own.ReviewerRole = "reviewer";
  auto g2 = BuildGraph({self_review}, {own, task("T5", "blocked", "selfrev")});
  EXPECT_EQ(node(g2, "selfrev").Waiting,
            (WaitingOn{"reviewer", "T3 is in review by reviewer", "T3"}));
  // Without the review, the same pane falls through to its blocked task and shows the last note.
  auto g3 = BuildGraph({owner}, {blocked});
  EXPECT_EQ(node(g3, "owner").Waiting, (WaitingOn{"task", "need creds", "T1"}));
}

// The panes sit under one manager, so their items land in a single list whose order can be
// compared as a whole.
TEST(NeedsTest, ItemsPerPaneAndOrder) {
  // Exited with code 0, so it needs nobody.
  GraphPane ok = pane("ok", "boss");
  ok.Exited = true;
  GraphPane code2 = pane("code2", "boss");
  code2.Exited = true;
  code2.ExitCode = 2;
  code2.StatusSince = at(10);
  GraphPane shell = pane("shell", "boss");
  shell.Shell = true;
  shell.Failed = true;
  shell.StatusSince = at(5);
  GraphPane ended = pane("ended", "boss");
  ended.Exited = true;
  ended.ExitCode = 1;
  // Exited with an error code, but the user closed it, so it gives no item.
  ended.ClosedByUser = true;
  GraphPane perm = pane("perm", "boss", "", "blocked");
  perm.HasPrompt = true;
  perm.PromptKind = "permission";
  perm.PromptText = "run it";
  // The pane also has a prompt, and just the prompt is listed.
  perm.SetupText = "ignored";
  perm.StatusSince = at(900);
  GraphPane ask = pane("ask", "boss", "", "waiting");
  ask.HasPrompt = true;
  ask.StatusSince = at(950);
  GraphPane stale = pane("stale", "boss");
  stale.Unread = 3;
  stale.UnreadSince = at(0);
  // Has the same unread messages as the stale pane but is working, so it is not reported.
  GraphPane busy = pane("busy", "boss", "", "working");
  busy.Unread = 3;
  busy.UnreadSince = at(0);
  GraphPane boss = pane("boss", "", "manager");

  std::vector<GraphPane> panes = {boss, ok, code2, shell, ended, perm, ask, stale, busy};
  auto g = BuildGraph(panes, {});
  // Unread since second 0 and asked at second 300: exactly five minutes is not yet stale.
  auto exactly = NeedsYou(g, panes, {}, {}, {}, at(300));
  ASSERT_EQ(exactly.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& i : exactly["boss"].Items) ids.push_back(i.ID);
  // The kind decides before the time: the permission from second 900 precedes the pane that went
  // down at second 5. Among the panes that are down, the earlier one is first.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"permission:perm", "ask:ask", "down:shell", "down:code2"}));
  EXPECT_EQ(exactly["boss"].Items[3].Text, "exited with code 2");
  EXPECT_EQ(exactly["boss"].Items[2].Text, "failed");

  base::Time later = at(300);
  // One nanosecond over the limit is enough for the unread item to appear, at the end of the list.
  later.nsec = 1;
  auto after = NeedsYou(g, panes, {}, {}, {}, later);
  ASSERT_EQ(after["boss"].Items.size(), 5u);
  EXPECT_EQ(after["boss"].Items[4].ID, "stale-unread:stale");
  EXPECT_EQ(after["boss"].Items[4].Text, "3 unread");
}

TEST(NeedsTest, ReturnedWork) {
  std::vector<GraphPane> panes = {pane("a"), pane("b")};
  auto g = BuildGraph(panes, {});
  base::Time now = at(100'000);
  auto move = [&](std::string task, int64_t secAgo, std::string note,
                  std::string to = "in-progress") {
    TaskMove m;
    m.Task = std::move(task);
    m.From = "in-review";
    m.To = std::move(to);
    m.Time = at(100'000 - secAgo);
    m.Note = std::move(note);
    return m;
  };
  std::vector<GraphTask> tasks = {task("T1", "in-progress", "a"), task("T2", "in-progress", "b"),
                                  task("T3", "in-review", "a"), task("T4", "in-progress", "a")};
  // T1 came back twice and its latest note is used. T2 came back 25 hours ago, which is too old,
  // while T1's earlier move at 23 hours would still count.
  std::vector<TaskMove> moves = {move("T1", 23 * 3600, "old note"), move("T1", 3600, "fix tests"),
                                 move("T2", 25 * 3600, "too old"), move("T3", 60, "back again"),
                                 move("T4", 7200, "second")};
  auto needs = NeedsYou(g, panes, tasks, {}, moves, now);
  // Neither pane has a parent, a child or a manager role, so the items are filed under the empty
  // team id.
  ASSERT_EQ(needs.size(), 1u);
  const auto& items = needs[""].Items;
  // T3 is in review again, so its return is no longer open. That leaves T1 and T4.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ID, "returned:T1");
  EXPECT_EQ(items[0].Text, "fix tests");
  EXPECT_EQ(items[0].Task, "T1");
  EXPECT_EQ(items[0].Pane, "a");
  EXPECT_EQ(items[1].ID, "returned:T4");
}

TEST(NeedsTest, ConflictsAndCap) {
  std::vector<GraphPane> panes = {pane("t1"), pane("a", "t1"), pane("b", "t1"), pane("t2"),
                                  pane("c", "t2")};
  auto g = BuildGraph(panes, {});
  PaneConflict ab;
  ab.A = "b";
  ab.B = "a";
  ab.Paths = {"1", "2", "3", "4", "5", "6", "7"};
  // The same conflict with its sides swapped. Both must merge into one item, with the ids in
  // sorted order.
  PaneConflict ba = ab;
  std::swap(ba.A, ba.B);
  PaneConflict ac;
  ac.A = "a";
  ac.B = "c";
  // Panes a and c belong to different teams, so this conflict is listed in both.
  ac.Paths = {"x.go"};
  auto needs = NeedsYou(g, panes, {}, {ab, ba, ac}, {}, at(0));
  ASSERT_EQ(needs["t1"].Items.size(), 2u);
  EXPECT_EQ(needs["t1"].Items[0].ID, "conflict:a:b");
  EXPECT_EQ(needs["t1"].Items[0].Other, "b");
  // Five of the seven paths are written out and the other two are counted.
  EXPECT_EQ(needs["t1"].Items[0].Text, "1, 2, 3, 4, 5 and 2 more");
  ASSERT_EQ(needs["t2"].Items.size(), 1u);
  EXPECT_EQ(needs["t2"].Items[0].ID, "conflict:a:c");

  std::vector<GraphPane> many;
  for (int i = 0; i < 52; ++i) {
    GraphPane p = pane(fmt::format("d{:02}", i));
    p.Failed = true;
    // Higher numbers went down earlier, so d51 is the oldest and d00 the newest.
    p.StatusSince = at(-i);
    many.push_back(p);
  }
  GraphPane late = pane("perm", "", "", "waiting");
  late.HasPrompt = true;
  late.PromptKind = "permission";
  // Later than the 52 failures and added last, so it can lead the list through its kind alone.
  late.StatusSince = at(1'000'000);
  many.push_back(late);
  auto capped = NeedsYou(BuildGraph(many, {}), many, {}, {}, {}, at(0));
  // 53 items against a cap of 50 hide three. The permission is in first place, which shows that
  // sorting comes before the cut.
  EXPECT_EQ(capped[""].Hidden, 3);
  ASSERT_EQ(capped[""].Items.size(), 50u);
  EXPECT_EQ(capped[""].Items[0].ID, "permission:perm");
  EXPECT_EQ(capped[""].Items[1].ID, "down:d51");
  // Without hidden items the "hidden" key is absent, and the empty list is still written.
  EXPECT_EQ(TeamNeedsJSON(TeamNeeds{}), R"({"items":[]})");
}

}  // namespace
}  // namespace quillmoor::team
