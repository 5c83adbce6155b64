/*
 * Reads routing policies from the raw JSON in agents.json, checks them, picks the one for a folder
 * and writes single settings back. On loading, parseAllRouting sends each policy through
 * parseRouting, which decodes it and has checkRouting normalise it and drop bad rules;
 * unknownAgents then looks at the rules that are left. Bad input becomes a problem text and a
 * fallback value, so loading goes on. SetRouting takes the other way: it refuses a bad value with
 * an error, then edits the raw JSON members under the file mutex, without passing through
 * RoutingPolicy.
 */
#include "agent/routing.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/catalog.h"
#include "agent/glob.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

RoutingRule builtinRule(std::string name, std::string_view tier, std::string task,
                        std::vector<std::string> files, int64_t max_words) {
  RoutingRule r;
  r.Name = std::move(name);
  r.Tier = tier;
  r.When.Task = std::move(task);
  r.When.Files = std::move(files);
  r.When.MaxWords = max_words;
  return r;
}

// A null rule is accepted and stays at its defaults. It then names neither tier nor model, so
// ruleProblem has it skipped with a message instead of the whole policy failing.
std::optional<ValueError> readRule(const base::Json& v, const std::string& path, RoutingRule& r) {
  if (v.is_null()) return std::nullopt;
  return base::ReadFields(
      v, path,
      {
          {"name", base::StringField(r.Name)},
          {"tier", base::StringField(r.Tier)},
          {"model", base::StringField(r.Model)},
          {"agent", base::StringField(r.Agent)},
          {"when",
           [&r](const base::Json& w, const std::string& p) -> std::optional<ValueError> {
             if (w.is_null()) return std::nullopt;
             return base::ReadFields(w, p,
                                     {{"task", base::StringField(r.When.Task)},
                                      {"minWords", base::IntField(r.When.MinWords)},
                                      {"maxWords", base::IntField(r.When.MaxWords)},
                                      {"files", base::StringsField(r.When.Files)},
                                      {"kind", base::StringField(r.When.Kind)},
                                      {"agent", base::StringField(r.When.Agent)}});
           }},
      });
}

// Fields are written straight into p, so after an error p may be half filled and the caller has to
// discard it.
std::optional<ValueError> readPolicy(const base::Json& v, RoutingPolicy& p) {
  return base::ReadFields(
      v, "",
      {
          {"mode", base::StringField(p.Mode)},
          {"floor", base::StringField(p.Floor)},
          {"strategy", base::StringField(p.Strategy)},
          {"crossAgent", base::BoolField(p.CrossAgent)},
          {"rules",
           [&p](const base::Json& x, const std::string& path) -> std::optional<ValueError> {
             // Null means no rule list at all, which is kept apart from an empty list: the
             // optional is cleared here, while [] leaves it set with no elements.
             if (x.is_null()) {
               p.Rules.reset();
               return std::nullopt;
             }
             if (!x.is_array()) return ValueError{path, base::JSONKind(x), 0};
             // Rules are gathered in a local list and handed over only once each has been read, so
             // an error leaves p.Rules as it was. The path passed on is that of the list, without
             // an index.
             std::vector<RoutingRule> rules(x.size());
             for (size_t i = 0; i < x.size(); ++i) {
               if (auto err = readRule(x[i], path, rules[i])) return err;
             }
             p.Rules = std::move(rules);
             return std::nullopt;
           }},
      });
}

bool globPatternOK(std::string_view pattern) {
  for (const std::string& part : base::Split(pattern, "/")) {
    if (part != "**" && !validGlob(part)) return false;
  }
  return true;
}

}  // namespace

// Built on the first call and shared afterwards, so the reference stays valid. The hard work
// pattern has a word boundary only in front, so its stems also match longer words: "refactor"
// matches "refactoring". The test pattern is anchored at the start: "re-run the unit tests"
// matches, "please run tests" does not. The last argument is the word limit, where 0 means none is
// set.
const std::vector<RoutingRule>& BuiltinRules() {
  static const std::vector<RoutingRule> rules = {
      builtinRule("hard work", kTierTop,
                  R"(\b(refactor|redesign|architect|concurren|race|deadlock|migration|security))",
                  {}, 0),
      builtinRule("schema changes", kTierTop, "", {"**/migrations/**", "**/*.sql"}, 0),
      builtinRule("run the tests", kTierSmall,
                  R"(^(re-?)?run (the |all )?(unit |integration )?tests?\b)", {}, 0),
      builtinRule("rename or move", kTierSmall, R"(\b(rename|move)\b)", {}, 25),
      builtinRule("changelog and docs wording", kTierSmall,
                  R"(\b(changelog|typo|spelling|wording|readme)\b)", {}, 40),
  };
  return rules;
}

// Does not fail outwardly: text that cannot be parsed, a value of the wrong kind or a bad field
// gives a policy with mode off and one problem. JSON null matches no branch and passes as an empty
// policy.
ParsedRouting parseRouting(std::string_view raw, std::string_view place) {
  ParsedRouting out;
  auto parsed = base::Parse(raw);
  std::optional<DecodeError> failure;
  if (!parsed) {
    failure = DecodeError{parsed.error(), std::nullopt};
  } else if (!parsed->is_object() && !parsed->is_null()) {
    const std::string kind = base::JSONKind(*parsed);
    failure = DecodeError{
        base::Error::New(fmt::format("json: cannot unmarshal {} into a routing policy", kind)),
        ValueError{"", kind, 0}};
  } else if (parsed->is_object()) {
    if (auto err = readPolicy(*parsed, out.Policy)) {
      failure = DecodeError{
          base::Error::New(fmt::format("json: cannot unmarshal {} into {}", err->Kind, err->Path)),
          *err};
    }
  }
  if (failure) {
    // Starts afresh because readPolicy may have filled some fields before it hit the error, and a
    // half-read policy must not take effect.
    out.Policy = RoutingPolicy{};
    out.Policy.Mode = kRoutingOff;
    out.Problems.push_back(fmt::format("{} could not be read ({}), so routing is off there", place,
                                       explainValue(*failure)));
    return out;
  }
  out.Problems = checkRouting(out.Policy, place);
  return out;
}

// Changes the policy in place and returns what it found. Empty settings stay empty; bad ones get
// the cautious value, which is off for mode, top for floor and balanced for strategy. Each message
// is composed before its field is overwritten, because it quotes the bad value.
std::vector<std::string> checkRouting(RoutingPolicy& p, std::string_view place) {
  std::vector<std::string> problems;
  p.Mode = base::utf8::ToLower(base::TrimSpace(p.Mode));
  if (p.Mode == "suggest") {
    problems.push_back(fmt::format(
        "{}: mode {} no longer exists, so routing is off there; set it to auto to have routing "
        "choose models",
        place, base::Quote(p.Mode)));
    p.Mode = kRoutingOff;
  } else if (!p.Mode.empty() && p.Mode != kRoutingOff && p.Mode != kRoutingAuto) {
    problems.push_back(fmt::format("{}: mode {} is not off or auto, so routing is off there", place,
                                   base::Quote(p.Mode)));
    p.Mode = kRoutingOff;
  }
  p.Floor = base::utf8::ToLower(base::TrimSpace(p.Floor));
  if (!p.Floor.empty() && p.Floor != kTierSmall && p.Floor != kTierMid && p.Floor != kTierTop) {
    problems.push_back(
        fmt::format("{}: floor {} is not small, mid or top, so nothing there is moved below top",
                    place, base::Quote(p.Floor)));
    p.Floor = kTierTop;
  }
  p.Strategy = base::utf8::ToLower(base::TrimSpace(p.Strategy));
  if (!p.Strategy.empty() && p.Strategy != kStrategyBalanced && p.Strategy != kStrategyCost) {
    problems.push_back(
        fmt::format("{}: strategy {} is not balanced or cost, so routing stays quality-aware there",
                    place, base::Quote(p.Strategy)));
    p.Strategy = kStrategyBalanced;
  }
  // An unset list stays unset, so it can still be told from a list whose rules were all dropped,
  // which ends up set but empty.
  if (!p.Rules) return problems;
  std::vector<RoutingRule> kept;
  for (size_t i = 0; i < p.Rules->size(); ++i) {
    RoutingRule rule = (*p.Rules)[i];
    // Numbered by position in the file and not among the kept rules: if the second of three
    // unnamed rules is skipped, the third is still called "rule 3".
    if (base::TrimSpace(rule.Name).empty()) rule.Name = fmt::format("rule {}", i + 1);
    std::string problem = ruleProblem(rule);
    if (!problem.empty()) {
      problems.push_back(
          fmt::format("{}: rule {} {}, so it is skipped", place, base::Quote(rule.Name), problem));
      continue;
    }
    kept.push_back(std::move(rule));
  }
  p.Rules = std::move(kept);
  return problems;
}

// Returns the first problem as a clause that completes "rule "x" ..." in checkRouting, or empty if
// the rule is usable. It also trims and lower-cases Tier and Kind in the rule, so the caller must
// keep the instance it passed in. Agent and Model keep their spelling.
std::string ruleProblem(RoutingRule& rule) {
  rule.Tier = base::utf8::ToLower(base::TrimSpace(rule.Tier));
  if (rule.Tier.empty() && rule.Model.empty()) return "names neither a tier nor a model";
  if (!rule.Tier.empty() && !rule.Model.empty()) {
    return "names both a tier and a model, and should name one";
  }
  if (!rule.Tier.empty() && rule.Tier != kTierSmall && rule.Tier != kTierMid &&
      rule.Tier != kTierTop) {
    return fmt::format("asks for tier {}; the tiers are small, mid and top",
                       base::Quote(rule.Tier));
  }
  // A tier can be looked up for whichever agent is running, but a model id means something only
  // together with its agent. Past this point a rule has either a tier, or a model and an agent.
  if (!rule.Model.empty() && rule.Agent.empty()) {
    return fmt::format("names the model {} but not the agent it belongs to",
                       base::Quote(rule.Model));
  }
  if (!rule.When.Task.empty()) {
    RE2::Options opts;
    // RE2 logs patterns it cannot compile by default; the error goes into the returned text
    // instead. The compiled expression serves only this check and is thrown away.
    opts.set_log_errors(false);
    RE2 re("(?i)" + rule.When.Task, opts);
    if (!re.ok()) {
      return fmt::format("has a task pattern that is not a regular expression ({})", re.error());
    }
  }
  for (const std::string& f : rule.When.Files) {
    if (!globPatternOK(f))
      return fmt::format("has a file pattern {} that is not a glob", base::Quote(f));
  }
  rule.When.Kind = base::utf8::ToLower(base::TrimSpace(rule.When.Kind));
  // Kept apart from the general check below so that files written for the removed kind get an
  // explanation, not just a list of valid kinds.
  if (rule.When.Kind == "fanout") {
    return "matches kind \"fanout\", which no longer exists because Fan out was removed; the "
           "kinds are spawn and turn";
  }
  if (!rule.When.Kind.empty() && rule.When.Kind != kKindTurn && rule.When.Kind != kKindSpawn) {
    return fmt::format("matches kind {}; the kinds are spawn and turn",
                       base::Quote(rule.When.Kind));
  }
  return "";
}

// Reports but does not remove: the rules stay in the policy. Find searches this catalog, so its
// agents must be in place before routing is parsed. Rules already skipped by checkRouting are no
// longer here and get no second message.
std::vector<std::string> Catalog::unknownAgents(std::string_view place,
                                                const RoutingPolicy& policy) const {
  std::vector<std::string> problems;
  if (!policy.Rules) return problems;
  for (const RoutingRule& r : *policy.Rules) {
    // The first unknown of the two is reported; a known agent does not hide
    // an unknown when.agent.
    for (const std::string* id : {&r.Agent, &r.When.Agent}) {
      if (id->empty() || Find(*id) != nullptr) continue;
      problems.push_back(fmt::format(
          "{}: rule {} names the agent {}, which is not one of the agents here, so it never "
          "matches",
          place, base::Quote(r.Name), base::Quote(*id)));
      break;
    }
  }
  return problems;
}

// Fills Routing and ProjectRouting and returns the problems, global ones first, then project by
// project. Within each policy the parse problems come before those about unknown agents.
std::vector<std::string> Catalog::parseAllRouting(const File& file) {
  std::vector<std::string> problems;
  auto add = [&problems](std::vector<std::string> more) {
    for (std::string& p : more) problems.push_back(std::move(p));
  };
  // A missing or blank entry leaves Routing as it was and reports nothing.
  if (file.Routing && !base::TrimSpace(*file.Routing).empty()) {
    ParsedRouting parsed = parseRouting(*file.Routing, "routing");
    Routing = parsed.Policy;
    add(std::move(parsed.Problems));
    add(unknownAgents("routing", Routing));
  }
  // std::map keeps the keys in byte order.
  for (const auto& [key, d] : file.Projects) {
    // No entry is made for a project without routing of its own; that absence is what makes
    // RoutingFor fall back to the global policy.
    if (!d.Routing) continue;
    const std::string place = "routing for " + key;
    ParsedRouting parsed = parseRouting(*d.Routing, place);
    add(std::move(parsed.Problems));
    add(unknownAgents(place, parsed.Policy));
    // The move has to come last, since unknownAgents above still reads the policy.
    ProjectRouting[key] = std::move(parsed.Policy);
  }
  return problems;
}

// Returns a copy of the policy and whether it is the project's own. A project policy replaces the
// global one entirely: a floor missing there is not filled in from Routing.
std::pair<RoutingPolicy, bool> Catalog::RoutingFor(std::string_view dir) const {
  if (!dir.empty()) {
    const std::string clean = cleanDir(dir);
    // Sorted keys: when two keys clean to the same folder the first in byte
    // order applies.
    for (const auto& [key, policy] : ProjectRouting) {
      if (cleanDir(key) == clean) return {policy, true};
    }
  }
  return {Routing, false};
}

// Sets one member in the raw JSON text of a policy and returns the new text. The other members are
// carried over as the raw text they had, so keys that RoutingPolicy does not know survive an edit.
// Empty text and null count as an object without members.
base::Result<std::string> setRoutingField(std::string_view raw_in, std::string_view name,
                                          std::string_view value) {
  const std::string raw = base::TrimSpace(raw_in);
  std::vector<std::pair<std::string, std::string>> members;
  if (!raw.empty() && raw != "null") {
    auto parsed = base::Parse(raw);
    // Without this check an array or broken text would be replaced by a fresh object, and what the
    // user had written there would be lost.
    if (!parsed || !parsed->is_object()) {
      return base::Unexpected(base::Error::New(
          fmt::format("\"routing\" in {} is not an object, so it was not changed", kAgentsFile)));
    }
    for (const base::RawMember& m : base::ScanMembers(raw))
      members.emplace_back(m.key, std::string(m.raw));
  }
  const std::string key(name);
  // Removes each member with that key, so duplicates in the file collapse into the one added
  // below.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  // Defaults are expressed by leaving the member out. Setting floor to "" on
  // {"mode":"auto","floor":"mid"} leaves only mode. Mode "off" is not treated as a default and is
  // written out.
  const bool is_default = value.empty() || (name == "crossAgent" && value == "false") ||
                          (name == "strategy" && value == kStrategyBalanced);
  if (!is_default) {
    // crossAgent has to be a JSON boolean, hence no quotes. "false" and empty were handled as
    // defaults above, and SetRouting admits nothing else but "true".
    members.emplace_back(key, name == "crossAgent" ? std::string("true") : quoteJSON(value));
  }
  return marshalRawMap(members);
}

// Changes one setting, for a project or, if project is empty, for the global policy. The value is
// checked before the lock is taken and the file read, so a bad one costs no file access and
// changes nothing.
base::Status SetRouting(const std::string& dir, std::string_view project, std::string_view name,
                        std::string_view value_in) {
  const std::string value = base::utf8::ToLower(base::TrimSpace(value_in));
  if (name == "mode") {
    // An empty mode is accepted only for a project, where it means going back to the global
    // policy; the global policy has nothing to go back to.
    if (!(value == kRoutingOff || value == kRoutingAuto || (value.empty() && !project.empty()))) {
      return base::Unexpected(base::Error::New(
          fmt::format("{} is not a routing mode; the modes are off and auto", base::Quote(value))));
    }
  } else if (name == "floor") {
    if (!(value.empty() || value == kTierSmall || value == kTierMid || value == kTierTop)) {
      return base::Unexpected(base::Error::New(
          fmt::format("{} is not a tier; the tiers are small, mid and top", base::Quote(value))));
    }
  } else if (name == "strategy") {
    if (!(value.empty() || value == kStrategyBalanced || value == kStrategyCost)) {
      return base::Unexpected(base::Error::New(
          fmt::format("{} is not a routing strategy; the strategies are balanced and cost",
                      base::Quote(value))));
    }
  } else if (name == "crossAgent") {
    if (!(value.empty() || value == "true" || value == "false")) {
      return base::Unexpected(
          base::Error::New(fmt::format("{} is not true or false", base::Quote(value))));
    }
  } else {
    return base::Unexpected(
        base::Error::New(fmt::format("routing has no setting called {}", base::Quote(name))));
  }

  // Held from reading to writing, so that two edits in this process cannot both start from the
  // same content and one undo the other.
  std::lock_guard lock(agentsFileMutex());
  auto file = readConfig(dir);
  if (!file) return base::Unexpected(file.error());
  if (project.empty()) {
    auto changed = setRoutingField(file->Routing.value_or(""), name, value);
    if (!changed) return base::Unexpected(changed.error());
    file->Routing = *changed;
    return writeConfig(dir, *file);
  }
  const std::string clean = cleanDir(project);
  // An existing key for the same folder is reused in its own spelling. A second key for that
  // folder would compete with it, and RoutingFor heeds only the first in byte order.
  std::string key(project);
  for (const auto& [k, d] : file->Projects) {
    if (cleanDir(k) == clean) {
      key = k;
      break;
    }
  }
  auto it = file->Projects.find(key);
  // Clearing the mode removes the project's whole routing, with its floor, strategy and rules. The
  // project entry goes too unless it still holds an agent or a model. If there was no routing to
  // remove, the file is not rewritten.
  if (name == "mode" && value.empty()) {
    if (it == file->Projects.end() || !it->second.Routing) return base::Ok();
    it->second.Routing.reset();
    if (it->second.Agent.empty() && it->second.Model.empty()) file->Projects.erase(it);
    return writeConfig(dir, *file);
  }
  std::string start;
  if (it != file->Projects.end() && it->second.Routing) {
    start = *it->second.Routing;
  } else {
    // The first setting made for a project starts from a copy of the global policy, because the
    // project policy will replace that one entirely. With a global {"mode":"auto","floor":"mid"},
    // setting strategy to cost gives the project all three. Later changes to the global policy do
    // not reach the copy.
    start = file->Routing.value_or("");
  }
  auto changed = setRoutingField(start, name, value);
  if (!changed) return base::Unexpected(changed.error());
  // Indexing creates the project entry if there was none, in which case "it" is the end iterator
  // and cannot be used.
  file->Projects[key].Routing = *changed;
  return writeConfig(dir, *file);
}

// Leaves out conditions and targets at their defaults, with 0 standing for no word limit. The name
// and "when" are written even when empty, so readers can rely on both keys.
base::Json ruleJson(const RoutingRule& r) {
  base::Json o = base::Json::object();
  o["name"] = r.Name;
  if (!r.Tier.empty()) o["tier"] = r.Tier;
  if (!r.Model.empty()) o["model"] = r.Model;
  if (!r.Agent.empty()) o["agent"] = r.Agent;
  base::Json w = base::Json::object();
  if (!r.When.Task.empty()) w["task"] = r.When.Task;
  if (r.When.MinWords != 0) w["minWords"] = r.When.MinWords;
  if (r.When.MaxWords != 0) w["maxWords"] = r.When.MaxWords;
  if (!r.When.Files.empty()) w["files"] = r.When.Files;
  if (!r.When.Kind.empty()) w["kind"] = r.When.Kind;
  if (!r.When.Agent.empty()) w["agent"] = r.When.Agent;
  o["when"] = std::move(w);
  return o;
}

base::Json routingJson(const RoutingPolicy& p) {
  base::Json o = base::Json::object();
  if (!p.Mode.empty()) o["mode"] = p.Mode;
  if (!p.Floor.empty()) o["floor"] = p.Floor;
  if (!p.Strategy.empty()) o["strategy"] = p.Strategy;
  if (p.CrossAgent) o["crossAgent"] = true;
  // An unset rule list and an empty one come out alike, with no "rules" key.
  if (p.Rules && !p.Rules->empty()) {
    base::Json rules = base::Json::array();
    for (const RoutingRule& r : *p.Rules) rules.push_back(ruleJson(r));
    o["rules"] = std::move(rules);
  }
  return o;
}

}  // namespace quillmoor::agent
