// The agent picker's catalog: built once, kept encoded, carried in every
// state message, and rebuilt in the background when it is a minute old, when
// the project on show changes or when a window asks.
#include "agent/availability.h"
#include "agent/catalog.h"
#include "agent/url.h"
#include "pricing/pricing.h"
#include "server/agent_choices.h"
#include "server/desk_impl.h"
#include "server/routing.h"

namespace quillmoor::server {

namespace {

// Catalog() tests the age with >=, so at 59 s the kept text is served as it is and at 60 s a
// rebuild starts; neither case makes the caller wait.
constexpr auto kCatalogAge = std::chrono::seconds(60);

// With nothing chosen this gives an empty object, so "default" in the catalog is an object in
// every case.
base::Json choiceJSON(const agent::Defaults& d) {
  base::Json j = base::Json::object();
  if (!d.Agent.empty()) j["agent"] = d.Agent;
  if (!d.Model.empty()) j["model"] = d.Model;
  return j;
}

base::Json modelViews(const agent::Spec& spec, const base::Time& now) {
  // Prices are those of the vendor's own endpoint; an agent pointed elsewhere
  // is priced by whoever runs that endpoint.
  bool priced = spec.Runner == agent::kRunnerAPI && spec.API.BaseURL.empty();
  base::Json list = base::Json::array();
  for (const agent::Model& m : spec.Models) {
    base::Json j = base::Json::object();
    j["id"] = m.ID;
    if (!m.Name.empty()) j["name"] = m.Name;
    if (!m.Note.empty()) j["note"] = m.Note;
    if (!m.Tier.empty()) j["tier"] = m.Tier;
    if (priced) {
      // A model without a known rate gets no "price" at all, so it can't be mistaken for one that
      // costs 0.
      if (auto [rate, ok] = pricing::Lookup(m.ID, now); ok) {
        base::Json p = base::Json::object();
        p["in"] = rate.In;
        p["out"] = rate.Out;
        p["checked"] = std::string(rate.Checked);
        j["price"] = std::move(p);
      }
    }
    list.push_back(std::move(j));
  }
  return list;
}

base::Json roleJSON(const agent::Role& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  if (!r.Description.empty()) j["description"] = r.Description;
  if (!r.Agent.empty()) j["agent"] = r.Agent;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (!r.Tier.empty()) j["tier"] = r.Tier;
  if (!r.Worktree.empty()) j["worktree"] = r.Worktree;
  if (!r.Spawns.empty()) j["spawns"] = r.Spawns;
  return j;
}

}  // namespace

std::string MaskAddress(const std::string& address) {
  auto parts = agent::parseURL(address);
  if (!parts || !parts->HasUser) return address;
  size_t scheme_end = address.find("//");
  if (scheme_end == std::string::npos) return address;
  size_t auth = scheme_end + 2;
  size_t auth_end = address.find_first_of("/?#", auth);
  if (auth_end == std::string::npos) auth_end = address.size();
  // The last @ before the path, query or fragment ends the user part, so a password that itself
  // holds an @ is covered whole, while an @ further along in the path is not taken for it.
  size_t at = address.rfind('@', auth_end - 1);
  if (at == std::string::npos || at < auth) return address;
  size_t colon = address.find(':', auth);
  // Only a password is hidden; a user name alone is shown as written.
  if (colon == std::string::npos || colon > at) return address;
  return address.substr(0, colon + 1) + "xxxxx" + address.substr(at);
}

base::Json agentChoices(workspace::Workspace& ws, const std::vector<agent::Spec>& specs,
                        const base::Time& now) {
  base::Json list = base::Json::array();
  for (const agent::Spec& spec : specs) {
    if (spec.Hidden) continue;
    base::Json j = base::Json::object();
    j["id"] = spec.ID;
    j["name"] = spec.Name;
    if (!spec.Models.empty()) j["models"] = modelViews(spec, now);
    if (!spec.DefaultModel.empty()) j["default"] = spec.DefaultModel;
    // An agent the workspace can't resolve stays in the list with the error's text as its reason,
    // instead of vanishing from the choice.
    if (auto ok = ws.AgentSpecByID(spec.ID); !ok) j["unavailable"] = ok.error().Text();
    if (auto why = agent::NotInThisBuild(spec); !why.empty()) j["unbuilt"] = why;
    if (!spec.Install.empty()) j["install"] = spec.Install;
    if (spec.Caps.Trust) j["askTrust"] = true;
    list.push_back(std::move(j));
  }
  return list;
}

// Runs both directly from Catalog() and inside ProbeAgents' background task, so it takes what it
// needs as arguments and must not reach for the agents_ fields.
std::string BuildCatalogJSON(const agent::Catalog& cat, const std::string& root,
                             const base::Time& now, const std::string& run_agent) {
  agent::Defaults global = cat.DefaultsFor("");
  // An empty root gives the defaults that hold everywhere, the real one those of this project.
  // "project" is written below only when the agent or the model differs, so its absence means the
  // project adds no choice of its own.
  agent::Defaults own = cat.DefaultsFor(root);
  base::Json items = base::Json::array();
  for (const agent::Spec& spec : cat.Specs) {
    if (!cat.listed(spec)) continue;
    base::Json j = base::Json::object();
    j["id"] = spec.ID;
    j["name"] = spec.Name;
    if (!spec.Runner.empty()) j["runner"] = spec.Runner;
    if (!spec.Models.empty()) j["models"] = modelViews(spec, now);
    j["defaultModel"] = spec.DefaultModel;
    j["available"] = agent::Available(spec);
    if (auto why = agent::NotInThisBuild(spec); !why.empty()) j["unbuilt"] = why;
    if (!spec.Install.empty()) j["install"] = spec.Install;
    // The openai-compatible agent counts even before it has an address; another API agent counts
    // only once a base URL is set.
    bool addressable = spec.Runner == agent::kRunnerAPI &&
                       (spec.ID == "openai-compatible" || !spec.API.BaseURL.empty());
    if (addressable) j["addressable"] = true;
    if (!spec.API.BaseURL.empty()) j["address"] = MaskAddress(spec.API.BaseURL);
    items.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  // With no listed agent, "items" is a default-made Json value and not an empty array, so a reader
  // must accept both forms.
  out["items"] = items.empty() ? base::Json() : std::move(items);
  out["default"] = choiceJSON(global);
  if (own.Agent != global.Agent || own.Model != global.Model) out["project"] = choiceJSON(own);
  if (!run_agent.empty()) out["run"] = run_agent;
  out["routing"] = RoutingViewJSON(routingOf(cat, root));
  if (!cat.Roles.empty()) {
    base::Json roles = base::Json::array();
    for (const agent::Role& r : cat.Roles) roles.push_back(roleJSON(r));
    out["roles"] = std::move(roles);
  }
  if (!cat.Notice.empty()) out["err"] = cat.Notice;
  return base::MarshalCompact(out);
}

// Only the first call builds in place, as there is nothing to return yet; an unset agents_at marks
// that state. Later calls return the kept text at once, even when it is old or belongs to the
// previous project, and ProbeDone swaps in the new one for a later call.
std::string DeskViews::Impl::Catalog() {
  std::string root = ws.ActiveRoot();
  if (!agents_at) {
    agents_raw = BuildCatalogJSON(ws.Catalog(), root, Now(), ws.RunAgent());
    agents_root = root;
    agents_at = clock.Mono();
  } else if (agents_root != root || clock.Mono() - *agents_at >= kCatalogAge) {
    ProbeAgents(root, DeskOf(hub));
  }
  return agents_raw;
}

// At most one rebuild runs at a time: agents_probing is set here and cleared when the posted
// result arrives, so calls in between return without starting another.
void DeskViews::Impl::ProbeAgents(const std::string& root, const std::shared_ptr<Impl>& self) {
  if (agents_probing || !self) return;
  agents_probing = true;
  // The task and its posted result hold only a weak pointer and lock it again at each stage, so a
  // rebuild whose owner has gone simply stops.
  std::weak_ptr<Impl> weak = self;
  bool started = hub.Spawn([weak, root](std::stop_token) {
    auto me = weak.lock();
    if (!me) return;
    std::string raw;
    bool built = me->hub.GuardFor(nullptr, "asking which agents are installed", [&] {
      (void)me->ws.ReloadAgents();
      // The reload's result is ignored on purpose: the text is built from whatever the workspace's
      // catalog holds afterwards.
      raw = BuildCatalogJSON(me->ws.Catalog(), root, me->Now(), me->ws.RunAgent());
    });
    // A failed rebuild keeps the previous catalog but lets later ones start.
    me->hub.Post([weak, root, raw = std::move(raw), built]() mutable {
      // The agents_ fields change in this posted step and not in the task, because Catalog() reads
      // them without a lock.
      auto again = weak.lock();
      if (!again) return;
      if (!built) {
        again->agents_probing = false;
        return;
      }
      again->ProbeDone(root, std::move(raw), again);
    });
    me->hub.MarkAsked();
  });
  // If the task never started, nothing would be posted to clear the flag, and no later rebuild
  // could begin.
  if (!started) agents_probing = false;
}

void DeskViews::Impl::ProbeDone(const std::string& root, std::string raw,
                                const std::shared_ptr<Impl>& self) {
  // The root recorded is the one the rebuild was made for. If another project came on show
  // meanwhile, the next Catalog() call sees the difference and probes again.
  agents_raw = std::move(raw);
  agents_root = root;
  agents_at = clock.Mono();
  // Must be cleared before the repeat below, since ProbeAgents returns at once while it is set.
  agents_probing = false;
  if (agents_again) {
    agents_again = false;
    ProbeAgents(ws.ActiveRoot(), self);
  }
}

// Rebuilds whatever the catalog's age. Before the first build there is nothing to renew, as
// Catalog() will build afresh anyway.
void DeskViews::Impl::RefreshAgents(const std::shared_ptr<Impl>& self) {
  if (!agents_at) return;
  agent::Refresh();
  if (agents_probing) {
    // The running rebuild may already have looked at the agents, so one more follows it; several
    // requests in that time fold into a single repeat.
    agents_again = true;
    return;
  }
  ProbeAgents(ws.ActiveRoot(), self);
}

}  // namespace quillmoor::server
