/*
 * Builds the agent catalog from the shipped records and the user's configuration, and answers
 * which agent and model apply to a folder. Merge lays user entries over the built-ins, adds new
 * ones, then normalizes the whole list before checking defaults, routing and roles. Problems are
 * collected as text into Notice instead of stopping the load. DefaultsFor picks the settings for a
 * folder, and Resolve builds on it to settle one agent and model, both going through Find and the
 * rules for what is listed.
 */
#include "agent/catalog.h"

#include <algorithm>
#include <set>

#include "agent/acp_settings.h"
#include "agent/availability.h"
#include "agent/builtins.h"
#include "agent/spec_json.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/store.h"

namespace quillmoor::agent {
namespace {

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

// Merges the working copy's wake rule with the untouched built-in's: built-in
// phrases of "forbid" cannot be taken away, and "tested" is the built-in's.
void mergeWake(Spec& spec, const Spec* builtin) {
  // An entry without a wake rule has nothing to merge. A rule with no built-in counterpart is
  // marked as the user's and otherwise left as it is.
  if (!spec.Wake) return;
  if (builtin == nullptr || !builtin->Wake) {
    spec.Wake->Source = kWakeSourceUser;
    return;
  }
  const WakeRule& b = *builtin->Wake;
  WakeRule& w = *spec.Wake;
  w.Tested = b.Tested;
  // Starts from the built-in phrases and adds the user's new ones. Built-in A, B with user B, C
  // gives A, B, C.
  std::vector<std::string> forbid = b.Forbid;
  for (const std::string& p : w.Forbid) {
    if (std::find(forbid.begin(), forbid.end(), p) == forbid.end()) forbid.push_back(p);
  }
  w.Forbid = std::move(forbid);
  // Decided last, once Tested and Forbid have their final values. A user rule that merely dropped
  // forbidden phrases has them back before the comparison.
  w.Source = sameShape(spec.Wake, builtin->Wake) ? kWakeSourceBuiltin : kWakeSourceBuiltinEdited;
}

// Reads the entry's id alone, as an object member named id (any case).
std::optional<std::string> entryID(const base::Json* entry) {
  // Missing, unparsable, wrongly typed and empty ids all give nullopt, which Merge reports by the
  // entry's position.
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  std::string id;
  if (base::ReadFields(*entry, "", {{"id", base::StringField(id)}})) return std::nullopt;
  if (id.empty()) return std::nullopt;
  return id;
}

std::string readProblem(const std::string& id, const ValueError& err) {
  return fmt::format("agent {}: {}", base::Quote(id), explainValue(err));
}

}  // namespace

// Fills what a record leaves open, in an order that matters: the runner is settled first because
// the rest depends on it.
void normalize(Spec& s) {
  if (s.Name.empty()) s.Name = s.ID;
  for (std::string& e : s.Env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Just the part after the first equals sign is expanded, so the name stays literal. The new
    // string is complete before it is assigned, so the view into the old one is not read too late.
    e = e.substr(0, eq + 1) + expandVars(std::string_view(e).substr(eq + 1));
  }
  if (s.Runner.empty()) {
    // A wire or an address alone is enough to make an entry an API agent; with neither it is taken
    // as a command-line tool.
    s.Runner = !s.API.Wire.empty() || !s.API.BaseURL.empty() ? kRunnerAPI : kRunnerCLI;
  }
  if (s.Runner == kRunnerACP) return;
  if (s.Runner == kRunnerCLI) {
    if (s.Exe.empty()) s.Exe = s.ID;
    s.Exe = expandExe(s.Exe);
    return;
  }
  if (s.API.Wire.empty()) s.API.Wire = "openai";
  // Wire and address must be final before the templates are built, since chatArgs writes their
  // values into the arguments.
  s.API.BaseURL = expandVars(s.API.BaseURL);
  if (s.Args.empty()) s.Args = chatArgs(s.ID, s.API.Wire, s.API.BaseURL, s.API.KeyEnv, false);
  if (s.ResumeArgs.empty()) {
    s.ResumeArgs = chatArgs(s.ID, s.API.Wire, s.API.BaseURL, s.API.KeyEnv, true);
  }
  // Applies when no capability at all was set. Setting a single one keeps the record's Caps
  // exactly as given.
  if (s.Caps == Caps{}) {
    s.Caps.Hooks = true;
    s.Caps.Resume = true;
    s.Caps.Transcript = true;
    s.Caps.Context = kContextHook;
  }
  if (s.DefaultModel.empty() && !s.Models.empty()) s.DefaultModel = s.Models.front().ID;
}

Catalog BuiltinCatalog() {
  Catalog c;
  c.Specs = Builtins();
  for (Spec& s : c.Specs) normalize(s);
  c.Roles = builtinRoles();
  return c;
}

// No configuration path gives the plain built-ins without a notice. A path whose file cannot be
// read also gives the built-ins, but LoadFrom then puts the error in Notice.
Catalog Load() {
  Refresh();
  auto path = ConfigPath();
  if (!path) return BuiltinCatalog();
  return LoadFrom(base::DirName(*path));
}

Catalog LoadFrom(const std::string& dir) {
  auto file = ReadConfig(dir);
  if (!file) {
    Catalog c = BuiltinCatalog();
    c.Notice = file.error().Text();
    return c;
  }
  return Merge(*file);
}

Catalog Merge(const File& file) {
  Catalog c;
  c.Specs = Builtins();
  c.Defaults = file.Defaults;
  c.Projects = file.Projects;
  // Untouched copies for mergeWake. The records in c.Specs change as entries are applied, so a
  // second entry for the same id would otherwise be compared with an edited rule.
  std::map<std::string, Spec> builtins;
  for (Spec& s : Builtins()) builtins.emplace(s.ID, std::move(s));
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < c.Specs.size(); ++i) pos.emplace(c.Specs[i].ID, i);

  std::vector<std::string> problems;
  for (size_t n = 0; n < file.Agents.size(); ++n) {
    const std::string& raw = file.Agents[n];
    auto parsed = base::Parse(raw);
    auto id = entryID(parsed ? &*parsed : nullptr);
    if (!id) {
      problems.push_back(fmt::format("agent {} has no id", n + 1));
      continue;
    }
    append(problems, unknownFields(*id, raw));
    if (auto at = pos.find(*id); at != pos.end()) {
      Spec& current = c.Specs[at->second];
      // Edits a copy, so an entry that fails to read or is refused by checkACP leaves the current
      // record intact. The three lists are emptied before reading, and those the entry did not
      // give are restored afterwards.
      Spec work = current;
      work.Args.clear();
      work.ResumeArgs.clear();
      work.Models.clear();
      std::set<std::string> given;
      if (auto err = readSpec(*parsed, work, &given)) {
        problems.push_back(readProblem(*id, *err));
        continue;
      }
      if (!given.contains("args")) work.Args = current.Args;
      if (!given.contains("resumeArgs")) work.ResumeArgs = current.ResumeArgs;
      if (!given.contains("models")) work.Models = current.Models;
      auto b = builtins.find(*id);
      mergeWake(work, b == builtins.end() ? nullptr : &b->second);
      // Complaints from checkRunner, checkTokens and checkTiers are only reported. Among these
      // checks, checkACP alone can reject the entry.
      append(problems, checkRunner(work));
      ACPCheck acp = checkACP(work);
      append(problems, std::move(acp.Lines));
      if (!acp.Accepted) continue;
      append(problems, checkTokens(work));
      append(problems, checkTiers(work));
      current = std::move(work);
      continue;
    }
    Spec spec;
    if (auto err = readSpec(*parsed, spec)) {
      problems.push_back(readProblem(*id, *err));
      continue;
    }
    // An exact match was handled above, so a hit here differs in case alone. "Claude" is thus
    // added beside "claude", with a message, and does not edit it.
    for (const Spec& other : c.Specs) {
      if (base::utf8::EqualFold(other.ID, *id)) {
        problems.push_back(fmt::format("agent {} is a new agent, not {}: ids are matched exactly",
                                       base::Quote(*id), base::Quote(other.ID)));
        break;
      }
    }
    if (spec.Wake) spec.Wake->Source = kWakeSourceUser;
    append(problems, checkRunner(spec));
    ACPCheck acp = checkACP(spec);
    append(problems, std::move(acp.Lines));
    if (!acp.Accepted) continue;
    append(problems, checkTokens(spec));
    append(problems, checkTiers(spec));
    // Recorded before the push, while size() still equals the new index. A later entry with the
    // same id then edits this record instead of adding another.
    pos.emplace(spec.ID, c.Specs.size());
    c.Specs.push_back(std::move(spec));
  }
  // Waits until all entries are in, so that templates and default models come from the merged
  // values.
  for (Spec& s : c.Specs) normalize(s);
  append(problems, c.missingDefaults());
  append(problems, c.parseAllRouting(file));
  MergedRoles roles = mergeRoles(file.Roles);
  c.Roles = std::move(roles.Roles);
  append(problems, std::move(roles.Problems));
  if (!problems.empty()) c.Notice = "agents.json: " + base::Join(problems, "; ");
  return c;
}

// Matches case exactly and returns a pointer into Specs, valid only while that vector is not
// changed.
const Spec* Catalog::Find(std::string_view id) const {
  for (const Spec& s : Specs) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Hidden wins over everything; a structured agent that is not hidden also needs the Structured
// switch.
bool Catalog::listed(const Spec& s) const {
  if (s.Hidden) return false;
  return s.Runner != kRunnerACP || Structured;
}

bool Catalog::offered(std::string_view id) const {
  const Spec* s = Find(id);
  return s != nullptr && listed(*s);
}

std::vector<Spec> Catalog::Visible() const {
  std::vector<Spec> out;
  for (const Spec& s : Specs) {
    if (listed(s)) out.push_back(s);
  }
  return out;
}

agent::Defaults Catalog::DefaultsFor(std::string_view dir) const {
  agent::Defaults d = Defaults;
  if (!dir.empty()) {
    const std::string clean = cleanDir(dir);
    // Sorted keys: when several clean to the same folder the first applies.
    for (const auto& [key, p] : Projects) {
      if (cleanDir(key) != clean) continue;
      if (!p.Agent.empty()) d.Agent = p.Agent;
      // A project that names an agent replaces the model too, even with an empty one. General
      // claude with opus and a project naming just codex gives codex with no model, not codex with
      // opus.
      if (!p.Agent.empty() || !p.Model.empty()) d.Model = p.Model;
      break;
    }
  }
  // An unknown agent falls back to the general defaults, unless their own agent is unknown too;
  // then everything is blank and the choice below applies.
  if (!d.Agent.empty() && Find(d.Agent) == nullptr && !Specs.empty()) {
    if (Defaults.Agent.empty() || Find(Defaults.Agent) != nullptr) {
      d = Defaults;
    } else {
      d = agent::Defaults{};
    }
  }
  if (d.Agent.empty()) {
    // If neither "claude" nor another agent is listed, this name is still returned, so callers
    // must allow for an agent they cannot find.
    d.Agent = "claude";
    if (!offered("claude")) {
      for (const Spec& s : Specs) {
        if (listed(s)) return agent::Defaults{s.ID, "", std::nullopt};
      }
    }
  }
  return d;
}

Resolved Catalog::Resolve(std::string_view dir, std::string_view agent,
                          std::string_view model) const {
  const agent::Defaults d = DefaultsFor(dir);
  const std::string want = agent.empty() ? d.Agent : std::string(agent);
  const Spec* spec = Find(want);
  // An unknown id falls back to a listed agent instead of failing. If there is none, the result is
  // a default-constructed Resolved.
  if (spec == nullptr) {
    if (offered("claude")) {
      spec = Find("claude");
    } else {
      for (const Spec& s : Specs) {
        if (listed(s)) {
          spec = &s;
          break;
        }
      }
    }
  }
  if (spec == nullptr) return Resolved{};
  std::string m(model);
  // The folder's default model belongs to its default agent. With defaults claude and opus, a
  // request for codex does not inherit opus but takes codex's own DefaultModel.
  if (m.empty() && spec->ID == d.Agent) m = d.Model;
  if (m.empty()) m = spec->DefaultModel;
  return Resolved{*spec, m, true};
}

// Covers hidden and unlisted agents as well, and keeps names in the order first seen.
std::vector<std::string> Catalog::StripEnv() const {
  std::vector<std::string> out;
  for (const Spec& s : Specs) {
    for (const std::string& name : s.StripEnv) {
      if (name.empty()) continue;
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

// Runs after the merge, since a default may name an agent that the user's own entries add. It
// reports and changes nothing; DefaultsFor handles the fallback.
std::vector<std::string> Catalog::missingDefaults() const {
  std::vector<std::string> out;
  if (!Defaults.Agent.empty() && Find(Defaults.Agent) == nullptr) {
    out.push_back(fmt::format("the default agent {} is not one of the agents here",
                              base::Quote(Defaults.Agent)));
  }
  for (const auto& [key, p] : Projects) {
    if (!p.Agent.empty() && Find(p.Agent) == nullptr) {
      out.push_back(fmt::format("the default agent {} for {} is not one of the agents here",
                                base::Quote(p.Agent), key));
    }
  }
  return out;
}

}  // namespace quillmoor::agent
