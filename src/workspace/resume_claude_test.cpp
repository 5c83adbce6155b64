// A real Claude Code pane, offline against the Messages stand-in: once it has
// stored its conversation, a restart resumes that conversation.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "base/fs.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

constexpr char kStandin[] = "/work/shared/tools/messages-standin.py";

// The stand-in of the model vendor's Messages API, on a free port.
class Standin {
 public:
  explicit Standin(const std::string& dir) {
    const std::string port_file = dir + "/standin.port";
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(port_file.c_str(), "w", stdout);
      (void)out;
      ::execlp("python3", "python3", kStandin, "0", (dir + "/standin.log").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && port_.empty(); ++i) {
      auto text = base::ReadFile(port_file);
      if (text && text->find('\n') != std::string::npos) {
        port_ = text->substr(0, text->find('\n'));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

std::vector<std::string> cmdline(pid_t pid) {
  auto raw = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  if (!raw) return args;
  for (size_t at = 0; at < raw->size();) {
    size_t end = raw->find('\0', at);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(at, end - at));
    at = end + 1;
  }
  return args;
}

bool has(const std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1] == value) return true;
  }
  return false;
}

class ClaudeResumeTest : public WorkspaceTest {};

TEST_F(ClaudeResumeTest, RestartedPaneResumesItsStoredConversation) {
  const std::string cli = QM_CLAUDE_CLI;
  ASSERT_EQ(::access(cli.c_str(), X_OK), 0) << cli << " is installed by scripts/deps";
  ASSERT_TRUE(base::RemoveAll(bin_ + "/claude").has_value());
  ASSERT_EQ(::symlink(cli.c_str(), (bin_ + "/claude").c_str()), 0);
  writeAgents(R"({"defaults": {"agent": "claude"}})");

  Standin standin(state_.root());
  ASSERT_FALSE(standin.port().empty());
  agent::ScopedEnv url("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + standin.port()).c_str());
  agent::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
  agent::ScopedEnv quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  agent::ScopedEnv telemetry("DISABLE_TELEMETRY", "1");
  agent::ScopedEnv config("CLAUDE_CONFIG_DIR", nullptr);
  ASSERT_TRUE(base::WriteFile(state_.home() + "/.claude.json",
                              R"({"hasCompletedOnboarding": true, "theme": "dark",
  "customApiKeyResponses": {"approved": ["sk-ant-test"], "rejected": []},
  "projects": {")" + project_ + R"(": {"hasTrustDialogAccepted": true,
                          "hasCompletedProjectOnboarding": true}}})",
                              0600)
                  .has_value());

  Options o;
  o.conversations = StoredConversations();
  auto& ws = make(std::move(o));
  auto p = newPane(session::KindAgent);
  auto first = ws.SessionOf(p);
  ASSERT_TRUE(first);
  EXPECT_TRUE(has(cmdline(first->Pid()), "--session-id", p->ID)) << p->ID;

  // The prompt is typed once the program takes input; it is typed again
  // until the conversation shows up in Claude Code's store.
  std::string path;
  for (int i = 0; i < 120 && path.empty(); ++i) {
    if (i % 10 == 0) (void)ws.SendToPane(p->ID, "say hello", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto [d, found] = ws.PaneDetailsOf(p->ID, true);
    ASSERT_TRUE(found);
    if (!d.StoredPath.empty()) path = d.StoredPath;
  }
  ASSERT_FALSE(path.empty()) << "no conversation stored for " << p->ID;
  EXPECT_EQ(base::BaseName(path), p->ID + ".jsonl");

  ASSERT_TRUE(ws.RestartPaneByID(p->ID));
  auto second = ws.SessionOf(p);
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  auto args = cmdline(second->Pid());
  EXPECT_TRUE(has(args, "--resume", p->ID)) << base::Join(args, " ");
  EXPECT_FALSE(has(args, "--session-id", p->ID)) << base::Join(args, " ");
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
