/*
 * Checks the flat record for a shell, an agent, the whole listing and an unknown id, in that
 * order, and kills the shell's program last because the earlier checks need it running.
 */
#include <csignal>

#include "session/wait_test.h"
#include "workspace/test_fixture.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace::fixture {
namespace {

TEST_F(WorkspaceTest, PaneDetails) {
  Options o;
  // The stub builds its path from both arguments, so a wrong spec or conversation id would show in
  // StoredPath.
  o.conversations.Path = [&](const agent::Spec& spec, const std::string& id) {
    return "/stored/" + spec.ID + "/" + id + ".jsonl";
  };
  o.conversations.Exportable = [](const agent::Spec& spec) { return spec.ID == "fixture"; };
  auto& ws = make(std::move(o));
  auto shell = newPane(session::KindShell);
  auto agent = newPane(session::KindAgent);
  ASSERT_TRUE(waitForFile(file(agent, "argv")));

  auto [sd, sfound] = ws.PaneDetailsOf(shell->ID, true);
  ASSERT_TRUE(sfound);
  EXPECT_FALSE(sd.Agent);
  EXPECT_EQ(sd.AgentID, "");
  EXPECT_EQ(sd.Model, "");
  EXPECT_EQ(sd.Conversation, "");
  EXPECT_EQ(sd.StoredPath, "");
  EXPECT_GT(sd.Pid, 0);
  EXPECT_EQ(sd.TabID, ws.TabIDOf(shell->ID));
  EXPECT_EQ(sd.Tab, "project");
  EXPECT_EQ(sd.Root, project_);

  auto [ad, afound] = ws.PaneDetailsOf(agent->ID, true);
  ASSERT_TRUE(afound);
  EXPECT_TRUE(ad.Agent);
  EXPECT_EQ(ad.AgentID, "fixture");
  EXPECT_EQ(ad.Model, "m1");  // resolved from the catalog when the pane was made
  // No conversation was set on this pane, so its own id stands in for it.
  EXPECT_EQ(ad.Conversation, agent->ID);
  EXPECT_TRUE(ad.Transcribable);
  EXPECT_EQ(ad.StoredPath, "/stored/fixture/" + agent->ID + ".jsonl");
  EXPECT_EQ(ad.Status, std::string(session::String(ws.PaneStatus(agent).first)));

  auto all = ws.AllPaneDetails();
  // The order is that of the tabs, then of the panes in each tree.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, shell->ID);
  EXPECT_EQ(all[1].StoredPath, "");  // listed without paths

  auto [none, found] = ws.PaneDetailsOf("missing", true);
  EXPECT_FALSE(found);
  EXPECT_EQ(none.ID, "");

  // Once the program has exited its id is no longer its own: it may already
  // name another process.
  auto sess = ws.SessionOf(shell);
  ASSERT_EQ(::kill(sess->Pid(), SIGKILL), 0);
  // kill only sends the signal; the session notices the exit later, so the pid is checked after
  // that.
  ASSERT_TRUE(session::WaitUntil([&] { return sess->Exited(); }));
  EXPECT_EQ(ws.PaneDetailsOf(shell->ID, true).first.Pid, 0);
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
