// Agents acting on panes through the real local agent API, the window
// server's handlers and a live workspace: spawn, peer-name and close as the
// in-pane commands send them.
#include "server/agent_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "agent/catalog.h"
#include "baton/store.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/chan.h"
#include "base/fs.h"
#include "base/text.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"
#include "hooks/api.h"
#include "hooks/pane_client.h"
#include "hooks/team_client.h"
#include "net/ws_test_client.h"
#include "server/loop.h"
#include "server/routing.h"
#include "server/server_fixture_test.h"
#include "store/records.h"
#include "workspace/helper_worktree.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using ::testing::HasSubstr;

// A fixture agent that exits at once and cleanly: its pane is finished.
constexpr char kDoneScript[] = "#!/bin/sh\nexit 0\n";
// The agents.json that SetUp writes. The fixture agent is given "--model" with its model and then
// the task, which is what the argv checks read back. The manager role may start workers, while the
// worker role lists no spawns. The worker's model m2 differs from the fixture's default m1, so a
// role's choice can be told from the default.
constexpr char kAgents[] = R"({
  "defaults": {"agent": "fixture"},
  "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "defaultModel": "m1",
     "models": [{"id": "m1", "tier": "fast"}, {"id": "m2", "tier": "deep"}],
     "args": [{"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"},
              {"value": "{{prompt}}", "if": "prompt"}]},
    {"id": "done", "name": "Done", "exe": "fakedone", "args": []}
  ],
  "roles": [
    {"id": "manager", "name": "Manager", "description": "leads", "spawns": ["worker"],
     "plain": true},
    {"id": "worker", "name": "Worker", "description": "works", "model": "m2"}
  ]
})";

// Puts a live agent API in front of the fixture's workspace, so that tests send requests through
// the hooks client and then look at the panes that result. The API and workspace exist once SetUp
// returns; each test calls StartServer itself, after which the window server's handlers answer.
class AgentRequestsTest : public testing::ServerOnWorkspace {
 protected:
  void SetUp() override {
    ServerOnWorkspace::SetUp();
    ASSERT_TRUE(base::WriteFile(bin_ + "/fakedone", kDoneScript, 0755).has_value());
    writeAgents(kAgents);
    auto api = hooks::Server::Serve(pool_, {});
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    api_ = std::move(*api);
    with_api_ = false;
    workspace::Options o;
    // The workspace is given the API's address and token when it is made, so the API must already
    // be serving. Its handlers can be installed only after that, once ws_ exists.
    o.api = {api_->BaseURL(), api_->Token()};
    make(std::move(o));
    ws_->InstallHandlers(*api_);
  }
  // Closes the window server first, then the workspace it works on, then the API, and leaves the
  // base fixture for last. The pointers are tested because GoogleTest runs TearDown even when an
  // ASSERT ended SetUp early, and some may still be null.
  void TearDown() override {
    if (srv_) (void)srv_->Close();
    srv_.reset();
    if (ws_) ws_->Close();
    if (api_) (void)api_->Close();
    ServerOnWorkspace::TearDown();
  }
  // Hides the base's StartServer so that each test starts the window server on this class's API
  // without passing it.
  void StartServer() { ServerOnWorkspace::StartServer(api_.get()); }
  // The caller as a pane's own environment names it.
  hooks::Caller callerOf(const workspace::Workspace::PaneRef& p) {
    // The launch token is looked up at the time of the call and stored in the result. A test that
    // needs a wrong one overwrites launch in its copy and leaves the address, API token and pane
    // as they were.
    return {api_->BaseURL(), api_->Token(), p->ID, ws_->LaunchOf(p)};
  }
  // The panes of the tab holding pane, and whether they are stacked.
  std::pair<std::vector<std::string>, bool> tabOf(const std::string& pane) {
    using R = std::pair<std::vector<std::string>, bool>;
    // The layout is read in a step on the loop, where the model may be touched. A pane whose tab
    // is not found gives an empty list and false.
    return OnLoop<R>([this, pane] {
      workspace::Tab* t = ws_->Tab(ws_->TabIDOf(pane));
      if (t == nullptr) return R{};
      return R{t->Tree->Panes(), t->Tree->Dir == layout::Dir::kColumn};
    });
  }

  // Owned here, while the window server is handed only a plain pointer to it. It therefore has to
  // stay alive until srv_ is gone, which TearDown sees to.
  std::unique_ptr<hooks::Server> api_;
};

// Covers both ways of placing a helper: Split stacks it in the asker's own tab, and Tab puts it in
// a tab found by name or made for it. Neither may move the user away from the tab on show.
TEST_F(AgentRequestsTest, SpawnOpensTheAskedAgentBelowTheAskingPane) {
  auto shell = newPane(session::KindShell);
  StartServer();
  const size_t tabs = OnLoop<size_t>([this] { return ws_->Tabs().size(); });

  hooks::SpawnRequest req;
  req.Task = "write the parser tests";
  req.Agent = "fixture";
  // m2 is not the fixture's default model, so finding it on the pane and in the argv shows that
  // the request's choice was carried all the way through.
  req.Model = "m2";
  req.Split = true;
  auto r = hooks::Spawn(callerOf(shell), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // No branch was asked for, so the helper starts in the folder chosen from the asking pane, here
  // the project itself.
  EXPECT_EQ(r->Cwd, project_);

  auto helper = ws_->Pane(r->PaneID);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->Agent, "fixture");
  EXPECT_EQ(helper->Model, "m2");
  EXPECT_EQ(helper->Task, "write the parser tests");
  EXPECT_EQ(helper->Parent, shell->ID);
  EXPECT_THAT(helper->Ancestors, ::testing::ElementsAre(shell->ID));
  // Beside the asker, stacked below it in its tab; no tab was added.
  auto [panes, stacked] = tabOf(shell->ID);
  EXPECT_THAT(panes, ::testing::ElementsAre(shell->ID, r->PaneID));
  EXPECT_TRUE(stacked);
  EXPECT_EQ(OnLoop<size_t>([this] { return ws_->Tabs().size(); }), tabs);
  // The agent started with the task as its prompt.
  auto argv = workspace::fixture::readLines(
      (workspace::fixture::waitForFile(file(helper, "argv")), file(helper, "argv")));
  // The comma expression above waits for the file before reading it, because the agent writes its
  // argv some time after the spawn was answered. The task arrives as one argument although it
  // holds spaces.
  EXPECT_THAT(argv, ::testing::ElementsAre("--model", "m2", "write the parser tests"));

  // A named tab: made once, then shared by the next helper with that name.
  req.Split = false;
  // The spaces around the name are dropped, and the later "review" finds this tab although its
  // case differs. The title keeps the first spelling, "Review".
  req.Tab = "  Review ";
  auto a = hooks::Spawn(callerOf(shell), req);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  req.Tab = "review";
  auto b = hooks::Spawn(callerOf(shell), req);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(tabOf(a->PaneID).first, (std::vector<std::string>{a->PaneID, b->PaneID}));
  EXPECT_EQ(OnLoop<std::string>([this, a] { return ws_->Tab(ws_->TabIDOf(a->PaneID))->Title; }),
            "Review");
  // The tab on show did not change.
  EXPECT_EQ(OnLoop<std::string>([this] { return ws_->ActiveTabID(); }), ws_->TabIDOf(shell->ID));
}

// Sends requests that must be refused and compares the full text, since the sentence is what the
// asking agent gets to read. A last request fails later, while its worktree is being prepared.
TEST_F(AgentRequestsTest, SpawnRefusals) {
  auto shell = newPane(session::KindShell);
  StartServer();
  // Started directly on the loop with no parent, so no asking role limits it. A failed start
  // becomes an empty id, which the ASSERT below then reports as a missing pane.
  auto worker = ws_->Pane(OnLoop<std::string>([this] {
    workspace::SpawnOptions o;
    o.Task = "work";
    o.Role = "worker";
    return ws_->Spawn("", o).value_or("");
  }));
  ASSERT_TRUE(worker);

  // The handler checks the tab name first, then in one loop step the role rules, the room for
  // helpers, the agent and recording, and the baton after that. A request that breaks two rules
  // gets the earlier one's text, so a new case should break just the rule it is about. The unknown
  // role's refusal lists six roles although kAgents defines two, so the catalog holds more than
  // the file names.
  struct Case {
    std::string name;
    hooks::SpawnRequest req;
    bool as_worker = false;
    std::string error;
  } cases[] = {
      {"role from a role without spawns",
       {.Task = "x", .Role = "worker"},
       true,
       "the worker role may not start agents in a role"},
      {"plain agent from worker",
       {.Task = "x"},
       true,
       "the worker role may not start an agent without a role; use -role"},
      {"unknown role",
       {.Task = "x", .Role = "boss"},
       false,
       "no role called \"boss\"; the roles are manager, planner, worker, reviewer, tester, docs"},
      {"role with shell",
       {.Task = "x", .Shell = true, .Role = "worker"},
       false,
       "a role is for an agent, and -shell starts a shell"},
      {"unknown agent",
       {.Task = "x", .Agent = "nosuch"},
       false,
       "there is no agent called \"nosuch\""},
      {"record a shell",
       {.Shell = true, .Record = true},
       false,
       "-record needs an agent: a shell reports no events to record"},
      {"record before the window allowed it",
       {.Task = "x", .Record = true},
       false,
       "recording has not been turned on in the window yet; turn it on for any pane from its "
       "header or the command palette, which says what is stored, and -record works from then "
       "on"},
      {"long tab title",
       {.Task = "x", .Tab = std::string(61, 'a')},
       false,
       "-tab names a tab, and 61 characters is too long for a title; the limit is 60"},
      {"baton on a shell",
       {.Task = "x", .Shell = true, .Baton = "self"},
       false,
       "a baton starts an agent, and -shell does not"},
      {"blank task", {.Task = "  "}, false, "a task is required"},
  };
  for (const auto& c : cases) {
    // The asker matters for the role cases: the worker pane brings its role into the check, while
    // the shell was opened without one.
    auto r = hooks::Spawn(callerOf(c.as_worker ? worker : shell), c.req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // A worktree outside any repository: refused in words, no pane made.
  const size_t panes = ws_->PaneIDs().size();
  // The project is a plain folder in this test. Branches are handled in startSpawn before the pane
  // is opened, so the refusal has to leave the pane count unchanged.
  auto r = hooks::Spawn(callerOf(shell), {.Task = "x", .Branch = "agent/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), project_ + " is not a git repository");
  EXPECT_EQ(ws_->PaneIDs().size(), panes);
}

// A project that routes helpers: hard work moves up to the top model, docs
// move to another agent's small model.
constexpr char kRoutingAgents[] = R"({
  "defaults": {"agent": "fixture"},
  "routing": {"mode": "MODE", "crossAgent": true, "rules": [
    {"name": "hard", "tier": "top", "when": {"task": "refactor"}},
    {"name": "docs", "agent": "second", "model": "s1", "when": {"task": "docs"}}]},
  "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "defaultModel": "m1",
     "models": [{"id": "m0", "tier": "small"}, {"id": "m1", "tier": "mid"},
                {"id": "m2", "tier": "top"}],
     "args": [{"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"},
              {"value": "{{prompt}}", "if": "prompt"}]},
    {"id": "second", "name": "Second", "exe": "fakeagent", "defaultModel": "s1",
     "models": [{"id": "s1", "tier": "small"}],
     "args": [{"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"},
              {"value": "{{prompt}}", "if": "prompt"}]}
  ]
})";

// Puts the routing mode in place of the four letters MODE, which stand in the text once. The
// search is case-sensitive, so the "mode" key before it is not touched.
std::string routingAgents(const std::string& mode) {
  std::string json = kRoutingAgents;
  json.replace(json.find("MODE"), 4, mode);
  return json;
}

// Helpers an agent starts without naming an agent or a model are routed by
// the policy in agents.json, start on the chosen model and carry the mark the
// windows show; a helper with a model asked for, or any helper while routing
// is off, starts as asked.
TEST_F(AgentRequestsTest, SpawnedHelpersAreRoutedByThePolicy) {
  // Replaces the table SetUp wrote; the workspace takes up the new one through ReloadAgents.
  writeAgents(routingAgents("auto"));
  (void)ws_->ReloadAgents();
  auto shell = newPane(session::KindShell);
  StartServer();

  struct Case {
    std::string task;
    std::string model;  // asked for
    std::string want_agent, want_model, routed, routed_from, routed_from_agent, route;
  };
  // "refactor the parser" matches the hard rule, whose top tier is m2 for the fixture, so the move
  // from m1 is up. "write the docs" goes to the second agent's small s1, which is down, and the
  // agent it left is recorded. "refactor the lexer" names m1 itself and so is not routed, even
  // though the rule's word is there. "look around" matches no rule and keeps the default.
  const Case cases[] = {
      {"refactor the parser", "", "fixture", "m2", "hard", "m1", "", "up"},
      {"write the docs", "", "second", "s1", "docs", "m1", "fixture", "down"},
      {"refactor the lexer", "m1", "fixture", "m1", "", "", "", ""},
      {"look around", "", "fixture", "m1", "", "", "", ""},
  };
  std::vector<std::string> helpers;
  for (const Case& c : cases) {
    hooks::SpawnRequest req;
    req.Task = c.task;
    req.Model = c.model;
    auto r = hooks::Spawn(callerOf(shell), req);
    ASSERT_TRUE(r.has_value()) << c.task << ": " << r.error().Text();
    auto helper = ws_->Pane(r->PaneID);
    ASSERT_TRUE(helper);
    // The ids stay in the order of the cases, and the window checks below rely on it: 0 moved up,
    // 1 changed agent, 2 asked for its model.
    helpers.push_back(helper->ID);
    EXPECT_EQ(helper->Agent, c.want_agent) << c.task;
    EXPECT_EQ(helper->Routed, c.routed) << c.task;
    EXPECT_EQ(helper->RoutedFrom, c.routed_from) << c.task;
    // Filled only when the agent changed too. A move between two models of the fixture leaves it
    // empty, as in the first case.
    EXPECT_EQ(helper->RoutedFromAgent, c.routed_from_agent) << c.task;
    // The direction is worked out by paneRoute from the catalog and the pane, so it is checked
    // against the catalog now in use.
    EXPECT_EQ(paneRoute(ws_->Catalog(), helper.get()).route, c.route) << c.task;
    // The agent itself was started on the model chosen.
    ASSERT_TRUE(workspace::fixture::waitForFile(file(helper, "argv"))) << c.task;
    auto argv = workspace::fixture::readLines(file(helper, "argv"));
    EXPECT_THAT(argv, ::testing::ElementsAre("--model", c.want_model, c.task)) << c.task;
  }

  // The windows see the marks and the direction.
  net::WsTestClient control(srv_->Port());
  // Connects as a window would, with the server's token both in the query and in its cookie.
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), srv_->BaseURL(),
                              {{"Cookie", srv_->CookieName() + "=" + srv_->Token()}}),
            net::WsTestClient::kOk);
  std::optional<base::Json> state;
  // Other messages may come before the state, so up to 20 are read and the rest are passed over.
  // The object test comes before the lookup because a lookup by key needs an object.
  for (int i = 0; i < 20 && !state; ++i) {
    auto j = base::Parse(control.Read());
    if (j && j->is_object() && j->value("type", "") == "state") state = *j;
  }
  ASSERT_TRUE(state);
  const base::Json& panes = (*state)["panes"];
  EXPECT_EQ(panes[helpers[0]]["routed"], "hard");
  EXPECT_EQ(panes[helpers[0]]["routedFrom"], "m1");
  EXPECT_EQ(panes[helpers[0]]["route"], "up");
  // An empty mark is left out of the state instead of being sent as empty text, so its absence is
  // what has to be checked. This helper kept its agent.
  EXPECT_FALSE(panes[helpers[0]].contains("routedFromAgent"));
  EXPECT_EQ(panes[helpers[1]]["routedFromAgent"], "fixture");
  EXPECT_EQ(panes[helpers[1]]["route"], "down");
  for (const char* key : {"routed", "routedFrom", "routedFromAgent", "route"}) {
    // Neither the helper that asked for its model nor the shell, which nobody spawned, may carry a
    // mark.
    EXPECT_FALSE(panes[helpers[2]].contains(key)) << key;
    EXPECT_FALSE(panes[shell->ID].contains(key)) << key;
  }

  // Routing off: the same work starts on the default model.
  writeAgents(routingAgents("off"));
  (void)ws_->ReloadAgents();
  hooks::SpawnRequest req;
  req.Task = "refactor the parser";
  auto r = hooks::Spawn(callerOf(shell), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto plain = ws_->Pane(r->PaneID);
  // The same task went to m2 while the mode was "auto", so m1 here comes from the mode alone.
  EXPECT_EQ(plain->Model, "m1");
  EXPECT_TRUE(plain->Routed.empty());
}

using gitx::testing::InitWithOneCommit;
using gitx::testing::RunGit;

// A manager spawns a worker with -worktree: the worktree appears beside the
// checkout on a new branch, the worker runs in it, its process is recorded
// until its pane closes; the same branch asked again reuses that worktree.
TEST_F(AgentRequestsTest, WorkerSpawnedIntoItsOwnWorktree) {
  // The branch needs a repository with a commit to start from. Without one the request ends in the
  // refusal seen in SpawnRefusals.
  InitWithOneCommit(project_, "README.md", "hello\n");
  StartServer();
  // The manager role lists worker in its spawns, which is what lets the requests below ask for
  // that role.
  auto manager = ws_->Pane(OnLoop<std::string>([this] {
    workspace::SpawnOptions o;
    o.Task = "lead";
    o.Role = "manager";
    return ws_->Spawn("", o).value_or("");
  }));
  ASSERT_TRUE(manager);

  hooks::SpawnRequest req{.Task = "Fix the login page!", .Role = "worker"};
  // The name comes from the task: lower case, hyphens for spaces, the exclamation mark dropped,
  // and "agent/" in front.
  req.Branch = workspace::BranchNameFor(req.Task);
  ASSERT_EQ(req.Branch, "agent/fix-the-login-page");
  auto r = hooks::Spawn(callerOf(manager), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The folder sits beside the checkout and joins its name to the branch with a hyphen. The slash
  // in the branch becomes a hyphen too, so agent/fix-the-login-page gives
  // project-agent-fix-the-login-page.
  const std::string wt = base::DirName(project_) + "/project-agent-fix-the-login-page";
  EXPECT_EQ(r->Cwd, wt);
  EXPECT_TRUE(base::IsDir(wt));
  EXPECT_EQ(gitx::CurrentBranch(wt), "agent/fix-the-login-page");
  // Both sides name the same commit, so the new branch started where main stands.
  EXPECT_EQ(RunGit(project_, {"rev-parse", "main"}), RunGit(wt, {"rev-parse", "HEAD"}));
  auto worker = ws_->Pane(r->PaneID);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Cwd, wt);
  EXPECT_EQ(worker->Role, "worker");
  EXPECT_EQ(worker->Parent, manager->ID);
  // The worker's program runs in the worktree.
  EXPECT_EQ(envOf(worker)["PWD"], wt);

  // Its process is recorded with the worktree, until its pane is destroyed.
  auto procs = store::LoadWorktreeProcs();
  ASSERT_TRUE(procs.has_value());
  // Records are kept by pane id, so one worktree shared by two helpers can have a record for each.
  ASSERT_TRUE(procs->contains(worker->ID));
  EXPECT_EQ(procs->at(worker->ID).Path, wt);
  EXPECT_GT(procs->at(worker->ID).PID, 0);

  // The same branch again: that worktree is reused, none is added.
  auto again = hooks::Spawn(callerOf(manager), req);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Cwd, wt);
  // The porcelain listing puts an empty line between worktrees. Two blocks are the checkout and
  // the helper's worktree; a second worktree would make three.
  EXPECT_EQ(base::Split(RunGit(project_, {"worktree", "list", "--porcelain"}), "\n\n").size(), 2u);
  // A branch checked out in the checkout itself cannot get one.
  auto main = hooks::Spawn(callerOf(manager), {.Task = "x", .Branch = "main", .Role = "worker"});
  // Git normally lets a branch be checked out in only one worktree at a time, and main is taken by
  // the checkout. The request is refused, where the helper's own branch was reused.
  ASSERT_FALSE(main.has_value());
  EXPECT_EQ(main.error().Text(),
            "main is checked out in project itself, so a worktree of its own cannot be made for "
            "it");

  ASSERT_TRUE(OnLoop<bool>([this, worker] { return ws_->ClosePaneByID(worker->ID); }));
  bool gone = false;
  // The record goes away some time after the close has returned, so this polls for up to 500 times
  // 20 ms, about 10 seconds. A load that fails counts as not gone yet and is tried again.
  for (int i = 0; i < 500 && !gone; ++i) {
    auto now = store::LoadWorktreeProcs();
    gone = now && !now->contains(worker->ID);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the closed worker's process record stayed";
  // Closing a pane leaves its worktree and branch to the person.
  EXPECT_TRUE(base::IsDir(wt));
  EXPECT_TRUE(gitx::BranchExists(project_, "agent/fix-the-login-page"));
}

// The limit covers everything below a pane and not just its direct children. The shell starts one
// helper and that helper starts seven, which makes eight below the shell.
TEST_F(AgentRequestsTest, TheHelperLimitCountsEveryDepth) {
  auto shell = newPane(session::KindShell);
  StartServer();
  hooks::SpawnRequest req{.Task = "help", .Agent = "fixture"};
  std::string first;
  for (int i = 0; i < workspace::kMaxHelpers; ++i) {
    // The first helper spawns the rest, so they sit two levels below the shell.
    auto from = i == 0 ? shell : ws_->Pane(first);
    auto r = hooks::Spawn(callerOf(from), req);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    if (i == 0) first = r->PaneID;
  }
  // The shell has a single direct child here, so only a count that goes deeper can refuse it.
  auto r = hooks::Spawn(callerOf(shell), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "this pane already has 8 helpers open, the most it may have; close the ones that are "
            "done with `quillmoor close <pane-id>` or wait for them to finish");
  // The first helper has seven below it, under the limit, but one more would be the ninth below
  // the shell. The text therefore speaks of the agent that started the pane and tells it to ask
  // there.
  r = hooks::Spawn(callerOf(ws_->Pane(first)), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "the agent that started this pane already has 8 helpers open below it, the most it "
            "may have; ask it to close the ones that are done");
}

// A name reported from inside a pane must reach both the model and the state sent to windows. A
// report with an old launch token, or with a blank name, must not be accepted.
TEST_F(AgentRequestsTest, PeerNameShowsInTheWindowsState) {
  auto shell = newPane(session::KindShell);
  StartServer();
  ASSERT_TRUE(hooks::PeerName(callerOf(shell), "build-lead").has_value());
  EXPECT_EQ(ws_->PeerNameOf(shell->ID), "build-lead");

  net::WsTestClient control(srv_->Port());
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), srv_->BaseURL(),
                              {{"Cookie", srv_->CookieName() + "=" + srv_->Token()}}),
            net::WsTestClient::kOk);
  std::string frame;
  // Reads on until a state message turns up, ten frames at the most. If none does, the last frame
  // read is printed with the failure.
  for (int i = 0; i < 10 && frame.find("\"type\":\"state\"") == std::string::npos; ++i) {
    frame = control.Read();
  }
  EXPECT_THAT(frame, HasSubstr("\"peerName\":\"build-lead\"")) << frame;

  // A report from an earlier start of the pane is refused.
  hooks::Caller stale = callerOf(shell);
  // Only the launch token is changed. The API token and pane are still right, so the refusal can
  // come only from the launch check.
  stale.launch = "0000";
  auto st = hooks::PeerName(stale, "other");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("was restarted since this report was started"));
  // A name of spaces alone counts as no name. The caller is a current one, so the launch check is
  // not what stops it.
  auto blank = hooks::PeerName(callerOf(shell), "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "a name is required");
}

// Every request that speaks for a pane is refused without that pane's current
// launch token, and the refusal says what happened and what to do.
TEST_F(AgentRequestsTest, RequestsWithoutThePanesLaunchTokenSayWhy) {
  auto shell = newPane(session::KindShell);
  StartServer();
  using Ask = std::function<base::Error(const hooks::Caller&)>;
  // The requests return different result types. This turns each into a plain Error, empty on
  // success, so that all of them fit the one Ask type.
  auto err = [](const auto& r) { return r.has_value() ? base::Error() : r.error(); };
  // When a request that speaks for a pane is added to the API, an entry here puts it through both
  // launch cases. The rest of each request is filled in plausibly, so that the token is what is
  // refused.
  const std::pair<const char*, Ask> asks[] = {
      {"spawn", [&](const hooks::Caller& c) { return err(hooks::Spawn(c, {.Task = "x"})); }},
      {"close", [&](const hooks::Caller& c) { return err(hooks::Close(c, {.Finished = true})); }},
      {"team", [&](const hooks::Caller& c) { return err(hooks::Team(c)); }},
      {"msg", [&](const hooks::Caller& c) { return err(hooks::Msg(c, shell->ID, "hi")); }},
      {"inbox", [&](const hooks::Caller& c) { return err(hooks::Inbox(c, false)); }},
      {"task",
       [&](const hooks::Caller& c) {
         hooks::TaskRequest req;
         req.Op = "list";
         return err(hooks::Task(c, req));
       }},
  };
  const std::string pane = "pane " + base::Quote(shell->ID);
  // A missing token and a wrong one get different advice: run the command inside the pane, or run
  // it again in the pane's current session.
  const std::pair<std::string, std::string> launches[] = {
      {"", "this command carries no launch token, so it can't speak for " + pane +
               " and was refused; run it from inside that pane, where QUILLMOOR_LAUNCH is set"},
      {"0000", pane +
                   " was restarted since this command was started, or the command came from "
                   "another pane, so it was refused; run it again from inside that pane's "
                   "current session"},
  };
  for (const auto& [name, ask] : asks) {
    for (const auto& [launch, want] : launches) {
      hooks::Caller c = callerOf(shell);
      c.launch = launch;
      base::Error e = ask(c);
      // An empty Error means that the request went through, which is the failure this loop looks
      // for.
      ASSERT_FALSE(e.ok()) << name << " with launch " << base::Quote(launch);
      EXPECT_EQ(e.Text(), want) << name;
    }
  }
}

// Goes through the refusals of a close, then the close of every finished pane, and last a forced
// close of a working one. The order matters, because the later steps count on busy still being
// open.
TEST_F(AgentRequestsTest, CloseTexts) {
  auto asker = newPane(session::KindShell);
  auto busy = newPane(session::KindAgent, "fixture");
  auto locked = newPane(session::KindAgent, "fixture");
  // Two finished panes are needed so that the counts of the finished close can be told from a
  // single close.
  auto done1 = newPane(session::KindAgent, "done");
  auto done2 = newPane(session::KindAgent, "done");
  StartServer();
  // The lock is set on the loop, as it changes the model. This pane's agent keeps running, so it
  // is both locked and working.
  OnLoop<bool>([this, locked] { return ws_->SetPaneLocked(locked->ID, true); });
  // The quick agents end on their own, cleanly.
  for (int i = 0;
       i < 500 && !(OnLoop<bool>([this, done1] { return ws_->PaneFinished(done1->ID); }) &&
                    OnLoop<bool>([this, done2] { return ws_->PaneFinished(done2->ID); }));
       ++i) {
    // Both agents must have ended before the finished close below, or it would count fewer than
    // two. The wait is at most 500 rounds of 20 ms, about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto c = callerOf(asker);
  struct Case {
    hooks::CloseRequest req;
    std::string error;
  } refusals[] = {
      {{.Target = "nosuch"}, "no pane \"nosuch\" is open here"},
      {{.Target = busy->ID},
       "pane \"" + busy->ID +
           "\" is still working; pass -force to close it anyway, or wait until it is idle"},
      {{.Target = locked->ID, .Force = true},
       "pane \"" + locked->ID +
           "\" is locked, so it can't be closed; -force does not override a lock. Ask the user "
           "to unlock it"},
      {{.Target = asker->ID},
       "a pane can't close itself this way; end the turn or ask the user to close it"},
      {{}, "a pane to close is required, or -finished for every finished one"},
  };
  // The forced close of the locked pane is among these, and it must fail: force gets past a
  // working agent but not past a lock.
  for (const auto& r : refusals) {
    auto got = hooks::Close(c, r.req);
    ASSERT_FALSE(got.has_value()) << r.error;
    EXPECT_EQ(got.error().Text(), r.error);
  }
  EXPECT_TRUE(ws_->Pane(busy->ID));

  // A request that names a pane must carry that pane's launch token.
  hooks::Caller forged = c;
  forged.launch = "not-its-launch";
  // The target is open and force is set, so this request would succeed with the right launch
  // token. The pane must still be there afterwards.
  auto got = hooks::Close(forged, {.Target = busy->ID, .Force = true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "pane \"" + c.pane +
                "\" was restarted since this command was started, or the command came from "
                "another pane, so it was refused; run it again from inside that pane's current "
                "session");
  EXPECT_TRUE(ws_->Pane(busy->ID));

  // Takes the two done panes, each in a tab of its own, which gives two panes and two tabs. The
  // locked pane is still working, so it is not a finished pane held back by its lock, and Locked
  // stays 0.
  auto fin = hooks::Close(c, {.Finished = true});
  ASSERT_TRUE(fin.has_value()) << fin.error().Text();
  EXPECT_EQ(fin->Panes, 2);
  EXPECT_EQ(fin->Tabs, 2);
  EXPECT_EQ(fin->Locked, 0);
  EXPECT_FALSE(ws_->Pane(done1->ID));

  // Ending a working pane's process may take a while on a busy machine, so
  // this request waits longer than the command would.
  bool no_answer = false;
  // Posts the request directly in order to set its own time limit of 120 seconds, using the same
  // JSON body that CloseRequestJSON builds from a caller.
  auto forced = hooks::postPaneRequest(
      c.api, "/close", hooks::CloseRequestJSON(c, {.Target = busy->ID, .Force = true}),
      std::chrono::seconds(120), &no_answer);
  ASSERT_TRUE(forced.has_value()) << forced.error().Text();
  // Compares the raw answer, its final line break included, as no client code has read it here.
  EXPECT_EQ(forced->body, "{\"closed\":true}\n");
  EXPECT_FALSE(ws_->Pane(busy->ID));
}

// "self" makes a baton from the asking pane and saves it. The second half starts another helper
// from that saved baton by its id.
TEST_F(AgentRequestsTest, SpawnFromABatonOfTheAskingPane) {
  auto asker = newPane(session::KindAgent, "fixture");
  StartServer();
  hooks::SpawnRequest req;
  req.Task = "carry on with the parser";
  req.Agent = "fixture";
  req.Baton = "self";
  auto r = hooks::Spawn(callerOf(asker), req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(baton::ValidID(r->BatonID)) << r->BatonID;
  // The baton is a Markdown file under the state folder and is named by its id, so the path in the
  // answer can be worked out from BatonID.
  EXPECT_EQ(r->BatonPath, state_.StateDir() + "/batons/" + r->BatonID + ".md");
  EXPECT_TRUE(base::Stat(r->BatonPath).has_value());

  auto helper = ws_->Pane(r->PaneID);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->BatonID, r->BatonID);
  // The helper's prompt has to name the baton as well as the new task, or the agent would not know
  // what to carry on from.
  EXPECT_THAT(helper->batonPrompt, HasSubstr(r->BatonID));
  EXPECT_THAT(helper->batonPrompt, HasSubstr("carry on with the parser"));
  auto store = baton::Open();
  ASSERT_TRUE(store.has_value());
  // The source agent is stored beside the baton. A later spawn by id may come when the original
  // pane is gone, and the company check needs to know where the text came from.
  EXPECT_EQ(store->Source(r->BatonID), "fixture");

  // The saved baton is named by id in a second spawn, and carries its source.
  req.Baton = r->BatonID;
  // The source and the new helper are both the fixture agent, so no change of company arises and
  // nobody is asked. The same id comes back, which shows that no second baton was made.
  auto again = hooks::Spawn(callerOf(asker), req);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->BatonID, r->BatonID);
}

TEST_F(AgentRequestsTest, BatonReferencesAnAgentMayNotUse) {
  auto asker = newPane(session::KindAgent, "fixture");
  auto shell = newPane(session::KindShell);
  StartServer();
  // This file exists and has an accepted extension, so its place outside the project is the only
  // ground for refusing it.
  const std::string outside = state_.WriteFile("elsewhere/notes.md", "# notes\n");
  const std::string inside = project_ + "/notes.md";
  ASSERT_TRUE(base::WriteFile(inside, "the plan\n", 0600).has_value());
  // The link stands inside the project and points to a file there, so what is refused is the link
  // itself and not where it leads.
  ASSERT_EQ(::symlink(inside.c_str(), (project_ + "/link.md").c_str()), 0);
  const size_t panes = ws_->PaneIDs().size();
  struct Case {
    workspace::Workspace::PaneRef from;
    std::string ref;
    bool shell;
    // Only the start is compared, because some texts go on after the colon with a detail from the
    // lookup that failed.
    std::string error;  // a prefix
  } cases[] = {
      {shell, "self", false, "--baton self needs an agent pane to make the baton from"},
      {asker, "self", true, "a baton starts an agent, and -shell does not"},
      {asker, "nosuch", false, "\"nosuch\" is not self, a pane, a baton id or a file: "},
      {asker, "20990101-000000-abcdef", false, "no baton 20990101-000000-abcdef: "},
      {asker, "path:notes.md", false, "the baton file \"notes.md\" is not an absolute path"},
      {asker, "path:" + project_ + "/notes.md.bak", false,
       "notes.md.bak is not a .md, .markdown or .txt file"},
      {asker, "path:" + project_ + "/link.md", false,
       "link.md is a symbolic link; name the file itself"},
      {asker, "path:" + outside, false, outside + " is outside this pane's project and checkout"},
      {asker, "path:" + project_ + "/missing.md", false, "no baton file at "},
  };
  // The asker varies by case: "self" fails from a shell pane, which has no agent to make a baton
  // from, while the agent pane is used for the references that are wrong in themselves.
  for (const auto& c : cases) {
    hooks::SpawnRequest req;
    req.Task = "go";
    req.Baton = c.ref;
    req.Shell = c.shell;
    auto r = hooks::Spawn(callerOf(c.from), req);
    ASSERT_FALSE(r.has_value()) << c.ref;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error)) << c.ref;
  }
  EXPECT_EQ(ws_->PaneIDs().size(), panes) << "nothing was started";

  // A notes file inside the project, its extension in capitals, is read.
  ASSERT_TRUE(base::WriteFile(project_ + "/PLAN.MD", "the plan\n", 0600).has_value());
  hooks::SpawnRequest req;
  req.Task = "go";
  req.Agent = "fixture";
  req.Baton = "path:" + project_ + "/PLAN.MD";
  // The spawn still fails, but with a text about the baton's origin. That shows the path and the
  // capital extension were accepted; a plain file simply has no recorded source to compare with
  // the new agent's company.
  auto notes = hooks::Spawn(callerOf(asker), req);
  ASSERT_FALSE(notes.has_value());
  EXPECT_THAT(notes.error().Text(), HasSubstr("where this baton came from is not known"));
}

// Follows one request through its three outcomes: refused without the option, refused with it
// while no window is open, and started once a window has allowed it.
TEST_F(AgentRequestsTest, BatonToAnotherCompanyWaitsForTheDesk) {
  auto asker = newPane(session::KindAgent, "fixture");
  StartServer();
  hooks::SpawnRequest req;
  req.Task = "check the build";
  // Going from the fixture agent to this one counts as a change of company, which is what brings
  // up the question.
  req.Agent = "done";
  req.Baton = "self";
  const size_t panes = ws_->PaneIDs().size();

  // Without the option it is refused; with it and no window, refused at once.
  auto refused = hooks::Spawn(callerOf(asker), req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              ::testing::StartsWith("this baton would be sent to a different company (it would "
                                    "go from "));
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("add -baton-send-elsewhere to spawn to ask the user to allow it in the "
                        "Quillmoor window"));
  req.BatonElsewhere = true;
  auto noWindow = hooks::Spawn(callerOf(asker), req);
  ASSERT_FALSE(noWindow.has_value());
  EXPECT_EQ(noWindow.error().Text(),
            "the baton was not sent: no Quillmoor window is open on this machine to ask whether "
            "it may be sent to another provider");
  // Both refusals come from prepareSpawn, before any pane is started or the baton is written.
  EXPECT_EQ(ws_->PaneIDs().size(), panes);
  auto store = baton::Open();
  ASSERT_TRUE(store.has_value());
  auto saved = store->List();
  // A list that cannot be read and an empty one are both taken as nothing saved.
  EXPECT_TRUE(!saved || saved->empty()) << "nothing was saved for a refused baton";

  // A desk window is asked and allows it.
  net::WsTestClient control(srv_->Port());
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), srv_->BaseURL(),
                              {{"Cookie", srv_->CookieName() + "=" + srv_->Token()}}),
            net::WsTestClient::kOk);
  // Waiting for a first state shows that the window is connected before the spawn looks for one to
  // ask.
  for (int i = 0; i < 20; ++i) {
    auto f = base::Parse(control.Read());
    if (f && f->is_object() && f->value("type", "") == "state") break;
  }
  // Spawn does not return until the question is answered, so it runs on another thread while this
  // one plays the window.
  auto pending = std::async(std::launch::async, [&] { return hooks::Spawn(callerOf(asker), req); });
  std::string token;
  for (int i = 0; i < 50 && token.empty(); ++i) {
    auto f = base::Parse(control.Read());
    // Other messages may arrive in between. The wanted one is the approval notice that carries an
    // action, and its "send" part holds the token to give back.
    if (f && f->is_object() && f->value("kind", "") == "approval" && f->contains("action")) {
      EXPECT_THAT(f->value("text", ""),
                  ::testing::StartsWith("The pane \"project\" asked to start Done ("));
      token = (*f)["action"]["send"]["text"];
    }
  }
  ASSERT_FALSE(token.empty());
  // The token ties this answer to the question that is waiting, so it has to be the one just read.
  ASSERT_EQ(control.Write(R"({"cmd":"approveBaton","text":")" + token + R"("})"),
            net::WsTestClient::kOk);
  // The helper is started only after the approval, so this waits for the pane to open and not
  // merely for the answer to arrive.
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto helper = ws_->Pane(r->PaneID);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->Agent, "done");
  EXPECT_EQ(helper->BatonID, r->BatonID);
}

// Checks HandleContext on a bare loop, with no workspace: where the text is made, what an unknown
// pane gives, and what happens when the loop is held up.
TEST(ContextHandlerTest, RendersOnTheLoopWithinItsLimit) {
  Loop loop;
  // Gives its text only when it runs on the loop, so the expected briefing also proves the thread
  // it was made on.
  auto render = [&loop](const std::string& pane) {
    return loop.OnLoop() && pane == "p1" ? std::string("briefing of p1") : std::string();
  };
  EXPECT_EQ(HandleContext(loop, render, "p1"), "briefing of p1");
  EXPECT_EQ(HandleContext(loop, render, "unknown"), "");

  // A loop busy past the limit gives no context, and the hook is not held up.
  base::Signal release;
  // This step occupies the loop until release fires. The next call waits its 50 ms, gives up and
  // returns empty text, while its own step stays queued.
  loop.Post([&release] { release.Wait(); });
  EXPECT_EQ(HandleContext(loop, render, "p1", std::chrono::milliseconds(50)), "");
  release.Fire();
  // Once released, the loop first runs the step left over from the timed-out call and drops its
  // answer. This call must still get its own text, within the default limit of two seconds.
  EXPECT_EQ(HandleContext(loop, render, "p1"), "briefing of p1");
}

}  // namespace
}  // namespace quillmoor::server
