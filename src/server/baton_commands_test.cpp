// The windows' baton commands through a real window server, a real control
// connection and a live workspace: a draft of the focused pane, saving with
// ids that never overwrite a stored baton, a new pane started from an edited
// baton (refused without the tick when it leaves its company), a pane
// restarted from one, and every refusal reaching the window twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "baton/store.h"
#include "net/ws_test_client.h"
#include "server/approval.h"
#include "server/baton.h"
#include "server/control.h"
#include "server/control_fixture_test.h"
#include "server/loop.h"
#include "server/server_fixture_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using ::testing::HasSubstr;

class BatonCommandsTest : public testing::ServerOnWorkspace {
 protected:
  void SetUp() override {
    ServerOnWorkspace::SetUp();
    make();
  }
  // Starts the window server and opens a desk window's control connection.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    OpenWindow();
  }
  // The next message of one of the types; error notices on the way are kept.
  base::Json Next(const std::set<std::string>& types) {
    return NextWhere([&](const base::Json& f) {
      const std::string type = f.value("type", "");
      if (type == "notice" && f.value("error", false)) notices_.push_back(f.value("text", ""));
      return types.contains(type);
    });
  }
  base::Json Draft(const std::string& pane, const std::string& req = "d1") {
    base::Json c = {{"cmd", "makeBaton"}, {"req", req}};
    if (!pane.empty()) c["id"] = pane;
    Send(c);
    return Next({"batonDraft", "batonError"});
  }
  // Sends a command about the baton text and gives its answer.
  base::Json Use(base::Json c) {
    Send(std::move(c));
    return Next({"batonSaved", "batonError"});
  }
  std::optional<baton::Baton> Stored(const std::string& id) {
    auto store = baton::Open();
    if (!store) return std::nullopt;
    auto b = store->Load(id);
    if (!b) return std::nullopt;
    return *b;
  }

  std::vector<std::string> notices_;
};

// A helper of the baton's own agent in another folder: a change of company
// there needs approval, also between two folders that name none.
TEST(FolderChangeTest, TwoFoldersDifferWhenTheirCompaniesOrReasonsDo) {
  using workspace::ProviderAnswer;
  const ProviderAnswer anthropic{"anthropic", ""};
  const ProviderAnswer gateway{"", "through a gateway or proxy (gw.example)"};
  const ProviderAnswer other{"", "through a gateway or proxy (elsewhere.example)"};
  const ProviderAnswer unreadable{"", "its Claude Code settings could not be read (x)"};
  struct Case {
    ProviderAnswer source, dest;
    std::string want;
  } cases[] = {
      {anthropic, anthropic, ""},
      {gateway, gateway, ""},
      {anthropic, gateway,
       "it would go from anthropic to through a gateway or proxy (gw.example) in the folder it "
       "works in"},
      {gateway, other,
       "it would go from through a gateway or proxy (gw.example) to through a gateway or proxy "
       "(elsewhere.example) in the folder it works in"},
      {gateway, unreadable,
       "it would go from through a gateway or proxy (gw.example) to its Claude Code settings "
       "could not be read (x) in the folder it works in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderChange(c.source, c.dest), c.want) << c.source.second << " / " << c.dest.second;
  }
}

TEST_F(BatonCommandsTest, DraftOfTheFocusedPaneAndItsRefusals) {
  auto shell = newPane(session::KindShell);
  auto agent = newPane(session::KindAgent, "fixture");
  Open();

  // No id: the focused pane of the active tab.
  base::Json d = Draft("");
  ASSERT_EQ(d.value("type", ""), "batonDraft") << d.dump();
  EXPECT_EQ(d.value("paneId", ""), agent->ID);
  EXPECT_EQ(d.value("req", ""), "d1");
  EXPECT_EQ(d.value("agent", ""), "fixture");
  EXPECT_EQ(d.value("model", ""), "m1");
  EXPECT_EQ(d.value("provider", ""), "fakeagent");
  EXPECT_FALSE(d.value("isRepo", true));
  EXPECT_FALSE(d.value("dirty", true));
  EXPECT_EQ(d.value("scrubbed", -1), 0);
  EXPECT_EQ(d["markKinds"].size(), 28u);
  EXPECT_THAT(d.value("text", ""), ::testing::StartsWith("---\n"));
  EXPECT_THAT(d.value("text", ""), HasSubstr(project_));
  // The fixture agent keeps no conversation that can be read.
  ASSERT_EQ(d["notes"].size(), 1u);
  EXPECT_THAT(d["notes"][0].get<std::string>(),
              ::testing::StartsWith("This agent keeps no conversation Quillmoor can read."));
  // The agents a new pane may run: the company of each that can start here,
  // and why the one that cannot does not.
  std::map<std::string, base::Json> agents;
  for (const auto& a : d["agents"]) agents[a.value("id", "")] = a;
  // The built-in agents are offered too, each once.
  EXPECT_EQ(agents.size(), d["agents"].size());
  ASSERT_TRUE(agents.contains("fixture") && agents.contains("talker") && agents.contains("ghost"))
      << d["agents"].dump();
  EXPECT_EQ(agents["talker"].value("provider", ""), "faketalker");
  EXPECT_EQ(agents["fixture"].value("default", ""), "m1");
  EXPECT_FALSE(agents["ghost"].contains("provider"));
  EXPECT_EQ(agents["ghost"].value("install", ""), "see ghost.example");
  EXPECT_THAT(agents["ghost"].value("unavailable", ""), HasSubstr("ghostcli"));
  // An API agent runs in this build; without a key it cannot start, and says so.
  ASSERT_TRUE(agents.contains("anthropic")) << d["agents"].dump();
  EXPECT_FALSE(agents["anthropic"].contains("unbuilt"));
  EXPECT_THAT(agents["anthropic"].value("unavailable", ""), HasSubstr("cannot be started"));
  EXPECT_FALSE(agents["fixture"].contains("unbuilt"));

  // A shell, and a pane that is gone: refused, as a notice and as batonError.
  struct Case {
    std::string pane, error;
  } refused[] = {
      {shell->ID, "a baton is made from an agent's conversation, and a shell has none"},
      {"gone-pane", "that pane is gone"},
  };
  for (const auto& c : refused) {
    notices_.clear();
    base::Json e = Draft(c.pane, "d2");
    EXPECT_EQ(e.value("type", ""), "batonError") << e.dump();
    EXPECT_EQ(e.value("paneId", ""), c.pane);
    EXPECT_EQ(e.value("req", ""), "d2");
    EXPECT_EQ(e.value("cmd", ""), "makeBaton");
    EXPECT_EQ(e.value("error", ""), c.error);
    EXPECT_EQ(notices_, std::vector<std::string>{c.error});
  }
}

TEST_F(BatonCommandsTest, SavingNeverOverwritesAStoredBaton) {
  auto agent = newPane(session::KindAgent, "fixture");
  Open();
  const std::string text = Draft(agent->ID).value("text", "");
  auto draft = baton::Parse(text);
  ASSERT_TRUE(draft.has_value());

  // The unchanged draft keeps its own id.
  base::Json s = Use({{"cmd", "saveBaton"}, {"id", agent->ID}, {"req", "s1"}, {"text", text}});
  ASSERT_EQ(s.value("type", ""), "batonSaved") << s.dump();
  EXPECT_EQ(s.value("cmd", ""), "saveBaton");
  EXPECT_EQ(s.value("req", ""), "s1");
  EXPECT_EQ(s.value("id", ""), draft->ID);
  EXPECT_EQ(s.value("path", ""), state_.StateDir() + "/batons/" + draft->ID + ".md");
  EXPECT_FALSE(s.contains("started"));
  EXPECT_EQ(baton::Open()->Source(draft->ID), "fixture");

  // Saved again, it is a new baton whose parent is the stored one.
  base::Json again = Use({{"cmd", "saveBaton"}, {"id", agent->ID}, {"text", text}});
  const std::string forked = again.value("id", "");
  ASSERT_TRUE(baton::ValidID(forked)) << again.dump();
  EXPECT_NE(forked, draft->ID);
  auto stored = Stored(forked);
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(stored->Derived, ::testing::Contains(draft->ID));

  // A mangled id gets a new one; a text without its header is refused.
  std::string mangled = text;
  mangled.replace(mangled.find(draft->ID), draft->ID.size(), "not-an-id");
  base::Json fresh = Use({{"cmd", "saveBaton"}, {"id", agent->ID}, {"text", mangled}});
  EXPECT_TRUE(baton::ValidID(fresh.value("id", ""))) << fresh.dump();
  EXPECT_NE(fresh.value("id", ""), draft->ID);
  base::Json bad = Use({{"cmd", "saveBaton"}, {"id", agent->ID}, {"text", "just words"}});
  EXPECT_EQ(bad.value("error", ""),
            "the baton's header between the two --- lines is missing; put it back, or make the "
            "baton again");
}

TEST_F(BatonCommandsTest, ANewPaneFromABatonAndTheCompanyTick) {
  auto agent = newPane(session::KindAgent, "fixture");
  Open();
  const std::string text = Draft(agent->ID).value("text", "");
  const size_t panes = ws_->PaneIDs().size();

  // Another company without the tick: refused, nothing saved or started.
  base::Json start = {{"cmd", "startFromBaton"},
                      {"id", agent->ID},
                      {"req", "n1"},
                      {"text", text},
                      {"task", "  carry on, db_pass=HelperPw998877  "},
                      {"agent", "talker"}};
  base::Json refused = Use(start);
  EXPECT_EQ(refused.value("error", ""),
            "this baton would be sent to a different company (it would go from fakeagent to "
            "faketalker); tick Send it there to do it");
  EXPECT_EQ(ws_->PaneIDs().size(), panes);
  auto listed = baton::Open()->List();
  EXPECT_TRUE(!listed || listed->empty());

  // With it, a new pane of that agent starts from the framed baton.
  start["confirmed"] = true;
  base::Json s = Use(start);
  ASSERT_EQ(s.value("type", ""), "batonSaved") << s.dump();
  EXPECT_EQ(s.value("req", ""), "n1");
  const std::string id = s.value("id", "");
  auto helper = ws_->Pane(s.value("started", ""));
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->Agent, "talker");
  EXPECT_EQ(helper->BatonID, id);
  EXPECT_THAT(helper->batonPrompt, HasSubstr("carry on"));
  // The task the pane keeps (its briefing, its saved layout, the window's
  // views) is the one the prompt carries, secrets taken out.
  EXPECT_THAT(helper->Task, HasSubstr("carry on"));
  EXPECT_THAT(helper->Task, Not(HasSubstr("HelperPw998877")));
  EXPECT_THAT(helper->batonPrompt, Not(HasSubstr("HelperPw998877")));
  EXPECT_EQ(baton::Open()->Source(id), "fixture");

  // The same agent never asks.
  base::Json same = {{"cmd", "startFromBaton"}, {"id", agent->ID}, {"text", text},
                     {"agent", "fixture"},      {"split", true}};
  base::Json s2 = Use(same);
  ASSERT_EQ(s2.value("type", ""), "batonSaved") << s2.dump();
  EXPECT_EQ(ws_->Pane(s2.value("started", ""))->Agent, "fixture");
  // An agent that cannot start here is refused with the catalog's reason.
  same["agent"] = "ghost";
  EXPECT_THAT(Use(same).value("error", ""), HasSubstr("ghostcli"));
}

TEST_F(BatonCommandsTest, RestartingAPaneFromItsBaton) {
  auto agent = newPane(session::KindAgent, "fixture");
  auto shell = newPane(session::KindShell);
  Open();
  const std::string text = Draft(agent->ID).value("text", "");
  base::Json onShell =
      Use({{"cmd", "restartWithBaton"}, {"id", shell->ID}, {"req", "r0"}, {"text", text}});
  EXPECT_EQ(onShell.value("error", ""),
            "a baton is made from an agent's conversation, and a shell has none");
  EXPECT_EQ(onShell.value("cmd", ""), "restartWithBaton");

  const std::string before = agent->Conversation;
  base::Json s = Use({{"cmd", "restartWithBaton"},
                      {"id", agent->ID},
                      {"req", "r1"},
                      {"text", text},
                      {"task", "start over, export API_TOKEN=RestartTok5566778899"}});
  ASSERT_EQ(s.value("type", ""), "batonSaved") << s.dump();
  EXPECT_EQ(s.value("started", ""), agent->ID);
  EXPECT_EQ(agent->BatonID, s.value("id", ""));
  EXPECT_NE(agent->Conversation, before);
  EXPECT_THAT(agent->Task, HasSubstr("start over"));
  EXPECT_THAT(agent->Task, Not(HasSubstr("RestartTok5566778899")));
}

// A window reached through the relay cannot tick its way past a change of
// company: the desk is asked, and the baton goes once a desk window allows it.
class BatonRelayTest : public workspace::fixture::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    make();
    hub_ = std::make_unique<ControlHub>(loop_, testing::PlainHooks(state_.root()));
    InstallApprovalCommand(*hub_);
    InstallBatonCommands(*hub_, *ws_);
  }
  void TearDown() override {
    UninstallBatonCommands(*hub_);
    hub_->Close();
    loop_.Close();
    loop_.Wait();
    WorkspaceTest::TearDown();
  }
  std::shared_ptr<testing::FakeWs> Connect(const WindowInfo& info) {
    auto s = std::make_shared<testing::FakeWs>();
    hub_->Accept(s, net::Request{}, info);
    EXPECT_EQ(s->Next({"hello"})["type"], "hello");
    return s;
  }
  Loop loop_;
  std::unique_ptr<ControlHub> hub_;
};

TEST_F(BatonRelayTest, TheDeskAllowsWhatARelayWindowAsks) {
  auto agent = newPane(session::KindAgent, "fixture");
  WindowInfo onDesk;
  onDesk.origin = "http://127.0.0.1";
  WindowInfo relayed;
  relayed.kind = WindowKind::Relay("phone", "full");
  auto desk = Connect(onDesk);
  auto phone = Connect(relayed);

  // The relay window gets no draft; the desk's text serves both.
  phone->PeerJson({{"cmd", "makeBaton"}, {"id", agent->ID}, {"req", "p0"}});
  EXPECT_EQ(phone->Next({"notice"}).value("text", ""),
            "Conversations are shown on the desktop only for now");
  desk->PeerJson({{"cmd", "makeBaton"}, {"id", agent->ID}, {"req", "d0"}});
  const std::string text = desk->Next({"batonDraft"}).value("text", "");
  ASSERT_FALSE(text.empty());

  // Its tick does not count: it is told to wait, and the desk is asked.
  phone->PeerJson({{"cmd", "startFromBaton"},
               {"id", agent->ID},
               {"req", "p1"},
               {"text", text},
               {"task", "finish it"},
               {"agent", "talker"},
               {"confirmed", true}});
  EXPECT_EQ(phone->Next({"notice"}).value("text", ""),
            "Waiting for you to allow this in the Quillmoor window on the computer.");
  base::Json card = desk->Next([](const base::Json& v) { return v.value("kind", "") == "approval"; });
  EXPECT_THAT(card.value("text", ""),
              ::testing::StartsWith("A phone or other window reached through the relay asked to "
                                    "start Talker (faketalker) from a baton that came from "
                                    "Fixture (fakeagent). It is "));
  ASSERT_TRUE(card.contains("action")) << card.dump();
  desk->PeerJson(card["action"]["send"]);

  base::Json saved = phone->Next({"batonSaved"});
  EXPECT_EQ(saved.value("req", ""), "p1");
  auto helper = ws_->Pane(saved.value("started", ""));
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->Agent, "talker");
  EXPECT_EQ(helper->BatonID, saved.value("id", ""));
}

}  // namespace
}  // namespace quillmoor::server
