// The desk views through a real window server and its control socket: the
// agents overview, the catalog in the state, the Team panel's picture and
// push, and the team graph.
#include <gtest/gtest.h>

#include "agent/catalog.h"
#include "base/fs.h"
#include "base/json.h"
#include "hooks/api.h"
#include "net/ws_test_client.h"
#include "server/control_fixture_test.h"
#include "server/desk.h"
#include "server/loop.h"
#include "server/server_fixture_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using base::Json;
using namespace std::chrono_literals;

class DeskViewsTest : public testing::ServerOnWorkspace {
 protected:
  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(ServerOnWorkspace::StartServer());
    ws_->SetWake([s = srv_.get()] { s->Wake(); });  // as start-up installs it
  }
  // Opens a window and reads its greeting up to the first state.
  Json Open() {
    OpenWindow();
    return Next("state");
  }
  void Send(const std::string& frame) { window_->Write(frame); }
  // The next message of that type that pred accepts.
  Json Next(const std::string& type, const std::function<bool(const Json&)>& pred = nullptr) {
    // A state is the window's whole picture: the last one, read while the
    // test waited for another message, still holds when it matches.
    if (type == "state" && pred && last_state_ && pred(*last_state_)) return *last_state_;
    return NextWhere([&](const Json& j) { return j.value("type", "") == type && (!pred || pred(j)); });
  }
  void Hook(const std::string& pane, const std::string& name, const std::string& tool = "",
            const std::string& input = "") {
    hooks::Event ev;
    ev.SessionID = pane;
    ev.Name = name;
    ev.Tool = tool;
    ev.ToolInput = input;
    if (auto p = ws_->Pane(pane)) ev.Launch = p->launch;  // the pane's own start
    ws_->HandleHook(ev);
  }
  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }

};

TEST_F(DeskViewsTest, StateCarriesTheCatalogAndTheOverviewPutsWaitingPanesFirst) {
  make();
  StartServer();
  auto ids = OnLoop<std::vector<std::string>>([this] {
    std::vector<std::string> out;
    for (const char* agent : {"fixture", "fixture", "ghost", "fixture"}) {
      out.push_back(ws_->NewTabWith(session::KindAgent, agent, "", "", "")->Focus);
    }
    return out;
  });
  // idle, working, failed to start, waiting on a question.
  Hook(ids[0], "Stop");
  Hook(ids[1], "UserPromptSubmit");
  Hook(ids[3], "PreToolUse", "AskUserQuestion",
       R"({"questions":[{"question":"Which one?","options":[{"label":"a"}]}]})");

  Json state = Open();
  const Json& cat = state["agents"];
  ASSERT_TRUE(cat["items"].is_array()) << state.dump();
  std::vector<std::string> offered;
  for (const auto& a : cat["items"]) offered.push_back(a["id"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "fixture"), offered.end());
  EXPECT_EQ(cat["default"]["agent"], "fixture");

  Send(R"({"cmd":"agents"})");
  Json msg = Next("agents");
  std::vector<std::string> order, activities;
  for (const auto& it : msg["items"]) {
    order.push_back(it["paneId"]);
    activities.push_back(it["activity"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{ids[3], ids[1], ids[0], ids[2]}));
  EXPECT_EQ(msg["items"][0]["waiting"], "asking a question");
  EXPECT_EQ(Keys(msg["items"][1]).front(), "paneId");
  EXPECT_EQ(activities.back(), "exited");
  // Each row names its agent, for the badge of a pane in any project.
  EXPECT_EQ(msg["items"][0]["agent"], "fixture");
  EXPECT_EQ(msg["items"][3]["agent"], "ghost");

  // A pane that has gone cannot be revealed.
  Send(R"({"cmd":"revealPane","id":"gone"})");
  Json notice = Next("notice");
  EXPECT_EQ(notice["text"], "That pane is no longer open");
}

TEST_F(DeskViewsTest, TeamPictureKeepsItsKeyOrderAndAWatcherGetsANewTask) {
  make();
  StartServer();
  OnLoop<std::string>([this] { return ws_->NewTabWith(session::KindAgent, "fixture", "", "", "")->Focus; });
  Open();
  Send(R"({"cmd":"teamWatch","req":"w1"})");
  Json team = Next("team");
  EXPECT_EQ(Keys(team), (std::vector<std::string>{"type", "root", "project", "hasManager", "roster",
                                                  "counts", "tasks", "messages"}));
  EXPECT_EQ(Keys(team["counts"]), (std::vector<std::string>{"panes", "live", "tasks", "open",
                                                            "messages", "unread", "unseen"}));
  EXPECT_EQ(team["counts"]["panes"], 1);
  EXPECT_TRUE(team["tasks"].is_array() && team["tasks"].empty());

  Send(R"({"cmd":"taskAdd","req":"a1","title":"Write the parser","role":"worker"})");
  Json result = Next("teamResult");
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["task"]["title"], "Write the parser");
  Json pushed = Next("team", [](const Json& j) { return !j["tasks"].empty(); });
  ASSERT_EQ(pushed["tasks"].size(), 1u);
  EXPECT_EQ(pushed["tasks"][0]["id"], "T1");
  EXPECT_EQ(pushed["counts"]["open"], 1);
}

TEST_F(DeskViewsTest, GraphShowsAManagersTeamAndAMessageEdgeTurningRead) {
  make();
  StartServer();
  struct Panes {
    std::string manager, a, b;
  };
  Panes p = OnLoop<Panes>([this] {
    Panes out;
    out.manager = ws_->NewTabWith(session::KindAgent, "fixture", "", "", "")->Focus;
    for (std::string* h : {&out.a, &out.b}) {
      workspace::SpawnOptions o;
      o.Task = "help with the parser";
      o.SpawnedByAgent = true;
      auto id = ws_->Spawn(out.manager, o);
      EXPECT_TRUE(id.has_value()) << id.error().Text();
      if (id) *h = *id;
    }
    return out;
  });
  Open();
  Send(R"({"cmd":"graphWatch","req":"g1"})");
  Json graph = Next("graph");
  ASSERT_EQ(graph["teams"].size(), 1u) << graph.dump();
  EXPECT_EQ(graph["teams"][0]["manager"], p.manager);
  EXPECT_EQ(graph["teams"][0]["members"].size(), 3u);
  EXPECT_EQ(graph["nodes"].size(), 3u);
  int spawns = 0;
  for (const auto& e : graph["edges"]) spawns += e["kind"] == "spawn" ? 1 : 0;
  EXPECT_EQ(spawns, 2);

  auto sent = OnLoop<int64_t>([&] {
    auto r = ws_->SendMessage(p.a, p.manager, "the parser is done");
    return r && !r->Sent.empty() ? r->Sent[0].ID : int64_t{0};
  });
  ASSERT_GT(sent, 0);
  auto edgeState = [&](const Json& j) -> std::string {
    for (const auto& e : j["edges"]) {
      if (e["kind"] == "message" && e["id"] == sent) return e["delivery"];
    }
    return "";
  };
  Json queued = Next("graph", [&](const Json& j) { return !edgeState(j).empty(); });
  EXPECT_EQ(edgeState(queued), "queued");
  OnLoop<bool>([&] { return ws_->ReadMessage(p.manager, sent).has_value(); });
  Json read = Next("graph", [&](const Json& j) { return edgeState(j) == "read"; });
  EXPECT_EQ(edgeState(read), "read");
}

TEST_F(DeskViewsTest, GraphOfMoreThanFiveHundredPanesSaysHowManyItLeftOut) {
  make();
  StartServer();
  OnLoop<bool>([this] {
    // Panes whose program is missing: they stay open without a process.
    for (int i = 0; i < 503; ++i) ws_->NewTabWith(session::KindAgent, "ghost", "", "", "");
    return true;
  });
  Open();
  Send(R"({"cmd":"graphSnapshot","req":"s1"})");
  Json graph = Next("graph");
  EXPECT_EQ(graph["nodes"].size(), 500u);
  EXPECT_EQ(graph["panesHidden"], 3);
}

TEST_F(DeskViewsTest, AddressAndDefaultCommandsAnswerAndMaskPasswords) {
  // An address with a password, typed into agents.json by hand.
  std::string agents = workspace::fixture::kAgentsJSON;
  agents.replace(agents.rfind(']'), 1,
                 R"(,{"id":"gateway","name":"Gateway","runner":"api","wire":"openai",)"
                 R"("models":[{"id":"gw-1"}],"api":{"baseURL":"https://me:hunter2@gw.example.com/v1"}}])");
  writeAgents(agents);
  make();
  StartServer();
  Open();
  struct Case {
    std::string frame;
    std::string type;  // the answer's type
    std::string text;  // its error, or the notice's text
  };
  std::vector<Case> cases = {
      {R"({"cmd":"setAgentAddress","id":"nosuch","text":"http://127.0.0.1:1/v1"})",
       "agentAddress", R"(there is no agent called "nosuch")"},
      {R"({"cmd":"setAgentAddress","id":"fixture","text":"http://127.0.0.1:1/v1"})",
       "agentAddress",
       "Fixture talks to its vendor's own endpoint; its address is changed with `quillmoor keys "
       "endpoint fixture <address>`"},
      {R"({"cmd":"setAgentAddress","id":"openai-compatible","text":"  http://127.0.0.1:11434/v1 "})",
       "notice",
       "OpenAI-compatible endpoint now talks to http://127.0.0.1:11434/v1, which is on this "
       "machine and needs no key; panes already running keep the old address until they are "
       "restarted"},
      {R"({"cmd":"setAgentDefault","agent":"fixture","model":"m1","kind":"all"})", "notice",
       "fixture · m1 is now the default for every project"},
      {R"({"cmd":"setAgentDefault","agent":"nosuch"})", "notice",
       R"(There is no agent called "nosuch")"},
  };
  for (const Case& c : cases) {
    Send(c.frame);
    Json j = Next(c.type);
    if (c.type == "agentAddress") {
      EXPECT_EQ(j.value("error", ""), c.text) << c.frame;
    } else {
      EXPECT_EQ(j["text"], c.text) << c.frame;
    }
  }
  // The catalog shows the hand-written address with its password masked.
  auto gateway = [](const Json& state) -> const Json* {
    auto agents = state.find("agents");
    if (agents == state.end() || !agents->contains("items")) return nullptr;
    for (const auto& a : (*agents)["items"]) {
      if (a.value("id", "") == "gateway") return &a;
    }
    return nullptr;
  };
  Json state = Next("state", [&](const Json& s) { return gateway(s) != nullptr; });
  const Json* a = gateway(state);
  ASSERT_NE(a, nullptr) << state.dump();
  EXPECT_EQ((*a)["address"], "https://me:xxxxx@gw.example.com/v1");
  EXPECT_EQ((*a)["addressable"], true);
  EXPECT_EQ(state.dump().find("hunter2"), std::string::npos);
}

// The Routing settings from a window: each save answers with its notice or
// refusal, agents.json keeps the policy, the next state's catalog shows it,
// and the old routing history is cleared on request.
TEST_F(DeskViewsTest, RoutingSettingsFromAWindow) {
  make();
  StartServer();
  Json first = Open();
  const Json& before = first["agents"]["routing"];
  ASSERT_TRUE(before.is_object()) << first["agents"].dump();
  EXPECT_EQ(before["every"], Json::parse(R"({"mode":"off","floor":"","strategy":"balanced"})"));
  EXPECT_EQ(before["builtIn"], true);
  EXPECT_EQ(before["rules"].size(), 5u);

  struct Case {
    std::string frame;
    std::string text;
    bool error = false;
  };
  const Case cases[] = {
      {R"({"cmd":"setRouting","kind":"all","target":"mode","text":"auto"})",
       "Routing now chooses models for every project"},
      {R"({"cmd":"setRouting","target":"mode","text":"auto"})",
       "Routing now chooses models for project"},
      {R"({"cmd":"setRouting","target":"mode","text":""})",
       "project is now routed as every project is"},
      {R"({"cmd":"setRouting","target":"floor","text":""})",
       "Routing will choose nothing below small for project"},
      {R"({"cmd":"setRouting","target":"floor","text":" MID "})",
       "Routing will choose nothing below mid for project"},
      {R"({"cmd":"setRouting","kind":"all","target":"strategy","text":"cost"})",
       "Routing now minimises cost for every project: work no rule recognises is routed to the "
       "cheapest available model too"},
      {R"({"cmd":"setRouting","target":"strategy","text":"balanced"})",
       "Routing is now cost-first but quality-aware for project: work no rule recognises is left "
       "where it was"},
      {R"({"cmd":"setRouting","target":"crossAgent","text":"true"})",
       "Routing rules may now start helpers on another agent for project"},
      {R"({"cmd":"setRouting","target":"mode","text":"sometimes"})",
       R"(Could not save routing: "sometimes" is not a routing mode; the modes are off and auto)",
       true},
      {R"({"cmd":"setRouting","kind":"all","target":"colour","text":"red"})",
       R"(Could not save routing: routing has no setting called "colour")", true},
      {R"({"cmd":"setRouting","target":"mode","text":"off"})", "Routing is off for project"},
  };
  for (const Case& c : cases) {
    Send(c.frame);
    Json n = Next("notice");
    EXPECT_EQ(n["text"], c.text) << c.frame;
    EXPECT_EQ(n["error"], c.error) << c.frame;
  }
  // What agents.json now holds.
  agent::Catalog saved = agent::LoadFrom(state_.StateDir());
  EXPECT_EQ(saved.Notice, "");
  EXPECT_EQ(saved.Routing.Mode, "auto");
  EXPECT_EQ(saved.Routing.Strategy, "cost");
  auto [own, found] = saved.RoutingFor(project_);
  ASSERT_TRUE(found);
  EXPECT_EQ(own.Mode, "off");
  EXPECT_EQ(own.Floor, "mid");
  EXPECT_NE(own.Strategy, "cost");  // balanced, the default, may be left unwritten
  EXPECT_TRUE(own.CrossAgent);

  // The catalog was rebuilt: the states carry the new view, all of it.
  Json state = Next("state", [](const Json& j) {
    const Json& r = j["agents"]["routing"];
    return r.contains("project") && r["project"]["mode"] == "off" &&
           r.value("crossAgent", false) && r.contains("every") &&
           r["every"].value("strategy", "") == "cost";
  });
  const Json& view = state["agents"]["routing"];
  EXPECT_EQ(view["every"], Json::parse(R"({"mode":"auto","floor":"","strategy":"cost"})"));
  EXPECT_EQ(view["project"], Json::parse(R"({"mode":"off","floor":"mid","strategy":"balanced"})"));
  EXPECT_EQ(view["crossAgent"], true);
  EXPECT_EQ(view["config"], state_.StateDir() + "/agents.json");

  // The old routing history: cleared, then cleared again though it is gone;
  // a history that cannot be removed is reported.
  const std::string log = state_.StateDir() + "/routing.jsonl";
  ASSERT_TRUE(base::WriteFile(log, "{\"rule\":\"hard work\",\"outcome\":\"kept\"}\n", 0600));
  for (int i = 0; i < 2; ++i) {
    Send(R"({"cmd":"clearRoutingLog"})");
    Json n = Next("notice");
    EXPECT_EQ(n["text"], "Cleared the routing history");
    EXPECT_EQ(n["error"], false);
    EXPECT_FALSE(base::Stat(log).has_value());
  }
  ASSERT_TRUE(base::MkdirAll(log + "/kept", 0700));
  Send(R"({"cmd":"clearRoutingLog"})");
  Json n = Next("notice");
  EXPECT_EQ(n["text"].get<std::string>().rfind("Could not clear the routing history: ", 0), 0u)
      << n.dump();
  EXPECT_EQ(n["error"], true);
}

// Nothing a picture shows changed: the cached bytes come back without a
// build; a board change builds it again.
TEST_F(DeskViewsTest, AnUnchangedTeamIsNotBuiltAgain) {
  make();
  auto pane = newPane(session::KindAgent, "fixture");
  TeamCache cache;
  auto first = TeamData(*ws_, cache, "");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto again = TeamData(*ws_, cache, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->second, first->second);
  EXPECT_EQ(cache.builds, 1);
  hooks::TaskRequest add;
  add.Op = "add";
  add.Title = "Write the parser";
  ASSERT_TRUE(ws_->UserTask("", add).has_value());
  auto changed = TeamData(*ws_, cache, "");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(cache.builds, 2);
  EXPECT_NE(changed->second.find("Write the parser"), std::string::npos);
  EXPECT_TRUE(pane != nullptr);
}

// A window reached through the relay is refused the Team panel and the graph.
TEST_F(DeskViewsTest, RelayWindowsAreRefusedTheTeamPanelAndTheGraph) {
  make();
  // The relay's scrubbing lets everything through, so that only the refusal
  // itself decides what the window sees.
  ControlHooks hooks;
  hooks.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  testing::Fixture fx(std::move(hooks));
  DeskOptions dopts;
  dopts.pool = &pool_;
  auto desk = std::make_shared<DeskViews>(*fx.hub, *fx.loop, *ws_, std::move(dopts));
  desk->Install();
  WindowInfo relay;
  relay.kind = WindowKind::Relay("d1", "full");
  auto win = fx.Connect(relay);
  win->Frame(0);
  win->Peer(R"({"cmd":"teamWatch","req":"r1"})");
  win->Peer(R"({"cmd":"graphSnapshot","req":"r2"})");
  int refusals = 0;
  for (size_t i = 1; refusals < 2; ++i) {
    std::string f = win->Frame(i);
    ASSERT_NE(f, "<no frame>");
    Json j = testing::parse(f);
    if (j.value("type", "") == "teamResult") {
      ++refusals;
      EXPECT_EQ(j["code"], "deskOnly");
      EXPECT_EQ(j["ok"], false);
    }
    EXPECT_NE(j.value("type", ""), "team");
    EXPECT_NE(j.value("type", ""), "graph");
  }
  EXPECT_EQ(refusals, 2);
  desk->Close();
}

TEST(MaskAddress, HidesOnlyAPassword) {
  EXPECT_EQ(MaskAddress("https://me:secret@gw.example.com/v1"), "https://me:xxxxx@gw.example.com/v1");
  EXPECT_EQ(MaskAddress("https://me@gw.example.com/v1"), "https://me@gw.example.com/v1");
  EXPECT_EQ(MaskAddress("not a url"), "not a url");
  EXPECT_EQ(MaskAddress("http://127.0.0.1:11434/v1"), "http://127.0.0.1:11434/v1");
}

}  // namespace
}  // namespace quillmoor::server
