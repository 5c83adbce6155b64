// The real Claude Code CLI, offline against a scripted stand-in of the
// Messages API, in a pane with auto-review on: its PreToolUse hook runs this
// program's hook command, the workspace asks the read-only reviewer, and the
// CLI runs `cat README.md` on the allowing answer; a `touch` gets no answer
// and the CLI asks the person as usual.
#include "base/json.h"

#include "base/defer.h"
#include "base/fs.h"
#include "hooks/api.h"
#include "net/http.h"
#include "review/review.h"
#include "testsupport/http_standin.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

// The last user turn's text, and the text of a tool result in it (when any).
std::pair<std::string, std::optional<std::string>> lastUserTurn(const base::Json& body) {
  const auto& msgs = body.value("messages", base::Json::array());
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    const auto& c = (*it)["content"];
    if (c.is_string()) return {c.get<std::string>(), std::nullopt};
    std::string text;
    std::optional<std::string> result;
    for (const auto& b : c) {
      if (b.value("type", "") == "text") text += b.value("text", "");
      if (b.value("type", "") == "tool_result") {
        result = b.value("tool_use_id", "") + " " + b["content"].dump();
      }
    }
    return {text, result};
  }
  return {"", std::nullopt};
}

// One scripted answer: a Bash call for the two known prompts, "done: " and
// the tool's output after a tool result, else a greeting; streamed when asked.
testsupport::HttpStandin::Response messagesAnswer(const testsupport::HttpStandin::Request& req) {
  if (req.target.rfind("/v1/messages", 0) != 0) return {.status = 404};
  base::Json body = base::Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return {.status = 400};
  if (req.target.find("count_tokens") != std::string::npos) {
    return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"input_tokens":10})"};
  }
  auto [text, result] = lastUserTurn(body);
  base::Json content = base::Json::array();
  std::string stop = "end_turn";
  auto call = [&](const std::string& id, const std::string& command) {
    base::Json input = base::Json::object();
    input["command"] = command;
    input["description"] = "run it";
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", input}});
    stop = "tool_use";
  };
  const bool tools = body.contains("tools") && !body["tools"].empty();
  // The CLI may send a new prompt in one turn with the previous call's
  // result, so a prompt is answered unless its own call's result is there.
  auto answers = [&](const std::string& id) { return result && result->rfind(id, 0) == 0; };
  if (tools && text.find("qm-read-request") != std::string::npos && !answers("toolu_read1")) {
    call("toolu_read1", "cat README.md");
  } else if (tools && text.find("qm-write-request") != std::string::npos &&
             !answers("toolu_make1")) {
    call("toolu_make1", "touch made-by-agent.txt");
  } else if (result) {
    content.push_back({{"type", "text"}, {"text", "done: " + *result}});
  } else {
    content.push_back({{"type", "text"}, {"text", "hello from the stand-in"}});
  }
  const std::string model = body.value("model", "stand-in");
  base::Json msg = {{"id", "msg_standin"},  {"type", "message"},     {"role", "assistant"},
                        {"model", model},       {"content", content},    {"stop_reason", stop},
                        {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}};
  if (!body.value("stream", false)) {
    return {.headers = {{"Content-Type", "application/json"}}, .body = msg.dump()};
  }
  std::string sse;
  auto ev = [&sse](const std::string& name, const base::Json& data) {
    sse += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  };
  base::Json start = msg;
  start["content"] = base::Json::array();
  start["stop_reason"] = nullptr;
  ev("message_start", {{"type", "message_start"}, {"message", start}});
  for (size_t i = 0; i < content.size(); ++i) {
    const auto& b = content[i];
    base::Json block, delta;
    if (b["type"] == "text") {
      block = {{"type", "text"}, {"text", ""}};
      delta = {{"type", "text_delta"}, {"text", b["text"]}};
    } else {
      block = {{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]},
               {"input", base::Json::object()}};
      delta = {{"type", "input_json_delta"}, {"partial_json", b["input"].dump()}};
    }
    ev("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", block}});
    ev("content_block_delta", {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
    ev("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
  }
  ev("message_delta", {{"type", "message_delta"},
                       {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                       {"usage", {{"output_tokens", 5}}}});
  ev("message_stop", {{"type", "message_stop"}});
  return {.headers = {{"Content-Type", "text/event-stream"}}, .body = sse};
}

std::string screenText(session::Session& s) {
  return base::Join(s.ReadScreenTail().Lines, "\n");
}

class ClaudeReviewTest : public WorkspaceTest {
 protected:
  void TearDown() override {
    WorkspaceTest::TearDown();  // the panes end before the stand-in they talk to
    standin_.reset();
    env_.clear();
  }
  void env(const char* name, const char* value) {
    env_.push_back(std::make_unique<agent::ScopedEnv>(name, value));
  }
  std::unique_ptr<testsupport::HttpStandin> standin_;
  std::vector<std::unique_ptr<agent::ScopedEnv>> env_;
};

TEST_F(ClaudeReviewTest, ReadOnlyCallIsAllowedAndAWriteIsLeftToThePerson) {
  const char* build = std::getenv("QM_BUILD_DIR");
  const std::string self = build == nullptr ? "" : std::string(build) + "/quillmoor";
  ASSERT_EQ(::access(self.c_str(), X_OK), 0) << "the built quillmoor is not at $QM_BUILD_DIR";
  const std::string cli = QM_CLAUDE_CLI;
  ASSERT_EQ(::access(cli.c_str(), X_OK), 0) << cli << " is installed by scripts/deps";
  ASSERT_EQ(::symlink(cli.c_str(), (bin_ + "/claude").c_str()), 0);
  writeAgents(R"({"defaults": {"agent": "claude"}})");

  standin_ = std::make_unique<testsupport::HttpStandin>();
  standin_->SetHandler(messagesAnswer);
  env("ANTHROPIC_BASE_URL", standin_->URL().c_str());
  env("ANTHROPIC_API_KEY", "sk-ant-test");
  env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  env("DISABLE_TELEMETRY", "1");
  env("CLAUDE_CONFIG_DIR", nullptr);
  ASSERT_TRUE(base::WriteFile(state_.home() + "/.claude.json",
                              R"({"hasCompletedOnboarding": true, "theme": "dark",
  "customApiKeyResponses": {"approved": ["sk-ant-test"], "rejected": []},
  "projects": {")" + project_ + R"(": {"hasTrustDialogAccepted": true,
                          "hasCompletedProjectOnboarding": true}}})",
                              0600)
                  .has_value());
  ASSERT_TRUE(base::MkdirAll(state_.home() + "/.claude", 0700).has_value());
  ASSERT_TRUE(base::WriteFile(state_.home() + "/.claude/settings.json",
                              R"({"permissions": {"defaultMode": "default"}})", 0600)
                  .has_value());
  ASSERT_TRUE(base::WriteFile(project_ + "/README.md", "the readme's own words\n").has_value());

  net::IoPool pool(2);
  auto api = hooks::Server::Serve(pool, nullptr);
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  Options o;
  o.self = self;
  o.api = {(*api)->BaseURL(), (*api)->Token()};
  o.reviewer = review::Decide;
  o.mail_reader = review::MailRead;
  with_api_ = false;
  auto& ws = make(std::move(o));
  ws.InstallHandlers(**api);
  base::Defer close_first([&] { ws.Close(); });
  auto p = newPane(session::KindAgent);
  ASSERT_FALSE(ws.ErrOf(p)) << ws.ErrOf(p).Text();
  ASSERT_TRUE(ws.SetPaneAutoReview(p->ID, true));

  auto session = ws.SessionOf(p);
  ASSERT_TRUE(session);
  auto waitQuiet = [&] {
    for (int i = 0; i < 240; ++i) {
      auto tail = session->ReadScreenTail();
      if (!tail.Lines.empty() &&
          std::chrono::system_clock::now() - tail.ChangedAt > std::chrono::milliseconds(1500)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };
  auto answered = [&](const std::string& what) {
    for (const auto& r : standin_->Requests()) {
      if (r.body.find(what) != std::string::npos) return true;
    }
    return false;
  };
  // Asked to run in manual mode, the CLI asks once whether auto mode should
  // become its default, and draws that question only on its first input:
  // here the first prompt, which the question swallows. While the question
  // shows the pane reads as waiting, so a prompt sent then is refused. Escape
  // declines and keeps manual mode, which this test needs; the prompt is then
  // sent again.
  const std::string question = "esc to decline";
  int escapes = 0;
  auto declineQuestion = [&] {
    if (screenText(*session).find(question) == std::string::npos) return false;
    if (escapes >= 6) return false;  // it stayed: the read below fails and shows it
    ++escapes;
    EXPECT_TRUE(session->Write("\x1b").has_value());
    for (int j = 0; j < 40 && screenText(*session).find(question) != std::string::npos; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  };
  waitQuiet();
  // The call's output reached the model: the CLI ran it without asking.
  for (int i = 0, since = 120; i < 480 && !answered("the readme's own words"); ++i, ++since) {
    if (declineQuestion()) since = 120;
    if (since >= 120 && !answered("qm-read-request") && ws.PaneActivity(p) == "idle") {
      auto [sent, st] = ws.SendToPane(p->ID, "qm-read-request", false);
      ASSERT_TRUE(st) << st.error().Text();
      since = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(answered("the readme's own words"))
      << "the read never ran; screen:\n" << screenText(*session);
  EXPECT_EQ(ws.AutoApprovedOf(p->ID), 1);

  // A write gets no decision: the CLI asks the person, and nothing is made.
  waitQuiet();
  bool asked = false;
  for (int i = 0; i < 480 && !asked; ++i) {
    if (i % 120 == 0 && !answered("qm-write-request")) (void)ws.SendToPane(p->ID, "qm-write-request", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Asking shows as the pane waiting on the person (the CLI's Notification
    // hook) and as its question on the screen.
    asked = ws.PaneActivity(p) == "waiting" ||
            screenText(*session).find("Do you want to proceed") != std::string::npos;
  }
  std::string seen;
  for (const auto& r : standin_->Requests()) {
    auto b = base::Json::parse(r.body, nullptr, false);
    if (!b.is_discarded()) {
      auto [t, res] = lastUserTurn(b);
      seen += "\n" + r.target + " [" + t.substr(0, 80) + "] " + (res ? res->substr(0, 80) : "-");
    }
  }
  EXPECT_TRUE(asked) << screenText(*session) << "\nrequests:" << seen;
  EXPECT_EQ(ws.AutoApprovedOf(p->ID), 1);
  EXPECT_FALSE(base::ReadFile(project_ + "/made-by-agent.txt").has_value());
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
