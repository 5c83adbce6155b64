#include "server/gitprograms.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "gitx/confine.h"
#include "server/control.h"

namespace quillmoor::server {

namespace {

// The strings of a then b, each once, sorted.
std::vector<std::string> unionOfIDs(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

std::string firstLineOf(const std::string& text) {
  std::string t = base::TrimSpace(text);
  return t.substr(0, t.find('\n'));
}

}  // namespace

std::string GitProgramsFingerprint(const std::vector<std::string>& ids) {
  return base::Sha256Hex(base::Join(ids, "\n")).substr(0, 16);
}

namespace {

// How a check treats what it finds: before git runs a command for the window
// (every item counts, and a repository with nothing to run is recorded), or
// before git only reads the checkout (hooks and remote addresses do not
// count, since a read starts no hook and reaches no remote; nothing is
// recorded without an answer), asking or not.
// A checkout (a new worktree) counts only what a checkout starts.
enum class GitCheck { kRun, kReadAsk, kReadQuiet, kCheckout };

bool checkGitPrograms(ControlHub& hub, ControlClient& window, const std::string& folder,
                      const std::string& path, const std::string& action,
                      const std::string& resend, const std::string& git_accept,
                      const std::string& git_seen, const GitProgramsDeps& deps, GitCheck how) {
  auto scanned = deps.scan(folder);
  gitx::Report report;
  if (scanned) {
    report = std::move(*scanned);
  } else {
    // Where git has nothing of a repository's to run, it goes ahead (and
    // in a repository it refuses, says why itself).
    if (base::Is(scanned.error(), gitx::kErrNotRepository) ||
        base::Is(scanned.error(), gitx::kErrNoGit) ||
        base::Is(scanned.error(), gitx::kErrUnsafeRepository)) {
      return true;
    }
    report.Repo = folder;
    report.Programs.push_back(gitx::Program{
        .Kind = "unscannable", .Value = firstLineOf(scanned.error().Text()), .Where = folder});
  }

  std::optional<std::vector<std::string>> accepted;
  if (auto seen = deps.load(report.Repo); seen && *seen) accepted = (*seen)->IDs;
  gitx::Verdict verdict = gitx::Judge(report, accepted);
  const std::vector<std::string> acceptable = report.AcceptableIDs();

  if ((how == GitCheck::kReadAsk || how == GitCheck::kReadQuiet) && gitx::ReadsMayRun(verdict)) {
    return true;
  }
  if (how == GitCheck::kCheckout && gitx::CheckoutMayRun(verdict)) return true;
  if (!verdict.Warn) {
    // Recorded the first time, so that anything added later is a change.
    if (!accepted) (void)deps.save(report.Repo, acceptable);
    return true;
  }
  const std::string seen = GitProgramsFingerprint(acceptable);
  const bool answered =
      !window.remote() && (git_accept == "once" || git_accept == "remember") && git_seen == seen;
  if (!answered) {
    if (how == GitCheck::kReadQuiet) return false;
    if (window.remote()) {
      hub.Notify(window,
                 "This repository's git settings or hooks need your approval before git " + action +
                     " runs, and that is given on the machine Quillmoor runs on, not from a "
                     "window reached through the relay. Press the button there.",
                 true);
      return false;
    }
    base::Json items = base::Json::array();
    for (const std::string& l : verdict.Lines()) items.push_back(l);
    base::Json m = base::Json::object();
    m["type"] = "gitWarn";
    m["cwd"] = folder;
    m["path"] = path;
    m["action"] = action;
    m["resend"] = resend;
    m["first"] = verdict.First;
    m["intro"] = verdict.Intro(action);
    m["items"] = std::move(items);
    m["text"] = verdict.Warning(action);
    m["seen"] = seen;
    hub.Send(window, base::MarshalCompact(m));
    return false;
  }
  if (git_accept == "remember") {
    // A failed save only means being asked again next time.
    (void)deps.save(report.Repo,
                    unionOfIDs(accepted.value_or(std::vector<std::string>{}), acceptable));
  }
  return true;
}

}  // namespace

bool GitProgramsAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                         const std::string& path, const std::string& action,
                         const std::string& resend, const std::string& git_accept,
                         const std::string& git_seen, const GitProgramsDeps& deps) {
  return checkGitPrograms(hub, window, folder, path, action, resend, git_accept, git_seen, deps,
                          GitCheck::kRun);
}

bool GitReadsAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                      const std::string& path, const std::string& git_accept,
                      const std::string& git_seen, bool ask, const GitProgramsDeps& deps) {
  // A confined read starts nothing the repository names: nothing to ask.
  if (deps.confined ? deps.confined() : gitx::ConfinementAvailable()) return true;
  return checkGitPrograms(hub, window, folder, path, "diff", "changes", git_accept, git_seen, deps,
                          ask ? GitCheck::kReadAsk : GitCheck::kReadQuiet);
}

bool GitRemoveAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                       const std::string& path, const std::string& git_accept,
                       const std::string& git_seen, const GitProgramsDeps& deps) {
  return checkGitPrograms(hub, window, folder, path, "worktree remove", "worktreeRemove",
                          git_accept, git_seen, deps, GitCheck::kReadAsk);
}

bool GitCheckoutAccepted(ControlHub& hub, ControlClient& window, const std::string& folder,
                         const std::string& path, const std::string& resend,
                         const std::string& git_accept, const std::string& git_seen,
                         const GitProgramsDeps& deps) {
  return checkGitPrograms(hub, window, folder, path, "worktree add", resend, git_accept, git_seen,
                          deps, GitCheck::kCheckout);
}

}  // namespace quillmoor::server
