/*
 * Proposes folders for new worktrees, and adds, removes and prunes worktrees by running git.
 * AddFrom and AddNewBranch build the arguments and hand them to addWorktree, which repeats an add
 * that lost a race. Between those attempts, and after a final failure, undoNewBranch clears what a
 * new-branch add left, so the next "-b" does not trip over its own leftovers. That undo deletes
 * the branch by name, so both callers must first see BranchExists say no. Remove looks the path up
 * in git's list before it touches anything.
 */
#include "gitx/worktree_edit.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gitx/index.h"
#include "gitx/run.h"
#include "gitx/status.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {

namespace {

// git worktree add may check out a large tree; so may the forced removal that
// undoes one.
constexpr Duration kAddLimit = std::chrono::minutes(10);
constexpr int kRaceAttempts = 5;

// Waits longer after each loss: 100, 200, 300 and 400 ms between five attempts, one second in all.
void racePause(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt)); }

// Uses lstat so that a dangling symbolic link still counts as something in the way.
bool existsAt(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status runGit(Duration limit, const std::string& dir, std::vector<std::string> args) {
  auto r = RunCapture({}, limit, dir, std::move(args));
  if (!r) return base::Unexpected(r.error());
  return base::Ok();
}

// Runs step again while it loses a race, at most five attempts in all.
template <class F>
auto retryWorktreeRace(F&& step) -> decltype(step()) {
  // Works for both Result and Status, since each tests true on success. An error that is not a
  // lost race ends the loop at once, because repeating the step would not help.
  auto r = step();
  for (int n = 1; n < kRaceAttempts; ++n) {
    if (r || !lostWorktreeRace(r.error())) break;
    racePause(n);
    r = step();
  }
  return r;
}

// Removes the half-made worktree (only one on branch at path) and then the
// branch; a worktree that cannot be removed keeps the branch too.
base::Status undoNewBranch(const std::string& repo, const std::string& path,
                           const std::string& branch) {
  auto list = retryWorktreeRace([&] { return List({}, repo); });
  if (list) {
    for (const Worktree& w : *list) {
      // Branch and path must both match, since the removal below is forced and must not hit a
      // worktree this creation did not make.
      if (w.Branch != branch || !SamePath(w.Path, path)) continue;
      // The second -f is what lets git remove a locked worktree; git holds a lock on a new one
      // while it is still setting it up.
      auto rm = runGit(kAddLimit, repo, {"worktree", "remove", "-f", "-f", "--", w.Path});
      if (!rm) {
        // Returns before the branch is touched: git will not delete a branch that a worktree has
        // checked out.
        return base::Unexpected(
            base::Errorf("its unfinished worktree at {} could not be removed: {}", path, rm.error()));
      }
    }
  }
  // The add may have failed before it made the branch, so there may be nothing to delete.
  if (BranchExists(repo, branch)) {
    (void)retryWorktreeRace([&] { return DeleteBranch(repo, branch); });
  }
  return base::Ok();
}

// Leaves the loop only by returning. The last attempt returns without an undo, which the callers
// then do through undoAfter.
base::Status addWorktree(const std::string& repo, const std::string& path,
                         const std::string& branch, bool new_branch,
                         const std::vector<std::string>& args) {
  for (int n = 1;; ++n) {
    auto r = runGit(kAddLimit, repo, args);
    if (r || !lostWorktreeRace(r.error()) || n == kRaceAttempts) return r;
    if (new_branch) {
      // With leftovers still in place another add would fail on them, so the race error is
      // returned instead of a misleading "already exists".
      if (auto undo = undoNewBranch(repo, path, branch); !undo) return r;
    }
    racePause(n);
  }
}

// A failed new-branch creation takes its half-made worktree and branch with
// it; when that fails too, both errors are told.
base::Error undoAfter(const std::string& repo, const std::string& path, const std::string& branch,
                      base::Error err) {
  if (auto undo = undoNewBranch(repo, path, branch); !undo) {
    return base::Errorf("{} ({})", err, undo.error().Text());
  }
  return err;
}

// s with every run of characters that bad() refuses replaced by one "-"
// (a byte that is not UTF-8 is judged as U+FFFD and kept or replaced whole).
template <class Bad>
std::string dashForRuns(std::string_view s, Bad bad) {
  std::string out;
  bool bad_run = false;
  while (!s.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(s, &size);
    // Guarantees progress: a decode that reports no length still consumes one byte, or the loop
    // would never end.
    if (size == 0) size = 1;
    if (!bad(r)) {
      // Copies the original bytes, not the decoded character, so what is kept stays exactly as
      // given.
      out.append(s.substr(0, size));
      bad_run = false;
    } else if (!bad_run) {
      // One dash per run: "fix  me!" becomes "fix-me-". A dash already in the text is not part of
      // a run, so "a -b" gives "a--b".
      out.push_back('-');
      bad_run = true;
    }
    s.remove_prefix(size);
  }
  return out;
}

bool validBranchName(const std::string& repo, const std::string& name) {
  // Decided before git runs, because a leading dash could be read as an option.
  if (name.empty() || name[0] == '-') return false;
  return runGit(kQueryLimit, repo, {"check-ref-format", "--branch", name}).has_value();
}

}  // namespace

bool lostWorktreeRace(const base::Error& err) {
  if (!err) return false;
  const std::string& t = err.Text();
  // Both fragments are required: "failed to read" alone also fits errors that a retry would not
  // cure.
  return t.find("failed to read") != std::string::npos &&
         t.find("/worktrees/") != std::string::npos;
}

std::string worktreeSegment(const std::string& branch) {
  std::string out = dashForRuns(branch, [](char32_t r) {
    return !(base::utf8::IsLetter(r) || base::utf8::IsDigit(r) || r == '-' || r == '.' || r == '_');
  });
  // Trims dots and dashes at both ends, so "-.x_y.-" gives "x_y". "./..//" first becomes ".-..-",
  // which has nothing left to keep, hence the fixed name. Different branches can share a segment;
  // WorktreePaths sorts that out.
  size_t b = out.find_first_not_of("-. ");
  if (b == std::string::npos) return "worktree";
  size_t e = out.find_last_not_of("-. ");
  return out.substr(b, e - b + 1);
}

std::string branchSuggestion(const std::string& name) {
  std::string out = dashForRuns(name, [](char32_t r) {
    return base::utf8::IsSpace(r) || base::utf8::IsControl(r) || r == '\\' ||
           (r < 128 &&
            std::string_view("~^:?*[").find(static_cast<char>(r)) != std::string_view::npos);
  });
  // Searches from the start each time, since a replacement can form a new pair: "a...b" turns into
  // "a..b", then "a.b".
  for (size_t at; (at = out.find("..")) != std::string::npos;) out.replace(at, 2, ".");
  for (size_t at = 0; (at = out.find("@{", at)) != std::string::npos; at += 2) out.replace(at, 2, "@-");
  // Repeats until nothing changes, because cutting one ending can expose another: "we.lock.lock"
  // becomes "we.lock", then "we". The result may be empty, and AddFrom still has git check it
  // before offering it.
  for (;;) {
    std::string before = out;
    size_t b = out.find_first_not_of("-/.");
    out = b == std::string::npos ? "" : out.substr(b, out.find_last_not_of("-/.") - b + 1);
    if (base::HasSuffix(out, ".lock")) out.resize(out.size() - 5);
    if (out == before) break;
  }
  return out;
}

std::vector<std::string> WorktreePaths(const std::string& repo,
                                       const std::vector<std::string>& branches) {
  std::string top = base::CleanPath(repo);
  // Outside a working tree the given folder itself serves as the top.
  if (auto r = Root(top)) top = *r;
  const std::string parent = base::DirName(top);
  std::set<std::string> taken;
  if (auto list = List({}, top)) {
    for (const Worktree& w : *list) taken.insert(FoldPath(w.Path));
  }
  // Checks both git's list and the disk: a registered worktree may have lost its folder, and a
  // folder may belong to no worktree.
  auto free = [&](const std::string& p) { return !taken.contains(FoldPath(p)) && !existsAt(p); };
  std::vector<std::string> out;
  for (const std::string& branch : branches) {
    const std::string name = base::BaseName(top) + "-" + worktreeSegment(branch);
    std::string chosen = base::JoinPath(parent, name);
    if (!free(chosen)) {
      chosen.clear();
      for (int i = 2; i <= 99 && chosen.empty(); ++i) {
        std::string c = base::JoinPath(parent, name + "-" + std::to_string(i));
        if (free(c)) chosen = c;
      }
      if (chosen.empty()) {
        // With every suffix up to -99 taken, the clock's nanosecond count is used, so each branch
        // still gets a path.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        chosen = base::JoinPath(parent, name + "-" + std::to_string(ns));
      }
    }
    // Nothing is created on disk here, so the choice is recorded to keep later branches of the
    // same call off it.
    taken.insert(FoldPath(chosen));
    out.push_back(chosen);
  }
  return out;
}

std::string DefaultBase(const std::string& dir) {
  std::string cur = CurrentBranch(dir);
  // On a branch without a commit even HEAD names nothing to start from, so no base is offered.
  if (!cur.empty()) return BranchExists(dir, cur) ? cur : "";
  std::string op = operationBranch({}, dir).first;
  return op.empty() ? "HEAD" : op;
}

base::Status AddFrom(const std::string& repo, const std::string& path, const std::string& branch,
                     const std::string& base) {
  std::vector<std::string> args = {"worktree", "add"};
  // Kept for the failure path: only kNew may undo, since in the other modes the branch is not this
  // call's to delete.
  enum { kDetached, kExisting, kNew } mode;
  if (branch.empty()) {
    mode = kDetached;
    args.insert(args.end(), {"--detach", "--", path});
    if (!base.empty()) args.push_back(base);
  } else if (BranchExists(repo, branch)) {
    mode = kExisting;
    // base is left out on purpose: an existing branch is checked out where it stands.
    args.insert(args.end(), {"--", path, branch});
  } else {
    mode = kNew;
    // Checked ahead of the add so that the refusal can explain the rules and offer a name.
    if (!validBranchName(repo, branch)) {
      std::string msg = fmt::format(
          "{} cannot be a branch name: git allows no spaces, \"..\", \":\", \"~\", \"^\", \"?\", "
          "\"*\", \"[\" or backslash in one, and none ending in \"/\" or \".lock\"",
          base::Quote(branch));
      std::string s = branchSuggestion(branch);
      if (!s.empty() && s != branch && validBranchName(repo, s)) {
        msg += fmt::format("; {} would do", base::Quote(s));
      }
      return base::Unexpected(base::Error::New(std::move(msg)));
    }
    // Without --no-track, starting from a remote-tracking branch could make it the new branch's
    // upstream. An empty base leaves git to start from HEAD.
    args.insert(args.end(), {"-b", branch, "--no-track", "--", path});
    if (!base.empty()) args.push_back(base);
  }
  auto r = addWorktree(repo, path, branch, mode == kNew, args);
  if (r) return r;
  if (mode == kNew) return base::Unexpected(undoAfter(repo, path, branch, r.error()));
  if (mode == kExisting) {
    // Asks only after git has refused, to replace its message with one that names the worktree
    // holding the branch. If none holds it, git's own error is returned.
    if (auto list = List({}, repo)) {
      for (const Worktree& w : *list) {
        if (w.Branch != branch) continue;
        if (w.Prunable) {
          return base::Unexpected(base::Errorf(
              "{} is still recorded as checked out in {}, which no longer exists; Prune in the "
              "Worktrees panel clears that record, and then it can be created again",
              branch, w.Path));
        }
        return base::Unexpected(base::Errorf(
            "{} is already checked out in {}; open an agent there from the list, or give the new "
            "worktree a branch of its own",
            branch, w.Path));
      }
    }
  }
  return r;
}

base::Status AddNewBranch(const std::string& repo, const std::string& path,
                          const std::string& branch) {
  if (branch.empty()) return base::Unexpected(base::Error::New("a new worktree needs a branch name"));
  // Also protects the branch: past this point a failure deletes it by name.
  if (BranchExists(repo, branch)) {
    return base::Unexpected(base::Errorf(
        "a branch called {} already exists, so it was not taken for a new worktree", branch));
  }
  auto r = addWorktree(repo, path, branch, true,
                       {"worktree", "add", "-b", branch, "--no-track", "--", path});
  if (r) return r;
  return base::Unexpected(undoAfter(repo, path, branch, r.error()));
}

base::Status DeleteBranch(const std::string& repo, const std::string& branch) {
  if (base::TrimSpace(branch).empty() || base::HasPrefix(branch, "-")) {
    return base::Unexpected(
        base::Errorf("{} is not a branch that can be deleted", base::Quote(branch)));
  }
  return runGit(kQueryLimit, repo, {"branch", "-D", branch});
}

base::Result<int> Prune(const std::string& repo) {
  // Goes through RunToEnv because the count comes from the error stream, where git writes one line
  // per dropped record.
  RunRequest req{.dir = repo, .args = {"worktree", "prune", "--verbose"}};
  RunResult r = RunToEnv(req);
  if (!r.ok()) return base::Unexpected(r.err);
  int n = 0;
  for (const std::string& line : base::Split(r.err_text, "\n")) {
    if (!base::TrimSpace(line).empty()) ++n;
  }
  return n;
}

base::Status Remove(const std::string& repo, const std::string& path, bool force) {
  if (base::TrimSpace(path).empty()) {
    return base::Unexpected(base::Error::New("which worktree? no path was given"));
  }
  auto found = FindWorktree(repo, path);
  if (!found) return base::Unexpected(found.error());
  if (!found->second) {
    return base::Unexpected(base::Error::New(path + " is not a worktree of this repository"));
  }
  const Worktree& w = found->first;
  // Refused with or without force.
  if (w.Locked && !w.Prunable) {
    return base::Unexpected(
        base::Errorf("{} is locked, so it is kept; unlock it first with: git worktree unlock {}",
                     w.Label(), base::Quote(w.Path)));
  }
  // With the folder gone only the record is left to drop. Prune covers the whole repository, so
  // other stale records go too.
  if (!existsAt(path)) {
    auto p = Prune(repo);
    if (!p) return base::Unexpected(p.error());
    return base::Ok();
  }
  std::vector<std::string> args = {"worktree", "remove"};
  if (force) args.emplace_back("--force");
  args.insert(args.end(), {"--", path});
  auto r = runGit(kQueryLimit, repo, args);
  if (r) return r;
  // Git has already refused by now; the status is read only to explain why.
  if (!force) {
    if (auto st = statusWithin(path, kQueryLimit, {}); st && st->HasChanges()) {
      return base::Unexpected(base::Errorf(
          "{} has uncommitted work now ({} changed, {} new); refresh the list and remove it "
          "again to discard it, or commit it first",
          base::BaseName(path), st->Dirty, st->Untracked));
    }
  }
  // Git can drop the record and still fail to delete the folder. Only that pairing gets the
  // message below; if the list fails, the entry remains or the folder is gone, git's error stands.
  auto again = FindWorktree(repo, path);
  if (!again || again->second || !existsAt(path)) return r;
  return base::Unexpected(base::Errorf(
      "{} is no longer a worktree, but its folder could not be deleted: something still has a "
      "file open in it. Close whatever is using {}, then delete the folder.",
      base::BaseName(path), path));
}

}  // namespace quillmoor::gitx
