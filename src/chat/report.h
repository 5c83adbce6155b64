// What a chat session tells the running instance, the way Claude Code does
// through its hooks: lifecycle events posted to the local agent API's /hook
// (so the pane's status dot, mail notices and the start-of-session context
// work for API agents too) and each request's priced usage to /usage. Also
// the session's own spend tally and the status line printed before each
// prompt. Posts never disturb the session: a failure answers nothing.
//
//   chat::Reporter rep(api, token, session, cwd);
//   std::string context = rep.sessionStart("startup");
//   rep.usage("claude-sonnet-4-5", usage);
#pragma once

#include <string>

#include "chat/wire.h"

namespace quillmoor::chat {

class Reporter {
 public:
  // api is the instance's local agent API (its root, or its /hook route);
  // empty turns both reports off.
  Reporter(std::string api, std::string token, std::string session, std::string cwd);

  std::string sessionStart(const std::string& source) {
    return send("SessionStart", {.source = source});
  }
  std::string userPrompt(const std::string& prompt) {
    return send("UserPromptSubmit", {.prompt = prompt});
  }
  void notification(const std::string& tool) { send("Notification", {.tool = tool}); }
  void preTool(const std::string& tool) { send("PreToolUse", {.tool = tool}); }
  std::string postTool(const std::string& tool) { return send("PostToolUse", {.tool = tool}); }
  void stop() { send("Stop", {}); }
  void sessionEnd() { send("SessionEnd", {}); }

  struct HookInput {
    std::string tool{};
    std::string cwd{};
    std::string prompt{};
    std::string source{};
  };
  // Posts one event; the context the instance answered, or empty.
  std::string send(const std::string& event, HookInput in);
  void usage(const std::string& model, const Usage& u);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& usageEndpoint() const { return usage_endpoint_; }
  bool unpriced = false;

 private:
  std::string endpoint_;
  std::string usage_endpoint_;
  std::string token_;
  std::string session_;
  std::string cwd_;
};

// The hook body of an event: session_id, then tool_name, cwd, prompt and
// source when not empty.
std::string hookBody(const std::string& session, const Reporter::HookInput& in);

// The price of one request at today's table; false when the model has no row.
std::pair<bool, double> cost(const std::string& model, const Usage& u);

struct Spend {
  double dollars = 0;
  bool unpriced = false;
  void add(const std::string& model, const Usage& u);
};

// "model · 1.2k in (3 cached) · 56 out · ~$0.004+", or the model alone
// before anything was used.
std::string statusLine(const std::string& model, const Usage& total, bool unpriced, double dollars);
std::string tokens(int64_t n);
std::string money(double dollars);

}  // namespace quillmoor::chat
