// resumeConversation against a real workspace reading a Claude Code store:
// the refusals reach the asking window as error notices, a stored
// conversation opens in a new tab whose agent is started on --resume.
#include "server/resume_conversation.h"

#include "server/control_fixture_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using testing::FakeWs;

TEST(TitleFor, Table) {
  struct Case {
    std::string summary, folder, want;
  } cases[] = {
      {"fix the build", "/w/app", "fix the build"},
      {"", "/w/app", "app"},
      {"(no prompt recorded)", "/w/app/", "app"},
      {std::string(24, 'x'), "/w", std::string(24, 'x')},
      {std::string(25, 'x'), "/w", std::string(24, 'x') + "…"},
      {"ééééééééééééééééééééééééé", "/w", "éééééééééééééééééééééééé…"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleFor(c.summary, c.folder), c.want) << c.summary;
}

class ResumeConversationTest : public workspace::fixture::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    home_ = state_.root() + "/claude-home";
    config_ = std::make_unique<agent::ScopedEnv>("CLAUDE_CONFIG_DIR", home_.c_str());
    // Claude Code's stand-in: the fixture agent where the built-in claude
    // agent finds its program.
    ASSERT_TRUE(base::WriteFile(bin_ + "/claude", workspace::fixture::kAgentScript, 0755));
    workspace::Options o;
    o.conversations = workspace::StoredConversations();
    make(std::move(o));
    loop_ = std::make_unique<Loop>();
    ControlHooks hooks;
    hooks.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
    hooks.log_dir = state_.root();
    hooks.print = [](std::string_view) {};
    hub_ = std::make_unique<ControlHub>(*loop_, std::move(hooks));
    InstallResumeConversationCommand(
        *hub_, [this](const std::string& id, const std::string& folder, const std::string& title,
                      const std::string& agent) {
          return ws_->OpenConversationAs(id, folder, title, agent);
        });
    window_ = std::make_shared<FakeWs>();
    net::Request req;
    hub_->Accept(window_, req, {});
    window_->Frame(0);  // the hello
  }

  void TearDown() override {
    UninstallResumeConversationCommand(*hub_);
    loop_->Close();
    loop_->Wait();
    hub_->Close();
    WorkspaceTest::TearDown();
  }

  template <class T>
  T onLoop(std::function<T()> fn) {
    return *loop_->Ask<T>(std::move(fn));
  }

  // Sends the frame; the frames the window got up to a later echo.
  std::vector<std::string> send(const std::string& frame) {
    window_->Peer(frame);
    // The reader posts the command to the loop before it answers the echo;
    // once the loop has run it, the answer to a later echo follows whatever
    // the command sent.
    window_->Peer(R"({"cmd":"testEcho","text":"before"})");
    std::vector<std::string> got;
    for (;; ++seen_) {
      std::string f = window_->Frame(seen_);
      EXPECT_NE(f, "<no frame>");
      if (f == "<no frame>" || f.find("\"before\"") != std::string::npos) {
        ++seen_;
        break;
      }
      got.push_back(f);
    }
    onLoop<bool>([] { return true; });
    window_->Peer(R"({"cmd":"testEcho","text":"after"})");
    for (;; ++seen_) {
      std::string f = window_->Frame(seen_);
      EXPECT_NE(f, "<no frame>");
      if (f == "<no frame>") break;
      if (f.find("\"after\"") != std::string::npos) {
        ++seen_;
        break;
      }
      got.push_back(f);
    }
    return got;
  }

  std::string home_;
  std::unique_ptr<agent::ScopedEnv> config_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ControlHub> hub_;
  std::shared_ptr<FakeWs> window_;
  size_t seen_ = 1;
};

TEST_F(ResumeConversationTest, RefusalsComeBackAsNotices) {
  const size_t tabs = onLoop<size_t>([this] { return ws_->Tabs().size(); });
  struct Case {
    std::string frame, text;
  } cases[] = {
      {R"({"cmd":"resumeConversation","path":"/w"})", "no conversation given"},
      {R"({"cmd":"resumeConversation","id":"../x"})", R"(\"../x\" is not a conversation)"},
      {R"({"cmd":"resumeConversation","id":"a/b"})", R"(\"a/b\" is not a conversation)"},
      {R"({"cmd":"resumeConversation","id":"gone-1"})", "that conversation is no longer stored"},
  };
  for (const auto& c : cases) {
    auto frames = send(c.frame);
    ASSERT_EQ(frames.size(), 1u) << c.frame;
    EXPECT_THAT(frames[0], ::testing::HasSubstr(c.text)) << c.frame;
  }
  EXPECT_EQ(onLoop<size_t>([this] { return ws_->Tabs().size(); }), tabs);
}

TEST_F(ResumeConversationTest, OpensAStoredConversationOnResume) {
  const std::string id = "5b0c1f6e-9a51-4c8e-a3a6-6f3f6f2b9c11";
  const std::string folder = project_;
  ASSERT_TRUE(base::MkdirAll(home_ + "/projects/-elsewhere", 0700));
  ASSERT_TRUE(base::WriteFile(home_ + "/projects/-elsewhere/" + id + ".jsonl",
                              R"({"type":"user","message":{"role":"user","content":"hi"}})"
                              "\n"));
  auto frames = send(R"({"cmd":"resumeConversation","id":")" + id + R"(","path":")" + folder +
                     R"(","text":"make the parser stream its input"})");
  EXPECT_TRUE(frames.empty()) << frames[0];
  auto [title, focus, agent] = onLoop<std::tuple<std::string, std::string, std::string>>([this] {
    workspace::Tab* t = ws_->CurrentTab();
    auto p = ws_->Pane(t->Focus);
    return std::tuple{t->Title, t->Focus, p ? p->Agent : ""};
  });
  EXPECT_EQ(title, "make the parser stream i…");
  EXPECT_EQ(focus, id);
  EXPECT_EQ(agent, "claude");
  ASSERT_TRUE(workspace::fixture::waitForFile(out_ + "/" + id + ".argv"));
  auto argv = workspace::fixture::readLines(out_ + "/" + id + ".argv");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "--resume");
  EXPECT_EQ(argv[1], id);

  // Asked again, the pane that shows it comes forward; no new tab.
  const size_t tabs = onLoop<size_t>([this] { return ws_->Tabs().size(); });
  send(R"({"cmd":"resumeConversation","id":")" + id + R"("})");
  EXPECT_EQ(onLoop<size_t>([this] { return ws_->Tabs().size(); }), tabs);
}

}  // namespace
}  // namespace quillmoor::server
