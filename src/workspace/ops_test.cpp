// Tab and pane operations and rearranging, against a real workspace whose
// panes run fixture programs in real pseudo-terminals.
#include <signal.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/text.h"
#include "store/layout.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

// The fixture catalog plus an agent whose program ends at once, cleanly.
constexpr char kOpsAgents[] = R"({
  "defaults": {"agent": "fixture"},
  "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "defaultModel": "m1"},
    {"id": "quick", "name": "Quick", "exe": "quickagent"}
  ]
})";

class OpsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_TRUE(base::WriteFile(bin_ + "/quickagent", "#!/bin/sh\nexit 0\n", 0755).has_value());
    writeAgents(kOpsAgents);
    make();
  }

  // A new tab holding one agent pane; its pane gets the next letter.
  Tab* tab() {
    Tab* t = ws_->NewTabWith(session::KindAgent, "", "", "", "");
    name(t->Focus);
    return t;
  }
  // Splits the active tab's focus; the new pane gets the next letter.
  std::string split(layout::Dir d, session::Kind kind = session::KindAgent) {
    ws_->SplitPane(d, kind);
    return name(ws_->CurrentTab()->Focus);
  }
  std::string name(const std::string& id) {
    if (!names_.count(id)) names_[id] = std::string(1, static_cast<char>('A' + names_.size()));
    return id;
  }
  // The tree with letters for panes: row(A,col(B,C)).
  std::string shape(const layout::Node* n) {
    if (n == nullptr) return "-";
    if (n->IsLeaf()) return names_.count(n->Pane) ? names_[n->Pane] : "?";
    std::string s = n->Dir == layout::Dir::kColumn ? "col(" : "row(";
    for (size_t i = 0; i < n->Children.size(); ++i) {
      if (i > 0) s += ",";
      s += shape(n->Children[i].get());
    }
    return s + ")";
  }
  std::string shapeOf(const Tab* t) { return t == nullptr ? "-" : shape(t->Tree.get()); }
  std::string focusOf(const Tab* t) { return names_[t->Focus]; }
  std::string id(char letter) {
    for (const auto& [k, v] : names_) {
      if (v[0] == letter) return k;
    }
    return "";
  }

  std::map<std::string, std::string> names_;
};

TEST_F(OpsTest, SplitsFocusTheNewPaneAndClearZoom) {
  Tab* t = tab();
  ws_->ToggleZoomByID(t->Focus);
  ASSERT_TRUE(t->Zoom);
  split(layout::Dir::kRow);
  EXPECT_FALSE(t->Zoom);
  split(layout::Dir::kColumn);
  EXPECT_EQ(shapeOf(t), "row(A,col(B,C))");
  EXPECT_EQ(focusOf(t), "C");
  // The new pane works where the focused pane works.
  EXPECT_EQ(ws_->Pane(id('C'))->Cwd, ws_->Pane(id('A'))->Cwd);

  // A focus that left the tree: the new pane is started and ended again.
  size_t before = ws_->PaneIDs().size();
  t->Focus = "gone";
  ws_->SplitPane(layout::Dir::kRow, session::KindAgent);
  EXPECT_EQ(ws_->PaneIDs().size(), before);
  EXPECT_EQ(shapeOf(t), "row(A,col(B,C))");
}

TEST_F(OpsTest, ClosingPanesAndTabsRespectsLocks) {
  Tab* first = tab();
  split(layout::Dir::kRow);
  split(layout::Dir::kRow);
  const std::string first_id = first->ID;
  Tab* second = tab();
  const std::string second_id = second->ID;
  Tab* third = tab();
  const std::string third_id = third->ID;

  struct Case {
    const char* what;
    std::function<bool()> act;
    bool ok;
    std::string shape;  // of the first tab afterwards
    std::string focus;
  };
  std::vector<Case> cases = {
      {"a locked pane is not closed",
       [&] {
         ws_->SetPaneLocked(id('B'), true);
         return ws_->ClosePaneByID(id('B'));
       },
       false, "row(A,B,C)", "C"},
      {"a tab with a locked pane is not closed", [&] { return ws_->CloseTab(first_id); }, false,
       "row(A,B,C)", "C"},
      {"closing the focus moves it beside the gap",
       [&] {
         ws_->SetPaneLocked(id('B'), false);
         ws_->Tab(first_id)->Focus = id('B');
         return ws_->ClosePaneByID(id('B'));
       },
       true, "row(A,C)", "C"},
      {"an unknown pane", [&] { return ws_->ClosePaneByID("nope"); }, false, "row(A,C)", "C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.act(), c.ok) << c.what;
    EXPECT_EQ(shapeOf(ws_->Tab(first_id)), c.shape) << c.what;
    EXPECT_EQ(focusOf(ws_->Tab(first_id)), c.focus) << c.what;
  }
  EXPECT_EQ(ws_->Pane(id('B')), nullptr);
  ws_->SetPaneLocked(id('C'), true);
  EXPECT_THAT(ws_->TabLockedPanes(first_id), ElementsAre(id('C')));
  ws_->SetPaneLocked(id('C'), false);

  // Closing the only pane of the active tab: the tab at its place is shown.
  ws_->SelectTab(second_id);
  EXPECT_TRUE(ws_->ClosePaneByID(id('D')));
  EXPECT_EQ(ws_->Tab(second_id), nullptr);
  EXPECT_EQ(ws_->ActiveTabID(), third_id);
  // The last tab of the bar: the bar's new last one.
  EXPECT_TRUE(ws_->CloseTab(third_id));
  EXPECT_EQ(ws_->ActiveTabID(), first_id);
  EXPECT_TRUE(ws_->CloseTab(first_id));
  EXPECT_EQ(ws_->ActiveTabID(), "");
  EXPECT_TRUE(ws_->PaneIDs().empty());
}

TEST_F(OpsTest, ZoomFocusSelectAndCycle) {
  Tab* a = tab();
  split(layout::Dir::kRow);
  Tab* b = tab();
  Tab* c = tab();
  EXPECT_TRUE(ws_->ToggleZoomByID(id('A')));
  EXPECT_TRUE(a->Zoom);
  EXPECT_EQ(focusOf(a), "A");
  EXPECT_EQ(ws_->ActiveTabID(), c->ID) << "zooming does not select the tab";
  EXPECT_FALSE(ws_->ToggleZoomByID("nope"));

  ws_->FocusPane(id('B'));  // not in the tab on show
  EXPECT_EQ(focusOf(a), "A");
  ws_->RevealPane(id('B'));
  EXPECT_EQ(ws_->ActiveTabID(), a->ID);
  EXPECT_EQ(focusOf(a), "B");

  ws_->NextTab();
  EXPECT_EQ(ws_->ActiveTabID(), b->ID);
  ws_->PrevTab();
  ws_->PrevTab();
  EXPECT_EQ(ws_->ActiveTabID(), c->ID) << "cycling wraps around";
  ws_->SelectTab("nope");
  EXPECT_EQ(ws_->ActiveTabID(), c->ID);
}

TEST_F(OpsTest, FinishedPanesCloseUnlessLockedOrStillBusy) {
  Tab* t1 = tab();                                                     // A: idle agent
  std::string shell = split(layout::Dir::kRow, session::KindShell);    // B: idle shell
  std::string working = split(layout::Dir::kRow);                      // C: working agent
  Tab* t2 = ws_->NewTabWith(session::KindAgent, "quick", "", "", "");  // D: exits cleanly
  const std::string t2_id = t2->ID;
  name(t2->Focus);
  tab();                                          // E: idle, locked
  std::string failed = split(layout::Dir::kRow);  // F: killed
  auto event = [&](const std::string& pane, const char* name) {
    session::Event ev;
    ev.Name = name;
    ws_->SessionOf(ws_->Pane(pane))->ApplyEvent(ev);
  };
  for (const auto& p : {id('A'), shell, id('E')}) event(p, "Stop");
  event(working, "UserPromptSubmit");
  ws_->SetPaneLocked(id('E'), true);
  ::kill(ws_->SessionOf(ws_->Pane(failed))->Pid(), SIGKILL);
  for (const auto& p : {id('D'), failed}) {
    for (int i = 0; i < 1000 && !ws_->SessionOf(ws_->Pane(p))->Exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(ws_->PaneStatus(ws_->Pane(id('A'))).first, session::Status::kIdle);
  ASSERT_EQ(ws_->PaneStatus(ws_->Pane(working)).first, session::Status::kWorking);
  ASSERT_TRUE(ws_->PaneFinished(id('D')));
  EXPECT_FALSE(ws_->PaneFinished(failed));
  EXPECT_FALSE(ws_->PaneFinished(shell));

  auto r = ws_->CloseFinishedPanes();
  EXPECT_EQ(r.Panes, 2);
  EXPECT_EQ(r.Tabs, 1);
  EXPECT_EQ(r.Locked, 1);
  EXPECT_EQ(ws_->Pane(id('A')), nullptr);
  EXPECT_EQ(ws_->Pane(id('D')), nullptr);
  EXPECT_EQ(ws_->Tab(t2_id), nullptr);
  for (const auto& p : {shell, working, id('E'), failed}) EXPECT_NE(ws_->Pane(p), nullptr);
  EXPECT_EQ(shapeOf(t1), "row(B,C)");
}

// A manager idle between its helpers' reports is not finished while a helper
// it started still works; once the helper is idle too, both are.
TEST_F(OpsTest, AnIdleManagerWithAWorkingHelperIsNotFinished) {
  tab();
  const std::string manager = id('A');
  const std::string helper = split(layout::Dir::kRow);
  ws_->Pane(helper)->Parent = manager;  // as a spawn sets it
  auto event = [&](const std::string& pane, const char* name) {
    session::Event ev;
    ev.Name = name;
    ws_->SessionOf(ws_->Pane(pane))->ApplyEvent(ev);
  };
  event(manager, "Stop");
  event(helper, "UserPromptSubmit");
  EXPECT_FALSE(ws_->PaneFinished(manager));
  EXPECT_EQ(ws_->CloseFinishedPanes().Panes, 0);
  event(helper, "Stop");
  EXPECT_TRUE(ws_->PaneFinished(manager));
  EXPECT_TRUE(ws_->PaneFinished(helper));
}

// An agent whose screen went quiet while it runs `close -finished` looks
// idle; it is the one asking, so it stays open while the others close.
TEST_F(OpsTest, TheAgentAskingIsNotClosedWithTheFinished) {
  tab();                     // A: idle agent, the one asking
  split(layout::Dir::kRow);  // B: idle agent
  for (char c : {'A', 'B'}) {
    session::Event ev;
    ev.Name = "Stop";
    ws_->SessionOf(ws_->Pane(id(c)))->ApplyEvent(ev);
  }
  ASSERT_TRUE(ws_->PaneFinished(id('A')));
  auto r = ws_->CloseFinishedPanes(id('A'));
  EXPECT_EQ(r.Panes, 1);
  EXPECT_EQ(r.Locked, 0);
  EXPECT_NE(ws_->Pane(id('A')), nullptr);
  EXPECT_EQ(ws_->Pane(id('B')), nullptr);
}

TEST_F(OpsTest, KeyMovesUndoExactly) {
  // A | (B over C): from C, left swaps with A; right would by geometry
  // choose B, but the undo takes A back.
  Tab* t = tab();
  split(layout::Dir::kRow);
  split(layout::Dir::kColumn);
  ASSERT_EQ(shapeOf(t), "row(A,col(B,C))");
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kLeft));
  EXPECT_EQ(shapeOf(t), "row(C,col(B,A))");
  EXPECT_EQ(focusOf(t), "C");
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kRight));
  EXPECT_EQ(shapeOf(t), "row(A,col(B,C))");
  EXPECT_EQ(focusOf(t), "C");

  // Up from C swaps with B, then up again has nowhere to go.
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kUp));
  EXPECT_EQ(shapeOf(t), "row(A,col(C,B))");
  auto st = ws_->MovePaneDir(layout::Direction::kUp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "there is no pane that way");

  // After another change of the order the opposite key moves by geometry.
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kLeft));  // C <-> A
  EXPECT_EQ(shapeOf(t), "row(C,col(A,B))");
  ASSERT_TRUE(ws_->SwapPanes(id('A'), id('B')));
  ws_->FocusPane(id('C'));
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kRight));
  EXPECT_EQ(shapeOf(t), "row(B,col(C,A))");
}

TEST_F(OpsTest, TwoStepsRightThenOneLeftUndoesTheSecond) {
  Tab* t = tab();
  split(layout::Dir::kRow);
  split(layout::Dir::kRow);
  ws_->FocusPane(id('A'));
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kRight));
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kRight));
  EXPECT_EQ(shapeOf(t), "row(B,C,A)");
  ASSERT_TRUE(ws_->MovePaneDir(layout::Direction::kLeft));
  EXPECT_EQ(shapeOf(t), "row(B,A,C)");
}

TEST_F(OpsTest, KeyMovesRefuseInAZoomedTabNamingTheZoomAction) {
  Tab* t = tab();
  split(layout::Dir::kRow);
  ws_->ToggleZoomByID(t->Focus);
  auto st = ws_->MovePaneDir(layout::Direction::kLeft);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a zoomed pane fills the tab; unzoom it first with zoomPane");
  ws_->SetActionNamer([](std::string_view a) { return std::string(a) + "-named (Ctrl+Z)"; });
  EXPECT_EQ(ws_->MovePaneDir(layout::Direction::kLeft).error().Text(),
            "a zoomed pane fills the tab; unzoom it first with zoomPane-named (Ctrl+Z)");
  EXPECT_EQ(shapeOf(t), "row(A,B)");
}

TEST_F(OpsTest, DropsSwapsAndMovesBetweenTabs) {
  Tab* t1 = tab();
  split(layout::Dir::kRow);  // B
  Tab* t2 = tab();           // C
  const std::string t1_id = t1->ID;
  const std::string t2_id = t2->ID;
  struct Refusal {
    std::function<base::Status()> act;
    std::string text;
  };
  std::vector<Refusal> refusals = {
      {[&] { return ws_->MovePane(id('A'), id('A'), layout::Edge::kLeft); },
       "a pane cannot be moved onto itself"},
      {[&] { return ws_->MovePane("nope", id('A'), layout::Edge::kLeft); },
       "that pane is no longer open"},
      {[&] { return ws_->MovePane(id('A'), "nope", layout::Edge::kLeft); },
       "the pane it was dropped on is no longer on screen"},
      {[&] { return ws_->SwapPanes(id('A'), ""); }, "a pane cannot be swapped with itself"},
      {[&] { return ws_->SwapPanes(id('A'), "nope"); },
       "the pane it was swapped with is no longer on screen"},
      {[&] { return ws_->MovePaneToTab("nope", t2_id); }, "that pane is no longer open"},
      {[&] { return ws_->MovePaneToTab(id('A'), "nope"); }, "that tab is no longer open"},
      {[&] { return ws_->MovePaneToNewTab(id('C')); }, "that pane already has a tab to itself"},
      {[&] { return ws_->MergeTab(t1_id, t1_id, layout::Dir::kRow); },
       "a tab cannot be merged into itself"},
      {[&] { return ws_->MoveTab(t1_id, "nope"); },
       "the tab it was dropped before is no longer open"},
  };
  for (const auto& r : refusals) {
    auto st = r.act();
    ASSERT_FALSE(st) << r.text;
    EXPECT_EQ(st.error().Text(), r.text);
  }
  EXPECT_EQ(shapeOf(t1), "row(A,B)");

  // Swapping across tabs keeps both shapes and lands on the moved pane.
  ASSERT_TRUE(ws_->SwapPanes(id('A'), id('C')));
  EXPECT_EQ(shapeOf(ws_->Tab(t1_id)), "row(C,B)");
  EXPECT_EQ(shapeOf(ws_->Tab(t2_id)), "A");
  EXPECT_EQ(ws_->ActiveTabID(), t2_id);
  ASSERT_TRUE(ws_->SwapPanes(id('A'), id('C')));

  // The only pane of a tab dropped on a pane of another: its tab closes.
  ws_->SelectTab(t2_id);
  ASSERT_TRUE(ws_->MovePane(id('C'), id('A'), layout::Edge::kTop));
  EXPECT_EQ(ws_->Tab(t2_id), nullptr);
  EXPECT_EQ(shapeOf(ws_->Tab(t1_id)), "row(col(C,A),B)");
  EXPECT_EQ(ws_->ActiveTabID(), t1_id);
  EXPECT_EQ(focusOf(ws_->Tab(t1_id)), "C");

  // Out into a tab of its own, placed right after its old tab.
  Tab* last = tab();  // D
  ASSERT_TRUE(ws_->MovePaneToNewTab(id('B')));
  ASSERT_EQ(ws_->Tabs().size(), 3u);
  EXPECT_EQ(ws_->Tabs()[0]->ID, t1_id);
  EXPECT_EQ(shapeOf(ws_->Tabs()[1].get()), "B");
  EXPECT_EQ(ws_->Tabs()[2]->ID, last->ID);
  EXPECT_EQ(ws_->ActiveTabID(), ws_->Tabs()[1]->ID);

  // And into another tab, right of its focus.
  ASSERT_TRUE(ws_->MovePaneToTab(id('B'), last->ID));
  EXPECT_EQ(shapeOf(last), "row(D,B)");
  EXPECT_EQ(ws_->Tabs().size(), 2u);
}

TEST_F(OpsTest, MergingAllTabsOfABarKeepsTheirOrder) {
  Tab* a = tab();
  Tab* b = tab();
  split(layout::Dir::kColumn);  // C below B
  Tab* d = tab();
  const std::string a_id = a->ID, b_id = b->ID, d_id = d->ID;
  ws_->Tab(b_id)->Focus = id('C');
  ASSERT_TRUE(ws_->MergeTabsInProject(b_id, layout::Dir::kRow));
  ASSERT_EQ(ws_->Tabs().size(), 1u);
  EXPECT_EQ(ws_->Tabs()[0]->ID, b_id);
  EXPECT_EQ(shapeOf(ws_->Tab(b_id)), "row(A,col(B,C),D)");
  EXPECT_EQ(focusOf(ws_->Tab(b_id)), "C");
  EXPECT_EQ(ws_->ActiveTabID(), b_id);
  EXPECT_EQ(ws_->Tab(a_id), nullptr);
  EXPECT_EQ(ws_->Tab(d_id), nullptr);
  EXPECT_EQ(ws_->MergeTabsInProject(b_id, layout::Dir::kRow).error().Text(),
            "there is no other tab to merge in");
}

TEST_F(OpsTest, ReorderingAndTiling) {
  Tab* a = tab();
  Tab* b = tab();
  Tab* c = tab();
  const std::string a_id = a->ID, b_id = b->ID, c_id = c->ID;
  ASSERT_TRUE(ws_->MoveTab(c_id, a_id));
  EXPECT_EQ(ws_->Tabs()[0]->ID, c_id);
  ASSERT_TRUE(ws_->MoveTab(c_id, ""));
  EXPECT_EQ(ws_->Tabs()[2]->ID, c_id);
  EXPECT_EQ(ws_->ActiveTabID(), c_id) << "reordering keeps the active tab";

  EXPECT_EQ(ws_->TilePanes().error().Text(), "there is nothing to tile: this tab has one pane");
  split(layout::Dir::kRow);
  split(layout::Dir::kRow);
  split(layout::Dir::kRow);
  ws_->ToggleZoomByID(ws_->CurrentTab()->Focus);
  ASSERT_TRUE(ws_->TilePanes());
  EXPECT_FALSE(ws_->CurrentTab()->Zoom);
  EXPECT_EQ(shapeOf(ws_->CurrentTab()), "col(row(C,D),row(E,F))");
  (void)b_id;
}

// A structured pane's runtime (its agent's process) may take seconds to end,
// as a terminal pane's processes may: closing the pane lets go of it in the
// model at once and hands the runtime's close to the worker pool.
class RecordingCloseRuntime final : public PaneRuntime {
 public:
  std::atomic<int> closes{0};
  workspace::Activity Activity() override { return ""; }
  workspace::BackgroundWork Background() override { return {}; }
  PaneCaps Caps() override { return {.Structured = true}; }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  ConversationSource Conversation() override { return {}; }
  bool HasRun() override { return true; }
  std::optional<workspace::LastReply> LastReply() override { return std::nullopt; }
  std::vector<PermissionOption> PermissionOptions(std::string_view) override { return {}; }
  base::Status Record(bool) override { return base::Ok(); }
  std::optional<SetupNeeded> Setup() override { return std::nullopt; }
  base::Clock::WallTime StartedAt() override { return {}; }
  std::pair<session::Status, std::string> Status() override { return {session::Status::kIdle, ""}; }
  base::Clock::WallTime StatusSince() override { return {}; }
  workspace::Transport Transport() override { return workspace::Transport(kTransportStructured); }
  WaitingOn Waiting() override { return {}; }
  base::Status Wake(std::string_view) override { return base::Ok(); }
};

TEST_F(WorkspaceTest, AStructuredPanesRuntimeEndsOnTheWorkerPool) {
  std::vector<std::function<void()>> jobs;
  Options o;
  o.background = [&jobs](std::function<void()> fn) {
    jobs.push_back(std::move(fn));
    return true;
  };
  make(std::move(o));
  auto keep = newPane(session::KindShell);
  auto p = newPane(session::KindShell);
  auto rt = std::make_shared<RecordingCloseRuntime>();
  ASSERT_TRUE(ws_->SetRuntime(p->ID, rt));
  ASSERT_TRUE(ws_->ClosePaneByID(p->ID));
  const int wakes = wakes_.load();
  EXPECT_EQ(ws_->Pane(p->ID), nullptr);
  EXPECT_EQ(rt->closes.load(), 0) << "the runtime was closed on the loop";
  ASSERT_FALSE(jobs.empty());
  std::thread worker([&jobs] {
    for (auto& job : jobs) job();
  });
  worker.join();
  EXPECT_EQ(rt->closes.load(), 1);
  // The loop hears that the pane's processes are gone.
  EXPECT_GT(wakes_.load(), wakes);
}

// A structured runtime whose conversation the test sets.
class EntriesRuntime final : public PaneRuntime {
 public:
  std::atomic<int> closes{0};
  std::vector<session::transcript::Entry> prior, own;
  std::optional<AgentSession> session;
  workspace::Activity Activity() override { return ""; }
  workspace::BackgroundWork Background() override { return {}; }
  PaneCaps Caps() override { return {.Structured = true}; }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  ConversationSource Conversation() override { return {}; }
  bool HasRun() override { return true; }
  std::optional<workspace::LastReply> LastReply() override { return std::nullopt; }
  std::vector<PermissionOption> PermissionOptions(std::string_view) override { return {}; }
  base::Status Record(bool) override { return base::Ok(); }
  std::optional<SetupNeeded> Setup() override { return std::nullopt; }
  base::Clock::WallTime StartedAt() override { return {}; }
  std::pair<session::Status, std::string> Status() override { return {session::Status::kIdle, ""}; }
  base::Clock::WallTime StatusSince() override { return {}; }
  workspace::Transport Transport() override { return workspace::Transport(kTransportStructured); }
  WaitingOn Waiting() override { return {}; }
  base::Status Wake(std::string_view) override { return base::Ok(); }
  std::vector<session::transcript::Entry> PriorEntries() override { return prior; }
  std::vector<session::transcript::Entry> SessionEntries() override { return own; }
  std::optional<AgentSession> Session() override { return session; }
};

// A factory for the runner "acp" that records what each start was given and
// makes a runtime that starts with the entries it was given.
class RecordingFactory final : public PaneRuntimeFactory {
 public:
  std::vector<PaneRuntimeStart> starts;
  std::vector<std::shared_ptr<EntriesRuntime>> made;
  std::string refusal;  // refuses with this when set
  base::Result<std::shared_ptr<PaneRuntime>> Start(const PaneRuntimeStart& s) override {
    starts.push_back(s);
    if (!refusal.empty()) return base::Unexpected(base::Error::New(refusal));
    auto rt = std::make_shared<EntriesRuntime>();
    rt->prior = s.Prior;
    made.push_back(rt);
    return rt;
  }
};

session::transcript::Entry entry(std::string id, std::string kind = "prompt") {
  session::transcript::Entry e;
  e.ID = std::move(id);
  e.Kind = std::move(kind);
  e.Text = "words";
  return e;
}

std::vector<std::string> idsOf(const std::vector<session::transcript::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

const store::Pane* findSaved(const store::Node& n, const std::string& id) {
  if (n.Pane) return n.Pane->ID == id ? &*n.Pane : nullptr;
  for (const auto& c : n.Children) {
    if (const auto* found = findSaved(c, id)) return found;
  }
  return nullptr;
}

// The pane as the project's saved layout has it.
std::optional<store::Pane> savedPane(Workspace& ws, const std::string& project,
                                     const std::string& id) {
  if (!ws.SaveProject(project)) return std::nullopt;
  auto st = store::Load(project);
  if (!st || !*st) return std::nullopt;
  for (const auto& t : (*st)->Tabs) {
    if (!t.Root) continue;
    if (const auto* found = findSaved(*t.Root, id)) return *found;
  }
  return std::nullopt;
}

constexpr char kStructuredAgents[] = R"({"defaults": {"agent": "fixture"}, "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent"},
    {"id": "acp-one", "name": "Structured One", "runner": "acp", "acp": {"adapter": "opencode"}}]})";

TEST_F(WorkspaceTest, APaneWithoutATerminalStartsThroughItsRunnersFactory) {
  writeAgents(kStructuredAgents);
  auto& ws = make();
  auto term = newPane(session::KindAgent);
  // A terminal pane's runtime hands out its session as its terminal.
  ASSERT_NE(ws.SessionOf(term), nullptr);
  EXPECT_EQ(ws.Runtime(term)->Terminal(), ws.SessionOf(term));

  struct Case {
    const char* name;
    bool structured_panes;
    bool installed;
    std::string refusal;
    std::string error;  // the pane's error; empty: it started
  } cases[] = {
      {"structured panes off", false, true, "",
       "Structured One is a structured agent, and structured panes are turned off. Turn on "
       "structuredPanes in prefs.json and restart the pane, or close it"},
      {"no factory", true, false, "",
       "Structured One is a structured agent, and structured panes cannot be started here"},
      {"a factory", true, true, "", ""},
      {"a factory that refuses", true, true, "the agent's command is missing",
       "the agent's command is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(state_.StateDir() + "/prefs.json",
                                c.structured_panes ? R"({"structuredPanes": true})" : "{}", 0600)
                    .has_value());
    ws.ReloadAgents();
    auto factory = std::make_shared<RecordingFactory>();
    factory->refusal = c.refusal;
    ws.UseRuntimeFactory(std::string(agent::kRunnerACP), c.installed ? factory : nullptr);
    auto p = newPane(session::KindAgent, "acp-one");
    EXPECT_EQ(ws.SessionOf(p), nullptr);
    EXPECT_EQ(ws.ErrOf(p).Text(), c.error);
    // Started or not, the pane is kept as a structured one.
    auto saved = savedPane(ws, project_, p->ID);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Transport, "structured");
    if (!c.installed || !c.structured_panes) {
      EXPECT_TRUE(factory->starts.empty());
      ASSERT_TRUE(ws.ClosePaneByID(p->ID));
      continue;
    }
    ASSERT_EQ(factory->starts.size(), 1u);
    EXPECT_EQ(factory->starts[0].Pane, p->ID);
    EXPECT_EQ(factory->starts[0].Spec.ID, "acp-one");
    EXPECT_EQ(factory->starts[0].Cwd, p->Cwd);
    EXPECT_FALSE(factory->starts[0].Resume);
    EXPECT_TRUE(factory->starts[0].OnChange);
    EXPECT_FALSE(factory->starts[0].Command.has_value()) << "the runtime finds the adapter";
    if (!c.error.empty()) {
      ASSERT_TRUE(ws.ClosePaneByID(p->ID));
      continue;
    }
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(ws.Runtime(p), factory->made[0]);
    EXPECT_TRUE(ws.PaneStructured(p));
    EXPECT_EQ(ws.Runtime(p)->Terminal(), nullptr);
    ASSERT_TRUE(ws.ClosePaneByID(p->ID));
    EXPECT_EQ(factory->made[0]->closes.load(), 1);
  }
}

// An installed command is given to each structured start, for its spec.
TEST_F(WorkspaceTest, AnInstalledStructuredCommandReachesTheStart) {
  writeAgents(kStructuredAgents);
  ASSERT_TRUE(
      base::WriteFile(state_.StateDir() + "/prefs.json", R"({"structuredPanes": true})", 0600)
          .has_value());
  auto& ws = make();
  auto factory = std::make_shared<RecordingFactory>();
  ws.UseRuntimeFactory(std::string(agent::kRunnerACP), factory);
  ws.UseStructuredCommand([](const agent::Spec& spec) -> std::optional<StructuredCommand> {
    return StructuredCommand{"/opt/adapters/" + spec.ID, {"--stdio"}};
  });
  newPane(session::KindAgent, "acp-one");
  ASSERT_EQ(factory->starts.size(), 1u);
  ASSERT_TRUE(factory->starts[0].Command.has_value());
  EXPECT_EQ(factory->starts[0].Command->Path, "/opt/adapters/acp-one");
  EXPECT_EQ(factory->starts[0].Command->Args, std::vector<std::string>{"--stdio"});
}

// Each restart carries the conversation so far into the next session, with
// the restarted session's entries renamed and a notice between; a run of
// failed restarts is told by one notice, the newest.
TEST_F(WorkspaceTest, AStructuredPanesRestartsCarryItsConversation) {
  writeAgents(kStructuredAgents);
  ASSERT_TRUE(
      base::WriteFile(state_.StateDir() + "/prefs.json", R"({"structuredPanes": true})", 0600)
          .has_value());
  auto& ws = make();
  auto factory = std::make_shared<RecordingFactory>();
  ws.UseRuntimeFactory(std::string(agent::kRunnerACP), factory);
  auto p = newPane(session::KindAgent, "acp-one");
  ASSERT_EQ(factory->made.size(), 1u);
  EXPECT_TRUE(factory->starts[0].Prior.empty());
  factory->made[0]->own = {entry("u1"), entry("a1", "reply")};

  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  EXPECT_EQ(factory->made[0]->closes.load(), 1);
  ASSERT_EQ(factory->made.size(), 2u);
  EXPECT_EQ(ws.Runtime(p), factory->made[1]);
  EXPECT_EQ(idsOf(factory->starts[1].Prior),
            (std::vector<std::string>{"r0-u1", "r0-a1", "restart-0"}));
  const auto& notice = factory->starts[1].Prior.back();
  EXPECT_EQ(notice.Kind, "notice");
  EXPECT_EQ(notice.Text, "The agent was restarted. This is a new session.");
  EXPECT_TRUE(base::ParseRFC3339(notice.Ts).has_value()) << notice.Ts;
  factory->made[1]->own = {entry("u1")};

  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  ASSERT_EQ(factory->made.size(), 3u);
  EXPECT_EQ(idsOf(factory->starts[2].Prior),
            (std::vector<std::string>{"r0-u1", "r0-a1", "restart-0", "r1-u1", "restart-1"}));

  // Two failed restarts in a row: one notice, the second.
  factory->made[2]->own = {entry("u1")};
  factory->refusal = "the adapter is gone";
  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  EXPECT_EQ(ws.ErrOf(p).Text(), "the adapter is gone");
  EXPECT_EQ(ws.Runtime(p)->Caps().Structured, false) << "no runtime after a failed start";
  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  factory->refusal.clear();
  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  ASSERT_EQ(factory->made.size(), 4u);
  const auto& last = factory->starts.back().Prior;
  EXPECT_EQ(idsOf(last), (std::vector<std::string>{"r0-u1", "r0-a1", "restart-0", "r1-u1",
                                                    "restart-1", "r2-u1", "restart-2",
                                                    "restart-failed-2"}));
  EXPECT_EQ(last.back().Text, "The agent could not be started again: the adapter is gone");
  EXPECT_EQ(ws.ErrOf(p).Text(), "");
}

// The protocol session of a structured pane is kept with the layout and
// handed to the first start after a restore, for the adapter it belongs to;
// a restart opens a new one.
TEST_F(WorkspaceTest, ARestoredStructuredPaneIsGivenItsSessionToReopen) {
  writeAgents(kStructuredAgents);
  ASSERT_TRUE(
      base::WriteFile(state_.StateDir() + "/prefs.json", R"({"structuredPanes": true})", 0600)
          .has_value());
  struct Case {
    std::string adapter;  // whose session the pane had
    std::string want;     // what the restored start is given to reopen
  } cases[] = {{"opencode", "s-1"}, {"codex", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    if (ws_) ws_->Close();
    auto* ws = &make();
    auto factory = std::make_shared<RecordingFactory>();
    ws->UseRuntimeFactory(std::string(agent::kRunnerACP), factory);
    auto p = newPane(session::KindAgent, "acp-one");
    const std::string id = p->ID;
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(factory->starts[0].LoadSession, "") << "a new pane opens a new session";
    factory->made[0]->session = AgentSession{.Adapter = c.adapter, .ID = "s-1"};
    auto saved = savedPane(*ws, project_, id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->AgentSession, "s-1");
    EXPECT_EQ(saved->AgentSessionAdapter, c.adapter);
    ASSERT_TRUE(ws->SaveAll().has_value());

    ws->Close();
    ws = &make();
    factory = std::make_shared<RecordingFactory>();
    ws->UseRuntimeFactory(std::string(agent::kRunnerACP), factory);
    ASSERT_TRUE(ws->Restore());
    ASSERT_NE(ws->Pane(id), nullptr);
    ASSERT_EQ(factory->starts.size(), 1u);
    EXPECT_EQ(factory->starts[0].LoadSession, c.want);
    // Until the new runtime has a session of its own, the saved one is kept.
    saved = savedPane(*ws, project_, id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->AgentSession, "s-1");
    ASSERT_TRUE(ws->RestartPaneByID(id));
    ASSERT_EQ(factory->starts.size(), 2u);
    EXPECT_EQ(factory->starts[1].LoadSession, "");
    ASSERT_TRUE(ws->ClosePaneByID(id));
  }
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
