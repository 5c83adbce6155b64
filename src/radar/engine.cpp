// The conflict radar's engine.
#include "radar/engine.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "base/clock.h"
#include "gitx/mergetree.h"

namespace quillmoor::radar {

namespace {
constexpr int kMergeBudget = 50;
constexpr auto kDefaultGap = std::chrono::seconds(5);
constexpr size_t kDefaultCache = 4096;
constexpr auto kBehindEvery = std::chrono::seconds(60);

void stderrLine(const std::string& line) {
  std::string t = base::FormatRFC3339Seconds(base::Time::FromSys(std::chrono::system_clock::now()));
  std::fprintf(stderr, "%s %s\n", t.c_str(), line.c_str());
}
}  // namespace

// ---- Meeting ----

bool anyUnder(const std::set<std::string>& set, const std::vector<std::string>& paths) {
  if (set.empty()) return false;
  for (const std::string& p : paths) {
    std::string_view s = p;
    // Climbs from p to its top folder: "a/b/c" is looked up as "a/b/c", "a/b" and "a". Cutting at
    // slashes keeps "ab/c" from matching "a".
    for (;;) {
      if (set.count(std::string(s))) return true;
      auto slash = s.rfind('/');
      if (slash == std::string_view::npos) break;
      s = s.substr(0, slash);
    }
  }
  return false;
}

bool meet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  // anyUnder climbs only from the paths, so both directions are needed: "a" against "a/b/c" is
  // found only by climbing from the longer one.
  return anyUnder(sa, b) || anyUnder(sb, a);
}

bool meetInputs(const Input& a, const Input& b) {
  if (meet(a.Paths, b.Paths)) return true;
  std::set<std::string> da(a.Dirs.begin(), a.Dirs.end()), db(b.Dirs.begin(), b.Dirs.end());
  return anyUnder(da, b.Paths) || anyUnder(db, a.Paths);
}

// ---- Prediction ----

std::vector<std::string> parseConflicts(std::string_view out, const std::string& a,
                                        const std::string& b) {
  // The explicit length 1 keeps the NUL as the separator; a plain "\0" would make an empty view.
  std::vector<std::string> fields = base::Split(out, std::string_view("\0", 1));
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Field 0 is the merged tree's id, not a path.
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string f = fields[i];
    for (const std::string* c : {&a, &b}) {
      std::string suffix = "~" + *c;
      // With a = "aaaa", "dir~aaaa" becomes "dir". The empty check stops an absent commit from
      // cutting a plain trailing "~".
      if (!c->empty() && base::HasSuffix(f, suffix)) f.resize(f.size() - suffix.size());
    }
    if (f.empty() || !seen.insert(f).second) continue;
    paths.push_back(std::move(f));
  }
  return paths;
}

base::Result<Prediction> Predict(const gitx::Ctx& ctx, const std::string& dir,
                                 const gitx::Scratch* scratch, const std::string& a,
                                 const std::string& b) {
  if (scratch == nullptr) return base::Unexpected(gitx::kErrNoScratch);
  auto m = gitx::MergeTree(ctx, dir, *scratch, a, b);
  if (!m) return base::Unexpected(m.error());
  if (!m->conflict) return Prediction{};
  return Prediction{parseConflicts(m->output, a, b), false};
}

// ---- The engine ----

std::shared_ptr<Engine> Engine::NewEngineWith(Predictor predict,
                                              std::function<Clock::time_point()> now,
                                              std::chrono::nanoseconds min_gap, size_t max_cached) {
  std::shared_ptr<Engine> e(new Engine());
  e->predict_ = predict ? std::move(predict) : Predictor(Predict);
  e->now_ = now ? std::move(now) : [] { return Clock::now(); };
  e->min_gap_ = min_gap.count() ? min_gap : std::chrono::nanoseconds(kDefaultGap);
  e->max_cached_ = max_cached ? max_cached : kDefaultCache;
  return e;
}

std::pair<std::function<void()>, bool> Engine::Begin() {
  // On failure the release function does nothing, so it may be called either way. On success it
  // holds a bare this: the engine must outlive it, and the thread that took the lock must call it.
  if (!run_.try_lock()) return {[] {}, false};
  return {[this] { run_.unlock(); }, true};
}

bool Engine::Forget(const std::string& key) {
  // A running Update could put the key back through setLast, so this needs the run lock; false
  // means nothing was dropped.
  if (!run_.try_lock()) return false;
  dropFor(key);
  run_.unlock();
  return true;
}

void Engine::Retain(const std::set<std::string>& keep) {
  std::lock_guard lk(mu_);
  for (auto it = last_.begin(); it != last_.end();) {
    it = keep.count(it->first) ? std::next(it) : last_.erase(it);
  }
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    bool live = keep.count(it->first.first) && keep.count(it->first.second);
    it = live ? std::next(it) : pairs_.erase(it);
  }
}

bool Engine::Tracking() const {
  std::lock_guard lk(mu_);
  return !pairs_.empty();
}

bool Engine::Empty() const {
  std::lock_guard lk(mu_);
  return last_.empty() && pairs_.empty();
}

std::vector<Conflict> Engine::Conflicts() const {
  std::lock_guard lk(mu_);
  std::vector<Conflict> out;
  for (const auto& [p, s] : pairs_) {  // the map is ordered by A, then B
    if (s.runs >= 2) out.push_back({p.first, p.second, s.paths});
  }
  return out;
}

void Engine::setLast(const Input& in) {
  std::lock_guard lk(mu_);
  // Kept past this refresh so dropSeparated can still compare a checkout that is Unknown in a
  // later one.
  last_[in.ID] = in;
}

void Engine::dropFor(const std::string& key) {
  std::lock_guard lk(mu_);
  last_.erase(key);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    bool mine = it->first.first == key || it->first.second == key;
    it = mine ? pairs_.erase(it) : std::next(it);
  }
}

void Engine::drop(const Pair& p) {
  std::lock_guard lk(mu_);
  pairs_.erase(p);
}

void Engine::dropSeparated(const std::vector<Input>& ready) {
  std::set<std::string> here;
  for (const Input& in : ready) here.insert(in.ID);
  std::lock_guard lk(mu_);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const Pair& p = it->first;
    if (here.count(p.first) && here.count(p.second)) {
      ++it;
      continue;
    }
    // At least one side is not ready in this refresh, so the last known inputs decide. A side
    // without one stays an empty Input, which meets nothing, and the pair goes.
    Input a, b;
    if (auto f = last_.find(p.first); f != last_.end()) a = f->second;
    if (auto f = last_.find(p.second); f != last_.end()) b = f->second;
    it = meetInputs(a, b) ? std::next(it) : pairs_.erase(it);
  }
}

std::optional<Engine::Verdict> Engine::cached(const TreePair& k) {
  std::lock_guard lk(mu_);
  auto it = cache_.find(k);
  if (it == cache_.end()) return std::nullopt;
  // splice moves the node without invalidating the iterator held in cache_, so a read renews its
  // place and the map needs no change.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->v;
}

void Engine::remember(const TreePair& k, Verdict v) {
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(k); it != cache_.end()) {
    it->second->v = std::move(v);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front({k, std::move(v)});
  cache_[k] = order_.begin();
  while (cache_.size() > max_cached_) {
    // The key lives in the list node, so the map entry has to go before pop_back frees it.
    cache_.erase(order_.back().key);
    order_.pop_back();
  }
}

void Engine::sighted(const Pair& p, std::vector<std::string> paths) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto [it, fresh] = pairs_.try_emplace(p);
  Streak& s = it->second;
  // With a 5 s gap, sightings at 0, 3 and 5 s give runs 1, 1 and 2. The early one leaves the
  // stored time alone, so frequent refreshes still add up to a second run.
  if (fresh) {
    s.runs = 1;
    s.at = now;
  } else if (now - s.at >= min_gap_) {
    ++s.runs;
    s.at = now;
  }
  s.paths = std::move(paths);
}

void Engine::logBehind(size_t n, int merges) {
  auto now = now_();
  if (behind_logged_ != Clock::time_point{} && now - behind_logged_ < kBehindEvery) return;
  behind_logged_ = now;
  std::string line = fmt::format(
      "radar: refresh of {} checkouts left pairs unmerged after {} merges; the next goes on from "
      "there",
      n, merges);
  if (log_) {
    log_(line);
  } else {
    stderrLine(line);
  }
}

Report Engine::Update(const gitx::Ctx& ctx, const std::string& dir, const gitx::Scratch* scratch,
                      const std::vector<Input>& inputs) {
  std::vector<Input> ready;
  for (const Input& in : inputs) {
    if (in.Unknown) continue;
    if (in.Ready) {
      setLast(in);
      ready.push_back(in);
    } else {
      dropFor(in.ID);
    }
  }
  // Sorting puts the smaller ID first in each Pair whatever the input order, and keeps cursor_
  // pointing at the same pair while the ready set stays the same.
  std::sort(ready.begin(), ready.end(), [](const Input& a, const Input& b) { return a.ID < b.ID; });
  std::vector<std::pair<size_t, size_t>> all;
  for (size_t i = 0; i < ready.size(); ++i) {
    for (size_t j = i + 1; j < ready.size(); ++j) all.emplace_back(i, j);
  }
  Report rep;
  std::optional<size_t> resume;
  const size_t count = all.size();
  // The set may have shrunk since cursor_ was stored: cursor 50 over 45 pairs starts at 5.
  const size_t start = count ? cursor_ % count : 0;
  for (size_t step = 0; step < count; ++step) {
    size_t idx = (start + step) % count;
    const Input& x = ready[all[idx].first];
    const Input& y = ready[all[idx].second];
    Pair pair{x.ID, y.ID};
    if (!meetInputs(x, y)) {
      drop(pair);
      continue;
    }
    std::string kx = x.Tree + " " + x.Head, ky = y.Tree + " " + y.Head;
    // Keyed by content rather than Commit, so a new snapshot with the same tree and HEAD hits the
    // cache; ordering the halves lets both directions share one entry.
    TreePair key = kx <= ky ? TreePair{kx, ky} : TreePair{ky, kx};
    std::optional<Verdict> v = cached(key);
    if (!v) {
      // The loop goes on past the limit because later pairs may be cached or no longer meet.
      // resume keeps the first pair passed over: of 55 uncached pairs 50 are merged, resume is 50,
      // and the next refresh starts there and merges 5.
      if (ctx.Done() || rep.Merges >= kMergeBudget) {
        rep.Behind = true;
        if (!resume) resume = idx;
        continue;
      }
      // mu_ is not held here, so Conflicts() can answer during a merge. The helpers lock mu_
      // themselves and it is not recursive, so Update must not hold it around them.
      auto got = predict_(ctx, dir, scratch, x.Commit, y.Commit);
      if (!got) {
        // A failed merge gives no verdict: nothing is cached or counted, and the pair's streak
        // stays. It marks the refresh Behind only when the context is done.
        if (ctx.Done()) {
          rep.Behind = true;
          if (!resume) resume = idx;
        }
        continue;
      }
      ++rep.Merges;
      v = Verdict{got->paths, !got->clean};
      remember(key, *v);
    }
    if (v->conflict) {
      sighted(pair, v->paths);
    } else {
      drop(pair);
    }
  }
  cursor_ = resume.value_or(0);
  if (rep.Behind) logBehind(ready.size(), rep.Merges);
  dropSeparated(ready);
  rep.Conflicts = Conflicts();
  return rep;
}

}  // namespace quillmoor::radar
