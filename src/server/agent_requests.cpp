#include "server/agent_requests.h"

#include <memory>
#include <optional>

#include "agent/catalog.h"
#include "hooks/pane_client.h"
#include "base/fs.h"
#include "server/baton.h"
#include "server/loop.h"
#include "server/routing.h"
#include "server/worktrees.h"
#include "store/prefs.h"
#include "workspace/baton.h"
#include "workspace/helper_worktree.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

const base::Error& shuttingDown() {
  static const base::Error e = base::Error::New("the workspace is shutting down");
  return e;
}

// What the first step on the loop found: the start folder, or a refusal.
struct Checked {
  std::string folder;
  std::string root;  // the project the helper joins, whose routing policy applies
  base::Error err;
  hooks::SpawnRequest req;  // with the role's agent and model
};

}  // namespace

base::Result<std::pair<std::string, std::string>> chooseInRole(
    const agent::Catalog& cat, const std::string& asking_role, const std::string& role,
    const std::string& agent, const std::string& model, const std::string& default_agent) {
  auto r = cat.CheckRole(role);
  if (!r) return base::Unexpected(r.error());
  if (auto st = cat.MayStart(asking_role, role); !st) return base::Unexpected(st.error());
  return cat.Choose(*r, agent, model, default_agent);
}

base::Status applyRole(workspace::Workspace& ws, hooks::SpawnRequest& req) {
  if (!req.Role.empty() && req.Shell) {
    return base::Unexpected(base::Error::New("a role is for an agent, and -shell starts a shell"));
  }
  std::string asking;
  if (!req.Parent.empty()) {
    auto parent = ws.Pane(req.Parent);
    if (parent) {
      asking = parent->Role;
    } else if (!req.Role.empty()) {
      return base::Unexpected(
          base::Errorf("the pane {} that asked is not open, so its role cannot be checked",
                       base::Quote(req.Parent)));
    }
  }
  agent::Catalog cat = ws.Catalog();
  if (!req.Role.empty()) {
    const std::string default_agent = ws.SpawnTarget(req.Parent, "", "", "").first;
    auto chosen = chooseInRole(cat, asking, req.Role, req.Agent, req.Model, default_agent);
    if (!chosen) return base::Unexpected(chosen.error());
    std::tie(req.Agent, req.Model) = *chosen;
    return base::Ok();
  }
  if (req.Shell) return base::Ok();
  return cat.MayStart(asking, "");
}

namespace {

// What a spawn carries from its checks to its start.
struct SpawnRest {
  SpawnDeps d;
  hooks::SpawnRequest req;
  std::string folder;  // the start folder the loop chose
  std::optional<handoff> baton;
  std::optional<workspace::ApprovedTarget> approved;
  workspace::SpawnOptions o;
};

// The checks and choices before the start: a refusal, or what the start
// needs and, for a baton that leaves its company, the question to ask.
struct Prepared {
  std::shared_ptr<SpawnRest> rest;
  std::optional<ApprovalInfo> ask;
};

base::Result<Prepared> prepareSpawn(const SpawnDeps& d, hooks::SpawnRequest req) {
  auto tab = hooks::CleanTabName(req.Tab);
  if (!tab) return base::Unexpected(tab.error());
  req.Tab = *tab;

  workspace::Workspace* ws = d.ws;
  auto checked = d.loop->Ask<Checked>([ws, req]() mutable {
    Checked c;
    std::tie(c.folder, c.root) = ws->spawnPlace(req.Parent, "");
    auto fail = [&c](base::Error e) {
      c.err = std::move(e);
      return c;
    };
    if (auto st = applyRole(*ws, req); !st) return fail(st.error());
    if (auto st = ws->HelperRoom(req.Parent); !st) return fail(st.error());
    if (!req.Shell) {
      if (auto spec = ws->AgentSpec(req.Agent); !spec) return fail(spec.error());
    }
    if (req.Record) {
      if (req.Shell) {
        return fail(
            base::Error::New("-record needs an agent: a shell reports no events to record"));
      }
      auto prefs = store::ReadPrefs();
      if (!prefs || !prefs->recordingAcknowledged) {
        return fail(base::Error::New(
            "recording has not been turned on in the window yet; turn it on for any pane from its "
            "header or the command palette, which says what is stored, and -record works from "
            "then on"));
      }
    }
    c.req = std::move(req);
    return c;
  });
  if (!checked) return base::Unexpected(shuttingDown());
  if (checked->err) return base::Unexpected(checked->err);
  req = std::move(checked->req);

  auto rest = std::make_shared<SpawnRest>();
  Prepared out;
  std::optional<handoff>& baton = rest->baton;
  workspace::SpawnOptions& o = rest->o;
  if (!req.Baton.empty()) {
    if (req.Shell) {
      return base::Unexpected(base::Error::New("a baton starts an agent, and -shell does not"));
    }
    auto resolved = resolveBaton(*ws, req.Parent, req.Baton);
    if (!resolved) return base::Unexpected(resolved.error());
    baton = std::move(*resolved);
  }

  // A helper nobody chose an agent or model for may be routed; off the loop,
  // as a cross-agent rule may wait for an endpoint to answer. The choice is
  // settled before the baton's company is checked, so that check sees it.
  if (d.reach != nullptr && !req.Shell && req.Agent.empty() && req.Model.empty()) {
    SpawnChoice choice = routeSpawnChoice(ws->Catalog(), checked->root, req.Task, *d.reach);
    if (choice.decision.Routed) {
      req.Agent = choice.decision.Agent.empty() ? choice.agent : choice.decision.Agent;
      req.Model = choice.decision.Model;
      o.Routed = choice.decision.Rule;
      o.RoutedFrom = choice.model;
      if (!choice.decision.Agent.empty()) o.RoutedFromAgent = choice.agent;
    }
  }
  if (baton) {
    // Where the helper will work: the start folder, or its branch's worktree.
    const std::string start = checked->folder;
    const std::string planned =
        req.Branch.empty() ? start : workspace::PlannedWorktree(start, req.Branch);
    auto verdict = d.loop->Ask<BatonVerdict>([ws, h = *baton, r = req, planned, start] {
      return batonChange(*ws, h, r.Parent, planned, start, r.Branch, r.Agent, r.Model, r.Task);
    });
    if (!verdict) return base::Unexpected(shuttingDown());
    if (!verdict->change.empty()) {
      if (!req.BatonElsewhere) {
        return base::Unexpected(base::Error::New(
            "this baton would be sent to a different company (" + verdict->change +
            "). It holds what an agent worked out; add -baton-send-elsewhere to spawn to ask the "
            "user to allow it in the Quillmoor window"));
      }
      if (!d.hub) {
        return base::Unexpected(base::Error::New(
            "the baton was not sent: no Quillmoor window is open on this machine to ask "
            "whether it may be sent to another provider"));
      }
      out.ask = verdict->info;
    }
    rest->approved = verdict->approved;
  }
  rest->d = d;
  rest->req = std::move(req);
  rest->folder = checked->folder;
  out.rest = std::move(rest);
  return out;
}

// Makes the helper's worktree when it has a branch, and starts its pane.
base::Result<hooks::SpawnResult> startSpawn(SpawnRest& s) {
  const SpawnDeps& d = s.d;
  workspace::Workspace* ws = d.ws;
  const hooks::SpawnRequest& req = s.req;
  std::optional<handoff>& baton = s.baton;
  workspace::SpawnOptions& o = s.o;

  // A helper on a branch works in a worktree of its own, made (or reused)
  // under the repository's lock, which is held until the pane has started or
  // failed. Only what was made now is discarded on a failure.
  std::unique_lock<std::mutex> repo;
  std::string top;
  workspace::MadeWorktree made;
  std::string folder = s.folder;
  if (!req.Branch.empty()) {
    repo = lockRepo(folder);
    top = gitRoot(folder);
    auto [m, st] = workspace::PrepareWorktreeNew(folder, req.Branch);
    if (!st) return base::Unexpected(st.error());
    made = std::move(m);
    folder = made.Path;
  }
  auto failed = [&](base::Error err) {
    if (top.empty() || !made.WorktreeCreated) return err;
    // A pane that opened there meanwhile keeps the worktree as it is.
    auto [working, answered] = paneWorkingIn(*d.loop, ws, made.Path);
    if (!answered) {
      return base::Errorf(
          "{} (its worktree {} was kept: whether a pane is working in it could not be told)", err,
          base::BaseName(made.Path));
    }
    if (working) return err;
    return workspace::DiscardMade(top, err, made);
  };

  o.Task = req.Task;
  o.Cwd = folder;
  o.Split = req.Split;
  o.TabName = req.Tab;
  o.Kind = req.Shell ? session::KindShell : session::KindAgent;
  o.Agent = req.Agent;
  o.Model = req.Model;
  o.Role = req.Role;
  o.Record = req.Record;
  o.SpawnedByAgent = true;
  if (baton) {
    auto prompt = ws->PrepareBaton(folder, req.Task, &baton->Scrubber, *baton);
    if (!prompt) return base::Unexpected(failed(prompt.error()));
    (void)recordSource(prompt->ID, baton->Source);
    o.Task = prompt->Task;
    o.Baton = *prompt;
    o.Approved = s.approved;
  }
  o.Branched = workspace::ReadBranch(folder);  // git, off the loop
  const std::string parent = req.Parent;
  auto started =
      d.loop->Ask<base::Result<std::string>>([ws, parent, o] { return ws->Spawn(parent, o); });
  if (!started) return base::Unexpected(shuttingDown());
  if (!*started) return base::Unexpected(failed(started->error()));
  if (d.changed) d.changed();
  hooks::SpawnResult res;
  res.PaneID = **started;
  res.Cwd = folder;
  res.Role = req.Role;
  if (o.Baton) {
    res.BatonID = o.Baton->ID;
    res.BatonPath = workspace::batonPath(o.Baton->ID);
  }
  return res;
}

}  // namespace

void HandleSpawn(const SpawnDeps& d, hooks::SpawnRequest req, std::stop_token stop,
                 hooks::SpawnReply reply) {
  auto p = prepareSpawn(d, std::move(req));
  if (!p) return reply(base::Unexpected(p.error()));
  if (!p->ask) return reply(startSpawn(*p->rest));
  // The user is asked; nothing waits for the answer. What follows a "Send
  // it" may take a while (a worktree, the loop), so it goes back to the
  // API's workers.
  ApproveElsewhere(*d.hub, std::move(stop), d.closing, *p->ask,
                   [rest = p->rest, reply](base::Status allowed) {
                     if (!allowed) return reply(base::Unexpected(allowed.error()));
                     if (rest->approved) rest->approved->ApprovalRequired = true;
                     reply.Continue([rest, reply] { reply(startSpawn(*rest)); });
                   });
}

std::string HandleContext(Loop& loop, std::function<std::string(const std::string&)> render,
                          const std::string& pane, std::chrono::milliseconds limit) {
  auto text =
      loop.AskFor<std::string>([render = std::move(render), pane] { return render(pane); }, limit);
  return text.value_or("");
}

}  // namespace quillmoor::server
