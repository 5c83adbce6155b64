/*
 * Runs git queries through RunCapture and turns their text into roots, branch names and worktree
 * records. Git prints paths with links resolved, so Root, List and Branches pass them through the
 * function Respeller builds for the caller's folder, while CommonDir hands out the resolved path.
 * List feeds ParseWorktreeList, and FindWorktree, IsWorktree and ListDetailed build on List.
 * Nothing is remembered between calls, so a result is a snapshot that other git commands can
 * outdate.
 */
#include "gitx/worktree.h"

#include <unistd.h>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/index.h"
#include "gitx/workers.h"

namespace quillmoor::gitx {

namespace {

// Cleans but does not resolve links in dir itself. A relative dir is joined to getcwd's answer,
// which has its links resolved already. Empty means the current folder could not be read, and
// Respeller then leaves paths alone.
std::string absolutePath(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return base::CleanPath(dir);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return "";
  return base::CleanPath(base::JoinPath(buf, dir));
}

// Screens out only blanks and a leading dash; a name with spaces or ".." passes and is left for
// git to judge.
bool validRefName(const std::string& b) {
  return !base::TrimSpace(b).empty() && !base::HasPrefix(b, "-");
}

}  // namespace

std::string Worktree::Label() const {
  if (!Branch.empty()) return Branch;
  if (!Status.Branch.empty()) {
    return Status.Operation.empty() ? Status.Branch : Status.Branch + " (" + Status.Operation + ")";
  }
  // The size check guarantees that seven digits are there to cut; a shorter Head falls through to
  // the folder's name.
  if (Detached && Head.size() > 6) return "detached@" + Head.substr(0, 7);
  return base::BaseName(Path);
}

bool Available() { return base::LookPath("git").has_value(); }

std::function<std::string(const std::string&)> Respeller(const std::string& dir) {
  auto identity = [](const std::string& p) { return p; };
  std::string abs = absolutePath(dir);
  if (abs.empty()) return identity;
  auto real = base::RealPath(abs);
  // With no link anywhere in dir, git's spelling already matches the caller's and no mapping is
  // needed.
  if (!real || base::CleanPath(*real) == abs) return identity;
  std::vector<std::pair<std::string, std::string>> pairs;  // given, real; deepest first
  // Climbs to the root, noting each ancestor whose real path differs. If /home/me/link points to
  // /data/code and dir is /home/me/link/proj, the pairs are (that dir, /data/code/proj) and
  // (/home/me/link, /data/code). The second one lets a sibling, /data/code/other, come back as
  // /home/me/link/other.
  for (std::string d = abs;; d = base::DirName(d)) {
    if (auto r = base::RealPath(d)) {
      std::string rc = base::CleanPath(*r);
      if (rc != d) pairs.emplace_back(d, rc);
    }
    if (base::DirName(d) == d) break;
  }
  // Captures pairs by value because the function outlives this call.
  return [pairs](const std::string& p) {
    for (const auto& [given, real] : pairs) {
      if (p == real) return given;
      // The added "/" keeps /data/code from matching /data/code2.
      if (base::HasPrefix(p, real + "/")) return base::JoinPath(given, p.substr(real.size() + 1));
    }
    return p;
  };
}

base::Result<std::string> Root(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir, {"rev-parse", "--show-toplevel"});
  if (!out) return base::Unexpected(out.error());
  std::string top = base::TrimSpace(*out);
  if (top.empty())
    return base::Unexpected(base::Error::New("git did not report a working tree root"));
  return Respeller(dir)(base::CleanPath(top));
}

base::Result<std::string> CommonDir(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir, {"rev-parse", "--git-common-dir"});
  if (!out) return base::Unexpected(out.error());
  std::string d = base::TrimSpace(*out);
  if (d.empty()) return base::Unexpected(base::Error::New("git did not report a git directory"));
  // Git may answer relative to the folder it ran in, such as ".git", so the answer is joined to
  // dir.
  if (d[0] != '/') d = base::JoinPath(dir, d);
  if (auto r = base::RealPath(d)) d = *r;
  return base::CleanPath(d);
}

std::string CurrentBranch(const std::string& dir) {
  auto out = RunCapture({}, kQueryLimit, dir, {"symbolic-ref", "-q", "HEAD"});
  // symbolic-ref fails on a detached HEAD, so that case and a real failure look alike here. A
  // branch with no commit yet is still named.
  if (!out) return "";
  std::string b = base::TrimSpace(*out);
  return base::HasPrefix(b, "refs/heads/") ? b.substr(11) : b;
}

bool BranchExists(const std::string& dir, const std::string& branch) {
  if (!validRefName(branch)) return false;
  // The full ref name keeps a tag of the same name from counting. The exit status is the answer,
  // so a query that fails for another reason also reads as false.
  return RunCapture({}, kQueryLimit, dir,
                    {"show-ref", "--verify", "--quiet", "refs/heads/" + branch})
      .has_value();
}

std::vector<Worktree> ParseWorktreeList(
    std::string_view out, const std::function<std::string(const std::string&)>& respell) {
  std::vector<Worktree> list;
  std::optional<Worktree> cur;
  // Closes the record being built; one without a path is dropped.
  auto flush = [&] {
    if (cur && !cur->Path.empty()) list.push_back(std::move(*cur));
    cur.reset();
  };
  for (std::string& line : base::Split(out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    // Splits at the first space only, so a path containing spaces stays whole. A bare word such as
    // "detached" becomes the key with an empty value.
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "worktree") {
      flush();
      cur.emplace();
      cur->Path = respell(base::CleanPath(value));
      continue;
    }
    if (!cur) continue;
    if (key == "HEAD") {
      cur->Head = value;
    } else if (key == "branch") {
      cur->Branch = base::HasPrefix(value, "refs/heads/") ? value.substr(11) : value;
    } else if (key == "bare") {
      cur->Bare = true;
    } else if (key == "detached") {
      cur->Detached = true;
    } else if (key == "locked") {
      cur->Locked = true;
    } else if (key == "prunable") {
      cur->Prunable = true;
    }
  }
  flush();
  if (!list.empty()) list[0].Main = true;
  return list;
}

base::Result<std::vector<Worktree>> List(const Ctx& ctx, const std::string& dir) {
  auto out = RunCapture(ctx, kQueryLimit, dir, {"worktree", "list", "--porcelain"});
  if (!out) return base::Unexpected(out.error());
  return ParseWorktreeList(*out, Respeller(dir));
}

base::Result<std::pair<Worktree, bool>> FindWorktree(const std::string& repo,
                                                     const std::string& path) {
  auto list = List({}, repo);
  if (!list) return base::Unexpected(list.error());
  for (Worktree& w : *list) {
    if (SamePath(w.Path, path)) return std::pair<Worktree, bool>(std::move(w), true);
  }
  return std::pair<Worktree, bool>(Worktree{}, false);
}

base::Result<bool> IsWorktree(const std::string& dir) {
  auto top = Root(dir);
  if (!top) {
    // Told apart by git's wording: other failures stay errors and are not taken for "no
    // repository".
    if (top.error().Text().find("or any of the parent directories") != std::string::npos) {
      return false;
    }
    return base::Unexpected(top.error());
  }
  auto list = List({}, *top);
  if (!list) return base::Unexpected(list.error());
  for (const Worktree& w : *list) {
    if (SamePath(w.Path, *top)) return !w.Main;
  }
  return false;
}

base::Result<std::vector<Worktree>> ListDetailed(const Ctx& ctx, const std::string& dir) {
  auto list = List(ctx, dir);
  if (!list) return base::Unexpected(list.error());
  // Bare entries have no working tree and prunable ones have lost theirs, so neither has a status
  // to read.
  std::vector<size_t> live;
  for (size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i].Bare && !(*list)[i].Prunable) live.push_back(i);
  }
  // Each task writes only its own element and the vector keeps its size, so the writes need no
  // lock.
  TaskGroup::ForEach(ctx.workers, live.size(), 8, [&](size_t k) {
    Worktree& w = (*list)[live[k]];
    // A status that cannot be read leaves the entry's default Status and does not fail the list.
    if (auto st = StatusOf(w.Path)) w.Status = *st;
  });
  return list;
}

base::Result<std::vector<Branch>> Branches(const std::string& dir) {
  auto out =
      RunCapture({}, kQueryLimit, dir,
                 {"for-each-ref", "--sort=-committerdate",
                  "--format=%(refname:lstrip=2)%09%(upstream:short)%09%(HEAD)%09%(worktreepath)",
                  "refs/heads/"});
  if (!out) return base::Unexpected(out.error());
  auto respell = Respeller(dir);
  std::vector<Branch> list;
  for (std::string& line : base::Split(*out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto f = base::Split(line, "\t");
    if (f.size() < 4) continue;
    Branch b{.Name = f[0], .Upstream = f[1], .Current = f[2] == "*", .CheckedIn = ""};
    if (!f[3].empty()) b.CheckedIn = respell(base::CleanPath(f[3]));
    list.push_back(std::move(b));
  }
  return list;
}

}  // namespace quillmoor::gitx
