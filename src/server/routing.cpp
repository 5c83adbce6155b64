// Model routing at the window server: spawn choices, pane directions, the
// catalog's routing view and the routing settings commands.
#include "server/routing.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/availability.h"
#include "agent/url.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/desk_impl.h"
#include "session/trust.h"
#include "store/store.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

// One TCP connection attempt over every address of host, within limit in
// all. Name lookup goes through the system's resolver before the clock
// starts: addresses are usually IP literals or names of this machine.
bool dialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses. AI_NUMERICSERV means port has to be digits,
  // so a service name such as "https" makes the lookup fail.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  // One deadline is shared by all addresses: with a limit of 500 ms, a first address that takes
  // 300 ms leaves 200 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    // A nonblocking socket lets connect return at once with EINPROGRESS, so that the wait happens
    // in poll, where it can be bounded.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        // Worked out again on each round, so that a poll interrupted by a signal resumes with what
        // is left and not with the full limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          // POLLOUT says that the attempt has finished, not that it succeeded; a refused
          // connection wakes poll too. SO_ERROR holds the outcome, and 0 means connected.
          int err = 0;
          socklen_t len = sizeof err;
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    ::close(fd);
    // Checked after the close, so that leaving early leaks no descriptor. A connection that opened
    // just at the deadline still counts, since ok is already set.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  return ok;
}

// Gives the first model with this id, or null. The pointer reaches into spec.Models and lives no
// longer than that list.
const agent::Model* modelOf(const agent::Spec& spec, std::string_view id) {
  for (const agent::Model& m : spec.Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// How a model is named in notes: its name, else its id, else "Default".
std::string modelLabel(const agent::Spec& spec, const std::string& id) {
  if (const agent::Model* m = modelOf(spec, id); m != nullptr && !m->Name.empty()) return m->Name;
  return id.empty() ? "Default" : id;
}

// A list that is present but empty is returned as it is, so a policy can have no rules at all; the
// built-in rules stand in only for an absent list. The reference may point into policy, which has
// to outlive it.
const std::vector<agent::RoutingRule>& rulesOf(const agent::RoutingPolicy& policy) {
  return policy.Rules ? *policy.Rules : agent::BuiltinRules();
}

RoutingChoiceView routingChoiceOf(const agent::RoutingPolicy& p) {
  return {p.Mode.empty() ? std::string(agent::kRoutingOff) : p.Mode, p.Floor,
          p.Strategy.empty() ? std::string(agent::kStrategyBalanced) : p.Strategy};
}

base::Json routingChoiceJSON(const RoutingChoiceView& c) {
  base::Json j = base::Json::object();
  j["mode"] = c.mode;
  j["floor"] = c.floor;
  j["strategy"] = c.strategy;
  return j;
}

// ---- Commands ----

std::string routingNotice(const std::string& target, const std::string& text,
                          const std::string& scope, bool every) {
  if (target == "floor") {
    return "Routing will choose nothing below " + (text.empty() ? std::string("small") : text) +
           " for " + scope;
  }
  // Any strategy text other than the cost one, an empty one included, is worded as the balanced
  // strategy.
  if (target == "strategy") {
    if (text == agent::kStrategyCost) {
      return "Routing now minimises cost for " + scope +
             ": work no rule recognises is routed to the cheapest available model too";
    }
    return "Routing is now cost-first but quality-aware for " + scope +
           ": work no rule recognises is left where it was";
  }
  if (target == "mode") {
    if (text.empty()) return scope + " is now routed as every project is";
    if (text == agent::kRoutingAuto) return "Routing now chooses models for " + scope;
    return "Routing is off for " + scope;
  }
  // crossAgent: an empty text gives a project's setting back to every
  // project's, and every project's back to its default, off.
  if (text.empty() && !every) {
    return "Whether routing rules may name another agent for " + scope +
           " now follows every project";
  }
  // Reached with an empty text only for every project, where it reads as off, like any text but
  // "true".
  if (text == "true") return "Routing rules may now start helpers on another agent for " + scope;
  return "Routing rules now keep helpers on the agent they would have run for " + scope;
}

void setRoutingCmd(CommandContext& ctx, const Command& c) {
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  ControlClient& w = *ctx.window;
  workspace::Workspace* ws = &d->ws;
  // The handler runs as a task, so the active root is asked for on the loop instead of being read
  // here. d holds the desk while the loop uses ws.
  auto active = ctx.loop.Ask<std::string>([ws] { return ws->ActiveRoot(); });
  if (!active) return;
  std::string root, scope = "every project";
  if (c.kind != "all") {
    // An empty root stands for every project further down, so without this return a project's
    // setting would be saved for all of them.
    if (active->empty()) {
      ctx.hub.Notify(w, "There is no project open to set routing for", true);
      return;
    }
    root = *active;
    scope = base::BaseName(base::CleanPath(root));
  }
  ctx.hub.GuardFor(&w, "saving routing", [&] {
    auto path = agent::ConfigPath();
    base::Status saved;
    if (!path) {
      saved = base::Unexpected(path.error());
    } else {
      // The lock covers just the write of the agents file and is released before the window is
      // notified.
      std::lock_guard lk(d->agents_file_mu);
      saved = agent::SetRouting(base::DirName(*path), root, c.target, c.text);
    }
    if (!saved) {
      ctx.hub.Notify(w, "Could not save routing: " + saved.error().Text(), true);
      return;
    }
    // Worded from the value as saved, which is trimmed and in lower case.
    ctx.hub.Notify(
        w,
        routingNotice(c.target, base::utf8::ToLower(base::TrimSpace(c.text)), scope, root.empty()),
        false);
    // Posted only after a successful save, so that the catalog is rebuilt from the new policy. The
    // weak pointer lets the desk go away before the posted work runs, which then does nothing.
    std::weak_ptr<DeskViews::Impl> weak = d;
    ctx.hub.Post([weak] {
      if (auto me = weak.lock()) me->RefreshAgents(me);
    });
  });
}

void clearRoutingLogCmd(CommandContext& ctx, const Command&) {
  ControlClient& w = *ctx.window;
  ctx.hub.GuardFor(&w, "clearing the routing history", [&] {
    // A missing store folder and a failed clear end in the same status, so one notice serves both.
    auto dir = store::Dir();
    base::Status cleared =
        dir ? route::ClearLog(*dir) : base::Status(base::Unexpected(dir.error()));
    if (!cleared) {
      ctx.hub.Notify(w, "Could not clear the routing history: " + cleared.error().Text(), true);
      return;
    }
    ctx.hub.Notify(w, "Cleared the routing history", false);
  });
}

}  // namespace

// ---- Reachability ----

Reachability::Reachability(base::Clock* clock, Dialer dial)
    : clock_(clock != nullptr ? *clock : base::RealClock()),
      dial_(dial ? std::move(dial) : Dialer(dialTCP)) {}

bool Reachability::endpointReachable(const std::string& address) {
  auto url = agent::parseURL(address);
  if (!url || url->Host.empty()) return false;
  std::string port = url->Port;
  if (port.empty()) port = url->Scheme == "https" ? "443" : "80";
  const std::string key =
      (url->Host.find(':') != std::string::npos ? "[" + url->Host + "]" : url->Host) + ":" + port;
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    // The comparison is strict: an answer exactly 5 s old is asked for again. Failures are kept as
    // long as successes.
    if (it != cache_.end() && clock_.Mono() - it->second.at < kKeep) return it->second.ok;
  }
  const bool ok = dial_(url->Host, port, kDialLimit);
  std::lock_guard lk(mu_);
  // Stamped after the dial, so a slow probe does not use up part of the time its answer is kept.
  cache_[key] = reachResult{ok, clock_.Mono()};
  return ok;
}

// ---- Spawns ----

std::function<std::optional<agent::Spec>(const std::string&)> otherAgentFor(
    const agent::Catalog& cat, const std::string& root, Reachability& reach) {
  // The catalog is copied: the chooser may outlive the caller's reference.
  return [cat, root, &reach](const std::string& id) -> std::optional<agent::Spec> {
    // The checks go from local to remote, so the endpoint is dialled only for an agent that could
    // otherwise start. reach is held by reference and has to outlive the returned function, unlike
    // the copied catalog and root.
    const agent::Spec* spec = cat.Find(id);
    if (spec == nullptr || !agent::Available(*spec)) return std::nullopt;
    if (!session::TrustedFor(root, *spec)) return std::nullopt;
    if (!spec->API.BaseURL.empty() && !reach.endpointReachable(spec->API.BaseURL)) {
      return std::nullopt;
    }
    return *spec;
  };
}

SpawnChoice routeSpawnChoice(const agent::Catalog& cat, const std::string& root,
                             const std::string& task, Reachability& reach) {
  auto [policy, own] = cat.RoutingFor(root);
  (void)own;
  if (policy.Mode != agent::kRoutingAuto) return {};
  // With no agent and no model named, this resolves to the project's defaults, which are what the
  // helper would run without routing.
  agent::Resolved r = cat.Resolve(root, "", "");
  if (!r.ok) return {};
  route::Router router = route::New(policy);
  route::Request req{.Kind = std::string(agent::kKindSpawn),
                     .Text = task,
                     .Spec = r.spec,
                     .Model = r.model,
                     .OtherAgent = {}};
  // Without CrossAgent the chooser stays an empty function, so no endpoint is probed from here.
  if (policy.CrossAgent) req.OtherAgent = otherAgentFor(cat, root, reach);
  SpawnChoice out;
  // Agent and model keep the defaults even when a rule applies; the routed model is in the
  // decision. With default "ms" and a rule choosing "mt", model is "ms" and decision.Model is
  // "mt".
  out.agent = r.spec.ID;
  out.model = r.model;
  out.decision = router.Decide(req);
  return out;
}

// ---- Panes ----

PaneRouteView paneRoute(const agent::Catalog& cat, const workspace::Pane* pane) {
  if (pane == nullptr || !pane->IsAgent() || pane->Routed.empty()) return {};
  // Filled before the catalog is consulted, so a pane whose agent has gone from it still shows its
  // rule and former model, just without a direction.
  PaneRouteView v{pane->Routed, pane->RoutedFrom, pane->RoutedFromAgent, ""};
  const agent::Spec* spec = cat.Find(pane->Agent);
  if (spec == nullptr) return v;
  const agent::Spec* from_spec = spec;
  // The former model is looked up in the agent it belonged to. If the catalog lacks that agent,
  // the pane's own agent's models are tried instead.
  if (!pane->RoutedFromAgent.empty() && pane->RoutedFromAgent != pane->Agent) {
    if (const agent::Spec* s = cat.Find(pane->RoutedFromAgent)) from_spec = s;
  }
  const agent::Model* now = modelOf(*spec, pane->Model);
  const agent::Model* from = modelOf(*from_spec, pane->RoutedFrom);
  // Rank 0 stands for a model that was not found or has no known tier. A direction needs both
  // ranks above 0: from top to small gives "down", while equal or unknown ranks leave it empty.
  const int now_rank = now != nullptr ? route::tierRank(now->Tier) : 0;
  const int from_rank = from != nullptr ? route::tierRank(from->Tier) : 0;
  if (now_rank > 0 && from_rank > 0 && now_rank < from_rank) {
    v.route = "down";
  } else if (from_rank > 0 && from_rank < now_rank) {
    v.route = "up";
  }
  return v;
}

// ---- The routing view ----

std::string describeWhen(const agent::RuleMatch& when) {
  // Clauses keep this order whatever the rule sets. A word bound of 0 is no condition: MinWords 3
  // with Kind "spawn" gives "it is at least 3 words, and it is a spawn".
  std::vector<std::string> clauses;
  if (!when.Task.empty()) clauses.push_back("the task matches /" + when.Task + "/");
  if (when.MinWords > 0) clauses.push_back(fmt::format("it is at least {} words", when.MinWords));
  if (when.MaxWords > 0) clauses.push_back(fmt::format("it is at most {} words", when.MaxWords));
  if (!when.Files.empty()) {
    clauses.push_back("it names a file like " + base::Join(when.Files, " or "));
  }
  if (!when.Kind.empty()) clauses.push_back("it is a " + when.Kind);
  if (!when.Agent.empty()) clauses.push_back("it runs on " + when.Agent);
  if (clauses.empty()) return "always";
  return base::Join(clauses, ", and ");
}

std::string routeNote(const std::string& model, const agent::Spec& spec) {
  bool any_tier = false;
  // One ranked model is enough to go on. A tier the router does not know, such as "fast", ranks 0
  // and does not count.
  for (const agent::Model& m : spec.Models) any_tier = any_tier || route::tierRank(m.Tier) > 0;
  if (!any_tier) {
    return "None of " + spec.Name +
           "'s models has a tier, so routing has nothing to choose between. A model's tier can be "
           "given in agents.json.";
  }
  if (const agent::Model* m = modelOf(spec, model); m != nullptr && route::tierRank(m->Tier) > 0) {
    return "";
  }
  return "Routing leaves " + spec.Name + "'s " + modelLabel(spec, model) +
         " alone, since how capable it is is not known here. Choose a model for the run to let "
         "routing choose smaller or stronger ones.";
}

std::string crossAgentNoteFor(const agent::Catalog& cat, const agent::RoutingPolicy& policy) {
  if (!policy.CrossAgent) return "";
  for (const agent::RoutingRule& rule : rulesOf(policy)) {
    // Only rules naming both an agent and a model are examined. The first one found lacking ends
    // the search, so later problems show once it is mended.
    if (rule.Agent.empty() || rule.Model.empty()) continue;
    const agent::Spec* spec = cat.Find(rule.Agent);
    if (spec == nullptr) continue;
    const std::string named = "Rule '" + rule.Name + "' names ";
    // Only an agent this build can start has the address field to send the
    // user to; a rule naming one it cannot start is told by the picker.
    if (spec->ID == "openai-compatible" && spec->Runner == agent::kRunnerAPI &&
        spec->API.BaseURL.empty() && agent::NotInThisBuild(*spec).empty()) {
      return named + spec->Name + ", which has no address yet; give it one in Settings › Agents.";
    }
    // Comes after the address check, so an agent without an address is reported for that before
    // its models are looked at.
    const agent::Model* m = modelOf(*spec, rule.Model);
    if (m == nullptr) return named + rule.Model + ", which " + spec->Name + " does not offer.";
    if (route::tierRank(m->Tier) == 0) {
      return named + spec->Name + "'s " + modelLabel(*spec, rule.Model) +
             ", which has no tier yet; give it one in agents.json.";
    }
  }
  return "";
}

RoutingView routingOf(const agent::Catalog& cat, const std::string& root) {
  RoutingView v;
  v.every = routingChoiceOf(cat.Routing);
  auto [policy, own] = cat.RoutingFor(root);
  if (own && !root.empty()) v.project = routingChoiceOf(policy);
  v.builtIn = !policy.Rules.has_value();
  v.crossAgent = policy.CrossAgent;

  std::vector<route::RuleStat> stats;
  // Keeps a history that could not be read, where the counts stay unset, apart from a rule that
  // has no entries, which gets 0 and 0.
  bool counted = false;
  if (auto dir = store::Dir()) {
    auto [entries, err] = route::ReadLog(*dir);
    if (!err) {
      stats = route::Stats(entries);
      counted = true;
    }
  }
  for (const agent::RoutingRule& rule : rulesOf(policy)) {
    RuleView r;
    r.name = rule.Name;
    r.choice = rule.Model.empty() ? rule.Tier : rule.Agent + " · " + rule.Model;
    r.when = describeWhen(rule.When);
    if (counted) {
      r.kept = 0;
      r.overridden = 0;
      // Counts are joined to rules by name, so two rules of the same name show the same numbers.
      for (const route::RuleStat& s : stats) {
        if (s.Rule != rule.Name) continue;
        r.kept = s.Kept;
        r.overridden = s.Overridden;
        break;
      }
    }
    v.rules.push_back(std::move(r));
  }

  // What keeps the default model from being routed matters only under an auto policy and comes
  // first. The cross-agent note fills in when that is empty, whatever the mode.
  if (policy.Mode == agent::kRoutingAuto) {
    agent::Resolved r = cat.Resolve(root, "", "");
    if (r.ok) v.note = routeNote(r.model, r.spec);
  }
  if (v.note.empty()) v.note = crossAgentNoteFor(cat, policy);
  if (auto path = agent::ConfigPath()) v.config = *path;
  return v;
}

base::Json RoutingViewJSON(const RoutingView& view) {
  base::Json j = base::Json::object();
  j["every"] = routingChoiceJSON(view.every);
  if (view.project) j["project"] = routingChoiceJSON(*view.project);
  if (view.rules.empty()) {
    j["rules"] = nullptr;
  } else {
    base::Json rules = base::Json::array();
    for (const RuleView& r : view.rules) {
      base::Json rj = base::Json::object();
      rj["name"] = r.name;
      rj["choice"] = r.choice;
      rj["when"] = r.when;
      // A count of 0 is left out just like an unset one, so a reader of the JSON cannot tell the
      // two apart.
      if (r.kept.value_or(0) != 0) rj["kept"] = *r.kept;
      if (r.overridden.value_or(0) != 0) rj["overridden"] = *r.overridden;
      rules.push_back(std::move(rj));
    }
    j["rules"] = std::move(rules);
  }
  j["builtIn"] = view.builtIn;
  if (!view.note.empty()) j["note"] = view.note;
  if (view.crossAgent) j["crossAgent"] = true;
  if (!view.config.empty()) j["config"] = view.config;
  return j;
}

void InstallRoutingCommands(ControlHub& hub) {
  // Both handlers work on files, and setRoutingCmd also waits for an answer from the loop, so they
  // run as tasks.
  hub.AddCommands({
      {.name = "setRouting",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = setRoutingCmd},
      {.name = "clearRoutingLog",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = clearRoutingLogCmd},
  });
}

}  // namespace quillmoor::server
