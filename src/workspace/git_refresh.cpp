// The git refresh of pane checkouts: one status read per distinct pane folder,
// eight at a time, never two at once for one folder, results written onto the
// panes on the command loop, and the index of a slowly read checkout refreshed
// in the background now and then.
//
// An agent in the checkout may have set up a filter that git status would
// start. Where the system confines git's reads (gitx/confine.h) no such
// program can start, whatever the settings say when git reads them, and
// every checkout is read. Elsewhere each read is preceded by the program
// scan, judged against the programs accepted for the repository; the user
// accepts them where git is run on their behalf (commit, push, pull, fetch),
// and the checkout is read again from then on.
#include <semaphore>

#include "base/text.h"
#include "gitx/confine.h"
#include "gitx/index.h"
#include "gitx/programs.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "store/records.h"
#include "workspace/git_state.h"
#include "workspace/radar.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace {

namespace {
constexpr auto kStatusLimit = std::chrono::seconds(10);
constexpr auto kSlowRead = std::chrono::seconds(2);
constexpr auto kIndexEvery = std::chrono::minutes(10);
constexpr auto kIndexWait = std::chrono::seconds(3);

std::string dirKey(const std::string& folder) { return base::CleanPath(folder); }

enum class Reads { Allowed, Refused, NoRepository };

// Whether git may read the checkout now. Without git, git has nothing of the
// repository's to run. Outside a repository there is nothing to read: status
// would only fail the same way. A record that cannot be read counts as none.
// Nothing is recorded here: the user accepts programs only where they are
// shown.
Reads gitReadsAllowed(const std::string& folder) {
  if (gitx::ConfinementAvailable()) return Reads::Allowed;
  auto report = gitx::ScanPrograms(folder);
  if (!report) {
    return base::Is(report.error(), gitx::kErrNotRepository) ? Reads::NoRepository
                                                             : Reads::Allowed;
  }
  std::optional<std::vector<std::string>> accepted;
  if (auto seen = store::LoadGitSeen(report->Repo); seen && *seen) accepted = (*seen)->IDs;
  return gitx::ReadsMayRun(gitx::Judge(*report, accepted)) ? Reads::Allowed : Reads::Refused;
}
}  // namespace

std::shared_ptr<Workspace::GitRefresh> Workspace::newGitRefresh(Workspace* ws) {
  auto g = std::make_shared<GitRefresh>();
  g->ws = ws;
  return g;
}

void Workspace::RefreshGit(const Post& post) {
  refreshGit(post, [](const workspace::Pane&) { return true; });
}

void Workspace::RefreshGitOf(const Post& post, const std::vector<std::string>& panes) {
  std::set<std::string> want(panes.begin(), panes.end());
  refreshGit(post, [&want](const workspace::Pane& p) { return want.count(p.ID) > 0; });
}

std::optional<PaneGit> Workspace::GitOf(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return std::nullopt;
  const workspace::Pane& p = *it->second;
  return PaneGit{p.Branch, p.Git, p.GitTimedOut};
}

void Workspace::refreshGit(const Post& post,
                           const std::function<bool(const workspace::Pane&)>& filter) {
  auto g = git_;
  if (!g || g->closed.load() || !gitx::Available()) return;
  const gitx::Submitter pool = opts_.git_workers;
  const bool radar_on = radarAvailable();
  int64_t gen = 0;
  if (radar_on) {
    gen = radarEnable();
  } else {
    radarOff(post);
  }
  // One folder per directory key, the first pane's spelling.
  std::vector<std::pair<std::string, std::string>> folders;  // key, folder
  {
    std::shared_lock lock(mu_);
    std::set<std::string> seen;
    for (const auto& [id, p] : panes_) {
      if (p->Cwd.empty() || !filter(*p)) continue;
      std::string key = dirKey(p->Cwd);
      if (seen.insert(key).second) folders.emplace_back(key, p->Cwd);
    }
  }
  if (folders.empty()) {
    if (radar_on) pruneRadar(gen);
    return;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  {
    std::lock_guard lk(g->mu);
    for (auto& f : folders) {
      if (g->busy.count(f.first)) {
        g->again.insert(f.first);
      } else {
        g->busy.insert(f.first);
        kept.push_back(std::move(f));
      }
    }
  }

  // Release: the folder is free again; a request made meanwhile runs once more.
  auto release = [g, post, pool](const std::string& key) {
    bool repeat;
    {
      std::lock_guard lk(g->mu);
      g->busy.erase(key);
      repeat = g->again.erase(key) > 0;
    }
    if (!repeat) return;
    auto again = [g, post, key] {
      std::shared_lock alive(g->alive_mu);
      if (!g->ws || g->closed.load()) return;
      g->ws->refreshGit(post, [&key](const workspace::Pane& p) { return dirKey(p.Cwd) == key; });
    };
    if (!gitx::Submit(pool, again)) again();  // no room in the pool: here
  };

  std::mutex checkouts_mu;
  std::vector<RadarCheckout> checkouts;  // the radar's list, under checkouts_mu
  gitx::TaskGroup::ForEach(pool, kept.size(), kept.size(), [&](size_t i) {
    const auto& [key, folder] = kept[i];
    g->slots.acquire();
    Reads reads = gitReadsAllowed(folder);
    // A folder deleted under its panes has nothing left to scan or read:
    // they show no status, as outside a checkout, rather than the counts of
    // files that are gone.
    if (reads == Reads::Refused && radar_hooks_->checkoutGone(folder)) reads = Reads::NoRepository;
    if (reads == Reads::Refused) {
      g->slots.release();
      release(key);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    auto st = reads == Reads::NoRepository
                  ? base::Result<gitx::Status>(base::Unexpected(gitx::kErrNotRepository))
                  : gitx::StatusWithin(folder, kStatusLimit);
    bool slow = st && std::chrono::steady_clock::now() - start >= kSlowRead;
    g->slots.release();
    base::Error err = st ? base::Error() : st.error();
    bool timed_out = err && base::Is(err, base::kErrDeadline);
    gitx::Status got = st ? *st : gitx::Status{};
    post([g, key, timed_out, got] {
      std::shared_lock alive(g->alive_mu);
      if (g->ws && !g->closed.load()) g->ws->applyGit(key, timed_out, got);
    });
    if (radar_on) {
      if (st) {
        {
          std::lock_guard lk(checkouts_mu);
          checkouts.push_back({key, folder, *st, key});
        }
        radarSeen(key);
      } else if (!timed_out && radar_hooks_->checkoutGone(folder)) {
        radarMissing(post, gen, key);
      }
    }

    bool due = false;
    if (slow) {
      std::lock_guard lk(g->mu);
      auto now = clock_.Now();
      auto it = g->index_at.find(key);
      if (it == g->index_at.end() || now - it->second >= kIndexEvery) {
        g->index_at[key] = now;
        due = true;
      }
    }
    if (due) {
      auto done = std::make_shared<base::Signal>();
      gitx::Ctx ctx{.stop = g->stop.get_token(), .workers = pool};
      bool started = gitx::Submit(pool, [g, key, folder = folder, ctx, done, release] {
        base::Error e = gitx::RefreshIndexCtx(ctx, folder);
        if (base::Is(e, gitx::kErrIndexBusy)) {
          std::lock_guard lk(g->mu);
          g->index_at.erase(key);  // the next slow read may try again
        }
        release(key);
        done->Fire();
      });
      if (started) {
        (void)done->WaitFor(kIndexWait);
        return;
      }
      std::lock_guard lk(g->mu);
      g->index_at.erase(key);
    }
    // The runner reaps every git it started before it returns (gitx::Exited
    // has fired), so the folder is free at once.
    gitx::Exited(err)->Wait();
    release(key);
  });
  if (radar_on) refreshRadar(post, checkouts, gen);
}

void Workspace::applyGit(const std::string& key, bool timed_out, const gitx::Status& st) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, p] : panes_) {
      if (p->Cwd.empty() || dirKey(p->Cwd) != key) continue;
      if (timed_out) {
        if (p->GitTimedOut) continue;
        p->GitTimedOut = true;
        changed = true;
        continue;
      }
      if (p->Git == st && !p->GitTimedOut) continue;
      p->Git = st;
      p->GitTimedOut = false;
      std::string shown = st.Branch;
      if (shown.empty() && st.Detached && !st.Head.empty()) shown = "detached@" + st.Head;
      if (!shown.empty()) p->Branch = shown;
      changed = true;
    }
  }
  if (changed) wake();
}

void Workspace::stopRefreshes() {
  auto g = git_;
  if (!g) return;
  g->closed.store(true);
  {
    std::lock_guard lk(g->mu);
    g->radar.closed = true;
  }
  g->stop.request_stop();
  std::unique_lock alive(g->alive_mu);  // waits for a repeat or an apply that runs now
  g->ws = nullptr;
}

}  // namespace quillmoor::workspace
