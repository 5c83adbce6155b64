// Merge prediction and the git version probe.
#include "gitx/mergetree.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {

namespace {

constexpr auto kRetryAfter = std::chrono::seconds(60);

// The process's one version record, under mu.
struct VersionRecord {
  std::mutex mu;
  bool probed = false;
  bool usable = false;
  std::string reason;
  int major = 0;
  int minor = 0;
  std::optional<base::Clock::MonoTime> retry;  // none: settled (once probed)
  // Goes up when the answer changes, not with each probe; watchers compare it with the last one
  // they saw.
  int64_t generation = 0;
  // Set by versionView before it starts a probe and cleared by probeVersion when the answer is in,
  // so at most one probe runs at a time.
  bool probing = false;
  base::Clock* clock = nullptr;
  std::function<base::Result<std::string>()> command;
  // The probe's own thread when the worker pool refused the job; declared
  // last so it is joined before the rest goes.
  std::jthread own;
};

VersionRecord& rec() {
  // Built on first use; at process exit its destructor joins a probe still running on the record's
  // own thread.
  static VersionRecord r;
  return r;
}

base::Clock& clockOf(VersionRecord& r) { return r.clock ? *r.clock : base::RealClock(); }

base::Result<std::string> gitVersionCommand() {
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // An empty context means no caller can cancel the probe; kQueryLimit alone bounds it. The
  // temporary folder serves because the version does not depend on a checkout.
  return RunCapture({}, kQueryLimit, tmp, {"--version"});
}

void probeVersion() {
  VersionRecord& r = rec();
  std::function<base::Result<std::string>()> command;
  {
    // The command is copied so that git runs without the lock; callers of versionView then get the
    // old answer at once instead of waiting for git.
    std::lock_guard lk(r.mu);
    command = r.command;
  }
  bool usable = false;
  int major = 0, minor = 0;
  // These defaults stand when no git is found, and retry stays true so that a git installed later
  // is noticed.
  std::string reason = "git is not installed";
  bool retry = true;
  if (command || Available()) {
    auto out = command ? command() : gitVersionCommand();
    std::string answer = out ? *out : "";
    base::Error err = out ? base::Error() : out.error();
    std::tie(usable, reason) = checkMergeTree(answer, err);
    bool readable;
    std::tie(major, minor, readable) = parseGitVersion(answer);
    if (!readable) major = minor = 0;
    // A version that was read is final, even one that is too old: "git version 2.30.1" settles as
    // unusable. Only a failed command or an unreadable answer is tried again.
    retry = !out || !readable;
  }
  std::lock_guard lk(r.mu);
  // The first answer counts as a change, taking the generation from 0 to 1; a retry with the same
  // outcome leaves it alone and wakes no watcher.
  if (!r.probed || usable != r.usable || reason != r.reason) ++r.generation;
  r.probed = true;
  r.usable = usable;
  r.reason = reason;
  r.major = major;
  r.minor = minor;
  if (retry) {
    r.retry = clockOf(r).Mono() + kRetryAfter;
  } else {
    r.retry.reset();
  }
  r.probing = false;
}

}  // namespace

bool startsWithTreeID(std::string_view out) {
  auto nul = out.find('\0');
  // A tree id is 40 hex digits with SHA-1 and 64 with SHA-256.
  if (nul == std::string_view::npos || (nul != 40 && nul != 64)) return false;
  for (char c : out.substr(0, nul)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<MergeTreeResult> MergeTree(const Ctx& ctx, const std::string& dir,
                                        const Scratch& scratch, const std::string& a,
                                        const std::string& b) {
  if (!scratch.usable()) return base::Unexpected(kErrNoScratch);
  Buffer out;
  RunResult r = RunToEnv(
      {.ctx = ctx,
       .limit = kQueryLimit,
       .dir = dir,
       .extra_env = scratch.Env(),
       .out = &out,
       .args = {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", a, b}});
  if (r.ok()) return MergeTreeResult{out.String(), false};
  // Git exits with 1 for a conflicted merge, but the status alone does not prove one, so the
  // output must also begin with a tree id. A run that hit its deadline is never taken for a
  // conflict.
  if (ExitStatus(r.err) == 1 && !base::Is(r.err, base::kErrDeadline)) {
    if (startsWithTreeID(out.String())) return MergeTreeResult{out.String(), true};
    return base::Unexpected(
        base::Errorf("git merge-tree exited 1 without a merged tree: {}", r.err));
  }
  return base::Unexpected(r.err);
}

std::tuple<int, int, bool> parseGitVersion(const std::string& answer) {
  std::string t = base::TrimSpace(answer);
  const std::string prefix = "git version ";
  if (t.size() <= 11 || !base::HasPrefix(t, prefix)) return {0, 0, false};
  std::vector<std::string> words = base::Fields(t.substr(prefix.size()));
  if (words.empty()) return {0, 0, false};
  std::vector<std::string> parts = base::Split(words[0], ".");
  if (parts.size() < 2) return {0, 0, false};
  int64_t major = 0;
  if (!base::ParseInt(parts[0], &major)) return {0, 0, false};
  // Takes only the leading digits of the second part, so "2.38-rc1" reads as 2 and 38, while "2.x"
  // is unreadable.
  size_t n = 0;
  while (n < parts[1].size() && parts[1][n] >= '0' && parts[1][n] <= '9') ++n;
  int64_t minor = 0;
  if (n == 0 || !base::ParseInt(parts[1].substr(0, n), &minor)) return {0, 0, false};
  return {static_cast<int>(major), static_cast<int>(minor), true};
}

std::pair<bool, std::string> checkMergeTree(const std::string& answer, const base::Error& err) {
  if (err) return {false, "could not read the version of git: " + err.Text()};
  auto [major, minor, ok] = parseGitVersion(answer);
  if (!ok) {
    return {false, "could not read the version of git from " + base::Quote(base::TrimSpace(answer))};
  }
  // Compared as numbers, not text: 2.9 is too old because 9 is below 38, and 3.0 passes by its
  // major number.
  if (major > 2 || (major == 2 && minor >= 38)) return {true, ""};
  return {false, fmt::format("it needs git {} or newer, and this is git {}.{}", "2.38", major, minor)};
}

VersionView versionView(const Submitter& pool) {
  VersionRecord& r = rec();
  std::unique_lock lk(r.mu);
  bool fresh = r.probed && (!r.retry || clockOf(r).Mono() < *r.retry);
  if (!fresh && !r.probing) {
    // Set before the job is handed over, so that a second caller does not start another. The pool
    // must not run the job inside Submit, because probeVersion takes mu, which is held here.
    r.probing = true;
    if (!Submit(pool, [] { probeVersion(); })) {
      // No pool to take it: a thread of the record's own, the previous one
      // having ended (no probe runs).
      std::jthread old = std::move(r.own);
      // The old thread is joined without the lock; probing is already true, so nobody else starts
      // a probe or touches own in this gap.
      lk.unlock();
      old = std::jthread();
      lk.lock();
      r.own = std::jthread([] { probeVersion(); });
    }
  }
  // The copy may hold the previous answer while a new probe runs, or probed false before the first
  // one has ended.
  VersionView v;
  v.usable = r.usable;
  v.reason = r.reason;
  v.probed = r.probed;
  v.generation = r.generation;
  v.settled = r.probed && !r.retry;
  return v;
}

VersionView MergeTreeSupport(const Submitter& pool) { return versionView(pool); }

WatchResult WatchMergeTreeSupport(int64_t last, std::stop_token stop) {
  for (;;) {
    // Asking through versionView also starts a probe that has fallen due, so a watcher alone keeps
    // an unsettled answer moving.
    VersionView v = versionView();
    if (v.probed && v.generation != last) return {v, true};
    // Nobody fires this signal; it only makes the sleep end early when stop is requested.
    base::Signal never;
    auto wait = v.probed ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(20);
    (void)never.WaitFor(wait, stop);
    if (stop.stop_requested()) {
      WatchResult w;
      w.view.generation = last;
      return w;
    }
  }
}

std::pair<int, int> ProbedVersion() {
  VersionRecord& r = rec();
  std::lock_guard lk(r.mu);
  return {r.major, r.minor};
}

void SetVersionProbeForTest(base::Clock* clock,
                            std::function<base::Result<std::string>()> command) {
  VersionRecord& r = rec();
  std::jthread old;
  {
    std::lock_guard lk(r.mu);
    // Moved out under the lock but joined after it, since a probe on that thread needs mu to
    // finish.
    old = std::move(r.own);
  }
  old = std::jthread();
  std::lock_guard lk(r.mu);
  r.clock = clock;
  r.command = std::move(command);
  r.probed = r.usable = false;
  r.reason.clear();
  r.major = r.minor = 0;
  r.retry.reset();
  r.generation = 0;
}

}  // namespace quillmoor::gitx
