
#include "base/defer.h"
#include "hooks/client.h"
#include "net/http.h"
#include "workspace/test_fixture.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace::fixture {
namespace {

// The whole road of a hook event: the agent posts Claude Code's hook input,
// translated as the hook command does, to the local agent API over loopback;
// the API hands it to the workspace, which moves the pane.
TEST_F(WorkspaceTest, AgentReportsThroughTheLocalAgentApi) {
  net::IoPool pool(2);
  auto api = hooks::Server::Serve(pool, nullptr);
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  Options o;
  o.api = {(*api)->BaseURL(), (*api)->Token()};
  o.reviewer = [](std::string_view tool, std::string_view, std::string_view) -> Decision {
    if (tool == "Bash") return {true, "auto-approve read-only: a read-only command"};
    return {};
  };
  with_api_ = false;
  auto& ws = make(std::move(o));
  ws.InstallHandlers(**api);
  // The handlers are taken off the server as the workspace closes, so the
  // workspace closes first.
  base::Defer close_first([&] { ws.Close(); });
  auto p = newPane(session::KindAgent, "talker");
  ASSERT_FALSE(ws.ErrOf(p)) << ws.ErrOf(p).Text();
  ASSERT_TRUE(waitForFile(out_ + "/" + p->ID + ".q"));

  int n = 0;
  // Posts one of Claude Code's recorded hook inputs from the agent and gives
  // the API's answer: the body, a line feed and the status code.
  auto post = [&](const std::string& file, const std::string& launch = "@LAUNCH@") {
    std::string body = hooks::HookBody(payload(file), "@PANE@", eventName(file), launch, "@TOKEN@");
    std::string base = fmt::format("{}/{}.q/{:03}", out_, p->ID, n++);
    EXPECT_TRUE(base::WriteFile(base + ".tmp", body, 0600).has_value());
    EXPECT_TRUE(base::Rename(base + ".tmp", base + ".json").has_value());
    EXPECT_TRUE(waitForFile(base + ".out"));
    return readLines(base + ".out");
  };

  EXPECT_THAT(post("UserPromptSubmit.json"), ElementsAre("", "204"));
  EXPECT_EQ(ws.PaneStatus(p).first, session::Status::kWorking);
  ws.applyPendingTitles();
  EXPECT_EQ(ws.CurrentTab()->Title, "please make a file");
  EXPECT_EQ(ws.ConversationOf(p->ID), "fcf05edf-74ea-45e2-83c5-fdedc7d13b31");

  EXPECT_THAT(post("Notification.json"), ElementsAre("", "204"));
  EXPECT_EQ(ws.PaneActivity(p), "waiting");

  // Auto-review answers the agent before the tool runs.
  ws.SetPaneAutoReview(p->ID, true);
  auto answer = post("PreToolUse.json");
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer.back(), "200");
  EXPECT_THAT(answer[0], HasSubstr("\"permissionDecision\":\"allow\""));
  EXPECT_EQ(ws.AutoApprovedOf(p->ID), 1);

  // A report carrying another start's token changes nothing.
  post("Stop.json", "AAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(ws.PaneStatus(p).first, session::Status::kWorking);
  EXPECT_THAT(post("Stop.json"), ElementsAre("", "204"));
  EXPECT_EQ(ws.PaneStatus(p).first, session::Status::kIdle);
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
