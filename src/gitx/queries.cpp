/*
 * Answers questions about a repository by running git with a capped output and parsing what it
 * prints, mostly NUL-separated records so that odd file names survive. Most functions stand alone:
 * they check their arguments, run one or two commands and pass a git failure on as the error.
 * Extras goes further and compares the index with a walk of the folder on disk. Extras and Since
 * carry their error inside the result, next to whatever was gathered before it, so callers must
 * look at err before relying on the rest.
 */
#include "gitx/queries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

namespace {

bool optionLike(const std::string& s) {
  return base::TrimSpace(s).empty() || base::HasPrefix(s, "-");
}

}  // namespace

base::Result<std::string> Tip(const std::string& dir, const std::string& branch) {
  if (optionLike(branch))
    return base::Unexpected(GitError(base::Quote(branch) + " is not a branch"));
  // The full refs/heads/ path keeps a tag or remote branch of the same name from being resolved
  // instead.
  auto out = RunCapture({}, kQueryLimit, dir,
                        {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
  if (!out) return base::Unexpected(out.error());
  return base::TrimSpace(*out);
}

base::Result<std::string> Head(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!out) return base::Unexpected(out.error());
  return base::TrimSpace(*out);
}

base::Status DeleteBranchAt(const std::string& dir, const std::string& branch,
                            const std::string& commit) {
  // The commit is what guards the deletion, so a blank one is refused rather than passed on.
  if (optionLike(branch) || base::TrimSpace(commit).empty() || base::HasPrefix(commit, "-")) {
    return base::Unexpected(GitError(
        base::Quote(branch) + " is not a branch that can be deleted at " + base::Quote(commit)));
  }
  // Git compares the old value and deletes in one step, so a branch that moved in the meantime
  // makes this fail and stays.
  auto out = RunCapture({}, kQueryLimit, dir, {"update-ref", "-d", "refs/heads/" + branch, commit});
  if (!out) return base::Unexpected(out.error());
  return base::Ok();
}

base::Result<bool> IsClean(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir,
                        {"status", "--porcelain", "--untracked-files=all", "--ignored=matching"});
  if (!out) return base::Unexpected(out.error());
  return base::TrimSpace(*out).empty();
}

base::Result<std::vector<std::string>> AssumeUnchanged(const std::string& dir, size_t limit) {
  auto out = RunCapture({}, kQueryLimit, dir, {"ls-files", "-v", "-z"});
  if (!out) return base::Unexpected(out.error());
  // Git also fails when the key is not set, so a failure here counts as "not sparse" and is not
  // returned.
  auto sparse = RunCapture({}, kQueryLimit, dir, {"config", "--get", "core.sparseCheckout"});
  bool sparse_on = sparse && base::TrimSpace(*sparse) == "true";
  std::vector<std::string> paths;
  for (const std::string& e : SplitNul(*out)) {
    if (paths.size() >= limit) break;
    if (e.size() <= 2 || e[1] != ' ') continue;
    char tag = e[0];
    // A record such as "h src/a.c" has a lower-case tag for assume-unchanged. "S" means
    // skip-worktree, which git sets by itself in a sparse checkout, so there it tells nothing.
    if ((tag >= 'a' && tag <= 'z') || (tag == 'S' && !sparse_on)) paths.push_back(e.substr(2));
  }
  return paths;
}

ExtrasResult Extras(const std::string& dir, size_t limit) {
  ExtrasResult res;
  auto out = RunCapture({}, kQueryLimit, dir, {"ls-files", "-z", "--stage"});
  if (!out) {
    res.err = out.error();
    return res;
  }
  std::set<std::string> tracked, folders, gitlinks;
  for (const std::string& e : SplitNul(*out)) {
    auto tab = e.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = e.substr(tab + 1);
    // Each record reads "mode sha stage", a tab, then the path; mode 160000 marks a submodule.
    if (e.substr(0, e.find(' ')) == "160000") gitlinks.insert(path);
    tracked.insert(path);
    // For a/b/c.txt this adds "a" and "a/b", the folders the walk must enter.
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  auto report = [&](std::string p) {
    if (res.paths.size() < limit) res.paths.push_back(std::move(p));
    // Counted past the limit too, so the total stays right when paths is cut short.
    ++res.count;
  };
  // Lexical order, links not followed (a link counts as a file).
  std::function<bool(const std::string&)> walk = [&](const std::string& rel) -> bool {
    std::string abs = rel.empty() ? dir : base::JoinPath(dir, rel);
    auto names = base::ReadDirNames(abs);
    if (!names) {
      res.err = names.error();
      return false;
    }
    for (const std::string& name : *names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      auto st = base::Lstat(base::JoinPath(dir, child));
      if (!st) {
        res.err = st.error();
        return false;
      }
      if (rel.empty() && name == ".git") continue;
      if (!S_ISDIR(st->st_mode)) {
        if (!tracked.count(child)) report(child);
        continue;
      }
      if (gitlinks.count(child)) {
        // An empty folder is a submodule that was not checked out, so only one with content is
        // reported, and it is not entered.
        auto inside = base::ReadDirNames(base::JoinPath(dir, child));
        if (!inside) {
          res.err = inside.error();
          return false;
        }
        if (!inside->empty()) report(child + "/");
        continue;
      }
      // Only folders holding tracked files are entered. Any other is one entry, so an untracked
      // build/ with 1000 files counts as 1.
      if (folders.count(child)) {
        if (!walk(child)) return false;
        continue;
      }
      report(child + "/");
    }
    return true;
  };
  (void)walk("");
  return res;
}

base::Result<std::vector<TreeEntry>> TreeEntries(const std::string& dir, const std::string& tree) {
  if (optionLike(tree)) return base::Unexpected(GitError("nothing to list"));
  auto out = RunCapture({}, kQueryLimit, dir, {"ls-tree", "-z", tree});
  if (!out) return base::Unexpected(out.error());
  std::vector<TreeEntry> list;
  for (const std::string& rec : SplitNul(*out)) {
    // The name is all that follows the first tab, so spaces or further tabs in it survive.
    auto tab = rec.find('\t');
    if (tab == std::string::npos) continue;
    auto meta = base::Fields(rec.substr(0, tab));
    if (meta.size() != 3) continue;
    list.push_back({meta[0], meta[1], meta[2], rec.substr(tab + 1)});
  }
  return list;
}

base::Result<std::string> BlobLimited(const std::string& dir, const std::string& object,
                                      int64_t limit) {
  if (object.size() <= 6 || object.find_first_of(" \t\n-") != std::string::npos) {
    return base::Unexpected(GitError("not an object name"));
  }
  auto size_out = RunCapture({}, kQueryLimit, dir, {"cat-file", "-s", object});
  if (!size_out) return base::Unexpected(size_out.error());
  int64_t size = 0;
  if (!base::ParseInt(base::TrimSpace(*size_out), &size)) {
    return base::Unexpected(GitError("git did not say how large an object is"));
  }
  // The size is asked for first, so a blob over the limit is never read into memory.
  if (size > limit) return base::Unexpected(GitError("it is too large"));
  return RunCapture({}, kQueryLimit, dir, {"cat-file", "blob", object});
}

SinceResult Since(const std::string& dir, const std::string& ref) {
  SinceResult res;
  // Three dots compare HEAD with the point where it left ref, so later changes on ref do not show.
  // The two dots further down count commits HEAD has and ref lacks.
  auto counts = Numstat({}, dir, {"--end-of-options", ref + "...HEAD"});
  if (!counts) {
    res.err = counts.error();
    return res;
  }
  for (const auto& [path, c] : *counts) {  // the map keeps byte order
    FileChange f;
    f.Path = path;
    f.Added = c.added;
    f.Removed = c.removed;
    res.files.push_back(std::move(f));
  }
  auto n =
      RunCapture({}, kQueryLimit, dir, {"rev-list", "--count", "--end-of-options", ref + "..HEAD"});
  if (!n) {
    res.err = n.error();
    return res;
  }
  // A count that cannot be parsed becomes 0 without setting err.
  if (!base::ParseInt(base::TrimSpace(*n), &res.commits)) res.commits = 0;
  return res;
}

std::string UpstreamOf(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir,
                        {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (!out) return "";
  return base::TrimSpace(*out);
}

}  // namespace quillmoor::gitx
