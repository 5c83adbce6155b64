// The windows' baton commands: makeBaton (a draft of a pane's baton for the
// person to edit), saveBaton, startFromBaton (a new agent pane starts from
// the edited text) and restartWithBaton (the same pane starts over from it).
//
// On the window's reader each command only settles which pane and agent it
// is about and whether the baton would leave its company, and refuses there;
// reading the conversation and git, scrubbing, waiting for an approval,
// making a worktree, saving and framing run on a task of their own. Changes
// to the model go back to the command loop and are waited for.

#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "baton/store.h"
#include "server/agent_choices.h"
#include "server/baton.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "server/worktrees.h"
#include "workspace/baton.h"
#include "workspace/handoff.h"
#include "workspace/helper_worktree.h"
#include "workspace/provider.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

constexpr std::string_view kMakingBaton = "while making a baton";
constexpr std::string_view kUsingBaton = "while using a baton";
constexpr std::string_view kNoAnswerDraft = "Quillmoor could not answer; try again";
constexpr std::string_view kNoAnswerUse =
    "Quillmoor could not answer; check quillmoor baton list before trying again";
constexpr std::string_view kNoReadableConversation =
    "This agent keeps no conversation Quillmoor can read. The baton has what git shows and the "
    "pane's task; write the goal, decisions and constraints yourself.";
constexpr std::string_view kSourceNotRecorded =
    "Saved the baton, but its source could not be recorded: sending it to another company will "
    "need -baton-send-elsewhere";
constexpr std::string_view kWaitingForDesk =
    "Waiting for you to allow this in the Quillmoor window on the computer.";

// What the baton commands of one hub work on.
struct BatonCommandsPart {
  workspace::Workspace* ws = nullptr;
};

// One command being answered: where its answers go.
struct BatonReply {
  ControlHub& hub;
  std::shared_ptr<ControlClient> window;
  std::string pane;  // as sent until resolved
  std::string cmd;
  std::string req;
};

int redactionTotal(const baton::Baton& b) {
  int n = 0;
  for (const auto& r : b.Redactions) n += r.Count;
  return n;
}

// The refusal of a command: a notice for the person, then batonError, the
// dialog's word that its request is over.
void batonFail(const BatonReply& r, std::string_view error) {
  r.hub.Notify(*r.window, error, true);
  base::Json j = base::Json::object();
  j["type"] = "batonError";
  j["paneId"] = r.pane;
  if (!r.req.empty()) j["req"] = r.req;
  j["cmd"] = r.cmd;
  j["error"] = std::string(error);
  r.hub.Send(*r.window, base::MarshalCompact(j));
}

// Runs fn; a panic in it is reported and the dialog told its request ended.
void batonSurvive(const BatonReply& r, std::string_view doing, const std::function<void()>& fn) {
  if (r.hub.GuardFor(r.window.get(), doing, fn)) return;
  base::Json j = base::Json::object();
  j["type"] = "batonError";
  j["paneId"] = r.pane;
  if (!r.req.empty()) j["req"] = r.req;
  j["cmd"] = r.cmd;
  j["error"] = "Quillmoor hit an internal error " + std::string(doing);
  r.hub.Send(*r.window, base::MarshalCompact(j));
}

// The pane a command is about: the one named, else the focused pane of the
// active tab (empty when there is no tab). None when the loop did not answer.
std::optional<std::string> batonPaneID(Loop& loop, workspace::Workspace* ws,
                                       const std::string& id) {
  if (!id.empty()) return id;
  return loop.Ask<std::string>([ws] {
    auto p = ws->FocusedPane();
    return p ? p->ID : std::string();
  });
}

// The agent a new pane would run: the one named, else the active project's
// default. None when the loop did not answer.
std::optional<base::Result<agent::Spec>> batonAgent(Loop& loop, workspace::Workspace* ws,
                                                    const std::string& id) {
  if (!id.empty()) return ws->AgentSpecByID(id);
  return loop.Ask<base::Result<agent::Spec>>([ws] { return ws->AgentSpec(""); });
}

base::Time batonClock() { return base::Time::FromSysUTC(std::chrono::system_clock::now()); }

std::string draftJSON(workspace::Workspace* ws, const std::string& pane, const std::string& req,
                      const workspace::BatonSource& src) {
  const baton::Baton b = src.Make(/*strict=*/false);
  const std::string& folder = src.Pane.Cwd;
  base::Json j = base::Json::object();
  j["type"] = "batonDraft";
  j["paneId"] = pane;
  if (!req.empty()) j["req"] = req;
  j["name"] = src.Pane.Name;
  j["agent"] = src.Pane.Agent;
  j["provider"] = workspace::BatonProviderShown(folder, src.Spec);

  const agent::Catalog cat = ws->Catalog();
  std::vector<agent::Spec> offered;
  for (const agent::Spec& spec : cat.Specs) {
    if (cat.listed(spec)) offered.push_back(spec);
  }
  base::Json agents = agentChoices(*ws, offered, batonClock());
  for (base::Json& choice : agents) {
    if (choice.contains("unavailable")) continue;
    const std::string id = choice.value("id", "");
    for (const agent::Spec& spec : offered) {
      if (spec.ID != id) continue;
      if (std::string p = workspace::BatonProviderShown(folder, spec); !p.empty()) {
        choice["provider"] = p;
      }
      break;
    }
  }
  if (!agents.empty()) j["agents"] = std::move(agents);
  if (!src.Pane.Model.empty()) j["model"] = src.Pane.Model;
  j["text"] = baton::Render(b);
  if (!src.Readable()) j["notes"] = base::Json::array({std::string(kNoReadableConversation)});
  j["dirty"] = !b.section(baton::kNotInCheckout).empty();
  j["isRepo"] = !gitRoot(folder).empty();
  j["scrubbed"] = redactionTotal(b);
  const std::vector<std::string> kinds = scrub::MarkKinds();
  if (!kinds.empty()) j["markKinds"] = kinds;
  return base::MarshalCompact(j);
}

void makeBatonCmd(CommandContext& ctx, const Command& c) {
  auto part = ctx.hub.parts().Of<BatonCommandsPart>();
  if (!part) return;
  workspace::Workspace* ws = part->ws;
  auto reply = std::make_shared<BatonReply>(
      BatonReply{ctx.hub, ctx.window, c.id, "makeBaton", c.req});
  Loop& loop = ctx.loop;
  batonSurvive(*reply, kMakingBaton, [&] {
    auto pane = batonPaneID(loop, ws, c.id);
    if (!pane) return batonFail(*reply, kNoAnswerDraft);
    reply->pane = *pane;
    auto src = ws->BatonSourceOf(*pane);
    if (!src) return batonFail(*reply, src.error().Text());
    bool started = reply->hub.SpawnFor(
        reply->window.get(), [reply, ws, source = std::move(*src)](std::stop_token) {
          batonSurvive(*reply, kMakingBaton, [&] {
            reply->hub.Send(*reply->window, draftJSON(ws, reply->pane, reply->req, source));
          });
        });
    if (!started) batonFail(*reply, kNoAnswerDraft);
  });
}

}  // namespace

base::Result<baton::Baton> finishBaton(const std::string& text,
                                       const workspace::BatonSource& source) {
  auto parsed = baton::Parse(text);
  if (!parsed) {
    return base::Unexpected(base::Error::New(
        "the baton's header between the two --- lines is missing; put it back, or make the "
        "baton again"));
  }
  baton::Baton b = source.Scrubber().ScrubBaton(*parsed);
  auto store = baton::Open();
  if (!store) return base::Unexpected(store.error());
  const base::Time now = batonClock();
  if (baton::ValidID(b.ID)) {
    // A stored baton is never overwritten: an edit of it is a new one.
    if (store->Load(b.ID)) b = b.Fork(now);
  } else {
    b.ID = baton::NewID(now);
  }
  if (b.Created.IsZero()) b.Created = now;
  return b;
}

namespace {

// What the task of a baton command carries from the reader.
struct BatonUse {
  std::shared_ptr<BatonReply> reply;
  workspace::Workspace* ws = nullptr;
  Loop* loop = nullptr;
  Command cmd;
  workspace::BatonSource source;
  std::optional<ApprovalInfo> approval;  // a relay window's change of company
};

// Tells the window its baton is saved (and which pane it started, if any).
void batonSaved(const BatonReply& r, const std::string& id, bool recorded, int scrubbed,
                const std::string& started) {
  if (!recorded) r.hub.Notify(*r.window, kSourceNotRecorded, true);
  base::Json j = base::Json::object();
  j["type"] = "batonSaved";
  j["paneId"] = r.pane;
  if (!r.req.empty()) j["req"] = r.req;
  j["cmd"] = r.cmd;
  j["id"] = id;
  j["path"] = workspace::batonPath(id);
  j["scrubbed"] = scrubbed;
  if (!started.empty()) j["started"] = started;
  r.hub.Send(*r.window, base::MarshalCompact(j));
}

// Saves the finished baton, or starts or restarts a pane from it.
void sendBaton(BatonUse& u, const baton::Baton& b) {
  BatonReply& r = *u.reply;
  const std::string task = base::TrimSpace(u.cmd.task);
  const std::string sourceAgent = u.source.Pane.Agent;
  const scrub::Scrubber scrubber = u.source.Scrubber();
  std::string id, started;
  bool recorded = true;
  if (r.cmd == "saveBaton") {
    if (auto saved = u.ws->SaveBaton(b); !saved) return batonFail(r, saved.error().Text());
    id = b.ID;
    recorded = recordSource(id, sourceAgent).has_value();
  } else if (r.cmd == "startFromBaton") {
    std::string folder = u.source.Pane.Cwd;
    const std::string branch = base::TrimSpace(u.cmd.branch);
    // Two worktree starts in one repository must not race: the lock is held
    // from before the worktree is looked up until the pane has started.
    std::unique_lock<std::mutex> repo;
    if (!branch.empty()) {
      repo = lockRepo(folder);
      auto wt = workspace::worktreeFor(folder, branch);
      if (!wt) return batonFail(r, wt.error().Text());
      folder = *wt;
    }
    auto prompt = u.ws->PrepareBaton(folder, task, &scrubber, b);
    if (!prompt) return batonFail(r, prompt.error().Text());
    id = prompt->ID;
    recorded = recordSource(id, sourceAgent).has_value();
    workspace::SpawnOptions o;
    o.Task = prompt->Task;
    o.Cwd = folder;
    o.Split = u.cmd.split;
    o.Agent = u.cmd.agent;
    o.Model = u.cmd.model;
    o.Baton = *prompt;
    o.Branched = workspace::ReadBranch(folder);  // git, off the loop
    workspace::Workspace* ws = u.ws;
    auto spawned = u.loop->Ask<base::Result<std::string>>([ws, from = r.pane, o] {
      auto id = ws->Spawn(from, o);
      if (id) ws->RevealPane(*id);
      return id;
    });
    if (!spawned) return;
    if (!*spawned) return batonFail(r, spawned->error().Text());
    started = **spawned;
    r.hub.MarkAsked();
  } else {
    auto prompt = u.ws->PrepareBaton(u.source.Pane.Cwd, task, &scrubber, b);
    if (!prompt) return batonFail(r, prompt.error().Text());
    id = prompt->ID;
    recorded = recordSource(id, sourceAgent).has_value();
    // The pane's old program ends off the loop: the answer comes when the
    // new one has started, and no thread waits for it meanwhile.
    workspace::Workspace* ws = u.ws;
    (void)u.loop->Post([ws, reply = u.reply, p = *prompt, id, recorded,
                        scrubbed = redactionTotal(b)] {
      ws->RestartWithBaton(reply->pane, p, p.Task,
                           [reply, id, recorded, scrubbed](base::Status restarted) {
                             if (!restarted) return batonFail(*reply, restarted.error().Text());
                             reply->hub.MarkAsked();
                             batonSaved(*reply, id, recorded, scrubbed, reply->pane);
                           });
    });
    return;
  }
  batonSaved(r, id, recorded, redactionTotal(b), started);
}

// A relay window's change of company is a question to the desk's windows,
// which holds no thread: the sending goes on as a new task after "Send it".
void useBaton(const std::shared_ptr<BatonUse>& u, std::stop_token st) {
  BatonReply& r = *u->reply;
  auto b = finishBaton(u->cmd.text, u->source);
  if (!b) return batonFail(r, b.error().Text());
  if (!u->approval) return sendBaton(*u, std::move(*b));
  u->approval->Gist = BatonGist(base::TrimSpace(u->cmd.task), *b);
  r.hub.Notify(*r.window, kWaitingForDesk, false);
  ApproveElsewhere(r.hub, std::stop_token{}, std::move(st), *u->approval,
                   [u, b = std::move(*b)](base::Status allowed) {
                     BatonReply& reply = *u->reply;
                     if (!allowed) return batonFail(reply, allowed.error().Text());
                     bool started =
                         reply.hub.SpawnFor(reply.window.get(), [u, b](std::stop_token) {
                           batonSurvive(*u->reply, kUsingBaton, [&] { sendBaton(*u, b); });
                         });
                     if (!started) batonFail(reply, kNoAnswerUse);
                   });
}

void batonCommandCmd(CommandContext& ctx, const Command& c) {
  auto part = ctx.hub.parts().Of<BatonCommandsPart>();
  if (!part) return;
  workspace::Workspace* ws = part->ws;
  auto reply = std::make_shared<BatonReply>(BatonReply{ctx.hub, ctx.window, c.id, c.cmd, c.req});
  Loop& loop = ctx.loop;
  batonSurvive(*reply, kUsingBaton, [&] {
    auto pane = batonPaneID(loop, ws, c.id);
    if (!pane) return batonFail(*reply, kNoAnswerUse);
    reply->pane = *pane;
    auto src = ws->BatonSourceOf(*pane);
    std::optional<base::Result<agent::Spec>> target;
    const bool start = c.cmd == "startFromBaton";
    if (start && src) {
      target = batonAgent(loop, ws, c.agent);
      if (!target) return batonFail(*reply, kNoAnswerUse);
    }
    if (!src) return batonFail(*reply, src.error().Text());
    if (target && !*target) return batonFail(*reply, target->error().Text());

    std::optional<ApprovalInfo> approval;
    if (start) {
      const agent::Spec& dest = **target;
      const std::string& folder = src->Pane.Cwd;
      const workspace::ProviderAnswer from =
          workspace::BatonProviderWith(folder, src->Spec, {}, {}, "");
      const workspace::ProviderAnswer to =
          workspace::targetProvider(folder, base::TrimSpace(c.branch), dest);
      const std::string reason =
          workspace::providerChange(src->Pane.Agent, from.first, dest.ID, to.first);
      if (!reason.empty() && !reply->window->remote() && !c.confirmed) {
        return batonFail(*reply, "this baton would be sent to a different company (" + reason +
                                     "); tick Send it there to do it");
      }
      // A relay window's tick does not count: the desk is asked.
      if (!reason.empty() && reply->window->remote()) {
        approval = ApprovalInfo{"A phone or other window reached through the relay",
                                dest.Name + " (" + shownSide(to) + ")",
                                "came from " + src->Spec.Name + " (" + shownSide(from) + ")", ""};
      }
    }
    auto use = std::make_shared<BatonUse>(
        BatonUse{reply, ws, &loop, c, std::move(*src), std::move(approval)});
    bool started = reply->hub.SpawnFor(reply->window.get(), [use](std::stop_token st) {
      batonSurvive(*use->reply, kUsingBaton, [&] { useBaton(use, st); });
    });
    if (!started) batonFail(*reply, kNoAnswerUse);
  });
}

}  // namespace

void InstallBatonCommands(ControlHub& hub, workspace::Workspace& ws) {
  hub.parts().Set<BatonCommandsPart>(
      std::make_shared<BatonCommandsPart>(BatonCommandsPart{.ws = &ws}));
  hub.AddCommands({
      {.name = "makeBaton",
       .runs = Runs::kReader,
       .relay = relay::kDeskText,
       .handler = makeBatonCmd},
      {.name = "saveBaton",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = batonCommandCmd},
      {.name = "startFromBaton",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = batonCommandCmd},
      {.name = "restartWithBaton",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = batonCommandCmd},
  });
}

void UninstallBatonCommands(ControlHub& hub) { hub.parts().Erase<BatonCommandsPart>(); }

}  // namespace quillmoor::server
