// The conflict radar in the workspace: which checkouts are compared, against
// which base, how their copies are made and backed off when slow, and how the
// engines' findings reach the panes.
#include "workspace/radar.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "gitx/mergetree.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "radar/engine.h"
#include "store/prefs.h"
#include "workspace/git_state.h"

namespace quillmoor::workspace {

namespace {

using namespace std::chrono_literals;

// Time for one repository's whole pass: finding bases, copying checkouts and comparing them.
// radarOf starts it anew for each repository.
constexpr auto kRadarLimit = 30s;
constexpr auto kNoBaseKept = 5s;
// Bases that were found are reused for this long at most, and even then only after basesFresh
// confirms them. The 5 s above apply to the answer that there is no base, which is reused
// unchecked.
constexpr auto kBasesKept = 10min;
constexpr auto kMissGap = 5s;
constexpr auto kRadarLogEvery = 10min;
constexpr auto kBackoffFirst = 10min;
constexpr auto kBackoffMost = 2h;
constexpr auto kTimeoutsForget = 24h;
// A checkout is blamed for the pass running out of time only if its own work took at least this
// long. One that got its turn late is not at fault.
constexpr auto kOwnWorkCounts = 15s;
constexpr auto kStopRadarWait = 10s;
// Dirty and untracked files together: 1000 are still copied, 1001 are not.
constexpr int64_t kMostWork = 1000;

// Pane folders and checkout roots both go through this one function. A key formed in another way
// would miss its map entries and be pruned as belonging to no pane.
std::string radarDirKey(const std::string& folder) { return base::CleanPath(folder); }

// A checkout with nothing to compare now (its pairs are dropped), or, when
// unknown, one that could not be read (what is known of it stays).
radar::Input inputOf(const std::string& key, bool unknown) {
  radar::Input in;
  in.ID = key;
  in.Unknown = unknown;
  return in;
}

void radarStderr(const std::string& line) {
  std::string t = base::FormatRFC3339Seconds(base::Time::FromSys(std::chrono::system_clock::now()));
  std::fprintf(stderr, "%s %s\n", t.c_str(), line.c_str());
}

std::string firstLine(const std::string& text) {
  auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// Needs a non-null pointer, since rethrowing a null one is undefined. The callers pass
// current_exception() from inside a catch block. The text is copied out before the exception can
// go away.
std::string panicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// Removes the old scratch folders once per process; the first radar pass
// waits for the sweep started at the workspace's creation.
void sweepOnce(const RadarHooks& h) {
  // Callers that arrive during the sweep wait for it to end. If the sweep throws, the flag stays
  // unset and the next caller tries again. The flag belongs to the process, so a second workspace
  // does not sweep.
  static std::once_flag once;
  std::call_once(once, [&h] { h.sweepScratch(); });
}

}  // namespace

RadarHooks DefaultRadarHooks() {
  RadarHooks h;
  h.available = [] {
    // Read on each call, so a changed preference takes effect without a restart. Unreadable
    // preferences, or a git whose abilities have not been probed yet, count as not available.
    auto prefs = store::ReadPrefs();
    if (!prefs || !prefs->conflictRadar) return false;
    gitx::VersionView v = gitx::MergeTreeSupport();
    return v.probed && v.usable;
  };
  // A check that fails counts as not fresh, which makes radarBasesOf resolve the bases again or
  // notice that it was stopped.
  h.basesFresh = [](const gitx::Bases& b, const gitx::Ctx& ctx) {
    auto r = b.Fresh(ctx);
    return r && *r;
  };
  // Only a clear "does not exist" counts as gone. Another error, such as a refused permission,
  // must not lead radarMissing to forget the findings.
  h.checkoutGone = [](const std::string& folder) {
    auto st = base::Stat(folder);
    return !st && base::IsNotExist(st.error());
  };
  h.newEngine = [] { return radar::Engine::NewEngineWith(nullptr, nullptr, {}, 0); };
  h.sweepScratch = [] { gitx::SweepScratch(1h); };
  h.commonDir = [](const std::string& d) { return gitx::CommonDir(d); };
  h.root = [](const std::string& d) { return gitx::Root(d); };
  h.resolveBases = [](const gitx::Ctx& c, const std::string& d) { return gitx::ResolveBases(c, d); };
  h.chooseBase = [](const gitx::Ctx& c, const std::string& d, const std::string& head,
                    const gitx::Bases& b) { return gitx::ChooseBase(c, d, head, b); };
  h.lazyFetch = [](const gitx::Ctx& c, const std::string& d) {
    return gitx::LazyFetchPossible(c, d);
  };
  h.newScratch = [](const std::string& repo) { return gitx::NewScratch(repo); };
  h.snapshot = [](const gitx::Ctx& c, const std::string& d, const gitx::Scratch& s,
                  const std::string& base, bool work) { return gitx::Snapshot(c, d, s, base, work); };
  h.log = radarStderr;
  return h;
}

// Fills in just the hooks the caller left empty. A new hook needs a line here as well as in
// DefaultRadarHooks, or it stays empty for a caller that sets only some of them.
RadarHooks WithRadarDefaults(RadarHooks h) {
  RadarHooks d = DefaultRadarHooks();
  auto fill = [](auto& mine, auto& def) {
    if (!mine) mine = std::move(def);
  };
  fill(h.available, d.available);
  fill(h.basesFresh, d.basesFresh);
  fill(h.checkoutGone, d.checkoutGone);
  fill(h.newEngine, d.newEngine);
  fill(h.sweepScratch, d.sweepScratch);
  fill(h.commonDir, d.commonDir);
  fill(h.root, d.root);
  fill(h.resolveBases, d.resolveBases);
  fill(h.chooseBase, d.chooseBase);
  fill(h.lazyFetch, d.lazyFetch);
  fill(h.newScratch, d.newScratch);
  fill(h.snapshot, d.snapshot);
  fill(h.log, d.log);
  return h;
}

// ---- Switching on and off ----

bool Workspace::radarAvailable() const { return radar_hooks_->available(); }

// The returned generation stands for this period of being on. Later steps compare it under the
// lock before they store or show anything, so it has to be handed on unchanged.
int64_t Workspace::radarEnable() {
  std::lock_guard lk(git_->mu);
  git_->radar.on = true;
  return git_->radar.gen;
}

void Workspace::radarOff(const Post& post) {
  auto g = git_;
  bool was;
  {
    std::lock_guard lk(g->mu);
    // Read before Clear, because it decides below whether the panes may hold conflicts to remove.
    // The generation is raised under the same lock, so a pass still at work finds its number
    // outdated and stores nothing more in the marks that are checked against it.
    was = g->radar.on;
    g->radar.Clear();
    ++g->radar.gen;
  }
  if (!was) return;
  // Runs later, perhaps when the workspace is already closed, so it holds the shared state and not
  // this. The workspace pointer is used only while alive_mu is held.
  post([g] {
    std::shared_lock alive(g->alive_mu);
    if (g->ws && !g->closed.load()) g->ws->clearConflicts();
  });
}

void Workspace::clearConflicts() {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, p] : panes_) {
      if (p->Conflicts.empty()) continue;
      p->Conflicts.clear();
      changed = true;
    }
  }
  // Called after the lock is released, and not at all when no pane had a conflict.
  if (changed) wake();
}

// Returns a copy, so the caller holds no lock while using it. An unknown pane gives the same empty
// list as one without conflicts.
std::vector<PaneConflict> Workspace::ConflictsOf(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it == panes_.end() ? std::vector<PaneConflict>{} : it->second->Conflicts;
}

// ---- One refresh ----

void Workspace::refreshRadar(const Post& post, const std::vector<RadarCheckout>& checkouts,
                             int64_t gen) {
  // Groups the checkouts by repository, runs radarOf for each in parallel, posts the findings and
  // finally prunes. Checking closed and counting up running happen under one lock, so a refresh
  // that gets past this point is one stopRadar can wait for.
  auto g = git_;
  {
    std::lock_guard lk(g->mu);
    if (g->radar.closed) return;
    ++g->radar.running;
  }
  // Counts down on each way out, exceptions included. Without that, stopRadar would wait its full
  // time for a refresh that has already ended. It holds its own reference to the shared state.
  struct Done {
    std::shared_ptr<GitRefresh> g;
    ~Done() {
      std::lock_guard lk(g->mu);
      --g->radar.running;
      g->radar.done.notify_all();
    }
  } done{g};
  const RadarHooks& h = *radar_hooks_;
  sweepOnce(h);

  std::vector<std::string> repos;
  std::map<std::string, std::vector<RadarCheckout>> by_repo;
  std::set<std::string> keys;
  for (const RadarCheckout& c : checkouts) {
    auto placed = radarRepo(h, c);
    // Two panes in one checkout, say in /r and /r/sub, get the same key /r, and only the first is
    // kept. Folders outside a repository are dropped here too.
    if (!placed || !keys.insert(placed->second.key).second) continue;
    auto [it, fresh] = by_repo.try_emplace(placed->first);
    if (fresh) repos.push_back(placed->first);
    it->second.push_back(std::move(placed->second));
  }
  {
    // The tasks refer to by_repo and only read it, through at(). Wait() must come before the map
    // goes out of scope.
    gitx::TaskGroup tg(opts_.git_workers);
    for (const std::string& repo : repos) {
      tg.Go([this, g, h, post, gen, repo, &by_repo] {
        // Caught inside the task, so one repository's failure is logged and the others still
        // finish.
        try {
          auto engine = radarOf(h, gen, repo, by_repo.at(repo));
          if (!engine) return;
          // The engine is shared with the posted call, since pruning may drop it from the map
          // before that call runs. applyConflicts checks the generation once more.
          post([g, gen, repo, engine] {
            std::shared_lock alive(g->alive_mu);
            if (g->ws && !g->closed.load()) g->ws->applyConflicts(gen, repo, engine);
          });
        } catch (...) {
          h.log(fmt::format("conflict radar: a refresh of {} panicked: {}", repo,
                            panicText(std::current_exception())));
        }
      });
    }
    tg.Wait();
  }
  // Comes after Wait(), when this refresh no longer holds an engine, since pruning has to claim
  // each one itself.
  pruneRadar(gen);
}

std::optional<std::pair<std::string, RadarCheckout>> Workspace::radarRepo(const RadarHooks& h,
                                                                          const RadarCheckout& c) {
  auto g = git_;
  {
    // Where a folder belongs is remembered until pruneRadar drops it, which saves two questions to
    // git on each refresh. For a pane in /r/sub both key and cwd of the result become the
    // checkout's root, /r.
    std::lock_guard lk(g->mu);
    auto repo = g->radar.repoOf.find(c.dirKey);
    auto root = g->radar.rootOf.find(c.dirKey);
    if (repo != g->radar.repoOf.end() && root != g->radar.rootOf.end() && !root->second.empty()) {
      RadarCheckout out = c;
      out.key = root->second;
      auto top = g->radar.roots.find(out.key);
      if (top != g->radar.roots.end()) out.cwd = top->second;
      return std::make_pair(repo->second, out);
    }
  }
  // Asked without the lock, as git may be slow. A failure is not remembered, so a folder that
  // becomes a repository later is found by a later refresh.
  auto common = h.commonDir(c.cwd);
  if (!common) return std::nullopt;
  auto top = h.root(c.cwd);
  if (!top) return std::nullopt;
  RadarCheckout out = c;
  out.key = radarDirKey(*top);
  out.cwd = *top;
  std::lock_guard lk(g->mu);
  g->radar.repoOf[c.dirKey] = *common;
  g->radar.rootOf[c.dirKey] = out.key;
  // The key is the cleaned path used for matching, while roots keeps the path as git gave it.
  // Later git calls and the check for a vanished folder use the latter.
  g->radar.roots[out.key] = *top;
  return std::make_pair(*common, out);
}

std::shared_ptr<radar::Engine> Workspace::radarOf(const RadarHooks& h, int64_t gen,
                                                  const std::string& repo,
                                                  const std::vector<RadarCheckout>& checkouts) {
  auto g = git_;
  std::shared_ptr<radar::Engine> engine;
  {
    // The check and the creation of the engine share one lock, so a radar switched off in between
    // does not gain an engine from an outdated pass.
    std::lock_guard lk(g->mu);
    if (!g->radar.on || g->radar.gen != gen) return nullptr;
    auto& slot = g->radar.engines[repo];
    if (!slot) slot = h.newEngine();
    engine = slot;
  }
  // Claims the engine for this pass. When that is refused, the pass skips the repository and posts
  // nothing.
  auto [release, ok] = engine->Begin();
  if (!ok) return nullptr;
  std::shared_ptr<gitx::Scratch> scratch;
  // Runs on each way out, including the early returns below. The scratch directory is removed
  // before the engine is released, so the next pass cannot begin while this one is still cleaning
  // up.
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    if (scratch) {
      if (auto s = scratch->Close(); !s) {
        h.log(fmt::format("conflict radar: could not remove its scratch directory {}: {}",
                          scratch->Root(), s.error().Text()));
      }
    }
    release();
  }};
  {
    // pruneRadar may have erased the engine between the lookup and Begin. Findings put into it
    // then would be lost to later passes, which would start with a new one.
    std::lock_guard lk(g->mu);
    auto it = g->radar.engines.find(repo);
    if (it == g->radar.engines.end() || it->second != engine) return nullptr;
  }
  gitx::Ctx ctx{.stop = g->stop.get_token(),
                .deadline = std::chrono::steady_clock::now() + kRadarLimit,
                .workers = opts_.git_workers};
  try {
    // front() is valid because refreshRadar creates a group only together with its first checkout.
    if (radarLazyFetch(h, ctx, repo, checkouts.front().cwd)) return nullptr;
    std::vector<radar::Input> inputs;
    std::vector<RadarCheckout> candidates;
    for (const RadarCheckout& c : checkouts) {
      const gitx::Status& st = c.st;
      // These are known to have nothing to compare, so they are passed on as known and their old
      // pairs go away. Being unable to find out is reported differently further down.
      if (st.Branch.empty() || st.Detached || !st.Operation.empty() || st.Unborn ||
          st.Dirty + st.Untracked > kMostWork) {
        inputs.push_back(inputOf(c.key, false));
      } else {
        candidates.push_back(c);
      }
    }
    std::string dir = candidates.empty() ? checkouts.front().cwd : candidates.front().cwd;
    bool tracking = engine->Tracking();
    // One checkout alone has no partner, so git is spared unless the engine is already tracking
    // something. In the spared case the candidate is not among the inputs at all.
    if (candidates.size() >= 2 || (candidates.size() == 1 && tracking)) {
      auto bases = radarBasesOf(h, ctx, gen, repo, candidates.front().cwd);
      if (!bases) {
        // Passed as unknown and not as empty, so a failure to find a base does not wipe out
        // conflicts already shown.
        for (const RadarCheckout& c : candidates) inputs.push_back(inputOf(c.key, true));
      } else {
        std::vector<RadarCheckout> copies;
        for (const RadarCheckout& c : candidates) {
          if (radarKnownClean(**bases, c)) {
            inputs.push_back(inputOf(c.key, false));
          } else {
            copies.push_back(c);
          }
        }
        // The same test again for what still needs a copy. Of two candidates with one known clean,
        // a single copy is left, and no scratch directory is made unless the engine is tracking.
        if (copies.size() >= 2 || (copies.size() == 1 && tracking)) {
          auto made = h.newScratch(repo);
          if (!made) {
            h.log(fmt::format("conflict radar: no scratch directory: {}", made.error().Text()));
            for (const RadarCheckout& c : copies) inputs.push_back(inputOf(c.key, true));
          } else {
            scratch = *made;
            for (radar::Input& in : radarSnapshots(h, ctx, gen, *scratch, **bases, copies)) {
              inputs.push_back(std::move(in));
            }
          }
        }
      }
    }
    (void)engine->Update(ctx, dir, scratch.get(), inputs);
  } catch (...) {
    // Nothing is posted after a failure, so the panes keep what they showed. The guard above still
    // closes the scratch directory and releases the engine.
    h.log(fmt::format("conflict radar: working in {} panicked: {}", repo,
                      panicText(std::current_exception())));
    return nullptr;
  }
  return engine;
}

base::Result<std::shared_ptr<const gitx::Bases>> Workspace::radarBasesOf(
    const RadarHooks& h, const gitx::Ctx& ctx, int64_t gen, const std::string& repo,
    const std::string& folder) {
  auto g = git_;
  // Taken before git is asked, so the age of an answer includes the time it took to get it.
  auto now = clock_.Now();
  std::optional<RadarState::BasesMark> mark;
  {
    std::lock_guard lk(g->mu);
    if (auto it = g->radar.bases.find(repo); it != g->radar.bases.end()) mark = it->second;
  }
  if (mark && mark->none && now - mark->at < kNoBaseKept) return base::Unexpected(gitx::kErrNoBase);
  if (mark && !mark->none && mark->bases && now - mark->at < kBasesKept) {
    if (h.basesFresh(*mark->bases, ctx)) return mark->bases;
    // basesFresh also says no when it was cut short. Resolving again would then be wasted work, so
    // the stop or the deadline is reported instead.
    if (ctx.Done()) return base::Unexpected(ctx.Err());
  }
  auto r = h.resolveBases(ctx, folder);
  // Only a result or a definite "no base" is remembered. Other errors pass through, and the next
  // pass asks again.
  if (!r && !base::Is(r.error(), gitx::kErrNoBase)) return r;
  std::lock_guard lk(g->mu);
  // A pass outdated by radarOff must not write into the cleared state. The callers still get the
  // answer itself.
  if (g->radar.on && g->radar.gen == gen) {
    g->radar.bases[repo] = {r ? *r : nullptr, !r, now};
  }
  return r;
}

base::Result<std::string> Workspace::radarBaseFor(const RadarHooks& h, const gitx::Ctx& ctx,
                                                  int64_t gen, const gitx::Bases& bases,
                                                  const RadarCheckout& c) {
  auto g = git_;
  // A choice holds for one commit of the checkout and one set of bases, and a change in either
  // makes it void. An empty commit is neither looked up nor stored, since two unknown commits
  // would compare as equal.
  const std::string key = bases.Key();
  {
    std::lock_guard lk(g->mu);
    auto it = g->radar.choices.find(c.key);
    if (it != g->radar.choices.end() && !c.st.Commit.empty() && it->second.commit == c.st.Commit &&
        it->second.key == key) {
      return it->second.base;
    }
  }
  auto chosen = h.chooseBase(ctx, c.cwd, c.st.Commit, bases);
  if (!chosen) return chosen;
  if (!c.st.Commit.empty()) {
    std::lock_guard lk(g->mu);
    if (g->radar.on && g->radar.gen == gen) g->radar.choices[c.key] = {c.st.Commit, key, *chosen};
  }
  return chosen;
}

// True only if an earlier copy of this same commit against this same base had nothing to compare.
// It leans on two marks: radarBaseFor's choice must still fit the commit and the bases, and the
// clean mark must name the base chosen there. A new commit or other bases therefore lead to a
// fresh copy.
bool Workspace::radarKnownClean(const gitx::Bases& bases, const RadarCheckout& c) {
  // Uncommitted work can change while the commit stays the same, so a clean mark says nothing
  // about it.
  if (c.st.HasChanges() || c.st.Commit.empty()) return false;
  std::lock_guard lk(git_->mu);
  auto choice = git_->radar.choices.find(c.key);
  if (choice == git_->radar.choices.end() || choice->second.commit != c.st.Commit ||
      choice->second.key != bases.Key()) {
    return false;
  }
  auto clean = git_->radar.clean.find(c.key);
  return clean != git_->radar.clean.end() && clean->second.commit == c.st.Commit &&
         clean->second.base == choice->second.base;
}

bool Workspace::radarLazyFetch(const RadarHooks& h, const gitx::Ctx& ctx, const std::string& repo,
                               const std::string& folder) {
  auto g = git_;
  {
    std::lock_guard lk(g->mu);
    // A definite answer is kept until pruneRadar finds no pane left in the repository, so git is
    // asked once and the message below appears once.
    if (auto it = g->radar.lazy.find(repo); it != g->radar.lazy.end()) return it->second;
  }
  gitx::LazyAnswer a = h.lazyFetch(ctx, folder);
  if (a.err) {
    bool first;
    {
      std::lock_guard lk(g->mu);
      // insert reports true only for a repository not yet in the set, which limits the message to
      // the first failure. The answer given along with an error is used but not stored, so the
      // next pass asks again.
      first = g->radar.lazyErr.insert(repo).second;
    }
    if (first) {
      h.log(fmt::format(
          "conflict radar: could not tell whether {} is a partial clone ({}), so on a git before "
          "2.44 it is treated as one",
          repo, a.err.Text()));
    }
    return a.possible;
  }
  {
    std::lock_guard lk(g->mu);
    g->radar.lazyErr.erase(repo);
    g->radar.lazy[repo] = a.possible;
  }
  if (a.possible) {
    h.log(fmt::format(
        "conflict radar: {} is a partial clone, and this git cannot be told not to fetch what it "
        "lacks from the remote, so the radar is not run there",
        repo));
  }
  return a.possible;
}

std::vector<radar::Input> Workspace::radarSnapshots(const RadarHooks& h, const gitx::Ctx& ctx,
                                                    int64_t gen, const gitx::Scratch& scratch,
                                                    const gitx::Bases& bases,
                                                    const std::vector<RadarCheckout>& checkouts) {
  auto g = git_;
  std::vector<radar::Input> out(checkouts.size());
  // Each place starts as unknown, so the early returns below need not write anything. A task
  // writes only its own place, and the results keep the order of the checkouts.
  for (size_t i = 0; i < checkouts.size(); ++i) out[i] = inputOf(checkouts[i].key, true);
  auto one = [&](size_t i) {
    const RadarCheckout& c = checkouts[i];
    if (radarBackedOff(c)) return;
    // The slots belong to the shared state, so they limit copying across the repositories that are
    // worked on at the same time. Backed-off checkouts have returned before this and take up none.
    g->slots.acquire();
    struct Slot {
      std::counting_semaphore<8>& s;
      ~Slot() { s.release(); }
    } slot{g->slots};
    // Started after the slot was obtained. Waiting for a turn must not count as the checkout's own
    // work when radarLogUnknown looks for the slow one.
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    auto base = radarBaseFor(h, ctx, gen, bases, c);
    if (!base) {
      radarLogUnknown(h, ctx, base.error(), elapsed(), "choosing its base", c);
      return;
    }
    // The last argument asks for uncommitted work to be included, which is needed only if the
    // checkout has changes.
    auto snap = h.snapshot(ctx, c.cwd, scratch, *base, c.st.HasChanges());
    if (snap && !snap->Blank) {
      radarSnapshotWorked(c);
      radar::Input in = inputOf(c.key, false);
      in.Ready = true;
      in.Commit = snap->Commit;
      in.Tree = snap->Tree;
      in.Head = snap->Head;
      in.Paths = snap->Paths;
      in.Dirs = snap->Dirs;
      out[i] = std::move(in);
      return;
    }
    // Stays unknown, so whatever the engine knows of this checkout is kept.
    if (snap && snap->Unrelated) return;
    bool too_many = !snap && base::Is(snap.error(), gitx::kErrTooMany);
    // Too many files and an operation under way are answers, not failures. They fall through to
    // the known, empty input below, while the remaining errors are logged and leave the checkout
    // unknown.
    if (!snap && !too_many && !base::Is(snap.error(), gitx::kErrMidOperation)) {
      radarLogUnknown(h, ctx, snap.error(), elapsed(), "copying it", c);
      return;
    }
    radarSnapshotWorked(c);
    out[i] = inputOf(c.key, false);
    // Remembers the result for radarKnownClean, so this commit is not copied again against the
    // same base. An operation under way is left out because it can end without the commit
    // changing.
    if ((snap || too_many) && !c.st.HasChanges() && !c.st.Commit.empty()) {
      std::lock_guard lk(g->mu);
      if (g->radar.on && g->radar.gen == gen) g->radar.clean[c.key] = {c.st.Commit, *base};
    }
  };
  gitx::TaskGroup tg(ctx.workers);
  for (size_t i = 0; i < checkouts.size(); ++i) {
    // i is captured by value, since the loop has moved on by the time the task runs. The rest is
    // captured by reference and lives until Wait() returns.
    tg.Go([&, i] {
      try {
        one(i);
      } catch (...) {
        // Sets the place back to unknown, whatever the task had reached before it threw.
        out[i] = inputOf(checkouts[i].key, true);
        h.log(fmt::format("conflict radar: snapshot of {} panicked: {}", checkouts[i].cwd,
                          panicText(std::current_exception())));
      }
    });
  }
  tg.Wait();
  return out;
}

// ---- Slow checkouts ----

namespace {
// Tells whether a slow checkout has changed since, for example "<commit>/3/12" for 3 dirty and 12
// untracked files. It holds only counts, so another edit to a file that is already dirty does not
// alter it.
std::string radarSig(const RadarCheckout& c) {
  return fmt::format("{}/{}/{}", c.st.Commit, c.st.Dirty, c.st.Untracked);
}
}  // namespace

bool Workspace::radarBackedOff(const RadarCheckout& c) {
  auto now = clock_.Now();
  std::lock_guard lk(git_->mu);
  auto it = git_->radar.timeouts.find(c.key);
  if (it == git_->radar.timeouts.end()) return false;
  std::string sig = radarSig(c);
  // A changed checkout gets a new try at once, as the large files may be gone. The count and the
  // last step stay, so if it is still slow the next pause is longer, not back at the first length.
  if (it->second.sig != sig) {
    it->second.sig = sig;
    it->second.until = {};
    return false;
  }
  // With fewer than three timeouts until still has its default value in the past, so the checkout
  // is not held back.
  return now < it->second.until;
}

// Drops the whole mark, so after one copy that worked the next slow spell starts again from zero
// timeouts and the first pause.
void Workspace::radarSnapshotWorked(const RadarCheckout& c) {
  std::lock_guard lk(git_->mu);
  git_->radar.timeouts.erase(c.key);
}

void Workspace::radarLogUnknown(const RadarHooks& h, const gitx::Ctx& ctx, const base::Error& err,
                                std::chrono::nanoseconds elapsed, const std::string& what,
                                const RadarCheckout& c) {
  bool ran_out = std::chrono::steady_clock::now() >= ctx.deadline;
  // Stopping is no fault of the checkout. Nor is a late start: one that began 22 s into the pass
  // has worked for 8 s when the 30 s are over and is not blamed, while one that began after 10 s
  // has worked for 20 s and is.
  if (ctx.stop.stop_requested() || (ran_out && elapsed < kOwnWorkCounts)) return;
  bool timeout = base::Is(err, base::kErrDeadline) || ran_out;
  const std::string first = firstLine(err.Text());
  auto now = clock_.Now();
  bool began = false;
  std::chrono::nanoseconds step{};
  {
    std::lock_guard lk(git_->mu);
    if (timeout) {
      RadarState::TimeoutMark& m = git_->radar.timeouts[c.key];
      m.sig = radarSig(c);
      // Timeouts more than a day apart are not taken as one series, and the length of the pause
      // starts over too.
      if (m.last != RadarState::WallTime{} && now - m.last > kTimeoutsForget) {
        m.n = 0;
        m.step = {};
      }
      m.last = now;
      // Each third timeout begins a pause and resets the count. The pauses last 10, 20, 40 and 80
      // minutes, then 120, because twice 80 is above kBackoffMost.
      if (++m.n >= 3) {
        m.n = 0;
        m.step = m.step == std::chrono::nanoseconds{}
                     ? std::chrono::nanoseconds(kBackoffFirst)
                     : std::min<std::chrono::nanoseconds>(2 * m.step, kBackoffMost);
        m.until = now + m.step;
        began = true;
        step = m.step;
      }
    }
    // The start of a pause is logged without regard to earlier messages. Anything else is logged
    // at most once in ten minutes for each checkout, or a lasting error would fill the log on each
    // refresh.
    if (!began) {
      auto it = git_->radar.errLogged.find(c.key);
      if (it != git_->radar.errLogged.end() && now - it->second < kRadarLogEvery) return;
      git_->radar.errLogged[c.key] = now;
    }
  }
  const int limit = static_cast<int>(std::chrono::seconds(kRadarLimit).count());
  // Logging happens after the lock is released, which is why the step was copied out of the map
  // entry.
  if (began) {
    std::string reason = ran_out ? fmt::format("it was still being copied ({}) when the radar's {} "
                                               "s ran out",
                                               what, limit)
                                 : "git took longer than 20 s";
    h.log(fmt::format("conflict radar: {} is skipped for {} minutes: {} (large untracked files?): {}",
                      c.cwd, std::chrono::duration_cast<std::chrono::minutes>(step).count(), reason,
                      first));
  } else if (ran_out) {
    h.log(fmt::format(
        "conflict radar: {} was still being copied ({}) when the radar's {} s ran out, so it is "
        "not compared this time: {}",
        c.cwd, what, limit, first));
  } else {
    h.log(fmt::format("conflict radar: could not snapshot {}, so it is not compared this time: {}",
                      c.cwd, first));
  }
}

// ---- Findings onto panes ----

void Workspace::applyConflicts(int64_t gen, const std::string& repo,
                               const std::shared_ptr<radar::Engine>& engine) {
  // Copied so that git_->mu is released before mu_ is taken. The two locks are not held together
  // here, and the same holds in pruneRadar.
  std::map<std::string, std::string> repo_of, root_of;
  {
    std::lock_guard lk(git_->mu);
    // The call was posted and may run after the radar was switched off. Without this check it
    // would put conflicts back on panes that were just cleared.
    if (!git_->radar.on || git_->radar.gen != gen) return;
    repo_of = git_->radar.repoOf;
    root_of = git_->radar.rootOf;
  }
  std::vector<radar::Conflict> conflicts = engine->Conflicts();
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // Panes of this repository by the root of their checkout. The pointers are good only while mu_
    // is held, so the map must not outlive this block.
    std::map<std::string, std::vector<workspace::Pane*>> by_checkout;
    for (auto& [id, p] : panes_) {
      if (p->Cwd.empty()) continue;
      std::string dk = radarDirKey(p->Cwd);
      auto r = repo_of.find(dk);
      auto k = root_of.find(dk);
      if (r == repo_of.end() || r->second != repo || k == root_of.end()) continue;
      by_checkout[k->second].push_back(p.get());
    }
    for (auto& [checkout, list] : by_checkout) {
      for (workspace::Pane* p : list) {
        std::vector<PaneConflict> mine;
        for (const radar::Conflict& c : conflicts) {
          // A conflict names two checkouts in no particular direction, so each side looks for
          // itself and takes the other. With pane a in A and panes b and c in B, a lists b and c,
          // and each of them lists a.
          const std::string* other = c.A == checkout ? &c.B : c.B == checkout ? &c.A : nullptr;
          if (!other) continue;
          auto them = by_checkout.find(*other);
          // A conflict with a checkout that has no open pane is not shown, since there is no pane
          // to name.
          if (them == by_checkout.end()) continue;
          for (workspace::Pane* q : them->second) {
            if (q != p) mine.push_back({q->ID, c.Paths});
          }
        }
        // Sorted so that the comparison below does not depend on the order of the findings. An
        // empty list also differs from an old full one, which is how a settled conflict
        // disappears.
        std::sort(mine.begin(), mine.end(),
                  [](const PaneConflict& a, const PaneConflict& b) { return a.With < b.With; });
        if (mine == p->Conflicts) continue;
        p->Conflicts = std::move(mine);
        changed = true;
      }
    }
  }
  if (changed) wake();
}

// ---- Vanished checkouts, pruning, closing ----

void Workspace::radarSeen(const std::string& dir_key) {
  // Ends a run of misses, so radarMissing acts only on a checkout that stayed away without being
  // seen in between.
  std::lock_guard lk(git_->mu);
  auto it = git_->radar.rootOf.find(dir_key);
  if (it != git_->radar.rootOf.end()) git_->radar.missing.erase(it->second);
}

void Workspace::radarMissing(const Post& post, int64_t gen, const std::string& dir_key) {
  auto g = git_;
  const RadarHooks& h = *radar_hooks_;
  std::string key, repo, top;
  std::shared_ptr<radar::Engine> engine;
  {
    std::lock_guard lk(g->mu);
    if (!g->radar.on || g->radar.gen != gen) return;
    if (auto it = g->radar.rootOf.find(dir_key); it != g->radar.rootOf.end()) key = it->second;
    if (auto it = g->radar.repoOf.find(dir_key); it != g->radar.repoOf.end()) repo = it->second;
    if (auto it = g->radar.roots.find(key); it != g->radar.roots.end()) top = it->second;
    if (auto it = g->radar.engines.find(repo); it != g->radar.engines.end()) engine = it->second;
  }
  // Looks at the checkout's root, not at the pane's folder, so a deleted subfolder does not count
  // as a vanished checkout. The disk is asked without the lock.
  if (key.empty() || top.empty() || !h.checkoutGone(top)) return;
  auto now = clock_.Now();
  int seen;
  {
    std::lock_guard lk(g->mu);
    RadarState::MissMark& m = g->radar.missing[key];
    // Several panes in one checkout may report the same miss almost together, so misses count only
    // when at least 5 s apart. Reports at 0, 3, 5 and 10 s bring the count to 1, 1, 2 and 3.
    if (m.n == 0 || now - m.at >= kMissGap) {
      ++m.n;
      m.at = now;
    }
    seen = m.n;
  }
  // Findings are dropped after the third counted miss. The panes are updated only if Forget
  // reports true.
  if (seen < 3 || !engine || !engine->Forget(key)) return;
  post([g, gen, repo, engine] {
    std::shared_lock alive(g->alive_mu);
    if (g->ws && !g->closed.load()) g->ws->applyConflicts(gen, repo, engine);
  });
}

void Workspace::pruneRadar(int64_t gen) {
  std::set<std::string> dirs;
  {
    // Collected first and under mu_ alone, before git_->mu is taken.
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : panes_) {
      if (!p->Cwd.empty()) dirs.insert(radarDirKey(p->Cwd));
    }
  }
  std::set<std::string> live;
  std::map<std::string, std::shared_ptr<radar::Engine>> engines;
  {
    std::lock_guard lk(git_->mu);
    RadarState& r = git_->radar;
    if (!r.on || r.gen != gen) return;
    // Has to come before rootOf is thinned out. live holds the checkout keys that some pane still
    // uses, and the maps keyed by checkout are cut down to them below.
    for (const std::string& d : dirs) {
      if (auto it = r.rootOf.find(d); it != r.rootOf.end()) live.insert(it->second);
    }
    std::erase_if(r.repoOf, [&](const auto& e) { return !dirs.count(e.first); });
    std::erase_if(r.rootOf, [&](const auto& e) { return !dirs.count(e.first); });
    std::set<std::string> repos;
    // Taken from repoOf after its pruning, so a repository stays as long as one open pane's folder
    // lies in it.
    for (const auto& [d, repo] : r.repoOf) repos.insert(repo);
    auto gone_repo = [&](const auto& e) { return !repos.count(e.first); };
    std::erase_if(r.bases, gone_repo);
    std::erase_if(r.lazy, gone_repo);
    std::erase_if(r.lazyErr, [&](const std::string& repo) { return !repos.count(repo); });
    auto gone = [&](const auto& e) { return !live.count(e.first); };
    std::erase_if(r.roots, gone);
    std::erase_if(r.clean, gone);
    std::erase_if(r.choices, gone);
    std::erase_if(r.errLogged, gone);
    std::erase_if(r.timeouts, gone);
    std::erase_if(r.missing, gone);
    // A copy, because claiming and trimming an engine happen without git_->mu, which other passes
    // need meanwhile.
    engines = r.engines;
  }
  for (const auto& [repo, engine] : engines) {
    auto [release, ok] = engine->Begin();
    // An engine that cannot be claimed is left as it is, and a later refresh prunes it.
    if (!ok) continue;
    engine->Retain(live);
    bool empty = engine->Empty();
    release();
    if (!empty) continue;
    std::lock_guard lk(git_->mu);
    auto it = git_->radar.engines.find(repo);
    // Erased only if the map still holds this very engine. The lock was not held throughout, and
    // the entry may have been cleared and created anew. radarOf makes the matching check after
    // Begin.
    if (it != git_->radar.engines.end() && it->second == engine) git_->radar.engines.erase(it);
  }
}

void Workspace::stopRadar() {
  auto g = git_;
  std::unique_lock lk(g->mu);
  // Wakes when the last refresh counts itself out, and gives up after 10 s so that closing cannot
  // hang on a slow git. An overdue refresh is reported, not ended. The lock is released before
  // logging.
  if (!g->radar.done.wait_for(lk, kStopRadarWait, [&] { return g->radar.running == 0; })) {
    lk.unlock();
    radar_hooks_->log(fmt::format(
        "conflict radar: a refresh was still running {} after Quillmoor was closed",
        base::FormatDuration(kStopRadarWait)));
  }
}

void Workspace::startRadarSweep() {
  const RadarHooks& h = *radar_hooks_;
  // The hooks are copied into the task, which may run after this function has returned. A first
  // refresh that comes meanwhile waits in sweepOnce until the sweep is done.
  auto sweep = [h] { sweepOnce(h); };
  // Without a pool to take it, the first radar pass sweeps.
  if (opts_.background) (void)opts_.background(sweep);
}

}  // namespace quillmoor::workspace
