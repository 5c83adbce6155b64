// Saved layouts through the workspace: save, a new workspace, restore,
// compare; and the repairs made to odd files on the way in.

#include "store/layout.h"
#include "store/projects.h"
#include "workspace/projects_internal.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace {
namespace {

using fixture::WorkspaceTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Test ids in the shape isOwnID accepts: 36 characters, lowercase hex, dashes at 8, 13, 18 and 23.
// They differ only in the last digit, so a failed comparison shows at once which pane is meant.
constexpr char kA[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1";
constexpr char kB[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa2";
constexpr char kC[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa3";
constexpr char kD[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa4";
constexpr char kE[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa5";

// Builds a node that holds a pane and no children. Agent is "fixture" whatever the kind, and the
// fields not set here keep their defaults, so a test that needs a size, task or lock sets it on
// the result.
store::Node leaf(const std::string& id, const std::string& cwd, double weight = 1,
                 const std::string& kind = "agent") {
  store::Node n;
  n.Pane = store::Pane{};
  n.Pane->ID = id;
  n.Pane->Kind = kind;
  n.Pane->Cwd = cwd;
  n.Pane->Agent = "fixture";
  n.Weight = weight;
  return n;
}

// Builds a node with children and no pane. The weight is the split's own share in its parent, not
// that of its children; "h" puts them side by side and "v" stacks them.
store::Node split(const std::string& dir, std::vector<store::Node> children, double weight = 1) {
  store::Node n;
  n.Dir = dir;
  n.Weight = weight;
  n.Children = std::move(children);
  return n;
}

store::Tab tab(const std::string& title, store::Node root, const std::string& focus = "") {
  store::Tab t;
  t.Title = title;
  t.Root = std::move(root);
  t.Focus = focus;
  return t;
}

class PersistTest : public WorkspaceTest {
 protected:
  // A failed ASSERT returns from this helper only, so the calling test still runs on to its next
  // line.
  void save(const std::string& root, store::State st) {
    ASSERT_TRUE(store::Save(root, st).has_value());
  }
  // The value is read through two layers: the read must succeed and a layout must be there. ASSERT
  // cannot be used in a function that returns a value, so a miss is recorded with EXPECT and an
  // empty State is returned.
  store::State peek(const std::string& root) {
    auto st = store::Peek(root);
    EXPECT_TRUE(st && *st);
    return st && *st ? **st : store::State{};
  }
  // A fresh workspace on the same state folder, as after a restart.
  Workspace& restart() {
    // The old workspace is closed and destroyed before the next is made, so two never share the
    // state folder. References taken from the old one are dead after this.
    ws_->Close();
    ws_.reset();
    return make();
  }
  // Turns the active tab's id into its position, the form in which a State stores it, or -1 when
  // no tab matches.
  int64_t activeIndex(Workspace& w) {
    for (size_t i = 0; i < w.Tabs().size(); ++i) {
      if (w.Tabs()[i]->ID == w.ActiveTabID()) return static_cast<int64_t>(i);
    }
    return -1;
  }
};

TEST_F(PersistTest, RestartBringsBackTabsSplitsPanesAndTheActiveTab) {
  make();
  store::State st;
  st.HandNames = true;
  st.Active = 1;
  store::Node a = leaf(kA, project_);
  a.Pane->Cols = 100;
  a.Pane->Rows = 30;
  a.Pane->Task = "write the parser";
  a.Pane->Locked = true;
  store::Node c = leaf(kC, project_, 1, "shell");
  store::Node d = leaf(kD, project_, 0.5);
  d.Pane->Conversation = "11111111-2222-4333-8444-555555555555";
  // Tab "two" is side by side: kB with weight 2, then a stacked split of kC over kD, where kD has
  // weight 0.5. Its saved focus is kC, which is not its first pane, so a fallback to the first
  // pane would show.
  st.Tabs = {tab("one", a),
             tab("two", split("h", {leaf(kB, project_, 2), split("v", {c, d})}), kC)};
  st.Tabs[1].Named = true;
  st.Tabs[1].Auto = "project";
  save(project_, st);

  base::Error err;
  ASSERT_TRUE(ws_->Restore(&err));
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(ws_->Tabs().size(), 2u);
  EXPECT_EQ(activeIndex(*ws_), 1);
  EXPECT_EQ(ws_->CurrentTab()->Focus, kC);
  // This writes the layout from the live workspace over the hand-made one, so what is read next is
  // the workspace's own output.
  ASSERT_TRUE(ws_->SaveAll().has_value());
  store::State first = peek(project_);

  // What came back is what was saved, but for the keys every save writes.
  ASSERT_EQ(first.Tabs.size(), 2u);
  EXPECT_EQ(first.Active, 1);
  EXPECT_EQ(first.Tabs[1].Title, "two");
  EXPECT_TRUE(first.Tabs[1].Named);
  EXPECT_EQ(first.Tabs[1].Auto, "project");
  const store::Node& two = *first.Tabs[1].Root;
  EXPECT_EQ(two.Dir, "h");
  ASSERT_EQ(two.Children.size(), 2u);
  EXPECT_EQ(two.Children[0].Pane->ID, kB);
  EXPECT_EQ(two.Children[0].Weight, 2);
  EXPECT_EQ(two.Children[1].Dir, "v");
  EXPECT_EQ(two.Children[1].Children[0].Pane->Kind, "shell");
  EXPECT_EQ(two.Children[1].Children[1].Weight, 0.5);
  EXPECT_EQ(two.Children[1].Children[1].Pane->Conversation, "11111111-2222-4333-8444-555555555555");
  const store::Pane& pa = *first.Tabs[0].Root->Pane;
  EXPECT_EQ(pa.Cols, 100);
  EXPECT_EQ(pa.Rows, 30);
  EXPECT_EQ(pa.Task, "write the parser");
  EXPECT_TRUE(pa.Locked);
  // The test never set AutoReview on this pane, yet the saved file carries an explicit false. Such
  // added keys are why the fields are checked one by one here instead of comparing with st.
  EXPECT_EQ(pa.AutoReview, std::optional<bool>(false));

  // The next start restores exactly that, and saves the same file again.
  Workspace& w2 = restart();
  ASSERT_TRUE(w2.Restore());
  EXPECT_EQ(activeIndex(w2), 1);
  EXPECT_EQ(w2.CurrentTab()->Focus, kC);
  EXPECT_EQ(w2.Pane(kA)->Cols, 100);
  EXPECT_TRUE(w2.PaneLocked(kA));
  EXPECT_EQ(w2.ConversationOf(kD), "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(w2.SaveAll().has_value());
  // Both sides were now written by a workspace, so the whole State can be compared: a second round
  // of restore and save must change nothing.
  EXPECT_EQ(peek(project_), first);
  auto session = store::LoadSession();
  ASSERT_TRUE(session && *session);
  EXPECT_THAT((*session)->Open, ElementsAre(project_));
}

TEST_F(PersistTest, SavedTerminalSizesAreClampedOrDropped) {
  make();
  struct Case {
    const char* id;
    int64_t cols, rows;
    int want_cols, want_rows;
  };
  // 50x10 is raised to the minimum of 80x24. A zero or too large side drops both numbers: 5000x30
  // gives 0x0, not 4096x30. 4096 itself is still accepted.
  const std::vector<Case> cases = {
      {kA, 50, 10, 80, 24}, {kB, 100, 30, 100, 30},       {kC, 0, 30, 0, 0},
      {kD, 5000, 30, 0, 0}, {kE, 4096, 4096, 4096, 4096},
  };
  std::vector<store::Node> leaves;
  for (const auto& c : cases) {
    store::Node n = leaf(c.id, project_);
    n.Pane->Cols = c.cols;
    n.Pane->Rows = c.rows;
    leaves.push_back(n);
  }
  store::State st;
  st.Tabs = {tab("sizes", split("h", leaves))};
  save(project_, st);
  ASSERT_TRUE(ws_->Restore());
  for (const auto& c : cases) {
    auto p = ws_->Pane(c.id);
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(p->Cols, c.want_cols) << c.id;
    EXPECT_EQ(p->Rows, c.want_rows) << c.id;
  }
}

TEST_F(PersistTest, OddLayoutsLoseOnlyTheirBadParts) {
  make();
  store::State st;
  // Past the end on purpose: there are three tabs, so the last valid index is 2.
  st.Active = 5;
  st.Tabs = {
      // Tab 0: a pane without an id: the tab goes.
      tab("gone", leaf("", project_)),
      // Tab 1: the stacked split loses both children and vanishes; the side
      // by side split is left with one child, which takes its weight.
      tab("repaired",
          split("h", {leaf(kA, project_), split("v", {leaf("../evil", project_), leaf(kB, "")})},
                3),
          "nope"),
      // Tab 2: kA again is dropped, kC stays.
      tab("dupe", split("v", {leaf(kA, project_), leaf(kC, project_)})),
  };
  save(project_, st);

  base::Error err;
  // Restore returns true and still fills err: repairs are reported without failing the restore.
  ASSERT_TRUE(ws_->Restore(&err));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("\"../evil\""));
  EXPECT_FALSE(ws_->Pane("../evil"));
  ASSERT_EQ(ws_->Tabs().size(), 2u);
  const Tab& repaired = *ws_->Tabs()[0];
  EXPECT_EQ(repaired.Title, "repaired");
  ASSERT_TRUE(repaired.Tree->IsLeaf());
  EXPECT_EQ(repaired.Tree->Pane, kA);
  // The 3 is the weight of the outer split; the leaf was saved with the default of 1.
  EXPECT_EQ(repaired.Tree->Weight, 3);
  // The saved focus "nope" names no pane in the tab, so the focus goes to the one that is left.
  EXPECT_EQ(repaired.Focus, kA);
  const Tab& dupe = *ws_->Tabs()[1];
  // The first use of an id wins: kA already belongs to the tab before this one.
  EXPECT_THAT(dupe.Tree->Panes(), ElementsAre(kC));
  // Active 5: the last restored tab at or before it.
  EXPECT_EQ(ws_->ActiveTabID(), dupe.ID);
}

// The pane of tab 0 has no folder, so the tab goes and no restored tab lies at or before the
// active index 0. The choice then falls to the next one that came back, "b".
TEST_F(PersistTest, ActiveTabDroppedFallsBackToTheFirstRestored) {
  make();
  store::State st;
  st.Active = 0;
  st.Tabs = {tab("gone", leaf(kA, "")), tab("b", leaf(kB, project_)), tab("c", leaf(kC, project_))};
  save(project_, st);
  ASSERT_TRUE(ws_->Restore());
  EXPECT_EQ(ws_->CurrentTab()->Title, "b");
}

TEST_F(PersistTest, AutoReviewComesFromTheFileElseThePreferences) {
  // The preferences are written before make(), so they are in place when the workspace is created.
  ASSERT_TRUE(
      base::WriteFile(state_.StateDir() + "/prefs.json", R"({"autoReviewDefault": true})", 0600)
          .has_value());
  make();
  store::Node off = leaf(kA, project_);
  off.Pane->AutoReview = false;
  // AutoReview stays unset here, which is different from false: the unset pane follows the
  // preference, the false one overrides it.
  store::Node absent = leaf(kB, project_);
  store::State st;
  st.Tabs = {tab("t", split("h", {off, absent}))};
  save(project_, st);
  ASSERT_TRUE(ws_->Restore());
  EXPECT_FALSE(ws_->PaneAutoReview(kA));
  EXPECT_TRUE(ws_->PaneAutoReview(kB));
}

TEST_F(PersistTest, APaneOfAnotherExistingProjectOpensThatProject) {
  std::string other = state_.root() + "/other";
  ASSERT_TRUE(base::MkdirAll(other, 0700).has_value());
  make();
  store::Node there = leaf(kA, other);
  there.Pane->Root = other;
  store::Node missing = leaf(kB, project_);
  // This folder is never created, so the pane's root cannot be opened and must not show up among
  // the open roots.
  missing.Pane->Root = state_.root() + "/missing";
  store::State st;
  st.Tabs = {tab("t", split("h", {there, missing}))};
  save(project_, st);
  store::State other_st;
  other_st.Tabs = {tab("theirs", leaf(kC, other))};
  save(other, other_st);

  ASSERT_TRUE(ws_->Restore());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_, other));
  // The other project's own layout came back too, once.
  int theirs = 0;
  // Counted instead of searched for, so that a layout restored twice would fail the test.
  for (const auto& t : ws_->Tabs()) theirs += t->Title == "theirs" ? 1 : 0;
  EXPECT_EQ(theirs, 1);
  // The project on show stays the start project, with its tab active.
  EXPECT_EQ(ws_->ActiveRoot(), project_);
  EXPECT_EQ(ws_->CurrentTab()->Title, "t");
}

TEST_F(PersistTest, AProjectWithNoTabsOpenSavesAnEmptyLayout) {
  make();
  store::State st;
  st.Active = 2;
  st.Tabs = {tab("a", leaf(kA, project_)), tab("b", leaf(kB, project_)),
             tab("c", leaf(kC, project_))};
  save(project_, st);
  // Restore was not called, so the workspace has no tabs although the file lists three. Saving
  // replaces them with none, and the active index goes from 2 to 0 with them.
  ASSERT_TRUE(ws_->SaveProject(project_).has_value());
  store::State saved = peek(project_);
  EXPECT_TRUE(saved.Tabs.empty());
  EXPECT_EQ(saved.Active, 0);
}

TEST_F(PersistTest, AnUnreadableLayoutIsReportedAndTheProjectOpensWithoutIt) {
  make();
  auto path = store::layoutPath(project_);
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(base::MkdirAll(*path, 0700).has_value());  // a folder cannot be read as a file
  base::Error err;
  EXPECT_FALSE(ws_->Restore(&err));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("the saved layout for " + project_ + " could not be read"));
  // Restore already passed the error out through err, so asking again must give nothing.
  EXPECT_FALSE(ws_->RestoreErrors()) << "handed out once";
}

TEST_F(PersistTest, EveryProjectGroupTabAndPaneComesBackAfterARestart) {
  std::string other = state_.root() + "/other";
  ASSERT_TRUE(base::MkdirAll(other, 0700).has_value());
  make();
  ws_->NewTab(session::KindAgent, "", "");
  ws_->SplitPaneIn(layout::Dir::kColumn, session::KindShell, project_);
  // No layout was saved for this folder, so opening it starts one new tab; the split below gives
  // that tab its second pane.
  ASSERT_TRUE(ws_->OpenProject(other).has_value());
  ws_->SplitPaneIn(layout::Dir::kRow, session::KindAgent, other);
  ws_->NameTab(ws_->ActiveTabID(), "named by hand");
  ASSERT_TRUE(ws_->NewGroupFrom({project_, other}, "Both").has_value());
  // SelectRepo goes to the very root it is given, while SelectProject could land on another member
  // of the new group.
  ws_->SelectRepo(project_);

  using TabFacts = std::tuple<std::string, std::string, std::vector<std::string>, std::string>;
  // Takes root, title, pane ids and focus of each tab, in order. Tab ids are left out, so the
  // comparison does not depend on them.
  auto facts = [](Workspace& w) {
    std::vector<TabFacts> out;
    for (const auto& t : w.Tabs()) out.emplace_back(t->Root, t->Title, t->Tree->Panes(), t->Focus);
    return out;
  };
  const std::vector<TabFacts> before = facts(*ws_);
  ASSERT_EQ(before.size(), 2u);
  const std::string shown_title = ws_->CurrentTab()->Title;
  ASSERT_TRUE(ws_->SaveAll().has_value());

  Workspace& w2 = restart();
  ASSERT_TRUE(w2.Restore());
  // Restore brings back the start project, and RestoreSession reports the one other project it
  // opened.
  EXPECT_EQ(w2.RestoreSession(), 1);
  EXPECT_FALSE(w2.RestoreErrors());
  EXPECT_EQ(facts(w2), before);
  EXPECT_EQ(w2.CurrentTab()->Title, shown_title);
  auto rows = w2.Projects();
  // Both folders are in one group, so the rail has a single row: two tabs with two panes each make
  // 2 and 4.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Both");
  EXPECT_EQ(rows[0].Tabs, 2);
  EXPECT_EQ(rows[0].Panes, 4);
  EXPECT_EQ(w2.VisibleTabs().size(), 2u);
  for (const auto& t : w2.Tabs()) {
    for (const auto& id : t->Tree->Panes()) EXPECT_TRUE(w2.SessionOf(w2.Pane(id))) << id;
  }
}

}  // namespace
}  // namespace quillmoor::workspace
