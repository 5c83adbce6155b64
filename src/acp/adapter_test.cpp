// The protocol client against a real adapter: the npm adapter that speaks for
// Claude Code, driving the real Claude Code underneath, offline against the
// Messages API stand-in. A prompt that asks for a file makes the model call
// Bash, which needs permission: the request, the tool updates, the message
// chunks and end_turn all flow through the client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "acp/client.h"
#include "acp/test_peer.h"
#include "base/fs.h"
#include "base/text.h"
#include "proctree/process.h"
#include "testsupport/temp_state.h"

namespace quillmoor::acp {
namespace {

using testpeer::Recorder;

constexpr char kStandin[] = "/work/shared/tools/messages-standin.py";

// The Messages API stand-in on a port of the system's choosing, which it
// prints first.
class MessagesStandin {
 public:
  explicit MessagesStandin(const std::string& log) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    base::UniqueFd r(out[0]), w(out[1]);
    proctree::Command cmd;
    cmd.path = testpeer::program("python3");
    cmd.args = {cmd.path, "-u", kStandin, "0", log};
    cmd.stdout_fd = w.get();
    auto p = proctree::Spawn(cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    proc_ = std::move(*p);
    w.reset();
    std::string line;
    char c = 0;
    while (::read(r.get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = base::TrimSpace(line);
  }
  ~MessagesStandin() {
    if (proc_.Valid()) {
      (void)proc_.SendSignal(SIGKILL);
      (void)proc_.Wait();
    }
  }
  const std::string& port() const { return port_; }

 private:
  proctree::Process proc_;
  std::string port_;
};

TEST(ClaudeAdapterTest, APromptThatAsksPermissionFlowsToEndTurn) {
  const std::string adapter = QM_ACP_ADAPTER;
  ASSERT_EQ(::access(adapter.c_str(), X_OK), 0) << adapter << " is installed by scripts/deps";
  testsupport::TempState state;
  const std::string project = state.root() + "/project";
  ASSERT_TRUE(base::MkdirAll(project, 0700).has_value());
  MessagesStandin standin(state.root() + "/standin.log");
  ASSERT_FALSE(standin.port().empty());
  ASSERT_TRUE(base::WriteFile(state.home() + "/.claude.json",
                              R"({"hasCompletedOnboarding": true, "theme": "dark",
  "customApiKeyResponses": {"approved": ["sk-ant-test"], "rejected": []},
  "projects": {")" + project + R"(": {"hasTrustDialogAccepted": true,
                                      "hasCompletedProjectOnboarding": true}}})",
                              0600)
                  .has_value());
  ASSERT_TRUE(base::MkdirAll(state.home() + "/.claude", 0700).has_value());
  ASSERT_TRUE(base::WriteFile(state.home() + "/.claude/settings.json",
                              R"({"permissions": {"defaultMode": "default"}})", 0600)
                  .has_value());

  auto recorder = std::make_shared<Recorder>();
  recorder->on_permission = [](std::stop_token, const PermissionRequest& req) {
    for (const auto& o : req.Options) {
      if (o.OptionID == "allow") return o.OptionID;
    }
    return std::string();
  };
  Config cfg;
  cfg.Path = adapter;
  cfg.Dir = project;
  cfg.Handler = recorder;
  std::vector<std::string> env = MinimalEnv();
  for (const std::string& e : {
           "HOME=" + state.home(),
           "ANTHROPIC_BASE_URL=http://127.0.0.1:" + standin.port(),
           std::string("ANTHROPIC_API_KEY=sk-ant-test"),
           std::string("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"),
           std::string("DISABLE_TELEMETRY=1"),
           // The adapter refuses to start a session as root without it.
           std::string("IS_SANDBOX=1"),
       }) {
    env.push_back(e);
  }
  cfg.Env = env;
  auto client = Client::Start(std::move(cfg));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  Client& c = **client;

  auto init = c.Initialize({});
  ASSERT_TRUE(init.has_value()) << init.error().Text() << "\n" << c.StderrTail();
  EXPECT_EQ(init->ProtocolVersion, 1);
  EXPECT_NE(init->AgentCapabilities.find("loadSession"), std::string::npos);
  auto session = c.NewSession({}, project, {});
  ASSERT_TRUE(session.has_value()) << session.error().Text() << "\n" << c.StderrTail();
  EXPECT_FALSE(session->empty());

  auto stop = c.Prompt({}, *session, "please make a file");
  ASSERT_TRUE(stop.has_value()) << stop.error().Text() << "\n" << c.StderrTail();
  EXPECT_EQ(*stop, "end_turn");

  auto asked = recorder->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].SessionID, *session);
  EXPECT_NE(asked[0].Call.RawInput.find("touch made-by-agent.txt"), std::string::npos);
  std::vector<std::string> ids;
  for (const auto& o : asked[0].Options) ids.push_back(o.OptionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow_always", "allow", "reject"}));

  bool tool_call = false, tool_update = false;
  for (const auto& u : recorder->updates()) {
    EXPECT_EQ(u.SessionID, *session);
    if (u.Kind == "tool_call" && u.ToolKind == "execute") tool_call = true;
    if (u.Kind == "tool_call_update" && !u.ToolCallID.empty()) tool_update = true;
  }
  EXPECT_TRUE(tool_call);
  EXPECT_TRUE(tool_update);
  std::string said;
  for (const auto& s : recorder->said()) said += s;
  EXPECT_NE(said.find("done: tool ran"), std::string::npos) << said;
  // Allowed, so the command ran in the session's folder.
  EXPECT_TRUE(base::Stat(project + "/made-by-agent.txt").has_value());
  EXPECT_EQ(c.ProtocolErrors(), 0);
  c.Close();
}

}  // namespace
}  // namespace quillmoor::acp
