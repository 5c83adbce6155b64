// Open projects, groups, the list of open projects between runs, and opening
// a stored conversation, against real files and real pseudo-terminals.

#include "store/projects.h"

#include "store/layout.h"
#include "workspace/projects_internal.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace {
namespace {

using fixture::WorkspaceTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

TEST(ProjectNamesTest, WidensOnlyNamesThatClash) {
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"/a/app", "/b/app"}, {"a/app", "b/app"}},
      {{"/a/x/app", "/b/x/app"}, {"a/x/app", "b/x/app"}},
      {{"/p/q/r/s/app", "/t/q/r/s/app"}, {"q/r/s/app", "q/r/s/app"}},
      {{"/a/app", "/b/app", "/c/tool"}, {"a/app", "b/app", "tool"}},
      {{"/"}, {"/"}},
      {{"/srv/app/", "/home/app"}, {"srv/app", "home/app"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projectNames(c.roots), c.want) << base::Join(c.roots, " ");
  }
}

TEST(ProjectIdsTest, OnlyTheProgramsOwnFormsPass) {
  EXPECT_TRUE(isOwnID("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1"));
  for (const char* bad : {"", "../x", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAA1",
                          "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaa/1", "aaaaaaaa"}) {
    EXPECT_FALSE(isOwnID(bad)) << bad;
  }
  EXPECT_TRUE(IsConversationID("rollout-2025.01_x"));
  for (const char* bad : {"", "..", "../x", "a/b", "a\\b", "a..b", "a b"}) {
    EXPECT_FALSE(IsConversationID(bad)) << bad;
  }
}

class ProjectsTest : public WorkspaceTest {
 protected:
  std::string dir(const std::string& name) {
    std::string d = state_.root() + "/" + name;
    EXPECT_TRUE(base::MkdirAll(d, 0700).has_value());
    return d;
  }
  Workspace& restart() {
    ws_->Close();
    ws_.reset();
    return make();
  }
  const Project* row(const std::vector<Project>& rows, const std::string& root) {
    for (const auto& r : rows) {
      if (r.Root == root) return &r;
    }
    return nullptr;
  }
};

TEST_F(ProjectsTest, OpeningRefusesWhatIsNotAFolderAndSelectsWhatIsOpen) {
  make();
  newPane(session::KindAgent);
  std::string file = state_.root() + "/file";
  ASSERT_TRUE(base::WriteFile(file, "x").has_value());
  auto missing = ws_->OpenProject(state_.root() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), state_.root() + "/nowhere does not exist");
  auto notdir = ws_->OpenProject(file);
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().Text(), file + " is not a directory");

  std::string other = dir("other");
  ASSERT_TRUE(ws_->OpenProject(other).has_value());
  EXPECT_EQ(ws_->ActiveRoot(), other);
  EXPECT_EQ(ws_->CurrentTab()->Root, other);
  ASSERT_EQ(ws_->VisibleTabs().size(), 1u);

  // The start project named through a link to it is selected, not opened.
  std::string link = state_.root() + "/link";
  ASSERT_EQ(::symlink(project_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(ws_->OpenProject(link).has_value());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_, other));
  EXPECT_EQ(ws_->ActiveRoot(), project_);
  EXPECT_EQ(ws_->CurrentTab()->Root, project_);
}

TEST_F(ProjectsTest, AFolderWithoutLayoutOrStartableAgentGetsAShellTab) {
  writeAgents(R"({"defaults": {"agent": "ghost"},
    "agents": [{"id": "ghost", "name": "Ghost", "exe": "ghostcli"}]})");
  make();
  std::string other = dir("other");
  ASSERT_TRUE(ws_->OpenProject(other).has_value());
  ASSERT_EQ(ws_->VisibleTabs().size(), 1u);
  auto p = ws_->Pane(ws_->CurrentTab()->Focus);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind, session::KindShell);
  EXPECT_EQ(ws_->CurrentTab()->Root, other);
}

TEST_F(ProjectsTest, ClosingKeepsTheLastProjectAndRefusesLockedPanes) {
  make();
  newPane(session::KindAgent);
  ASSERT_TRUE(ws_->CloseProject(project_).has_value());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_));

  std::string other = dir("other");
  ASSERT_TRUE(ws_->OpenProject(other).has_value());
  std::string locked = ws_->CurrentTab()->Focus;
  ws_->Pane(locked)->Locked = true;
  auto st = ws_->CloseProject(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "other has a locked pane, so it can't be closed. Unlock the pane first");
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_, other));
  EXPECT_TRUE(ws_->Pane(locked));
  auto saved = store::Peek(other);
  EXPECT_TRUE(saved && !*saved) << "nothing is saved when the close is refused";

  ws_->Pane(locked)->Locked = false;
  ASSERT_TRUE(ws_->CloseProject(other).has_value());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_));
  EXPECT_THAT(ws_->ClosedRoots(), ElementsAre(other));
  EXPECT_FALSE(ws_->Pane(locked));
  EXPECT_EQ(ws_->ActiveRoot(), project_);
  EXPECT_EQ(ws_->CurrentTab()->Root, project_);
  // Its layout was saved on the way out.
  auto kept = store::Peek(other);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Tabs.size(), 1u);
}

TEST_F(ProjectsTest, ClosingMovesOtherProjectsPanesOutAndEndsItsOwnEverywhere) {
  make();
  std::string a1 = newPane(session::KindAgent)->ID;
  std::string b = dir("beta");
  ASSERT_TRUE(ws_->OpenProject(b).has_value());
  std::string b1 = ws_->CurrentTab()->Focus;
  // A pane of beta split into the start project's tab, and one of the start
  // project split into beta's tab, zoomed.
  ws_->SelectProject(project_);
  ws_->SplitPaneIn(layout::Dir::kRow, session::KindAgent, b);
  std::string b2 = ws_->CurrentTab()->Focus;
  ws_->SelectProject(b);
  ws_->SplitPaneIn(layout::Dir::kRow, session::KindAgent, project_);
  std::string a2 = ws_->CurrentTab()->Focus;
  ASSERT_NE(a2, b1);
  ws_->ToggleZoom();
  ASSERT_TRUE(ws_->CurrentTab()->Zoom);

  ASSERT_TRUE(ws_->CloseProject(project_).has_value());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(b));
  EXPECT_FALSE(ws_->Pane(a1));
  EXPECT_FALSE(ws_->Pane(a2));
  ASSERT_EQ(ws_->Tabs().size(), 2u);
  const Tab& kept = *ws_->Tabs()[0];
  EXPECT_THAT(kept.Tree->Panes(), ElementsAre(b1));
  EXPECT_EQ(kept.Focus, b1);
  EXPECT_FALSE(kept.Zoom);
  const Tab& moved = *ws_->Tabs()[1];
  EXPECT_EQ(moved.Root, b);
  EXPECT_THAT(moved.Tree->Panes(), ElementsAre(b2));
  EXPECT_TRUE(ws_->Pane(b2));
}

TEST_F(ProjectsTest, TheRailCountsTabsPanesAndSortsByTheUsersOrder) {
  make();
  newPane(session::KindAgent);
  newPane(session::KindShell);
  std::string a = dir("a/app");
  std::string b = dir("b/app");
  ASSERT_TRUE(ws_->OpenProject(a).has_value());
  ASSERT_TRUE(ws_->OpenProject(b).has_value());
  ASSERT_TRUE(store::ReorderProjects({b}).has_value());
  store::FlushRecents();
  ws_->ReloadProjectMeta();

  auto rows = ws_->Projects();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Root, b);  // the only one with an order
  EXPECT_EQ(rows[1].Root, project_);
  EXPECT_EQ(rows[2].Root, a);
  EXPECT_EQ(rows[0].Name, "b/app");
  EXPECT_EQ(rows[2].Name, "a/app");
  EXPECT_EQ(rows[1].Tabs, 2);
  EXPECT_EQ(rows[1].Panes, 2);
  EXPECT_TRUE(rows[0].Active);
  EXPECT_FALSE(rows[1].Active);
}

TEST_F(ProjectsTest, GroupsMergeSplitRenameAndComeBackAfterARestart) {
  make();
  newPane(session::KindAgent);
  std::string a = dir("alpha"), b = dir("beta"), c = dir("gamma");
  for (const auto& d : {a, b, c}) ASSERT_TRUE(ws_->OpenProject(d).has_value());

  auto one = ws_->NewGroupFrom({a}, "x");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "group at least two open projects together");
  auto closed = ws_->NewGroupFrom({a, state_.root() + "/nowhere"}, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "nowhere is not an open project");
  EXPECT_EQ(ws_->Projects().size(), 4u);

  ASSERT_TRUE(ws_->NewGroupFrom({a, c}, "").has_value());
  auto primary = ws_->NewGroupFrom({a, b}, "  Work  ");
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(*primary, a);
  auto rows = ws_->Projects();
  ASSERT_EQ(rows.size(), 2u);
  const Project* work = row(rows, a);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->Name, "Work");
  ASSERT_EQ(work->Members.size(), 3u);
  EXPECT_EQ(work->Members[0].Root, a);
  EXPECT_EQ(work->Members[1].Root, c);
  EXPECT_EQ(work->Members[2].Root, b);
  EXPECT_EQ(work->Tabs, 3);
  // Every tab of the group is on the bar of each member.
  ws_->SelectRepo(c);
  EXPECT_EQ(ws_->VisibleTabs().size(), 3u);

  auto repos = ws_->ProjectRepos(c);
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[0], (RepoSummary{c, "gamma"}));
  EXPECT_EQ(ws_->ProjectRepos("/not/open"), (std::vector<RepoSummary>{{"/not/open", "open"}}));

  ASSERT_TRUE(ws_->RemoveRepoFromGroup(a).has_value());
  rows = ws_->Projects();
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_NE(row(rows, c), nullptr) << "the next member becomes the primary";
  EXPECT_EQ(row(rows, c)->Name, "Work");
  ASSERT_TRUE(ws_->RenameGroup(b, "   ").has_value());
  EXPECT_EQ(row(ws_->Projects(), c)->Name, "gamma");
  auto last = ws_->RemoveRepoFromGroup(a);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "a project's last repo cannot be removed from it");

  // groups.json brings the pair back: the member opened first is the primary.
  auto saved = store::LoadGroups();
  ASSERT_TRUE(saved.has_value());
  Workspace& w2 = restart();
  ASSERT_TRUE(w2.OpenProject(b).has_value());
  ASSERT_TRUE(w2.OpenProject(c).has_value());
  auto back = w2.Projects();
  ASSERT_EQ(back.size(), 2u);
  const Project* pair = row(back, b);
  ASSERT_NE(pair, nullptr);
  ASSERT_EQ(pair->Members.size(), 2u);
  EXPECT_EQ(pair->Members[1].Root, c);

  // Opens b and c in w; they come back as the one project "Duo".
  auto expectDuo = [&](Workspace& w) {
    ASSERT_TRUE(w.OpenProject(b).has_value());
    ASSERT_TRUE(w.OpenProject(c).has_value());
    auto rows = w.Projects();
    const Project* duo = row(rows, b);
    ASSERT_NE(duo, nullptr);
    EXPECT_EQ(duo->Name, "Duo");
    EXPECT_EQ(duo->Members.size(), 2u);
  };

  // Renamed, closed and opened again in the same run, the group comes back
  // as it was last, not as the file read at start had it.
  ASSERT_TRUE(w2.RenameGroup(b, "Duo").has_value());
  ASSERT_TRUE(w2.CloseProject(b).has_value());
  auto after_close = w2.Projects();
  ASSERT_EQ(row(after_close, b), nullptr);
  ASSERT_NO_FATAL_FAILURE(expectDuo(w2));

  // Rebuilt that way, it is written too: the next start has it.
  ASSERT_NO_FATAL_FAILURE(expectDuo(restart()));

  // A run that opens only one member (started with -new, the other folder
  // away) keeps the other in the group through its writes; a member closed
  // in the run is let go.
  Workspace& w4 = restart();
  ASSERT_TRUE(w4.OpenProject(b).has_value());
  ASSERT_TRUE(w4.OpenProject(a).has_value());
  ASSERT_TRUE(w4.CloseProject(a).has_value());
  Workspace& w5 = restart();
  ASSERT_NO_FATAL_FAILURE(expectDuo(w5));
  ASSERT_TRUE(w5.CloseProject(b).has_value());
  Workspace& w6 = restart();
  ASSERT_TRUE(w6.OpenProject(b).has_value());
  ASSERT_TRUE(w6.OpenProject(c).has_value());
  EXPECT_EQ(w6.Projects().size(), 3u) << "closed, the group is gone after a restart";
}

TEST_F(ProjectsTest, SessionCarriesMissingFoldersForTenStarts) {
  make();
  newPane(session::KindAgent);
  const std::string shown = ws_->ActiveTabID();
  std::string other = dir("other");
  std::string m0 = state_.root() + "/m0", m9 = state_.root() + "/m9", m10 = state_.root() + "/m10";
  store::Session saved;
  saved.Open = {project_ + "/.", other, m0, m9, m10};
  saved.Active = project_;
  saved.Away = {{m9, 9}, {m10, 10}};
  ASSERT_TRUE(store::SaveSession(saved).has_value());

  EXPECT_EQ(ws_->RestoreSession(), 1);
  EXPECT_FALSE(ws_->RestoreErrors());
  EXPECT_THAT(ws_->OpenRoots(), ElementsAre(project_, other));
  // The reopened project without a layout has a tab of its own; the tab on
  // show stays.
  int others = 0;
  for (const auto& t : ws_->Tabs()) others += t->Root == other ? 1 : 0;
  EXPECT_EQ(others, 1);
  EXPECT_EQ(ws_->ActiveRoot(), project_);
  EXPECT_EQ(ws_->ActiveTabID(), shown);

  store::Session now = ws_->Session();
  EXPECT_THAT(now.Open, ElementsAre(project_, other, m0, m9));
  EXPECT_EQ(now.Away, (std::map<std::string, int>{{m0, 1}, {m9, 10}}));
  store::FlushRecents();
  auto recents = store::Recents();
  ASSERT_TRUE(recents && recents->size() >= 2);
  EXPECT_EQ((*recents)[0].Root, project_);
  EXPECT_EQ((*recents)[1].Root, other);

  // A folder that is back and open is no longer away; closing forgets one.
  ASSERT_TRUE(base::MkdirAll(m0, 0700).has_value());
  ASSERT_TRUE(ws_->OpenProject(m0).has_value());
  now = ws_->Session();
  EXPECT_EQ(now.Away, (std::map<std::string, int>{{m9, 10}}));
}

// The save made while running keeps the list of open projects too, so a
// crash brings back every project opened; a run that did not reopen the
// last run's list (-new) leaves the file alone until its exit merges them.
TEST_F(ProjectsTest, TheRunningSaveKeepsTheOpenListOnceItWasReopened) {
  make();
  newPane(session::KindAgent);
  const std::string other = dir("other");
  store::Session before;
  before.Open = {project_, state_.root() + "/earlier"};
  before.Active = project_;
  ASSERT_TRUE(store::SaveSession(before).has_value());

  ASSERT_TRUE(ws_->OpenProject(other).has_value());
  ASSERT_TRUE(ws_->SaveRunning().has_value());
  auto kept = store::LoadSession();
  ASSERT_TRUE(kept && *kept);
  EXPECT_THAT((*kept)->Open, ElementsAre(project_, state_.root() + "/earlier"))
      << "without the restore, the list read at start is kept";

  Workspace& w2 = restart();
  EXPECT_EQ(w2.RestoreSession(), 0);  // earlier is missing: carried as away
  ASSERT_TRUE(w2.OpenProject(other).has_value());
  ASSERT_TRUE(w2.SaveRunning().has_value());
  kept = store::LoadSession();
  ASSERT_TRUE(kept && *kept);
  EXPECT_THAT((*kept)->Open, ElementsAre(project_, other, state_.root() + "/earlier"));
  EXPECT_EQ((*kept)->Active, other);

  // Unchanged, it is not written again.
  const std::string file = state_.StateDir() + "/session.json";
  ASSERT_TRUE(base::WriteFile(file, "{\"open\":[]}\n").has_value());
  ASSERT_TRUE(w2.SaveRunning().has_value());
  auto same = base::ReadFile(file);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, "{\"open\":[]}\n");
}

// ---- Opening a stored conversation ----

constexpr char kConv[] = "0b7c6a2e-1111-4222-8333-444455556666";

class ConversationTest : public ProjectsTest {
 protected:
  void SetUp() override {
    ProjectsTest::SetUp();
    transcripts_ = dir("transcripts");
  }
  Workspace& makeWithTranscripts() {
    Options o;
    o.conversations.Path = [d = transcripts_](const agent::Spec& spec, const std::string& id) {
      return d + "/" + spec.ID + "/" + id + ".jsonl";
    };
    return make(std::move(o));
  }
  void keep(const std::string& agent, const std::string& id) {
    ASSERT_TRUE(base::MkdirAll(transcripts_ + "/" + agent, 0700).has_value());
    ASSERT_TRUE(
        base::WriteFile(transcripts_ + "/" + agent + "/" + id + ".jsonl", "{\"type\":\"user\"}\n")
            .has_value());
  }
  std::string transcripts_;
};

TEST_F(ConversationTest, RefusalsLeaveTheWorkspaceAsItWas) {
  makeWithTranscripts();
  newPane(session::KindAgent);
  struct Case {
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "no conversation given"},
      {"../x", "\"../x\" is not a conversation"},
      {"a/b", "\"a/b\" is not a conversation"},
      {"a\\b", "\"a\\\\b\" is not a conversation"},
      {kConv, "that conversation is no longer stored"},
  };
  for (const auto& c : cases) {
    auto st = ws_->OpenConversation(c.id, "", "");
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(ws_->Tabs().size(), 1u);
  EXPECT_EQ(ws_->PaneIDs().size(), 1u);
}

TEST_F(ConversationTest, ResumesInANewTabAndShowsThePaneThatHoldsIt) {
  makeWithTranscripts();
  newPane(session::KindAgent);
  keep("fixture", kConv);
  ASSERT_TRUE(ws_->OpenConversation(kConv, "", "").has_value());
  ASSERT_EQ(ws_->Tabs().size(), 2u);
  const Tab* t = ws_->CurrentTab();
  EXPECT_EQ(t->Title, "resumed");
  EXPECT_EQ(t->Focus, kConv);
  auto p = ws_->Pane(kConv);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Agent, "fixture");
  ASSERT_TRUE(fixture::waitForFile(file(p, "argv")));
  EXPECT_THAT(fixture::readLines(file(p, "argv")), ::testing::Contains("--resume"));

  // Opened again from another tab: the pane is shown, nothing new is made.
  ws_->SelectTab(ws_->Tabs()[0]->ID);
  ASSERT_TRUE(ws_->OpenConversation(kConv, "", "").has_value());
  EXPECT_EQ(ws_->Tabs().size(), 2u);
  EXPECT_EQ(ws_->ActiveTabID(), ws_->Tabs()[1]->ID);

  // The pane moved on to another conversation: a new pane under a new id
  // resumes the asked one.
  p->Conversation = "ffffffff-1111-4222-8333-444455556666";
  ASSERT_TRUE(ws_->OpenConversation(kConv, "", "again").has_value());
  ASSERT_EQ(ws_->Tabs().size(), 3u);
  const Tab* again = ws_->CurrentTab();
  EXPECT_EQ(again->Title, "again");
  EXPECT_NE(again->Focus, kConv);
  EXPECT_EQ(ws_->ConversationOf(again->Focus), kConv);
}

// The agents' stores use ids of more forms than this program's own: each is
// resumed by a pane of this program's form and kept across a restart.
TEST_F(ConversationTest, ConversationIdsOfEveryFormAreResumedAndKept) {
  const std::vector<std::string> ids = {
      kConv,                                   // the form this program makes
      "ABCDEF01-2345-4678-9ABC-DEF012345678",  // a UUID in capitals
      "rollout-2025-01-02T03-04-05_x",         // a name, as other agents give
      "chat_20260102.1",                       // with a dot and an underscore
  };
  makeWithTranscripts();
  newPane(session::KindAgent);
  for (const auto& id : ids) {
    keep("fixture", id);
    ASSERT_TRUE(ws_->OpenConversation(id, "", "").has_value()) << id;
    const std::string pane = ws_->CurrentTab()->Focus;
    EXPECT_TRUE(isOwnID(pane)) << id;
    EXPECT_EQ(pane == id, id == kConv) << id;
    EXPECT_EQ(ws_->ConversationOf(pane), id);
  }
  ASSERT_TRUE(ws_->SaveAll().has_value());

  Workspace& again = restart();
  ASSERT_TRUE(again.Restore());
  EXPECT_FALSE(again.RestoreErrors());
  std::vector<std::string> kept;
  for (const auto& pane : again.PaneIDs()) kept.push_back(again.ConversationOf(pane));
  for (const auto& id : ids) EXPECT_THAT(kept, ::testing::Contains(id));
}

// A saved pane whose id was its conversation's own (as a resume once made
// it) is kept, holding that conversation under an id of this program's form.
TEST_F(ConversationTest, ASavedPaneNamedAfterItsConversationIsKept) {
  makeWithTranscripts();
  store::State st;
  store::Pane sp;
  sp.ID = "rollout-2025-01-02T03-04-05_x";
  sp.Kind = "agent";
  sp.Agent = "fixture";
  sp.Cwd = project_;
  store::Tab tab;
  tab.Title = "resumed";
  tab.Root = store::Node{};
  tab.Root->Pane = sp;
  st.Tabs.push_back(tab);
  ASSERT_TRUE(store::Save(project_, st).has_value());
  ASSERT_TRUE(ws_->Restore());
  EXPECT_FALSE(ws_->RestoreErrors());
  auto panes = ws_->PaneIDs();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_TRUE(isOwnID(panes[0]));
  EXPECT_EQ(ws_->ConversationOf(panes[0]), sp.ID);
}

// The given agent first, when it can resume; one that cannot (it would start
// afresh under the old conversation's title) is passed over.
TEST_F(ConversationTest, TheGivenAgentIsTriedFirstWhenItCanResume) {
  makeWithTranscripts();
  newPane(session::KindAgent);
  keep("fixture", kConv);
  keep("talker", kConv);
  ASSERT_TRUE(ws_->OpenConversationAs(kConv, "", "", "talker").has_value());
  EXPECT_EQ(ws_->Pane(ws_->CurrentTab()->Focus)->Agent, "fixture");

  std::string resuming = fixture::kAgentsJSON;
  const std::string talkerCaps = R"("exe": "faketalker", "caps": {"hooks": true})";
  ASSERT_NE(resuming.find(talkerCaps), std::string::npos);
  resuming.replace(resuming.find(talkerCaps), talkerCaps.size(),
                   R"("exe": "faketalker", "caps": {"hooks": true, "resume": true})");
  writeAgents(resuming);
  ws_->ReloadAgents();
  const std::string other = "eeeeeeee-1111-4222-8333-444455556666";
  keep("fixture", other);
  keep("talker", other);
  ASSERT_TRUE(ws_->OpenConversationAs(other, "", "again", "talker").has_value());
  EXPECT_EQ(ws_->Pane(ws_->CurrentTab()->Focus)->Agent, "talker");
}

}  // namespace
}  // namespace quillmoor::workspace
