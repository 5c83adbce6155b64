/*
 * Builds the text of the agents and roles listing, and checks a requested agent and model against
 * the same catalog. The functions reach the catalog through the CatalogReaders they are given, and
 * RealCatalog supplies the readers for real use. ListAgents takes one reading of the agents,
 * prints a block for each, and ends with whatever ListRoles returns from a reading of its own.
 * CheckAgent refuses with an error, while NotInstalledWarning only returns text and stays silent
 * on an id it cannot find, so unknown ids are left to CheckAgent.
 */
#include "hooks/agents_listing.h"

#include <fmt/format.h>

#include "agent/availability.h"
#include "agent/catalog.h"
#include "base/text.h"
#include "store/prefs.h"

namespace quillmoor::hooks {

namespace {

constexpr std::string_view kNoticePrefix =
    "your agents.json was not fully read, so an agent defined there may be missing: ";

std::string prefixed(const std::string& notice) { return std::string(kNoticePrefix) + notice; }

std::string displayName(const agent::Spec& s) { return s.Name.empty() ? s.ID : s.Name; }

// The pointer leads into v.specs, so it holds only while the caller keeps v alive and unchanged.
// With duplicate ids the first in catalog order wins.
const agent::Spec* findVisible(const VisibleAgents& v, const std::string& id) {
  for (const agent::Spec& s : v.specs) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Leaves out the empty id, which stands for running the agent without naming a model: {"fast",
// "deep", ""} gives fast and deep. Joining it as it stands would leave a dangling comma.
std::vector<std::string> modelIDs(const agent::Spec& s) {
  std::vector<std::string> ids;
  for (const agent::Model& m : s.Models) {
    if (!m.ID.empty()) ids.push_back(m.ID);
  }
  return ids;
}

}  // namespace

CatalogReaders RealCatalog() {
  CatalogReaders c;
  c.catalogAgents = [] {
    agent::Catalog cat = agent::Load();
    base::Error err;
    // Set before Visible and DefaultsFor are called, so that both work on a catalog that already
    // carries the preference.
    cat.Structured = store::ReadPrefsOrDefaults(&err).structuredPanes;
    VisibleAgents v;
    v.specs = cat.Visible();
    v.defaultAgent = cat.DefaultsFor("").Agent;
    v.notice = cat.Notice;
    return v;
  };
  c.catalogRoles = [] {
    agent::Catalog cat = agent::Load();
    return std::make_pair(cat.Roles, cat.Notice);
  };
  c.available = [](const agent::Spec& s) { return agent::Available(s); };
  return c;
}

std::string modelSummary(const agent::Spec& spec) {
  std::vector<std::string> ids = modelIDs(spec);
  // Reached both by an agent with no models at all and by one whose only entry is the empty id.
  if (ids.empty()) return "whatever you ask it for";
  std::string out = base::Join(ids, ", ");
  // The empty id may stand anywhere in the list; the return adds the closing words once, however
  // many empty entries there are.
  for (const agent::Model& m : spec.Models) {
    if (m.ID.empty()) return out + ", or none for whatever it is already set to";
  }
  return out;
}

std::string ListAgents(const CatalogReaders& c) {
  VisibleAgents v = c.catalogAgents();
  std::string out = "Agents quillmoor can run.\n\n";
  if (!v.notice.empty()) out += fmt::format("Note: {}\n\n", prefixed(v.notice));
  for (const agent::Spec& s : v.specs) {
    // The readers can be replaced, and nothing in VisibleAgents stops one from handing over a
    // hidden agent.
    if (s.Hidden) continue;
    const bool api = s.Runner == agent::kRunnerAPI;
    const std::string_view unbuilt = agent::NotInThisBuild(s);
    const bool ok = c.available(s);
    std::vector<std::string> marks;
    // Being absent from this build outranks availability, so the result of the available reader is
    // not shown for such an agent.
    if (!unbuilt.empty()) {
      marks.push_back("not in this build");
    } else {
      marks.push_back(api ? (ok ? "ready" : "not set up") : (ok ? "installed" : "not installed"));
    }
    if (s.ID == v.defaultAgent) marks.push_back("default");
    out += fmt::format("{} - {}  [{}]\n", s.ID, displayName(s), base::Join(marks, ", "));
    out += fmt::format("  models: {}\n", modelSummary(s));
    // The reason takes the place of the install hint, and an agent that is available gets neither
    // line.
    if (!unbuilt.empty()) {
      out += fmt::format("  {}\n", unbuilt);
    } else if (!ok && !s.Install.empty()) {
      out += fmt::format("  {}: {}\n", api ? "set up" : "install", s.Install);
    }
    out += "\n";
  }
  out += "Choose one for a whole run with `quillmoor -agent <id>`, or for a single\n";
  out += "helper with `quillmoor spawn --agent <id> --model <model> <task>`.\n";
  // ListRoles starts its text with its own blank line and returns nothing without roles, so no
  // separator is added here.
  out += ListRoles(c);
  return out;
}

std::string ListRoles(const CatalogReaders& c) {
  auto [roles, notice] = c.catalogRoles();
  if (roles.empty()) return {};
  std::string out = "\nRoles for `quillmoor spawn --role <id> <task>`.\n\n";
  for (const agent::Role& r : roles) {
    out += fmt::format("{} - {}", r.ID, r.Name.empty() ? r.ID : r.Name);
    std::vector<std::string> parts;
    if (!r.Worktree.empty()) parts.push_back(r.Worktree + " checkout");
    if (!r.Agent.empty()) parts.push_back("agent " + r.Agent);
    // A named model wins over a tier: a role with model opus and tier top shows only "model opus".
    if (!r.Model.empty()) {
      parts.push_back("model " + r.Model);
    } else if (!r.Tier.empty()) {
      parts.push_back(r.Tier + " tier model");
    }
    if (!parts.empty()) out += fmt::format("  [{}]", base::Join(parts, ", "));
    out += "\n";
    if (!r.Spawns.empty()) out += fmt::format("  may start: {}\n", base::Join(r.Spawns, ", "));
  }
  return out;
}

// With an agent named, the model is looked up in that agent's list alone; without one, it is
// enough that some agent takes it.
base::Status CheckAgent(const CatalogReaders& c, const std::string& agent,
                        const std::string& model) {
  // Nothing was asked for, so the catalog is not even read.
  if (agent.empty() && model.empty()) return base::Ok();
  VisibleAgents v = c.catalogAgents();
  if (!agent.empty()) {
    const agent::Spec* s = findVisible(v, agent);
    if (s == nullptr) {
      std::vector<std::string> ids;
      for (const agent::Spec& x : v.specs) ids.push_back(x.ID);
      base::Error e = base::Errorf(
          "no agent called {}; quillmoor can run {} (run `quillmoor agents` for what each of them "
          "offers)",
          base::Quote(agent), base::Join(ids, ", "));
      // The agent asked for may be defined in the very part of agents.json that was not read, so
      // the refusal mentions it.
      if (!v.notice.empty()) e = base::Errorf("{}. Also, {}", e, prefixed(v.notice));
      return base::Unexpected(e);
    }
    // An agent with no model entries has nothing to check against, so it takes any model name.
    if (!model.empty() && !s->Models.empty()) {
      for (const agent::Model& m : s->Models) {
        if (m.ID == model) return base::Ok();
      }
      return base::Unexpected(base::Errorf("{} has no model called {}; it offers {}", s->ID,
                                           base::Quote(model), base::Join(modelIDs(*s), ", ")));
    }
    return base::Ok();
  }
  for (const agent::Spec& s : v.specs) {
    // One agent without a model list is enough to accept any name, wherever it stands in the
    // catalog.
    if (s.Models.empty()) return base::Ok();
    for (const agent::Model& m : s.Models) {
      if (m.ID == model) return base::Ok();
    }
  }
  return base::Unexpected(base::Errorf(
      "no agent offers a model called {}; run `quillmoor agents` to see what each of them does",
      base::Quote(model)));
}

std::string NotInstalledWarning(const CatalogReaders& c, const std::string& agent) {
  if (agent.empty()) return {};
  VisibleAgents v = c.catalogAgents();
  const agent::Spec* s = findVisible(v, agent);
  if (s == nullptr || c.available(*s)) return {};
  // Asked before the runner, in the same order of precedence as ListAgents. The reason is set
  // right after the agent's name here but stands on a line of its own there, so its wording has to
  // suit both.
  if (auto why = agent::NotInThisBuild(*s); !why.empty()) {
    return fmt::format("{} {}, so its panes will not start", displayName(*s), why);
  }
  if (s->Runner == agent::kRunnerAPI) {
    std::string out = displayName(*s) + " is not set up here, so its panes will not start";
    if (!s->Install.empty()) out += "; to set it up: " + s->Install;
    return out;
  }
  std::string out = displayName(*s) + " is not installed here, so its panes will not start";
  if (!s->Install.empty()) out += "; to install it: " + s->Install;
  return out;
}

}  // namespace quillmoor::hooks
