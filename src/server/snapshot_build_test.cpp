// The picture built from a real workspace with real pane programs.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/snapshot.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

class BuildStateTest : public workspace::fixture::WorkspaceTest {
 protected:
  StateInputs inputs(std::vector<const workspace::Tab*> shown) {
    StateInputs in;
    in.visible_tabs = [shown] { return shown; };
    in.attention = [] { return std::make_pair(0, 2); };
    in.projects = [this] {
      ProjectView p;
      p.root = project_;
      p.name = "the project";
      p.active = true;
      return std::vector<ProjectView>{p};
    };
    in.in_broadcast = [](const std::string&) { return true; };
    in.git = [](const std::string&) {
      GitFacts g;
      g.branch = "main";
      g.dirty = 2;
      return std::optional<GitFacts>(g);
    };
    return in;
  }
};

TEST_F(BuildStateTest, ShowsTheTabsOnShowWithTheirPanes) {
  workspace::Workspace& ws = make();
  workspace::Tab* agent_tab = ws.NewTabWith(session::KindAgent, "fixture", "", "", "work");
  workspace::Tab* shell_tab = ws.NewTabWith(session::KindShell, "", "", "", "");
  ASSERT_NE(agent_tab, nullptr);
  ASSERT_NE(shell_tab, nullptr);
  auto agent = ws.Pane(agent_tab->Focus);
  auto shell = ws.Pane(shell_tab->Focus);
  ASSERT_TRUE(agent && shell);

  // Only the agent's tab is on show: the shell pane stays out of panes.
  std::string git_shown;
  int git_pokes = 0;
  StateInputs in = inputs({agent_tab});
  in.git_shown = &git_shown;
  in.git_now = [&] { ++git_pokes; };
  std::shared_ptr<StateMsg> m = BuildState(ws, in);
  // The first picture with a project on show asks for a git refresh, once.
  EXPECT_EQ(git_pokes, 1);
  EXPECT_EQ(git_shown, ws.ActiveRoot());
  BuildState(ws, in);
  EXPECT_EQ(git_pokes, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->root, ws.ActiveRoot());
  EXPECT_EQ(m->active_tab, ws.ActiveTabID());
  EXPECT_EQ(m->working, 2);
  ASSERT_EQ(m->tabs.size(), 1u);
  EXPECT_EQ(m->tabs[0].id, agent_tab->ID);
  EXPECT_EQ(m->tabs[0].focus, agent->ID);
  ASSERT_TRUE(m->tabs[0].root.has_value());
  EXPECT_EQ(m->tabs[0].root->pane, agent->ID);
  ASSERT_EQ(m->panes.size(), 1u);
  const PaneView& v = m->panes.at(agent->ID);
  EXPECT_EQ(v.kind, "agent");
  EXPECT_EQ(v.agent, "fixture");
  EXPECT_EQ(v.cwd, agent->Cwd);
  EXPECT_EQ(v.branch, "main");
  EXPECT_EQ(v.dirty, 2);
  EXPECT_TRUE(v.broadcast);
  EXPECT_TRUE(v.project.empty());  // same project as its tab
  EXPECT_GT(v.cols, 0);
  EXPECT_GT(v.rows, 0);
  EXPECT_NE(v.status, "unknown");

  // Both tabs on show, encoded: panes keyed by id in ascending order.
  m = BuildState(ws, inputs({agent_tab, shell_tab}));
  ASSERT_EQ(m->panes.size(), 2u);
  EXPECT_EQ(m->panes.at(shell->ID).kind, "shell");
  EXPECT_TRUE(m->panes.at(shell->ID).agent.empty());
  auto parsed = base::Parse(EncodeState(*m));
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, _] : (*parsed)["panes"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ((*parsed)["projects"][0]["name"], "the project");
}

}  // namespace
}  // namespace quillmoor::server
