// The Resume list and resumeConversation against a real workspace reading a
// Claude Code store: the listing marks what a pane shows, the refusals reach
// the asking window as error notices, a stored conversation opens in a new
// tab whose agent is started on --resume.
#include "server/resume_conversation.h"

#include <sys/stat.h>

#include "base/json.h"
#include "server/control_fixture_test.h"
#include "server/history.h"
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

TEST(HumanAgo, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {seconds(-5), "just now"},          {seconds(59), "just now"},
      {seconds(61), "1 minute ago"},      {seconds(119), "1 minute ago"},
      {minutes(179), "2 hours ago"},      {hours(47), "1 day ago"},
      {hours(24 * 29), "29 days ago"},    {hours(24 * 30), "1 month ago"},
      {hours(24 * 59), "1 month ago"},    {hours(24 * 60), "2 months ago"},
      {hours(24 * 390), "13 months ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanAgo(c.d), c.want) << c.d.count();
}

TEST(NewestAnswer, OnlyAWindowsNewestTicketIsAnswered) {
  NewestAnswer n;
  int a = 0, b = 0;  // two windows, by address
  auto first = n.Asked(reinterpret_cast<ControlClient*>(&a));
  auto other = n.Asked(reinterpret_cast<ControlClient*>(&b));
  auto second = n.Asked(reinterpret_cast<ControlClient*>(&a));
  EXPECT_FALSE(n.Answer(reinterpret_cast<ControlClient*>(&a), first));
  EXPECT_TRUE(n.Answer(reinterpret_cast<ControlClient*>(&a), second));
  EXPECT_FALSE(n.Answer(reinterpret_cast<ControlClient*>(&a), second));  // once only
  EXPECT_TRUE(n.Answer(reinterpret_cast<ControlClient*>(&b), other));
}

// An answer sent as it is checked: an overtaken one sends nothing, and a
// request asked while the newest is being sent waits until it has been, so
// the answers reach the window in the order they were asked.
TEST(NewestAnswer, TheNewestIsSentBeforeAnyLaterRequest) {
  NewestAnswer n;
  int w = 0;
  auto* window = reinterpret_cast<ControlClient*>(&w);
  std::vector<std::string> sent;
  std::mutex mu;
  auto push = [&](const char* what) {
    std::lock_guard lk(mu);
    sent.push_back(what);
  };
  auto old = n.Asked(window);
  auto overtaken = n.Asked(window);
  EXPECT_FALSE(n.AnswerWith(window, old, [&] { push("overtaken"); }));
  std::atomic<bool> sending{false};
  std::jthread later;
  EXPECT_TRUE(n.AnswerWith(window, overtaken, [&] {
    sending = true;
    // The later request is asked from another thread while this one sends.
    later = std::jthread([&] {
      auto t = n.Asked(window);
      EXPECT_TRUE(n.AnswerWith(window, t, [&] { push("later"); }));
    });
    push("older");
  }));
  later.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"older", "later"}));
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
    hub_->AddCommands(testing::TestCommands());
    InstallResumeConversationCommand(
        *hub_,
        [this](const std::string& id, const std::string& folder, const std::string& title,
               const std::string& agent, const workspace::KnownBranch& known) {
          return ws_->OpenConversationAs(id, folder, title, agent, known);
        },
        [this] { return ws_->ActiveRoot(); });
    HistoryDeps hd;
    hd.active_root = [this] { return ws_->ActiveRoot(); };
    hd.open_conversations = [this] {
      std::set<std::string> ids;
      for (const auto& tab : ws_->Tabs()) {
        for (const auto& pane : tab->Tree->Panes()) ids.insert(ws_->ConversationOf(pane));
      }
      return ids;
    };
    InstallHistoryCommands(*hub_, std::move(hd));
    window_ = std::make_shared<FakeWs>();
    net::Request req;
    hub_->Accept(window_, req, {});
    window_->Frame(0);  // the hello
  }

  void TearDown() override {
    UninstallResumeConversationCommand(*hub_);
    UninstallHistoryCommands(*hub_);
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

  // The next message of that type, skipping others.
  base::Json next(const std::string& type) {
    for (;; ++seen_) {
      std::string f = window_->Frame(seen_);
      if (f == "<no frame>") return nullptr;
      auto v = base::Parse(f);
      if (v && v->is_object() && v->value("type", "") == type) {
        ++seen_;
        return *v;
      }
    }
  }
  void store(const std::string& id, const std::string& cwd, const std::string& prompt,
             size_t pad = 0) {
    std::string slug = cwd;  // Claude Code's folder name for a short path
    for (char& ch : slug) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    const std::string dir = home_ + "/projects/" + slug;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    base::Json line{{"type", "user"},
                    {"cwd", cwd},
                    {"message", {{"role", "user"}, {"content", prompt}}},
                    {"pad", std::string(pad, 'x')}};
    ASSERT_TRUE(base::WriteFile(dir + "/" + id + ".jsonl", base::MarshalCompact(line) + "\n"));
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

TEST_F(ResumeConversationTest, ListsTheProjectsConversationsAndMarksTheOpenOnes) {
  window_->Peer(R"({"cmd":"conversations"})");
  base::Json empty = next("conversations");
  EXPECT_EQ(empty["cwd"], project_);
  EXPECT_TRUE(empty["items"].is_null());
  EXPECT_FALSE(empty.contains("error"));

  // The pane on show shows the conversation named after it.
  const std::string shown =
      onLoop<std::string>([this] { return newPane(session::KindAgent, "claude")->ID; });
  store("aaaa1111-0000-4000-8000-000000000001", project_, "fix the parser", 3000);
  store(shown, project_, "write the docs");
  store("cccc3333-0000-4000-8000-000000000003", "/elsewhere", "not ours");
  window_->Peer(R"({"cmd":"conversations"})");
  base::Json list = next("conversations");
  ASSERT_TRUE(list["items"].is_array()) << list.dump();
  ASSERT_EQ(list["items"].size(), 2u);
  std::map<std::string, base::Json> by_id;
  for (const auto& item : list["items"]) by_id[item["id"]] = item;
  const auto& parser = by_id["aaaa1111-0000-4000-8000-000000000001"];
  EXPECT_EQ(parser["summary"], "fix the parser");
  EXPECT_EQ(parser["agent"], "claude");
  EXPECT_EQ(parser["messages"], 1);
  EXPECT_EQ(parser["kb"], 3);
  EXPECT_EQ(parser["open"], false);
  EXPECT_EQ(parser["ago"], "just now");
  EXPECT_EQ(parser["modified"].get<std::string>().size(), 16u);
  EXPECT_EQ(by_id[shown]["open"], true);
  EXPECT_EQ(by_id[shown]["kb"], 0);
}

// The sheet offers only what a resume takes, and each offered id is resumed:
// ids of the forms the agents' stores use, not those a resume refuses (they
// would name another file) nor anything but a file.
TEST_F(ResumeConversationTest, ListsOnlyWhatItCanResumeAndResumesEachOfIt) {
  const std::vector<std::string> resumable = {
      "aaaa1111-0000-4000-8000-000000000001",
      "ABCDEF01-2345-4678-9ABC-DEF012345678",
      "rollout-2025-01-02T03-04-05_x",
  };
  for (const auto& id : resumable) store(id, project_, "prompt of " + id);
  for (const std::string& id :
       std::vector<std::string>{"has space", "quote'd", "caf\u00e9", std::string(129, 'a')}) {
    store(id, project_, "refused " + id);
  }
  std::string slug = project_;
  for (char& ch : slug) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  }
  const std::string pipe =
      home_ + "/projects/" + slug + "/bbbb2222-0000-4000-8000-000000000002.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  window_->Peer(R"({"cmd":"conversations"})");
  base::Json list = next("conversations");
  ASSERT_TRUE(list["items"].is_array()) << list.dump();
  std::set<std::string> listed;
  for (const auto& item : list["items"]) listed.insert(item["id"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(resumable.begin(), resumable.end()));

  for (const auto& id : resumable) {
    auto frames =
        send(R"({"cmd":"resumeConversation","id":")" + id + R"(","path":")" + project_ + R"("})");
    EXPECT_TRUE(frames.empty()) << id << ": " << frames[0];
    EXPECT_EQ(onLoop<std::string>([this] { return ws_->ConversationOf(ws_->CurrentTab()->Focus); }),
              id);
  }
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
