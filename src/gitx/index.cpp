/*
 * Refreshes git's index of a checkout and keeps this process's reads of the index apart from its
 * writes. A directory is turned into a key, the resolved top of its checkout, and the key finds
 * the Gate that holds the checkout's state. ReadIndex and TryWriteIndex return a hold, which must
 * be called to give the gate back; the last reader out hands the gate to a waiting writer.
 * RefreshIndexCtx takes the write hold, runs git update-index on a worker and waits for a limited
 * time, so a refresh can outlive both its caller and the hold.
 */
#include "gitx/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/fs.h"
#include "base/text.h"
#include "gitx/workers.h"

namespace quillmoor::gitx {

const base::Error kErrIndexBusy =
    base::NewSentinel("the index was in use, so it was not refreshed");

base::Error ErrRefreshRunning() {
  return base::Errorf("{}: a refresh is still running", kErrIndexBusy);
}

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using WallTime = base::Clock::WallTime;

// The longest a read is held back, by a writer or by a drain. After that it goes ahead anyway, so
// a slow refresh delays reads but does not stop them.
constexpr auto kReaderWait = milliseconds(500);
constexpr auto kWriterWait = seconds(2);
constexpr int kBusyRunsForDrain = 3;
constexpr auto kDrain = seconds(1);
constexpr auto kSweepEvery = minutes(10);
constexpr auto kGateIdle = hours(1);
constexpr auto kKeyLife = seconds(30);
constexpr size_t kKeyCacheMax = 1024;
constexpr auto kKeyWait = seconds(1);
constexpr auto kCallerWait = seconds(60);
constexpr auto kWatchFirst = minutes(10);
constexpr auto kWatchEvery = hours(1);
constexpr auto kSlowRefresh = minutes(10);
constexpr auto kSecondRefreshAfter = hours(1);
constexpr auto kLockPathLife = minutes(10);
constexpr auto kOldLock = hours(1);
constexpr Duration kBackoff[] = {minutes(10), hours(1), hours(6)};

std::atomic<base::Clock*> g_clock{nullptr};
std::mutex g_print_mu;
std::function<void(const std::string&)> g_print;

base::Clock& clk() {
  base::Clock* c = g_clock.load();
  return c ? *c : base::RealClock();
}

// The printer is copied under its lock and called outside it, so a slow printer, or one that calls
// SetIndexPrinter itself, keeps nobody waiting for the lock.
void logf(const std::string& line) {
  std::function<void(const std::string&)> p;
  {
    std::lock_guard lk(g_print_mu);
    p = g_print;
  }
  if (p) return p(line);
  std::string t = base::FormatRFC3339Seconds(base::Time::FromSys(std::chrono::system_clock::now()));
  std::fprintf(stderr, "%s %s\n", t.c_str(), line.c_str());
}

// The state of one checkout, with every field guarded by mu. Code that needs the table's gates_mu
// as well takes that one first. The WallTime fields go by clk(), so SetIndexClock moves the
// back-off and idle times, but not the waits and drains, which use the steady clock.
struct Gate {
  std::mutex mu;
  int readers = 0;
  bool active = false;
  std::shared_ptr<base::Signal> activeDone;
  // Set while one writer waits for the readers to finish. A second writer is turned away, not
  // queued.
  std::shared_ptr<base::Signal> pending;
  WallTime used{};
  int busyRuns = 0;
  steady_clock::time_point drainUntil{};
  std::shared_ptr<base::Signal> drainCh;
  std::unique_ptr<base::Timer> drainTimer;
  int failures = 0;
  WallTime backoffUntil{};
  bool inflight = false;
  WallTime inflightSince{};
  // The number of the newest refresh; a task compares its own with it to learn whether its outcome
  // still counts.
  int64_t inflightTok = 0;
  // Refreshes started and not yet ended, two at most.
  int live = 0;
  WallTime capLogged{};
  std::string lockPath;
  WallTime lockAt{};
  WallTime lockLogged{};
};

struct KeyEntry {
  std::string key;
  steady_clock::time_point at;
};

struct Tables {
  std::mutex gates_mu;
  std::map<std::string, std::shared_ptr<Gate>> gates;
  steady_clock::time_point swept = steady_clock::now();
  std::mutex keys_mu;
  std::map<std::string, KeyEntry> keys;
};

Tables& tables() {
  static Tables* t = new Tables();  // lives as long as the process: tasks may outlive main
  return *t;
}

std::string absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return base::CleanPath(dir);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return dir;
  return base::CleanPath(base::JoinPath(buf, dir));
}

// Walks up until a folder has an entry named .git, be it a folder or the file a linked worktree
// has: with /w/r/.git present, /w/r/src gives /w/r. Outside any checkout the directory itself is
// the key.
std::string findCheckoutTop(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    if (base::Lstat(base::JoinPath(d, ".git"))) return FoldPath(d);
    std::string parent = base::DirName(d);
    if (parent == d) return FoldPath(dir);
    d = parent;
  }
}

std::shared_ptr<Gate> gateFor(const Ctx& ctx, const std::string& dir) {
  std::string key = IndexKey(ctx, dir);
  Tables& t = tables();
  std::vector<std::shared_ptr<Gate>> dropped;  // destroyed outside the locks
  std::lock_guard lk(t.gates_mu);
  auto now = steady_clock::now();
  if (now - t.swept > kSweepEvery) {
    t.swept = now;
    WallTime wall = clk().Now();
    for (auto it = t.gates.begin(); it != t.gates.end();) {
      Gate& g = *it->second;
      std::lock_guard glk(g.mu);
      // A gate in flight or backed off must stay: a new one in its place would start with no
      // refreshes counted and no failures, and would let git run again at once.
      bool idle = g.readers == 0 && !g.active && !g.pending && !g.inflight &&
                  wall - g.used > kGateIdle && !(wall < g.backoffUntil);
      if (idle) {
        dropped.push_back(std::move(it->second));
        it = t.gates.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& g = t.gates[key];
  if (!g) g = std::make_shared<Gate>();
  std::lock_guard glk(g->mu);
  // Marked as used while gates_mu is still held, so that a sweep by another thread does not drop
  // the gate before the caller has taken it.
  g->used = clk().Now();
  return g;
}

void endRead(const std::shared_ptr<Gate>& g) {
  std::lock_guard lk(g->mu);
  // The gate passes to the waiting writer under the same lock that counts the last reader out, so
  // no new reader can slip in between. The writer wakes to find active already set.
  if (--g->readers == 0 && g->pending) {
    g->active = true;
    g->activeDone = std::make_shared<base::Signal>();
    g->pending->Fire();
    g->pending.reset();
  }
}

void endWrite(const std::shared_ptr<Gate>& g) {
  std::shared_ptr<base::Signal> done, drain;
  {
    std::lock_guard lk(g->mu);
    g->active = false;
    // Both signals are picked up under the lock, because another writer may store its own as soon
    // as active is false. Firing the drain's signal too lets the readers it held back go on early.
    done = g->activeDone;
    drain = std::move(g->drainCh);
    g->drainCh.reset();
  }
  if (done) done->Fire();
  if (drain) drain->Fire();
}

// Runs from the drain's timer. The gate owns that timer, so the timer holds the gate only weakly.
// The signal is compared because a writer may have ended this drain already and a later one may
// have begun, which this timer must not cut short.
void endDrain(const std::weak_ptr<Gate>& wg, const std::shared_ptr<base::Signal>& sig) {
  auto g = wg.lock();
  if (!g) return;
  {
    std::lock_guard lk(g->mu);
    if (g->drainCh != sig) return;
    g->drainCh.reset();
  }
  sig->Fire();
}

// ---- Back-off and in-flight bookkeeping (under the gate's lock) ----

bool backedOff(const Gate& g) { return clk().Now() < g.backoffUntil; }

// The first failure in a row backs off for 10 minutes, the second for 1 hour, the third and later
// ones for 6 hours. A refresh that works starts the count again.
void refreshFailed(Gate& g) {
  int step = g.failures < 3 ? g.failures : 2;
  ++g.failures;
  g.backoffUntil = clk().Now() + kBackoff[step];
}

void refreshWorked(Gate& g) {
  g.failures = 0;
  g.backoffUntil = {};
}

bool refreshing(const Gate& g) {
  return g.live > 0 && clk().Now() - g.inflightSince < kSecondRefreshAfter;
}

// 0 when no refresh may start; the log line to write goes to *line.
int64_t startRefresh(Gate& g, const std::string& dir, std::string* line) {
  // If a refresh starts at 0:00 and hangs, a try at 0:30 gets 0, one at 1:01 starts a second with
  // a log line, and further tries get 0 until one of the two ends. That refusal is logged at most
  // once an hour.
  WallTime now = clk().Now();
  if (g.live >= 2) {
    if (g.capLogged == WallTime{} || now - g.capLogged > hours(1)) {
      g.capLogged = now;
      *line = fmt::format("{} index refreshes for {} are still running; not starting another",
                          g.live, dir);
    }
    return 0;
  }
  if (g.live == 1) {
    if (now - g.inflightSince < kSecondRefreshAfter) return 0;
    *line = fmt::format(
        "index refresh for {} has been in flight for more than {}; one more is tried, and the "
        "first is not killed",
        dir, base::FormatDuration(kSecondRefreshAfter));
  }
  ++g.live;
  g.inflight = true;
  g.inflightSince = now;
  return ++g.inflightTok;
}

void endRefresh(Gate& g) {
  if (--g.live <= 0) {
    g.live = 0;
    g.inflight = false;
  }
}

// ---- Lock file ----

std::string indexLockPath(const Ctx& ctx, const std::string& dir) {
  auto out = RunCapture(ctx, kQueryLimit, dir, {"rev-parse", "--git-path", "index.lock"});
  if (!out) return "";
  std::string p = base::TrimSpace(*out);
  if (p.empty()) return "";
  if (p[0] == '/') return p;
  return base::JoinPath(dir, p);
}

bool lockIsThere(const Ctx& ctx, Gate& g, const std::string& dir) {
  std::string path;
  {
    std::lock_guard lk(g.mu);
    if (!g.lockPath.empty() && clk().Now() - g.lockAt < kLockPathLife) path = g.lockPath;
  }
  // git is asked again when the remembered path is over 10 minutes old or its folder is gone. It
  // runs without the gate's lock, so readers are not held up meanwhile. If git gives no path, the
  // lock counts as absent.
  if (path.empty() || !base::IsDir(base::DirName(path))) {
    path = indexLockPath(ctx, dir);
    if (path.empty()) return false;
    std::lock_guard lk(g.mu);
    g.lockPath = path;
    g.lockAt = clk().Now();
  }
  auto st = base::Lstat(path);
  if (!st) return false;
  WallTime mtime = base::ModTime(*st);
  auto age = clk().Now() - mtime;
  // A lock of any age stops the refresh; one older than an hour is also logged, at most once an
  // hour for each gate.
  if (age <= kOldLock) return true;
  bool log = false;
  {
    std::lock_guard lk(g.mu);
    WallTime now = clk().Now();
    if (g.lockLogged == WallTime{} || now - g.lockLogged > hours(1)) {
      g.lockLogged = now;
      log = true;
    }
  }
  if (log) {
    logf(fmt::format(
        "index.lock has been there for {} minutes in {} (another git is running or it was left "
        "behind; Quillmoor does not remove it)",
        std::chrono::duration_cast<minutes>(age).count(), dir));
  }
  return true;
}

bool lockExists(Gate& g) {
  std::string p;
  {
    std::lock_guard lk(g.mu);
    p = g.lockPath;
  }
  return !p.empty() && base::Lstat(p).has_value();
}

// The message prefers git's own error output, then the cause, then the outer error. The error is
// wrapped, not replaced, since the refresh task asks it for git's exit status.
base::Error runUpdateIndex(const std::string& dir) {
  Buffer discard;
  RunResult r = RunToEnv({.limit = Duration::zero(),
                          .dir = dir,
                          .out = &discard,
                          .args = {"update-index", "-q", "--refresh"}});
  if (r.ok()) return {};
  base::Error failure = r.err.Cause();
  std::string text = base::TrimSpace(r.err_text);
  if (text.empty()) text = failure ? failure.Text() : r.err.Text();
  return base::Error::Wrap("git update-index: " + text, failure ? failure : r.err);
}

// The refresh's watchdog: a log line at 10 minutes and then hourly while the
// refresh runs. Timers, not a thread.
struct Watch {
  std::mutex mu;
  bool ended = false;
  std::unique_ptr<base::Timer> timer;
  steady_clock::time_point start = steady_clock::now();
  std::string dir;

  static void arm(const std::shared_ptr<Watch>& w, Duration d) {
    // The watch owns its timer, so the timer's function holds the watch only weakly; a strong
    // pointer would keep both alive in a ring.
    std::weak_ptr<Watch> ww = w;
    auto t = base::AfterFunc(base::RealClock(), d, [ww] {
      auto w2 = ww.lock();
      if (!w2) return;
      {
        std::lock_guard lk(w2->mu);
        if (w2->ended) return;
      }
      auto mins = std::chrono::duration_cast<minutes>(steady_clock::now() - w2->start).count();
      logf(fmt::format(
          "index refresh for {} has been running for {} minutes; it is left to finish by itself",
          w2->dir, mins));
      arm(w2, kWatchEvery);
    });
    // The timer replaced is the one whose function runs now (it may destroy
    // itself); it goes after the lock is released.
    std::unique_ptr<base::Timer> old;
    std::lock_guard lk(w->mu);
    if (w->ended) return;  // t is stopped when it goes
    old = std::move(w->timer);
    w->timer = std::move(t);
  }
  void stop() {
    std::unique_ptr<base::Timer> t;
    {
      std::lock_guard lk(mu);
      ended = true;
      // Taken out under the lock but stopped after it, since the timer's function takes the same
      // lock. With ended set, a function already running cannot arm another timer.
      t = std::move(timer);
    }
    if (t) t->Stop();
  }
};

}  // namespace

// ---- Keys and paths ----

std::string FoldPath(const std::string& path) {
  std::string clean = base::CleanPath(path);
  if (auto r = base::RealPath(clean)) return base::CleanPath(*r);
  // A path that does not exist yet is resolved through its parent: with /l a link to /data, /l/new
  // becomes /data/new. If the parent cannot be resolved either, the cleaned path is used as it is.
  if (auto r = base::RealPath(base::DirName(clean))) {
    return base::CleanPath(base::JoinPath(*r, base::BaseName(clean)));
  }
  return clean;
}

bool SamePath(const std::string& a, const std::string& b) { return FoldPath(a) == FoldPath(b); }

std::string IndexKey(const Ctx& ctx, const std::string& dir) {
  std::string abs = absolute(dir);
  Tables& t = tables();
  {
    std::lock_guard lk(t.keys_mu);
    auto it = t.keys.find(abs);
    if (it != t.keys.end() && steady_clock::now() - it->second.at < kKeyLife) return it->second.key;
  }
  // The worker and the caller share the slot, so a walk that ends after the caller has stopped
  // waiting still has a place for its answer. With no worker to take it, the walk runs on the
  // calling thread.
  auto slot = std::make_shared<base::Chan<std::string>>(1);
  std::string key;
  if (Submit(ctx.workers, [slot, abs] { (void)slot->TrySend(findCheckoutTop(abs)); })) {
    auto got = slot->RecvFor(kKeyWait);
    key = got ? *got : FoldPath(abs);
  } else {
    key = findCheckoutTop(abs);
  }
  std::lock_guard lk(t.keys_mu);
  if (t.keys.size() >= kKeyCacheMax) t.keys.clear();
  t.keys[abs] = {key, steady_clock::now()};
  return key;
}

// ---- Readers and the writer ----

base::Result<EndHold> ReadIndex(const Ctx& ctx, const std::string& dir) {
  auto g = gateFor(ctx, dir);
  auto deadline = steady_clock::now() + kReaderWait;
  for (;;) {
    std::shared_ptr<base::Signal> wait_on;
    {
      std::lock_guard lk(g->mu);
      if (g->active) {
        wait_on = g->activeDone;
      } else if (g->drainCh && steady_clock::now() < g->drainUntil) {
        wait_on = g->drainCh;
      }
      // Only an active writer or a drain holds a read back; a writer that is still waiting does
      // not. Past the deadline the read is counted and let in even beside a writer, so a hold does
      // not prove that nobody is writing.
      if (!wait_on || steady_clock::now() >= deadline) {
        ++g->readers;
        return EndHold([g] { endRead(g); });
      }
    }
    auto until = std::min(deadline, ctx.deadline);
    (void)wait_on->WaitFor(until - steady_clock::now(), ctx.stop);
    if (ctx.Done()) return base::Unexpected(ctx.Err());
  }
}

base::Result<EndHold> TryWriteIndex(const Ctx& ctx, const std::string& dir, Duration wait) {
  auto g = gateFor(ctx, dir);
  std::shared_ptr<base::Signal> mine;
  std::unique_ptr<base::Timer> old_timer;
  {
    std::lock_guard lk(g->mu);
    if (g->active || g->pending) return base::Unexpected(kErrIndexBusy);
    if (g->readers == 0) {
      g->active = true;
      g->activeDone = std::make_shared<base::Signal>();
      g->busyRuns = 0;
      return EndHold([g] { endWrite(g); });
    }
    mine = g->pending = std::make_shared<base::Signal>();
    // New readers pass a waiting writer, so overlapping reads could keep it out for good. After
    // three busy tries in a row, the next one that meets readers starts a one-second drain. A
    // reader arriving 0.2 s into it waits until 0.7 s, one arriving at 0.8 s until 1.0 s, unless
    // the writer finishes sooner.
    if (g->busyRuns >= kBusyRunsForDrain && !g->drainCh) {
      auto sig = g->drainCh = std::make_shared<base::Signal>();
      g->drainUntil = steady_clock::now() + kDrain;
      std::weak_ptr<Gate> wg = g;
      old_timer = std::move(g->drainTimer);
      g->drainTimer = base::AfterFunc(base::RealClock(), kDrain, [wg, sig] { endDrain(wg, sig); });
    }
  }
  old_timer.reset();
  auto until = std::min(steady_clock::now() + wait, ctx.deadline);
  bool handed = mine->WaitFor(until - steady_clock::now(), ctx.stop);
  std::lock_guard lk(g->mu);
  // The last reader may hand the gate over just after the wait has timed out. Then pending is no
  // longer this writer's signal and active is set on its behalf, so it must take the hold:
  // returning busy would leave the gate active with nobody to end it.
  if (handed || g->pending != mine) {
    g->busyRuns = 0;
    return EndHold([g] { endWrite(g); });
  }
  g->pending.reset();
  // Only a try that ran out its own wait counts towards a drain; one that was stopped or met the
  // caller's deadline does not.
  if (!ctx.stop.stop_requested() && steady_clock::now() < ctx.deadline) {
    ++g->busyRuns;
    return base::Unexpected(kErrIndexBusy);
  }
  return base::Unexpected(ctx.Err() ? ctx.Err() : kErrIndexBusy);
}

// ---- The refresh ----

base::Error RefreshIndexCtx(const Ctx& ctx, const std::string& dir) {
  if (ctx.Done()) return ctx.Err();
  auto g = gateFor(ctx, dir);
  {
    std::lock_guard lk(g->mu);
    if (backedOff(*g) || refreshing(*g)) return kErrIndexBusy;
  }
  if (lockIsThere(ctx, *g, dir)) return kErrIndexBusy;
  auto end = TryWriteIndex(ctx, dir, kWriterWait);
  if (!end) return end.error();
  // Gives the write hold back on every return below. The task does not own the hold, so the gate
  // opens again when the caller gives up, even if git is still running; from then on the live
  // count is what keeps a further refresh away.
  struct Leave {
    EndHold end;
    ~Leave() { end(); }
  } leave{std::move(*end)};

  int64_t token;
  std::string line;
  {
    std::lock_guard lk(g->mu);
    // Checked again under the lock, as the state may have changed while this call looked for the
    // lock file and waited for the readers.
    token = startRefresh(*g, dir, &line);
  }
  if (!line.empty()) logf(line);
  if (token == 0) return kErrIndexBusy;

  auto result = std::make_shared<base::Chan<base::Error>>(1);
  WallTime clock_start = clk().Now();
  auto task = [g, dir, token, result, clock_start] {
    auto watch = std::make_shared<Watch>();
    watch->dir = dir;
    Watch::arm(watch, kWatchFirst);
    base::Error err = runUpdateIndex(dir);
    watch->stop();
    auto took = clk().Now() - clock_start;
    if (err && ExitStatus(err) == 128) {
      std::lock_guard lk(g->mu);
      g->lockPath.clear();
    }
    bool newest;
    {
      std::lock_guard lk(g->mu);
      // Once a second refresh has been started, the outcome of the first is only logged and leaves
      // the back-off alone.
      newest = g->inflightTok == token;
    }
    if (newest) {
      bool held = err && lockExists(*g);
      std::lock_guard lk(g->mu);
      if (!held) {
        // A refresh that worked but took too long counts as failed: one of 11 minutes backs off
        // like an error. The time runs from before the task was submitted, so waiting for a worker
        // is included.
        if (err || took > kSlowRefresh) {
          refreshFailed(*g);
        } else {
          refreshWorked(*g);
        }
      }
    } else {
      logf(fmt::format("an older index refresh for {} has exited: {}", dir,
                       err ? err.Text() : std::string("<nil>")));
    }
    {
      // The refresh is counted out before its result is sent, so a caller that has the result can
      // start another without being refused for this one.
      std::lock_guard lk(g->mu);
      endRefresh(*g);
    }
    (void)result->TrySend(err);
  };
  if (!Submit(ctx.workers, task)) {
    std::lock_guard lk(g->mu);
    endRefresh(*g);
    // Takes the number back, so that an older refresh still running is the newest again and its
    // outcome counts.
    if (g->inflightTok == token) --g->inflightTok;
    return kErrIndexBusy;  // no worker to run it on: not started
  }
  auto until = std::min(steady_clock::now() + kCallerWait, ctx.deadline);
  auto got = result->RecvFor(until - steady_clock::now(), ctx.stop);
  if (got) return *got;
  return ErrRefreshRunning();
}

// ---- Test hooks ----

void SetIndexClock(base::Clock* c) { g_clock.store(c); }

void SetIndexPrinter(std::function<void(const std::string&)> print) {
  std::lock_guard lk(g_print_mu);
  g_print = std::move(print);
}

// Holds already given out keep their old gates alive and end on them. Later calls get new gates,
// which know nothing of those holds or of refreshes still running.
void ResetIndexGates() {
  Tables& t = tables();
  std::map<std::string, std::shared_ptr<Gate>> old;
  {
    std::lock_guard lk(t.gates_mu);
    old.swap(t.gates);
    t.swept = steady_clock::now();
  }
  std::lock_guard lk(t.keys_mu);
  t.keys.clear();
}

}  // namespace quillmoor::gitx
