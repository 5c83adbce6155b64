// The agents overview (every pane of every open project, the ones waiting on
// a person first), and the commands that save an API agent's address and the
// default agent, refreshing the picker's catalog afterwards.
#include <algorithm>

#include "agent/agents_file.h"
#include "agent/availability.h"
#include "agent/builtins.h"
#include "agent/catalog.h"
#include "base/fs.h"
#include "layout/tree.h"
#include "server/bgviews.h"
#include "server/commands.h"
#include "server/desk_impl.h"
#include "server/history.h"
#include "server/snapshot.h"
#include "server/waiting.h"

namespace quillmoor::server {

namespace {

using base::Json;

// Lower ranks sort nearer the top of the overview. Any word not listed here, the empty string
// included, gets 4 and so lands after "starting".
int overviewRank(std::string_view activity) {
  if (activity == "waiting" || activity == "blocked") return 0;
  if (activity == "working") return 1;
  if (activity == "idle") return 2;
  if (activity == "starting") return 3;
  return 4;
}

// Gives a folder name to show when a project has none: "/srv/app" becomes "app". A path of one
// character, such as "/", is returned whole, because cutting after its slash would leave nothing
// to show.
std::string lastElement(const std::string& root) {
  std::string clean = base::CleanPath(root);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos || clean.size() == 1 ? clean : clean.substr(slash + 1);
}

// The two sort keys are kept beside the finished JSON, so sorting never has to read them back out
// of the view.
struct OverviewRow {
  int rank = 0;
  std::string project;
  Json view;
};

// Empty text and text that does not parse both become a JSON null, so one bad value cannot stop
// the whole overview from being sent.
Json parsedOrNull(const std::string& text) {
  if (text.empty()) return Json();
  auto v = base::Parse(text);
  return v ? *v : Json();
}

// Builds the message afresh from the workspace on each call, so it belongs on the loop. Both
// callers see to that: the command runs there, and the task posts its second send back.
void sendAgentsTo(DeskViews::Impl& d, ControlClient& c) {
  d.hub.Send(c, AgentsMessage(d.ws, d.clock.Now()));
}

// ---- Commands ----

void agentsCmd(CommandContext& ctx, const Command&) {
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  sendAgentsTo(*d, *ctx.window);
  auto now = d->clock.Mono();
  // The time of the last read is held by the desk, not by the window, so a second window asking
  // within git_every gets just the overview sent above. The stamp is set before the task starts,
  // so requests arriving right behind this one do not start another read.
  if (d->git_all_at && now - *d->git_all_at < d->opts.git_every) return;
  d->git_all_at = now;
  // The task holds the desk weakly, so a queued task does not keep a closed desk alive. The window
  // is held strongly because the second overview still has to be sent to it.
  std::weak_ptr<DeskViews::Impl> weak = d;
  std::shared_ptr<ControlClient> window = ctx.window;
  d->hub.Spawn([weak, window](std::stop_token) {
    auto me = weak.lock();
    if (!me) return;
    me->hub.GuardFor(nullptr, "reading every project's checkouts", [&] {
      ControlHub* hub = &me->hub;
      // The read happens on this task, but what it hands back is posted to the loop, where the
      // workspace is used.
      me->ws.RefreshGit([hub](std::function<void()> fn) { hub->Post(std::move(fn)); });
    });
    // Posted after every result, so the second overview shows them.
    me->hub.Post([weak, window] {
      // The desk is looked up again because it may have gone between the posting and the running
      // of this step.
      if (auto again = weak.lock()) sendAgentsTo(*again, *window);
    });
  });
}

void refreshAgentsCmd(CommandContext& ctx, const Command&) {
  if (auto d = DeskOf(ctx.hub)) d->RefreshAgents(d);
}

// The error key is present only on failure, so a frame without it means the address was saved.
std::string addressFrame(const std::string& id, const std::string& address,
                         const std::string& error) {
  Json j = Json::object();
  j["type"] = "agentAddress";
  j["id"] = id;
  j["address"] = address;
  if (!error.empty()) j["error"] = error;
  return base::MarshalCompact(j);
}

// Words the notice for three outcomes: a new address, an address removed from "openai-compatible",
// and any other agent going back to its built-in endpoint.
std::string addressNotice(const std::string& address, agent::Spec spec) {
  const std::string& n = spec.Name;
  if (!address.empty()) {
    // The spec still carries the address from before the save. The new one is written into this
    // copy so that the key checks below judge the address now in use.
    spec.API.BaseURL = address;
    std::string out = n + " now talks to " + MaskAddress(address);
    if (agent::NeedsNoKey(spec)) {
      out += ", which is on this machine and needs no key";
    } else if (!agent::keyIsSet(spec, agent::defaultKeysFile())) {
      out += ", and needs a key before it can be used: set one under API keys…";
    }
    return out + "; panes already running keep the old address until they are restarted";
  }
  if (spec.ID == "openai-compatible") {
    return n + " has no address now, and is not offered until it is given one";
  }
  return n + " talks to its vendor's own endpoint again; panes already running keep the old "
             "address until they are restarted";
}

constexpr std::string_view kRelayAddress =
    "An API agent's address is changed on the machine Quillmoor runs on, not from a window reached "
    "through the relay: the key stored there goes wherever the address says";

// Runs on a task of its own: one question to the loop, then the save.
void setAgentAddressCmd(CommandContext& ctx, const Command& c) {
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  ControlClient& w = *ctx.window;
  std::string address = base::TrimSpace(c.text);
  // Each reply repeats the agent's id and the trimmed address, so the window can tell which
  // request it answers.
  auto answer = [&](const std::string& error) {
    ctx.hub.Send(w, addressFrame(c.id, address, error));
  };
  // The command table lets full relay devices call this command, so the refusal has to happen
  // here, before anything is looked up or saved.
  if (w.remote()) {
    answer(std::string(kRelayAddress));
    ctx.hub.Notify(w, kRelayAddress, true);
    return;
  }
  workspace::Workspace* ws = &d->ws;
  // The lookup runs on the loop and hands back a copy of the spec, since the pointer from Find
  // leads into a catalog that ends with the lambda. The outer optional is empty when the loop gave
  // no answer, the inner one when no agent has this id.
  auto found = ctx.loop.Ask<std::optional<agent::Spec>>(
      [ws, id = c.id]() -> std::optional<agent::Spec> {
        agent::Catalog cat = ws->Catalog();
        const agent::Spec* s = cat.Find(id);
        return s ? std::optional<agent::Spec>(*s) : std::nullopt;
      });
  if (!found) return;
  if (!*found) return answer("there is no agent called " + base::Quote(c.id));
  const agent::Spec& spec = **found;
  // An agent qualifies if it uses the API runner and already has a base URL. "openai-compatible"
  // qualifies without one, as otherwise it could never be given its first address.
  bool addressable = spec.Runner == agent::kRunnerAPI &&
                     (spec.ID == "openai-compatible" || !spec.API.BaseURL.empty());
  if (!addressable) {
    return answer(spec.Name +
                  " talks to its vendor's own endpoint; its address is changed with `quillmoor "
                  "keys endpoint " +
                  spec.ID + " <address>`");
  }
  // An empty address asks to go back to the built-in one, which only an agent whose id is among
  // the built-ins has.
  if (address.empty()) {
    bool builtin = false;
    for (const agent::Spec& b : agent::Builtins()) builtin = builtin || b.ID == spec.ID;
    if (!builtin) {
      return answer(spec.Name +
                    " is an agent of your own and has no other address to fall back on; type the "
                    "one it should use, as in http://127.0.0.1:11434/v1");
    }
  }
  auto path = agent::ConfigPath();
  if (!path) return answer(path.error().Text());
  base::Status saved;
  {
    // setAgentDefaultCmd takes the same lock and writes under the same config directory, so the
    // two saves cannot overlap. The block ends the lock before any reply is sent.
    std::lock_guard lk(d->agents_file_mu);
    saved = agent::SetBaseURL(base::DirName(*path), spec.ID, address);
  }
  if (!saved) return answer(saved.error().Text());
  answer("");
  ctx.hub.Notify(w, addressNotice(address, spec), false);
  std::weak_ptr<DeskViews::Impl> weak = d;
  // This handler runs on a task, so the refresh is posted to the loop, and only once the save has
  // succeeded.
  ctx.hub.Post([weak] {
    if (auto me = weak.lock()) me->RefreshAgents(me);
  });
}

// Everything the handler needs from the workspace, gathered in one visit to the loop so that the
// task never reads the workspace itself.
struct DefaultFacts {
  std::string root;
  bool known = false;
};

void setAgentDefaultCmd(CommandContext& ctx, const Command& c) {
  auto d = DeskOf(ctx.hub);
  if (!d) return;
  ControlClient& w = *ctx.window;
  workspace::Workspace* ws = &d->ws;
  auto facts = ctx.loop.Ask<DefaultFacts>([ws, agent_id = c.agent] {
    DefaultFacts f;
    f.root = ws->ActiveRoot();
    // An empty id is a request to clear the default, so it counts as known without a lookup.
    f.known = agent_id.empty() || ws->Catalog().Find(agent_id) != nullptr;
    return f;
  });
  if (!facts) {
    ctx.hub.Notify(w,
                   "The default agent was not saved: Quillmoor is closing, or could not look the "
                   "agent up; try again",
                   true);
    return;
  }
  if (!facts->known) {
    ctx.hub.Notify(w, "There is no agent called " + base::Quote(c.agent), true);
    return;
  }
  // An empty root stands for every project, both in the save and in the wording of the notice.
  // Either field saying "all" selects it.
  std::string root, scope = "every project";
  if (c.target != "all" && c.kind != "all") {
    // Without this check an empty active root would be passed on to the save and set the default
    // for every project instead of one.
    if (facts->root.empty()) {
      ctx.hub.Notify(w, "There is no project open to set a default for", true);
      return;
    }
    root = facts->root;
    scope = lastElement(root);
  }
  auto path = agent::ConfigPath();
  base::Status saved;
  // A missing config path is folded into the save status, so both failures reach the window
  // through the one notice below.
  if (!path) {
    saved = base::Unexpected(path.error());
  } else {
    std::lock_guard lk(d->agents_file_mu);
    saved = agent::SetDefaults(base::DirName(*path), root,
                               agent::Defaults{.Agent = c.agent, .Model = c.model, .Routing = std::nullopt});
  }
  if (!saved) {
    ctx.hub.Notify(w, "Could not save the default agent: " + saved.error().Text(), true);
    return;
  }
  std::string notice;
  if (c.agent.empty()) {
    notice = root.empty() ? "Cleared the default agent for every project"
                          : "Cleared the default agent for " + scope +
                                ", which now runs the default for every project";
  } else {
    // With agent "a1", model "m2" and root "/srv/app" this reads "a1 · m2 is now the default for
    // app".
    notice = c.agent + (c.model.empty() ? "" : " · " + c.model) + " is now the default for " +
             scope;
  }
  ctx.hub.Notify(w, notice, false);
  std::weak_ptr<DeskViews::Impl> weak = d;
  ctx.hub.Post([weak] {
    if (auto me = weak.lock()) me->RefreshAgents(me);
  });
}

}  // namespace

// Walks the panes of each open tab, builds one JSON row per pane, then sorts the rows. It reads
// live workspace state throughout, so it must run on the loop.
std::string AgentsMessage(workspace::Workspace& ws, base::Clock::WallTime now) {
  std::string focused;
  if (workspace::Tab* t = ws.CurrentTab()) focused = t->Focus;
  std::map<std::string, std::string> names;
  // Keyed by the cleaned root, and looked up the same way below, so two spellings of one path
  // still find the project's name.
  for (const workspace::Project& pr : ws.Projects()) names[base::CleanPath(pr.Root)] = pr.Name;

  std::vector<OverviewRow> rows;
  for (const auto& tab : ws.Tabs()) {
    if (!tab->Tree) continue;
    for (const std::string& id : tab->Tree->Panes()) {
      auto p = ws.Pane(id);
      if (!p) continue;
      std::shared_ptr<workspace::PaneRuntime> rt = ws.Runtime(p);
      auto [st, detail] = ws.PaneStatus(p);
      std::string status = DeskStatusWord(static_cast<int>(st));
      std::string activity = ws.PaneActivity(p);
      Json v = Json::object();
      v["paneId"] = p->ID;
      v["tabId"] = tab->ID;
      v["tab"] = tab->Title;
      if (tab->Named) v["tabNamed"] = true;
      v["root"] = tab->Root;
      std::string project;
      if (auto it = names.find(base::CleanPath(tab->Root)); it != names.end()) project = it->second;
      // Covers both a tab whose root matches no open project and a project with an empty name.
      if (project.empty()) project = lastElement(tab->Root);
      v["project"] = project;
      v["name"] = p->Name;
      auto git = ws.GitOf(id);
      v["branch"] = git ? git->Branch : std::string();
      v["kind"] = p->IsAgent() ? "agent" : "shell";
      // The row's agent badge, for panes of every project (the window's
      // state holds only the project on show).
      if (p->IsAgent() && !p->Agent.empty()) {
        v["agent"] = p->Agent;
        if (!p->Model.empty()) v["model"] = p->Model;
      }
      if (!p->Role.empty()) v["role"] = p->Role;
      v["status"] = status;
      v["activity"] = activity;
      v["detail"] = detail;
      if (rt && rt->Transport() == workspace::kTransportStructured) v["structured"] = true;
      if (ws.PaneFailed(p).second) v["failed"] = true;
      std::string since;
      // A default-constructed time means no status change has been recorded, and "for" then stays
      // an empty string.
      if (rt && rt->StatusSince() != base::Clock::WallTime{}) {
        since = humanAgo(now - rt->StatusSince());
      }
      v["for"] = since;
      // Changed and untracked files are added together: 3 dirty and 2 untracked give 5. A pane
      // without git facts reports 0.
      v["dirty"] = git ? static_cast<int64_t>(git->Git.Dirty + git->Git.Untracked) : 0;
      v["active"] = id == focused;
      // The parent is named only while its pane still exists, so a row never points at a pane that
      // is gone.
      if (!p->Parent.empty() && ws.Pane(p->Parent)) v["parent"] = p->Parent;
      std::string waiting;
      // A question takes precedence over a permission request. If the runtime is missing or
      // neither view is found, the text stays empty and the key is left out.
      if (st == session::Status::kWaiting && rt) {
        workspace::WaitingOn wo = rt->Waiting();
        WaitingViews views = waitingViews(wo.Detail, wo.ToolInput);
        if (views.ask) {
          waiting = "asking a question";
        } else if (views.permission) {
          waiting = views.permission->summary;
        }
      } else if (st == session::Status::kBlocked) {
        waiting = "blocked: " + detail;
      }
      if (!waiting.empty()) v["waiting"] = waiting;
      if (rt) {
        workspace::BackgroundWork bg = rt->Background();
        // A scratch view, used only to get the background fields worked out by FillBackground. Its
        // two JSON texts are parsed again so that they nest as values and not as quoted strings.
        PaneView pv;
        FillBackground(pv, bg.Tasks, bg.Verified, bg.Running, bg.Ended);
        if (pv.background != 0) v["background"] = pv.background;
        if (!pv.background_work_json.empty()) {
          v["backgroundWork"] = parsedOrNull(pv.background_work_json);
        }
        if (!pv.background_ended_json.empty()) {
          v["backgroundEnded"] = parsedOrNull(pv.background_ended_json);
        }
        if (pv.background_unverified != 0) v["backgroundUnverified"] = pv.background_unverified;
      }
      // The rank comes from the activity word, not from the status word sent beside it.
      rows.push_back({overviewRank(activity), project, std::move(v)});
    }
  }
  // Rank comes before project name, so a waiting pane in "zeta" precedes a working one in "alpha".
  // The sort is stable, so panes equal on both keep their tab and pane order.
  std::stable_sort(rows.begin(), rows.end(), [](const OverviewRow& a, const OverviewRow& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.project < b.project;
  });
  Json m = Json::object();
  m["type"] = "agents";
  // With no panes, items is sent as null and not as an empty array, so a reader must accept both
  // forms.
  if (rows.empty()) {
    m["items"] = nullptr;
  } else {
    Json items = Json::array();
    for (auto& r : rows) items.push_back(std::move(r.view));
    m["items"] = std::move(items);
  }
  return base::MarshalCompact(m);
}

// The first two handlers use the desk directly and so run on the loop. The two that save run as
// tasks, because they wait for an answer from the loop and write files, which would hold the loop
// up.
void InstallAgentCommands(ControlHub& hub) {
  hub.AddCommands({
      {.name = "agents", .runs = Runs::kLoop, .relay = relay::kFullDevices, .handler = agentsCmd},
      {.name = "refreshAgents",
       .runs = Runs::kLoop,
       .relay = relay::kFullDevices,
       .handler = refreshAgentsCmd},
      {.name = "setAgentAddress",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = setAgentAddressCmd},
      {.name = "setAgentDefault",
       .runs = Runs::kTask,
       .relay = relay::kFullDevices,
       .handler = setAgentDefaultCmd},
  });
}

}  // namespace quillmoor::server
