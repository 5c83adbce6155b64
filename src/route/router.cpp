/*
 * Chooses the model a request should run on, and reads, sums up and clears the log of such
 * choices. New turns a policy into a Router, dropping rules it cannot use. Decide measures the
 * text once, walks the rules in order and hands the first match to apply; with no match, the cost
 * strategy falls back to the floor tier. Deciding takes no lock, while reading and clearing the
 * log share one mutex.
 */
#include "route/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "agent/glob.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "pricing/pricing.h"

namespace quillmoor::route {
namespace {

// A line of exactly 1,048,576 bytes is still read. The newline is not counted, but a carriage
// return before it is.
constexpr size_t kMaxLogLine = 1 << 20;

// Built on first use. It orders log access within this process, and it is not recursive, so a
// holder must not call ReadLog or ClearLog.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// The pointer leads into spec.Models, so it is good only as long as that spec lives and its list
// is unchanged.
const agent::Model* findModel(const agent::Spec& spec, std::string_view id) {
  if (id.empty()) return nullptr;
  for (const agent::Model& m : spec.Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// 0 stands both for a model the agent does not list and for a tier without a rank; callers then
// leave the request alone.
int currentRank(const Request& req) {
  const agent::Model* m = findModel(req.Spec, req.Model);
  return m == nullptr ? 0 : tierRank(m->Tier);
}

// Path elements of p split at "/".
std::vector<std::string_view> parts(std::string_view p) {
  // Empty elements are kept: "/a//b" gives "", "a", "", "b". The views point into p, which must
  // outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? p.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The last element of a path, as a path's base name is taken.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "a/b/" has become "a/b" by now and yields "b"; "//" has shrunk to "/".
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Ranks are compared and combined with max, so their order matters; 0 means the tier is unknown.
int tierRank(std::string_view tier) {
  if (tier == agent::kTierSmall) return 1;
  if (tier == agent::kTierMid) return 2;
  if (tier == agent::kTierTop) return 3;
  return 0;
}

// The clock is borrowed and must outlive the router; null means the real clock. The rules are
// copied, so the policy may go away afterwards.
Router New(const agent::RoutingPolicy& policy, base::Clock* clock) {
  Router r;
  r.mode_ = policy.Mode;
  r.strategy_ = policy.Strategy;
  r.cross_agent_ = policy.CrossAgent;
  r.clock_ = clock;
  if (policy.Floor.empty()) {
    r.floor_ = 1;
  } else {
    r.floor_ = tierRank(policy.Floor);
    // An unknown floor counts as the top tier, so a misspelt one cannot let requests drop to a
    // smaller model.
    if (r.floor_ == 0) r.floor_ = 3;
  }
  // A policy without a rule list gets the built-in rules; one with an empty list gets none.
  const std::vector<agent::RoutingRule>& rules =
      policy.Rules ? *policy.Rules : agent::BuiltinRules();
  for (const agent::RoutingRule& def : rules) {
    Router::Rule rule{def, nullptr};
    if (!def.When.Task.empty()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      // RE2 objects cannot be copied; the shared pointer lets copies of a rule use one compiled
      // pattern.
      auto re = std::make_shared<const RE2>("(?i)" + def.When.Task, opts);
      // Keeping the rule without its pattern would make it match far more requests than it
      // describes.
      if (!re->ok()) continue;
      rule.task = std::move(re);
    }
    // Such a rule names no target. If kept, apply would raise its rank 0 to the floor, and its
    // match would also hide the rules after it.
    if (def.Model.empty() && tierRank(def.Tier) == 0) continue;
    r.rules_.push_back(std::move(rule));
  }
  return r;
}

Decision Router::Decide(const Request& req) const {
  if (mode_ != agent::kRoutingAuto) return {};
  const size_t words = countWords(req.Text);
  const std::vector<std::string> files = filesIn(req.Text);
  const bool cross_allowed = cross_agent_ && req.OtherAgent && req.Kind == agent::kKindSpawn;
  for (const Rule& rule : rules_) {
    // The first match is final, even when apply leaves the model alone: neither later rules nor
    // the cost fallback are tried then.
    if (matches(rule, req, words, files, cross_allowed)) return apply(rule, req);
  }
  if (strategy_ == agent::kStrategyCost) return fallback(req);
  return {};
}

// Every condition that is set must hold; an empty or zero one is no restriction. The word bounds
// include their ends, so MinWords 5 accepts 5 words.
bool Router::matches(const Rule& rule, const Request& req, size_t words,
                     const std::vector<std::string>& files, bool cross_allowed) const {
  const agent::RoutingRule& d = rule.def;
  // Skipping here, instead of leaving it to apply, gives the later rules their turn.
  if (!d.Model.empty() && d.Agent != req.Spec.ID && !cross_allowed) return false;
  if (!d.When.Kind.empty() && d.When.Kind != req.Kind) return false;
  if (!d.When.Agent.empty() && d.When.Agent != req.Spec.ID) return false;
  if (d.When.MinWords > 0 && static_cast<int64_t>(words) < d.When.MinWords) return false;
  if (d.When.MaxWords > 0 && static_cast<int64_t>(words) > d.When.MaxWords) return false;
  if (rule.task && !RE2::PartialMatch(req.Text, *rule.task)) return false;
  // One glob matching one file is enough. A text that names no file fails a rule with globs.
  if (!d.When.Files.empty()) {
    for (const std::string& glob : d.When.Files) {
      for (const std::string& f : files) {
        if (MatchGlob(glob, f)) return true;
      }
    }
    return false;
  }
  return true;
}

Decision Router::apply(const Rule& rule, const Request& req) const {
  const agent::RoutingRule& d = rule.def;
  const Decision left_alone{"", false, "", d.Name};
  if (currentRank(req) == 0) return left_alone;
  const agent::Spec* target = &req.Spec;
  std::optional<agent::Spec> other;
  bool cross = false;
  if (!d.Model.empty() && d.Agent != req.Spec.ID) {
    if (!req.OtherAgent) return left_alone;
    // The looked-up spec is kept in a local because target, and the model found in it, point into
    // it until the end.
    other = req.OtherAgent(d.Agent);
    if (!other) return left_alone;
    target = &*other;
    cross = true;
  }
  std::string model;
  if (!d.Model.empty()) {
    const agent::Model* m = findModel(*target, d.Model);
    if (m == nullptr) return left_alone;
    int rank = tierRank(m->Tier);
    // A model named outright is refused below the floor, while a tier is raised to it: with floor
    // 2, a rule asking for rank 1 gets max(1, 2) = 2.
    if (rank == 0 || rank < floor_) return left_alone;
    model = m->ID;
  } else {
    int wanted = std::max(tierRank(d.Tier), floor_);
    const agent::Model* m = pick(wanted, req.Model, req.Spec);
    if (m == nullptr) return left_alone;
    model = m->ID;
  }
  // For another agent an equal model ID is still a change, since the agent differs.
  if (!cross && model == req.Model) return left_alone;
  return Decision{model, true, cross ? target->ID : "", d.Name};
}

Decision Router::fallback(const Request& req) const {
  if (currentRank(req) == 0) return {};
  // This can move a request up as well as down: with floor 2, a rank 1 model goes to rank 2.
  const agent::Model* m = pick(floor_, req.Model, req.Spec);
  if (m == nullptr || m->ID == req.Model) return {};
  return Decision{m->ID, true, "", ""};
}

const agent::Model* Router::pick(int rank, std::string_view current,
                                 const agent::Spec& spec) const {
  std::vector<const agent::Model*> candidates;
  for (const agent::Model& m : spec.Models) {
    if (tierRank(m.Tier) != rank) continue;
    // A current model of the right rank stays, even if a cheaper one shares its rank, so equals
    // are not swapped.
    if (m.ID == current) return &m;
    candidates.push_back(&m);
  }
  if (candidates.empty()) return nullptr;
  base::Clock& clock = clock_ != nullptr ? *clock_ : base::RealClock();
  const base::Time today = base::Time::FromSys(clock.Now());
  const agent::Model* best = nullptr;
  double best_sum = 0;
  for (const agent::Model* m : candidates) {
    auto [rate, ok] = pricing::Lookup(m->ID, today);
    // One unpriced candidate makes the comparison incomplete, so the first one listed wins.
    if (!ok) return candidates.front();
    const double sum = rate.In + rate.Out;
    // Rates of 3 in and 15 out sum to 18 and lose to 2 and 10, which sum to 12. On a tie the
    // earlier model stays.
    if (best == nullptr || sum < best_sum) {
      best = m;
      best_sum = sum;
    }
  }
  return best;
}

std::vector<std::string> filesIn(std::string_view text) {
  // Takes either a path with a separator or a bare name whose extension starts with a letter, so
  // "3.14" is not a file. ".\src\main.cpp." matches whole, full stop included, and the steps below
  // turn it into "src/main.cpp".
  static const RE2 re(R"(((?:[\w.-]+[/\\])+[\w.-]+|[\w-]+\.[A-Za-z]\w*))");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string m;
  while (RE2::FindAndConsume(&input, re, &m)) {
    std::replace(m.begin(), m.end(), '\\', '/');
    while (!m.empty() && m.back() == '.') m.pop_back();
    // Comes after the slashes are unified, so that ".\" is caught too. MatchGlob strips "./" from
    // the glob alone and needs paths without it.
    if (m.starts_with("./")) m.erase(0, 2);
    if (!m.empty()) out.push_back(std::move(m));
  }
  return out;
}

size_t countWords(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
      ++i;
    } else {
      size_t n = 0;
      char32_t r = base::utf8::Decode(text.substr(i), &n);
      space = base::utf8::IsSpace(r);
      // Moves on by at least one byte, so the loop ends even if the decoder reports no length.
      i += n == 0 ? 1 : n;
    }
    // A word is counted at its first character, so runs of spaces add nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool MatchGlob(std::string_view glob_in, std::string_view path_in) {
  std::string glob = base::utf8::ToLower(glob_in);
  std::replace(glob.begin(), glob.end(), '\\', '/');
  if (glob.starts_with("./")) glob.erase(0, 2);
  std::string path = base::utf8::ToLower(path_in);
  std::string_view p = path;
  // A glob without a slash is tried on the file name alone: "*.go" matches "src/a.go".
  if (glob.find('/') == std::string::npos) p = lastElement(p);
  const std::vector<std::string_view> g = parts(glob);
  const std::vector<std::string_view> s = parts(p);
  // failed[gi * (n+1) + si]: glob parts from gi cannot match path parts from
  // si. Remembering failures keeps "**" chains from trying the same tails
  // again, so the cost stays proportional to glob parts times path parts.
  const size_t n = s.size();
  // Both indexes can reach one past the last part, hence the extra row and column.
  std::vector<char> failed((g.size() + 1) * (n + 1), 0);
  std::function<bool(size_t, size_t)> match = [&](size_t gi, size_t si) -> bool {
    if (failed[gi * (n + 1) + si]) return false;
    bool ok = false;
    if (gi == g.size()) {
      ok = si == n;
    } else if (g[gi] == "**") {
      for (size_t skip = si; skip <= n && !ok; ++skip) ok = match(gi + 1, skip);
    } else if (si < n) {
      auto m = agent::globMatch(g[gi], s[si]);
      ok = m.value_or(false) && match(gi + 1, si + 1);
    }
    if (!ok) failed[gi * (n + 1) + si] = 1;
    return ok;
  };
  return match(0, 0);
}

// A log that does not exist reads as empty. A line that cannot be decoded is skipped, but an
// overlong one ends the reading with an error beside the entries gathered so far.
std::pair<std::vector<LogEntry>, base::Error> ReadLog(const std::string& dir) {
  std::lock_guard lock(logMutex());
  std::vector<LogEntry> entries;
  auto data = base::ReadFile(base::JoinPath(dir, kLogFile));
  if (!data) {
    if (base::IsNotExist(data.error())) return {entries, base::Error()};
    return {entries, data.error()};
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLogLine) {
      return {entries, base::Error::New("read routing log: a line is longer than 1 MiB")};
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = base::Parse(line);
    if (!v || !v->is_object()) continue;
    LogEntry e;
    base::Error err;
    std::string at;
    if (auto st = base::DecodeFields(*v, {{"at", base::StringField(at)},
                                          {"kind", base::StringField(e.Kind)},
                                          {"project", base::StringField(e.Project)},
                                          {"pane", base::StringField(e.Pane)},
                                          {"agent", base::StringField(e.Agent)},
                                          {"baselineAgent", base::StringField(e.BaselineAgent)},
                                          {"source", base::StringField(e.Source)},
                                          {"rule", base::StringField(e.Rule)},
                                          {"baseline", base::StringField(e.Baseline)},
                                          {"routed", base::StringField(e.Routed)},
                                          {"outcome", base::StringField(e.Outcome)}});
        !st && err.ok()) {
      err = st.error();
    }
    if (err) continue;
    // An entry without a time is kept with the default one; a time that does not parse drops the
    // entry.
    if (!at.empty()) {
      auto t = base::ParseRFC3339(at);
      if (!t) continue;
      e.At = *t;
    }
    entries.push_back(std::move(e));
  }
  return {entries, base::Error()};
}

std::vector<RuleStat> Stats(const std::vector<LogEntry>& entries) {
  std::vector<RuleStat> out;
  for (const LogEntry& e : entries) {
    // Entries without a rule name, such as a fallback decision carries, belong to no rule's count.
    if (e.Rule.empty()) continue;
    auto it =
        std::find_if(out.begin(), out.end(), [&](const RuleStat& s) { return s.Rule == e.Rule; });
    if (it == out.end()) {
      out.push_back(RuleStat{e.Rule, 0, 0});
      // push_back may move the elements, so the old iterator cannot be used.
      it = out.end() - 1;
    }
    // Whatever lacks this prefix counts as kept, an empty outcome included.
    if (e.Outcome.starts_with("overridden:")) {
      ++it->Overridden;
    } else {
      ++it->Kept;
    }
  }
  return out;
}

base::Status ClearLog(const std::string& dir) {
  std::lock_guard lock(logMutex());
  auto st = base::Remove(base::JoinPath(dir, kLogFile));
  // Clearing a log that is not there counts as success.
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

}  // namespace quillmoor::route
