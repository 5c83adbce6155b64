// Model routing at the window server: rules in words, notes on what keeps
// routing from working, pane directions, endpoint probes and spawn choices.
#include "server/routing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/availability.h"
#include "base/fs.h"
#include "base/json.h"
#include "server/desk.h"
#include "testsupport/temp_state.h"
#include "workspace/workspace.h"

namespace quillmoor::server {
namespace {

using base::Json;

// API.BaseURL stays empty, so otherAgentFor accepts such an agent without a dial unless a test
// sets an address.
agent::Spec routingSpec(std::string id, std::string name, std::vector<agent::Model> models,
                        std::string default_model = "") {
  agent::Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Runner = agent::kRunnerCLI;
  s.Exe = "true";  // on every PATH: the agent can start
  s.Models = std::move(models);
  s.DefaultModel = std::move(default_model);
  return s;
}

// The parameters follow the order in which describeWhen words them. An empty string, an empty list
// or a 0 leaves that condition out.
agent::RuleMatch ruleWhen(std::string task, int64_t least, int64_t most,
                          std::vector<std::string> files, std::string kind, std::string agent) {
  agent::RuleMatch m;
  m.Task = std::move(task);
  m.MinWords = least;
  m.MaxWords = most;
  m.Files = std::move(files);
  m.Kind = std::move(kind);
  m.Agent = std::move(agent);
  return m;
}

// An empty tier makes a model whose rank is unknown. Without a name, notes call the model by its
// id.
agent::Model tiered(std::string id, std::string tier, std::string name = "") {
  return agent::Model{
      .ID = std::move(id), .Name = std::move(name), .Note = "", .Tier = std::move(tier)};
}

TEST(DescribeWhenTest, ClausesInOrder) {
  struct Case {
    agent::RuleMatch when;
    std::string want;
  };
  // The third case sets every condition and so pins the whole order; the others show that unset
  // conditions leave no stray joining words.
  const Case cases[] = {
      {agent::RuleMatch(), "always"},
      {ruleWhen("", 3, 0, {}, "spawn", ""), "it is at least 3 words, and it is a spawn"},
      {ruleWhen("x", 2, 9, {"**/*.sql", "a/*"}, "turn", "codex"),
       "the task matches /x/, and it is at least 2 words, and it is at most 9 words, and it names "
       "a file like **/*.sql or a/*, and it is a turn, and it runs on codex"},
      {ruleWhen("", 0, 0, {"**/migrations/**"}, "", ""), "it names a file like **/migrations/**"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeWhen(c.when), c.want);
  // The built-in "rename or move" rule as the Routing settings show it.
  const agent::RoutingRule& rename = agent::BuiltinRules()[3];
  // The rule is picked by position, so its name is asserted first: a changed order of the built-in
  // list stops the test here instead of comparing the wrong rule.
  ASSERT_EQ(rename.Name, "rename or move");
  EXPECT_EQ(describeWhen(rename.When),
            R"(the task matches /\b(rename|move)\b/, and it is at most 25 words)");
}

TEST(RouteNoteTest, SaysWhyRoutingCannotChoose) {
  const std::string no_tiers =
      "None of Coder's models has a tier, so routing has nothing to choose between. A model's "
      "tier can be given in agents.json.";
  // Builds the second kind of note, in which just the model's label varies.
  auto unknown = [](const std::string& label) {
    return "Routing leaves Coder's " + label +
           " alone, since how capable it is is not known here. Choose a model for the run to let "
           "routing choose smaller or stronger ones.";
  };
  struct Case {
    std::vector<agent::Model> models;
    std::string model;
    std::string want;
  };
  // The last three cases have a ranked model in the list, so they get past the first note and turn
  // on the run's own model. "b" is listed without a tier and goes by its name, "elsewhere" is not
  // listed and goes by its id, and an empty id becomes "Default".
  const Case cases[] = {
      {{}, "", no_tiers},
      {{tiered("a", ""), tiered("b", "fast")}, "a", no_tiers},  // "fast" is no tier
      {{tiered("a", "small"), tiered("b", "top")}, "b", ""},
      {{tiered("a", "small"), tiered("b", "", "Bravo")}, "b", unknown("Bravo")},
      {{tiered("a", "small")}, "elsewhere", unknown("elsewhere")},
      {{tiered("a", "small")}, "", unknown("Default")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeNote(c.model, routingSpec("coder", "Coder", c.models)), c.want) << c.model;
  }
}

TEST(CrossAgentNoteTest, FirstRuleThatCannotWork) {
  agent::Catalog cat;
  cat.Specs.push_back(routingSpec("coder", "Coder", {tiered("c1", "small")}));
  // Has the one id and runner for which an empty address is reported. Its model has a tier, so the
  // address is all it lacks.
  agent::Spec compat = routingSpec("openai-compatible", "Compatible", {tiered("local", "mid")});
  compat.Runner = agent::kRunnerAPI;
  cat.Specs.push_back(compat);
  cat.Specs.push_back(
      routingSpec("other", "Other", {tiered("o1", "top"), tiered("o2", "", "Oscar")}));
  auto rule = [](std::string name, std::string agent, std::string model) {
    return agent::RoutingRule{.Name = std::move(name),
                              .Tier = "",
                              .Model = std::move(model),
                              .Agent = std::move(agent),
                              .When = {}};
  };
  struct Case {
    bool cross;
    std::vector<agent::RoutingRule> rules;
    std::string want;
  };
  // The first case has a rule that cannot work but does not allow other agents, so nothing is
  // said. In a build that cannot start the compatible agent the address check is passed over; its
  // model "local" is offered with tier mid, which leaves the note empty.
  const Case cases[] = {
      {false, {rule("r", "other", "nosuch")}, ""},
      {true, {rule("fine", "other", "o1")}, ""},
      // An agent the catalog lacks is passed over.
      {true,
       {rule("gone", "ghost", "g1"), rule("r", "other", "nosuch")},
       "Rule 'r' names nosuch, which Other does not offer."},
      // The address note sends the user to a field only a build that runs
      // the agent has.
      {true,
       {rule("local", "openai-compatible", "local")},
       agent::NotInThisBuild(compat).empty()
           ? "Rule 'local' names Compatible, which has no address yet; give it one in Settings "
             "› Agents."
           : ""},
      {true,
       {rule("fine", "other", "o1"), rule("untiered", "other", "o2")},
       "Rule 'untiered' names Other's Oscar, which has no tier yet; give it one in agents.json."},
  };
  for (const Case& c : cases) {
    // The mode plays no part in crossAgentNoteFor; the cases differ in CrossAgent and Rules alone.
    agent::RoutingPolicy p{
        .Mode = "auto", .Floor = "", .Strategy = "", .CrossAgent = c.cross, .Rules = c.rules};
    EXPECT_EQ(crossAgentNoteFor(cat, p), c.want) << c.want;
  }
  // The built-in rules name no other agent.
  EXPECT_EQ(crossAgentNoteFor(cat, agent::RoutingPolicy{.Mode = "auto",
                                                        .Floor = "",
                                                        .Strategy = "",
                                                        .CrossAgent = true,
                                                        .Rules = std::nullopt}),
            "");
}

TEST(PaneRouteTest, DirectionFromTheTiers) {
  agent::Catalog cat;
  // Model ids are distinct between the two agents: "s" exists only in "a" and "bt" only in "b". A
  // direction in the cases that cross agents therefore shows that the former model was looked up
  // in the right one.
  cat.Specs.push_back(routingSpec(
      "a", "A", {tiered("s", "small"), tiered("m", "mid"), tiered("t", "top"), tiered("x", "")}));
  cat.Specs.push_back(routingSpec("b", "B", {tiered("bt", "top"), tiered("bs", "small")}));
  // Kind is left at its default, which has to count as an agent's pane for the cases to reach the
  // tiers. The shell pane at the end changes it.
  auto pane = [](std::string agent, std::string model, std::string routed, std::string from,
                 std::string from_agent = "") {
    workspace::Pane p;
    p.Agent = std::move(agent);
    p.Model = std::move(model);
    p.Routed = std::move(routed);
    p.RoutedFrom = std::move(from);
    p.RoutedFromAgent = std::move(from_agent);
    return p;
  };
  struct Case {
    workspace::Pane p;
    PaneRouteView want;
  };
  // Tiers decide, not the order of models: top to small is "down" and small to mid is "up". Where
  // a tier or the agent is missing, the first three fields are still expected, with an empty
  // direction.
  const Case cases[] = {
      {pane("a", "s", "", "t"), {}},  // never routed
      {pane("a", "s", "r", "t"), {"r", "t", "", "down"}},
      {pane("a", "m", "r", "s"), {"r", "s", "", "up"}},
      {pane("a", "x", "r", "t"), {"r", "t", "", ""}},  // no tier: no direction
      {pane("a", "t", "r", "x"), {"r", "x", "", ""}},
      {pane("a", "s", "r", "s"), {"r", "s", "", ""}},
      {pane("gone", "s", "r", "t"), {"r", "t", "", ""}},
      // Routed from another agent: its model is looked up there.
      {pane("a", "s", "r", "bt", "b"), {"r", "bt", "b", "down"}},
      {pane("b", "bt", "r", "s", "a"), {"r", "s", "a", "up"}},
      // An agent the catalog lacks: the pane's own agent's models.
      {pane("a", "s", "r", "t", "gone"), {"r", "t", "gone", "down"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paneRoute(cat, &c.p), c.want)
        << c.p.Agent << " " << c.p.Model << " " << c.p.RoutedFrom;
  }
  EXPECT_EQ(paneRoute(cat, nullptr), PaneRouteView{});
  workspace::Pane shell = pane("", "", "r", "t");
  // The pane carries a rule and a former model, so its kind is the only reason for the empty view.
  shell.Kind = session::KindShell;
  EXPECT_EQ(paneRoute(cat, &shell), PaneRouteView{});
}

TEST(ReachabilityTest, PortsAndTheFiveSecondCache) {
  // Time moves only through Advance, so the edge of the 5 s can be hit exactly without sleeping.
  base::FakeClock clock;
  std::vector<std::string> dialled;
  bool answer = true;
  Reachability reach(&clock, [&](const std::string& host, const std::string& port,
                                 std::chrono::milliseconds limit) {
    EXPECT_EQ(limit, std::chrono::milliseconds(500));
    // Host and port are recorded as the dialler gets them, which shows the port chosen by the
    // scheme and the IPv6 host without its brackets.
    dialled.push_back(host + " " + port);
    return answer;
  });
  // Three different keys, hence three dials: the same host on 80 and on 443 counts as two
  // endpoints.
  EXPECT_TRUE(reach.endpointReachable("http://models.test/v1"));
  EXPECT_TRUE(reach.endpointReachable("https://models.test"));
  EXPECT_TRUE(reach.endpointReachable("http://[::1]:8080/v1"));
  EXPECT_EQ(dialled, (std::vector<std::string>{"models.test 80", "models.test 443", "::1 8080"}));

  // Within 5 s the answer stands without a dial; after it, the endpoint is asked again.
  answer = false;
  // At 4.9 s the kept answer is still true although a dial would now say false. The path differs
  // from the first call, which shows that it is not part of the key.
  clock.Advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(reach.endpointReachable("http://models.test/other"));
  EXPECT_EQ(dialled.size(), 3u);
  // Brings the age to exactly 5000 ms. The answer is kept only while younger than that, so the
  // endpoint is dialled again and the new answer is false.
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(reach.endpointReachable("http://models.test/"));
  EXPECT_EQ(dialled.size(), 4u);

  // Addresses that do not parse or name no host are never dialled.
  for (const char* bad : {"", "http://", "::", "http://exa mple.test/"}) {
    EXPECT_FALSE(reach.endpointReachable(bad)) << bad;
  }
  // Still four: the bad addresses were turned down before the dialler was reached.
  EXPECT_EQ(dialled.size(), 4u);
}

TEST(ReachabilityTest, DialsARealListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  // sin_port stays 0, so the system picks a free port at bind and getsockname reads it back. Tests
  // running side by side then do not fight over one port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough, with no accept: the system completes the handshake for connections
  // waiting in the backlog.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";

  // Built with the defaults, so this goes through the real clock and dialTCP.
  Reachability open;
  EXPECT_TRUE(open.endpointReachable(address));
  ::close(fd);
  // A fresh cache: nothing listens there any more.
  Reachability closed;
  // The first object would still answer true from its cache for 5 s, so asking it again would not
  // show that the listener is gone.
  EXPECT_FALSE(closed.endpointReachable(address));
}

// A catalog whose default agent runs on a small model by default, with a top
// one to be routed to; another agent for cross-agent rules.
agent::Catalog spawnCatalog() {
  // Other tests reach into this catalog by position: Specs[0] is the default agent and Specs[1]
  // the other one. Keep that order when adding agents.
  agent::Catalog cat;
  cat.Specs.push_back(
      routingSpec("main", "Main", {tiered("ms", "small"), tiered("mt", "top")}, "ms"));
  cat.Specs.push_back(routingSpec("other", "Other", {tiered("om", "mid")}, "om"));
  cat.Defaults.Agent = "main";
  return cat;
}

TEST(RouteSpawnChoiceTest, OnlyAnAutoPolicyRoutes) {
  testsupport::TempState state;
  // No agent in this catalog has an API address, so the answer given here has no influence on the
  // cases.
  Reachability reach(nullptr, [](const std::string&, const std::string&,
                                 std::chrono::milliseconds) { return true; });
  const std::string project = state.root() + "/project";
  struct Case {
    std::string global_mode;
    std::optional<std::string> project_mode;  // the project's own policy
    std::string root;
    bool routed;
  };
  // A project's own policy replaces the one for every project in both directions. With an empty
  // root the project's auto policy is not consulted, and the general "off" holds.
  const Case cases[] = {
      {"off", std::nullopt, project, false},
      {"", std::nullopt, project, false},
      {"auto", std::nullopt, project, true},
      {"off", "auto", project, true},  // the project's own policy wins
      {"auto", "off", project, false},
      {"off", "auto", "", false},  // no root: the policy for every project
  };
  for (const Case& c : cases) {
    agent::Catalog cat = spawnCatalog();
    cat.Routing.Mode = c.global_mode;
    // Indexing creates the project's entry, and its mere presence makes it the project's own
    // policy; it is therefore done only for cases that have one.
    if (c.project_mode) cat.ProjectRouting[project].Mode = *c.project_mode;
    SpawnChoice got = routeSpawnChoice(cat, c.root, "refactor the parser", reach);
    if (!c.routed) {
      // An unrouted policy gives a wholly empty choice, without even the default agent and model.
      EXPECT_EQ(got.agent, "") << c.global_mode;
      EXPECT_EQ(got.model, "");
      EXPECT_EQ(got.decision, route::Decision{});
      continue;
    }
    // Agent and model are the defaults the helper would have had, while the decision carries the
    // move from "ms" (small) to "mt" (top). decision.Agent is empty because the helper stays on
    // the same agent.
    EXPECT_EQ(got.agent, "main");
    EXPECT_EQ(got.model, "ms");
    EXPECT_TRUE(got.decision.Routed);
    EXPECT_EQ(got.decision.Model, "mt");
    EXPECT_EQ(got.decision.Rule, "hard work");
    EXPECT_EQ(got.decision.Agent, "");
  }
  // Work no rule recognises stays where it is.
  agent::Catalog cat = spawnCatalog();
  cat.Routing.Mode = "auto";
  SpawnChoice plain = routeSpawnChoice(cat, project, "look around", reach);
  // The policy is auto, so the defaults are filled in although no rule matched; Routed is what
  // tells this from a move.
  EXPECT_EQ(plain.agent, "main");
  EXPECT_FALSE(plain.decision.Routed);
}

TEST(RouteSpawnChoiceTest, ACrossAgentRuleNeedsAnAgentThatCanWorkNow) {
  testsupport::TempState state;
  int dials = 0;
  bool answers = true;
  // Counting the dials shows which cases got as far as the network, which the routing result alone
  // would not.
  Reachability reach(nullptr,
                     [&](const std::string&, const std::string&, std::chrono::milliseconds) {
                       ++dials;
                       return answers;
                     });
  struct Case {
    std::string what;
    bool cross;
    std::function<void(agent::Spec&)> other;
    bool reachable;
    bool moved;
  };
  // The two address cases use different hosts on purpose. With one host, the true answer of the
  // first would be kept for 5 s and also serve the silent one.
  const Case cases[] = {
      {"allowed", true, nullptr, true, true},
      {"not allowed", false, nullptr, true, false},
      {"not installed", true, [](agent::Spec& s) { s.Exe = "no-such-agent-here"; }, true, false},
      {"address answers", true, [](agent::Spec& s) { s.API.BaseURL = "http://127.0.0.1:9/v1"; },
       true, true},
      {"address silent", true, [](agent::Spec& s) { s.API.BaseURL = "http://127.0.0.2:9/v1"; },
       false, false},
  };
  for (const Case& c : cases) {
    // Availability is asked anew for each case, so that the missing program of one case does not
    // colour the next.
    agent::Refresh();
    agent::Catalog cat = spawnCatalog();
    // c is a reference into the array, so the subtraction gives its index: "other-0" up to
    // "other-4". Looping by value would break this.
    cat.Specs[1].ID = "other-" + std::to_string(&c - cases);  // a fresh availability answer
    if (c.other) c.other(cat.Specs[1]);
    // One rule replaces the built-in ones and can only be met by the other agent. When that agent
    // is refused, the helper therefore stays where it was.
    cat.Routing = agent::RoutingPolicy{
        .Mode = "auto",
        .Floor = "",
        .Strategy = "",
        .CrossAgent = c.cross,
        .Rules = std::vector<agent::RoutingRule>{{.Name = "docs elsewhere",
                                                  .Tier = "",
                                                  .Model = "om",
                                                  .Agent = cat.Specs[1].ID,
                                                  .When = ruleWhen("docs", 0, 0, {}, "", "")}}};
    answers = c.reachable;
    SpawnChoice got = routeSpawnChoice(cat, state.root(), "write the docs", reach);
    EXPECT_EQ(got.decision.Routed, c.moved) << c.what;
    // Compared with the changed id from the catalog, since the rule names the agent by that id
    // too.
    EXPECT_EQ(got.decision.Agent, c.moved ? cat.Specs[1].ID : "") << c.what;
    if (c.moved) {
      EXPECT_EQ(got.decision.Model, "om") << c.what;
    }
  }
  // One dial for each of the two cases with an address. The first two cases have none, and the
  // agent that is not installed is refused before any address is looked at.
  EXPECT_EQ(dials, 2);
}

// A run started with -agent starts that agent whatever the defaults say:
// the catalog names it, so that the picker marks what will start.
TEST(CatalogJSONTest, NamesTheAgentOfTheRun) {
  testsupport::TempState state;
  agent::Catalog cat = spawnCatalog();
  // The last argument is the agent of the run. Left out, the key is missing from the JSON and not
  // written as an empty string.
  auto with = Json::parse(BuildCatalogJSON(cat, state.root(), base::Time{}, "codex"));
  EXPECT_EQ(with["run"], "codex");
  auto without = Json::parse(BuildCatalogJSON(cat, state.root(), base::Time{}));
  EXPECT_FALSE(without.contains("run"));
}

TEST(RoutingOfTest, TheViewOfThePolicyInForce) {
  testsupport::TempState state;
  const std::string project = state.root() + "/project";
  agent::Catalog cat = spawnCatalog();
  cat.Routing.Mode = "auto";

  // Without a rule list: the five built-in rules, the second with its files.
  Json view = RoutingViewJSON(routingOf(cat, project));
  // Collects the keys in the order they are written, so this pins the order as well as the set.
  // project, note and crossAgent are missing because they are empty or false here.
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"every", "rules", "builtIn", "config"}));
  EXPECT_EQ(view["every"], Json::parse(R"({"mode":"auto","floor":"","strategy":"balanced"})"));
  EXPECT_EQ(view["builtIn"], true);
  // Asserted and not just expected, since the next check indexes into the list.
  ASSERT_EQ(view["rules"].size(), 5u);
  EXPECT_EQ(view["rules"][1],
            Json::parse(R"({"name":"schema changes","choice":"top",)"
                        R"("when":"it names a file like **/migrations/** or **/*.sql"})"));
  EXPECT_EQ(view["config"], state.StateDir() + "/agents.json");

  // The project's own policy with an empty rule list, a rule naming a model
  // without an agent, and counts from the old routing history.
  cat.ProjectRouting[project] = agent::RoutingPolicy{.Mode = "",
                                                     .Floor = "mid",
                                                     .Strategy = "cost",
                                                     .CrossAgent = true,
                                                     .Rules = std::vector<agent::RoutingRule>{}};
  view = RoutingViewJSON(routingOf(cat, project));
  // The empty mode is shown as "off", though the policy for every project is auto: the project's
  // policy is taken whole and does not fill its gaps from the general one.
  EXPECT_EQ(view["project"], Json::parse(R"({"mode":"off","floor":"mid","strategy":"cost"})"));
  // An empty list of its own is not the same as no list: no rule is shown, and builtIn turns
  // false.
  EXPECT_TRUE(view["rules"].is_null());
  EXPECT_EQ(view["builtIn"], false);
  EXPECT_EQ(view["crossAgent"], true);
  // The project's mode is not auto, so its models are not examined, and with no rules there is
  // none that could lack another agent.
  EXPECT_FALSE(view.contains("note"));

  // Two lines count as kept and one as overridden, where the outcome carries more text after the
  // word. The view below expects 2 and 1 from them.
  ASSERT_TRUE(base::WriteFile(state.StateDir() + "/routing.jsonl",
                              R"({"rule":"bare","outcome":"kept"})"
                              "\n"
                              R"({"rule":"bare","outcome":"overridden: user"})"
                              "\n"
                              R"({"rule":"bare","outcome":"kept"})"
                              "\n",
                              0600)
                  .has_value());
  // The second rule has no line in the history. It gets counts of 0, which the JSON leaves out, so
  // its entry ends with "when".
  cat.ProjectRouting[project].Rules = std::vector<agent::RoutingRule>{
      {.Name = "bare",
       .Tier = "",
       .Model = "m9",
       .Agent = "",
       .When = ruleWhen("", 3, 0, {}, "spawn", "")},
      {.Name = "never seen", .Tier = "small", .Model = "", .Agent = "", .When = {}}};
  view = RoutingViewJSON(routingOf(cat, project));
  EXPECT_EQ(
      view["rules"],
      Json::parse(
          R"([{"name":"bare","choice":" · m9","when":"it is at least 3 words, and it is a spawn","kept":2,"overridden":1},)"
          R"({"name":"never seen","choice":"small","when":"always"}])"));
  // Without a project root the project's policy is not shown.
  EXPECT_FALSE(RoutingViewJSON(routingOf(cat, "")).contains("project"));
}

TEST(RoutingOfTest, NotesUnderAnAutoPolicy) {
  testsupport::TempState state;
  struct Case {
    std::string what;
    std::function<void(agent::Catalog&)> change;
    std::string note_start;  // empty: no note
  };
  const Case cases[] = {
      {"tiers known", nullptr, ""},
      {"no tiers",
       [](agent::Catalog& c) {
         // Specs[0] is the default agent, the one whose models routeNote looks at.
         for (auto& m : c.Specs[0].Models) m.Tier = "";
       },
       "None of Main's models has a tier"},
      {"default without a tier",
       [](agent::Catalog& c) {
         // The other models keep their tiers, so the note is about the default model and not about
         // the whole agent.
         c.Specs[0].Models.push_back(tiered("mx", ""));
         c.Defaults.Model = "mx";
       },
       "Routing leaves Main's mx alone"},
      {"cross-agent rule lacking a model",
       [](agent::Catalog& c) {
         c.Routing.CrossAgent = true;
         c.Routing.Rules = std::vector<agent::RoutingRule>{
             {.Name = "x", .Tier = "", .Model = "nope", .Agent = "other", .When = {}}};
       },
       "Rule 'x' names nope, which Other does not offer."},
      {"routing off: the cross-agent note still shows",
       [](agent::Catalog& c) {
         // The tiers are cleared as well, so routeNote would have had something to say. Seeing the
         // rule's note instead shows that it is not asked when routing is off.
         c.Routing.Mode = "off";
         for (auto& m : c.Specs[0].Models) m.Tier = "";
         c.Routing.CrossAgent = true;
         c.Routing.Rules = std::vector<agent::RoutingRule>{
             {.Name = "x", .Tier = "", .Model = "nope", .Agent = "other", .When = {}}};
       },
       "Rule 'x' names nope"},
  };
  for (const Case& c : cases) {
    agent::Catalog cat = spawnCatalog();
    // Set before the change runs, so that a case can turn the mode off again.
    cat.Routing.Mode = "auto";
    if (c.change) c.change(cat);
    // The empty root takes the policy for every project, which is the one the changes edit.
    std::string note = routingOf(cat, "").note;
    if (c.note_start.empty()) {
      EXPECT_EQ(note, "") << c.what;
    } else {
      // rfind from position 0 can match only at the very start, so 0 means that the note begins
      // with the text and anything else fails.
      EXPECT_EQ(note.rfind(c.note_start, 0), 0u) << c.what << ": " << note;
    }
  }
}

}  // namespace
}  // namespace quillmoor::server
