/*
 * Gives a helper a git worktree for its branch and takes it back when the helper fails to start.
 * worktreeFor reuses a worktree that already has the branch, or makes one once the programs git
 * would run are accepted. PrepareWorktreeNew notes what existed before that call and records what
 * is new. DiscardMade relies on that record, so it must be handed on unchanged: only what it marks
 * as created is removed, and any doubt keeps it.
 */
#include "workspace/helper_worktree.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gitx/index.h"
#include "gitx/programs.h"
#include "gitx/queries.h"
#include "gitx/worktree.h"
#include "gitx/worktree_edit.h"
#include "store/records.h"

namespace quillmoor::workspace {

namespace {

// Counted in characters, not bytes, and without the "agent/" in front.
constexpr size_t kBranchSlug = 32;
constexpr size_t kShownFiles = 5;

// Text made only of dashes gives an empty result. For "-ab-" the first kept index is 1 and the
// last 2, so two characters are taken.
std::u32string trimDashes(std::u32string s) {
  size_t b = s.find_first_not_of(U'-');
  if (b == std::u32string::npos) return U"";
  return s.substr(b, s.find_last_not_of(U'-') - b + 1);
}

// The first entry on branch that is not prunable.
std::pair<std::string, bool> worktreeOn(const std::string& top, const std::string& branch,
                                        bool other_than_top) {
  auto list = gitx::List({}, top);
  // A list that cannot be read counts as no worktree found, so callers carry on as if there were
  // none.
  if (!list) return {"", false};
  for (const gitx::Worktree& w : *list) {
    if (w.Branch != branch || w.Prunable) continue;
    // Cleaned paths are compared so that a different spelling of the same folder does not slip
    // through. Planning skips the checkout itself, while worktreeFor wants to find it there in
    // order to refuse.
    if (other_than_top && base::CleanPath(w.Path) == base::CleanPath(top)) continue;
    return {w.Path, true};
  }
  return {"", false};
}

}  // namespace

// Letters and digits are kept in lower case, and each run of anything else becomes a single dash,
// never at the start. "Tidy the export page!" is collected as "tidy-the-export-page-" and loses
// its last dash in the trim.
std::string BranchNameFor(const std::string& task) {
  std::u32string out;
  bool dash = false;
  std::string_view s = task;
  // One character more than the limit is collected, which is enough to tell a slug that fits from
  // one that has to be cut.
  while (!s.empty() && out.size() < kBranchSlug + 1) {
    size_t size = 0;
    char32_t r = base::utf8::ToLower(base::utf8::Decode(s, &size));
    // A decode that consumes nothing would keep this loop going forever, so at least one byte is
    // dropped.
    if (size == 0) size = 1;
    s.remove_prefix(size);
    if (base::utf8::IsLetter(r) || base::utf8::IsDigit(r)) {
      out.push_back(r);
      dash = false;
    } else if (!dash && !out.empty()) {
      out.push_back(U'-');
      dash = true;
    }
  }
  // Trimming comes before the length test: 32 letters followed by a dash count as 32 and are not
  // cut.
  out = trimDashes(out);
  if (out.size() > kBranchSlug) {
    if (out[kBranchSlug] == U'-') {
      out.resize(kBranchSlug);
    } else {
      // Cuts at a word end where that leaves enough. "refactor-the-authentication-middl" has its
      // last dash at index 27 and keeps the 27 characters before it. In "fix-bbb..." the dash is
      // at index 3, below 9, so the word is cut at 32 instead.
      size_t last = out.substr(0, kBranchSlug).rfind(U'-');
      out.resize(last != std::u32string::npos && last >= 9 ? last : kBranchSlug);
    }
    out = trimDashes(out);
  }
  std::string name = "agent/";
  if (out.empty()) return name + "task";
  for (char32_t r : out) base::utf8::Append(name, r);
  return name;
}

// Outside a repository the helper works in the folder itself. Otherwise another worktree that
// already has the branch wins over the path a new one would get.
std::string PlannedWorktree(const std::string& folder, const std::string& branch) {
  auto top = gitx::Root(folder);
  if (!top) return folder;
  if (auto [path, found] = worktreeOn(*top, branch, true); found) return path;
  return gitx::WorktreePaths(*top, {branch}).front();
}

namespace {

// Whether the user has accepted every program git would run in top. An agent
// asks for the worktree, so nobody is there to be asked: anything new or
// changed (or a scan that could not finish) refuses the checkout, whose smudge
// filters and post-checkout hook would otherwise run unseen.
base::Status checkoutProgramsAccepted(const std::string& top) {
  auto report = gitx::ScanPrograms(top);
  if (!report) {
    // These three errors let the caller go on. Any other scan error refuses, because an incomplete
    // scan cannot show that nothing new would run.
    if (base::Is(report.error(), gitx::kErrNotRepository) ||
        base::Is(report.error(), gitx::kErrNoGit) ||
        base::Is(report.error(), gitx::kErrUnsafeRepository)) {
      return {};
    }
    return base::Unexpected(base::Errorf(
        "the programs git would run in {} could not be checked ({}), so no worktree was made",
        base::BaseName(top), report.error()));
  }
  // Stays unset when no record could be loaded, which keeps that case apart from a record with an
  // empty list.
  std::optional<std::vector<std::string>> accepted;
  if (auto seen = store::LoadGitSeen(report->Repo); seen && *seen) accepted = (*seen)->IDs;
  if (gitx::Verdict v = gitx::Judge(*report, accepted); !v.Warn || gitx::CheckoutMayRun(v)) {
    return {};
  }
  return base::Unexpected(base::Errorf(
      "{}'s git settings or hooks run programs the user has not approved, so no worktree was "
      "made; the user approves them from the Changes sheet",
      base::BaseName(top)));
}

}  // namespace

// Reuse is tried before the program check because handing back an existing folder checks nothing
// out. Only the way to AddFrom needs the user's acceptance.
base::Result<std::string> worktreeFor(const std::string& folder, const std::string& branch) {
  if (!gitx::Available()) {
    return base::Unexpected(base::Error::New("git is not installed, so a worktree cannot be created"));
  }
  auto top = gitx::Root(folder);
  if (!top) {
    if (top.error().Text().find("or any of the parent directories") != std::string::npos) {
      return base::Unexpected(base::Errorf("{} is not a git repository", folder));
    }
    return base::Unexpected(
        base::Errorf("a worktree cannot be made from {}: {}", folder, top.error()));
  }
  if (auto [path, found] = worktreeOn(*top, branch, false); found) {
    // Here the helper would share the user's own checkout, and git does not normally check out one
    // branch in two worktrees.
    if (base::CleanPath(path) == base::CleanPath(*top)) {
      return base::Unexpected(base::Errorf(
          "{} is checked out in {} itself, so a worktree of its own cannot be made for it", branch,
          base::BaseName(*top)));
    }
    return path;
  }
  if (auto ok = checkoutProgramsAccepted(*top); !ok) return base::Unexpected(ok.error());
  std::string path = gitx::WorktreePaths(*top, {branch}).front();
  if (auto st = gitx::AddFrom(*top, path, branch, ""); !st) return base::Unexpected(st.error());
  return path;
}

std::pair<MadeWorktree, base::Status> PrepareWorktreeNew(const std::string& folder,
                                                         const std::string& branch) {
  MadeWorktree made{.Branch = branch};
  // Without a root there is nothing to compare with, so worktreeFor is called mainly for its
  // error. Both created flags stay false, and DiscardMade then touches nothing.
  auto top = gitx::Root(folder);
  if (!top) {
    auto path = worktreeFor(folder, branch);
    if (!path) return {made, base::Unexpected(path.error())};
    made.Path = *path;
    return {made, base::Ok()};
  }
  // Both questions must be asked before worktreeFor runs, since afterwards the branch and its
  // worktree exist either way. For a branch that was there without a worktree, only
  // WorktreeCreated becomes true.
  const bool branch_existed = gitx::BranchExists(*top, branch);
  const bool had_worktree = worktreeOn(*top, branch, false).second;
  auto path = worktreeFor(folder, branch);
  if (!path) return {made, base::Unexpected(path.error())};
  made.Path = *path;
  made.WorktreeCreated = !had_worktree;
  made.BranchCreated = !branch_existed && !had_worktree;
  if (made.WorktreeCreated) {
    // If HEAD cannot be read, Start stays empty and DiscardMade will keep the worktree.
    if (auto head = gitx::Head(made.Path)) made.Start = *head;
  }
  return {made, base::Ok()};
}

base::Error DiscardMade(const std::string& top, const base::Error& spawn_err,
                        const MadeWorktree& made) {
  if (top.empty() || !made.WorktreeCreated) return spawn_err;
  const std::string name = base::BaseName(made.Path);
  // The spawn's error goes in as an argument rather than as text, so it remains the cause of the
  // returned error.
  auto kept = [&](const std::string& why) {
    return base::Errorf("{} (its worktree {} was kept: {})", spawn_err, name, why);
  };

  gitx::ExtrasResult extras = gitx::Extras(made.Path, kShownFiles);
  auto clean = gitx::IsClean(made.Path);
  auto overlooked = gitx::AssumeUnchanged(made.Path, kShownFiles);
  std::vector<std::string> failures;
  if (extras.err) failures.push_back(extras.err.Text());
  if (!clean) failures.push_back(clean.error().Text());
  if (!overlooked) failures.push_back(overlooked.error().Text());
  // One failed check is enough to keep the worktree, since nobody could then say what a removal
  // would lose.
  if (!failures.empty()) {
    return kept("it could not be checked for files that came since: " +
                base::Join(failures, "; "));
  }
  // Files flagged this way are hidden from git's status, so this has to be settled before the
  // answer of IsClean counts for anything.
  if (!overlooked->empty()) {
    return kept("git is told not to look at " + base::Join(*overlooked, ", ") +
                " (assume-unchanged or skip-worktree)");
  }
  if (extras.count > 0) {
    std::string more;
    // With 7 extra files and 5 paths listed, the message ends in "and 2 more".
    if (extras.count > static_cast<int64_t>(extras.paths.size())) {
      more = fmt::format(" and {} more", extras.count - static_cast<int64_t>(extras.paths.size()));
    }
    return kept("it holds files that were not checked out, " + base::Join(extras.paths, ", ") +
                more);
  }
  if (!*clean) return kept("it has changes in it that were made since");
  // Commits made since leave the worktree clean, so only a comparison with the recorded start
  // reveals them.
  auto head = gitx::Head(made.Path);
  if (!head || made.Start.empty() || *head != made.Start) {
    return kept("it has moved on from where it was made");
  }
  // The worktree goes before the branch because git will not delete a branch that a worktree has
  // checked out.
  if (auto rm = gitx::Remove(top, made.Path, false); !rm) {
    return base::Errorf("{} (its worktree {} could not be removed: {})", spawn_err, name,
                        rm.error().Text());
  }
  if (!made.BranchCreated) {
    return base::Errorf(
        "{} (the worktree {} that was made for it was removed; the branch {} was there before and "
        "was kept)",
        spawn_err, name, made.Branch);
  }
  // The check above covered the worktree's HEAD; the branch itself may have been moved from
  // elsewhere, so its tip is compared too.
  auto tip = gitx::Tip(top, made.Branch);
  if (!tip || *tip != made.Start) {
    return base::Errorf(
        "{} (the worktree {} was removed; the branch {} was kept: it has moved since it was made)",
        spawn_err, name, made.Branch);
  }
  // The expected commit is passed along so that a branch moved after the check above is kept
  // instead of losing commits.
  if (auto del = gitx::DeleteBranchAt(top, made.Branch, made.Start); !del) {
    return base::Errorf(
        "{} (the worktree {} was removed; the branch {} was kept: it moved just now, or could not "
        "be deleted: {})",
        spawn_err, name, made.Branch, del.error().Text());
  }
  return base::Errorf("{} (the worktree and branch {} that were made for it were removed)",
                      spawn_err, made.Branch);
}

}  // namespace quillmoor::workspace
