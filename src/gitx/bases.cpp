// The radar's base candidates.
#include "gitx/bases.h"

#include <glob.h>

#include "base/text.h"
#include "gitx/mergetree.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {

// Finds the commits a checkout may be compared with and picks the closest one. ResolveBases
// gathers candidate refs from the worktrees, origin's HEAD and two usual branch names, and records
// the commit of each. Fresh asks git again later whether those records still hold, and ChooseBase
// takes the resolved list and returns one commit ID. LazyFetchPossible is separate: it tells
// whether git might fetch missing objects on demand in this repository.
const base::Error kErrNoBase = base::NewSentinel("no base branch was found");
const base::Error kErrNoSharedBase =
    base::NewSentinel("no candidate base shares history with the checkout");

namespace {

base::Result<std::string> baseQuery(const Ctx& ctx, const std::string& dir,
                                    std::vector<std::string> args) {
  return RunEnvOut(ctx, dir, {}, std::move(args));
}

// An empty string counts as all zeros, so "no commit recorded" and git's null ID are handled
// alike.
bool allZeros(const std::string& s) {
  if (s.empty()) return true;
  for (char c : s) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

// Follows the order of List, so the same commits in another order give another key.
std::string Bases::Key() const {
  std::vector<std::string> ids;
  for (const Base& b : List) ids.push_back(b.ID);
  return base::Join(ids, ",");
}

// Resolves the watched refs in one rev-parse call and compares the answers by position, so args
// and expected must grow together in the same order.
base::Result<bool> Bases::Fresh(const Ctx& ctx) const {
  std::vector<std::string> args = {"rev-parse"};
  std::vector<std::string> expected;
  std::string dir = runDir;
  if (!mainDir.empty()) {
    dir = mainDir;
    args.push_back("HEAD");
    expected.push_back(mainHead);
  }
  for (const Base& b : watch) {
    args.push_back(b.Ref + "^{commit}");
    expected.push_back(b.ID);
  }
  auto out = baseQuery(ctx, dir, std::move(args));
  if (!out) {
    // A cancelled query is an error, not a verdict. Other failures, such as a watched ref that was
    // deleted, mean that the bases are out of date.
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    return false;
  }
  if (!bareDir.empty()) {
    auto h = baseQuery(ctx, bareDir, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    // A HEAD that does not resolve is compared as an empty string, just as ResolveBases stored it.
    if ((h ? *h : "") != bareHead) return false;
  }
  std::vector<std::string> lines = base::Split(*out, "\n");
  // Must precede the loop, which indexes both lists with the same counter.
  if (lines.size() != expected.size()) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != expected[i]) return false;
  }
  return true;
}

// Candidates are gathered in order of preference: the main worktree's branch, the HEAD of a bare
// repository, origin's HEAD, then main and master. The order matters because ChooseBase settles
// ties in favour of the earlier one.
base::Result<std::shared_ptr<const Bases>> ResolveBases(const Ctx& ctx, const std::string& dir) {
  auto trees = List(ctx, dir);
  if (!trees) return base::Unexpected(trees.error());
  auto b = std::make_shared<Bases>();
  b->runDir = dir;
  std::vector<std::string> candidates;
  for (const Worktree& w : *trees) {
    if (!w.Main || w.Bare || w.Prunable) continue;
    b->mainDir = w.Path;
    b->mainHead = w.Head;
    // A detached main worktree offers no branch, but its path and head are still recorded for
    // Fresh.
    if (!w.Detached && !w.Branch.empty()) candidates.push_back("refs/heads/" + w.Branch);
  }
  for (const Worktree& w : *trees) {
    if (!w.Bare) continue;
    auto ref = baseQuery(ctx, w.Path, {"symbolic-ref", "-q", "HEAD"});
    if (ref && !ref->empty()) candidates.push_back(*ref);
    b->bareDir = w.Path;
    auto h = baseQuery(ctx, w.Path, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    b->bareHead = h ? *h : "";
  }
  if (auto origin = baseQuery(ctx, dir, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"});
      origin && !origin->empty()) {
    candidates.push_back(*origin);
  }
  candidates.push_back("refs/heads/main");
  candidates.push_back("refs/heads/master");
  for (const std::string& c : candidates) {
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    auto id = baseQuery(ctx, dir, {"rev-parse", "--verify", "--quiet", c + "^{commit}"});
    if (!id) {
      // With --verify --quiet, exit status 1 means that the ref does not resolve, so the candidate
      // is skipped; other failures end the search.
      if (ExitStatus(id.error()) == 1) continue;
      return base::Unexpected(id.error());
    }
    // Each resolved ref is watched, even when its commit is already in List, because two refs at
    // one commit today can move apart later.
    b->watch.push_back({c, *id});
    bool dup = false;
    for (const Base& x : b->List) dup = dup || x.ID == *id;
    if (!dup) b->List.push_back({c, *id});
  }
  if (b->List.empty()) return base::Unexpected(kErrNoBase);
  // A main worktree without a commit has no HEAD for rev-parse to resolve, so Fresh must leave it
  // out and run in runDir instead.
  if (allZeros(b->mainHead)) b->mainDir.clear();
  return std::shared_ptr<const Bases>(std::move(b));
}

base::Result<std::string> ChooseBase(const Ctx& ctx, const std::string& dir,
                                     const std::string& head_in, const Bases& bases) {
  // A single base is returned without checking that it shares history with the head.
  if (bases.List.size() == 1) return bases.List[0].ID;
  std::string head = head_in;
  if (head.empty()) {
    auto h = baseQuery(ctx, dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (!h) return base::Unexpected(h.error());
    head = *h;
  }
  const Base* best = nullptr;
  int64_t best_distance = 0;
  for (const Base& cand : bases.List) {
    auto mb = RunCapture(ctx, kQueryLimit, dir, {"merge-base", head, cand.ID});
    if (!mb) {
      // Exit status 1 from merge-base means no common ancestor, so this candidate is passed over.
      if (ExitStatus(mb.error()) == 1) continue;
      return base::Unexpected(mb.error());
    }
    std::string merge_base = base::TrimSpace(*mb);
    int64_t distance = 0;
    // If the merge base is the head itself, the base already contains it and the distance stays 0.
    if (merge_base != head) {
      auto n = baseQuery(ctx, dir, {"rev-list", "--count", merge_base + ".." + head});
      if (!n) return base::Unexpected(n.error());
      if (!base::ParseInt(*n, &distance)) {
        return base::Unexpected(base::Error::New("git rev-list --count said " + base::Quote(*n)));
      }
    }
    // The strict comparison keeps the earlier candidate on a tie: distances 5, 2 and 2 select the
    // second.
    if (!best || distance < best_distance) {
      best = &cand;
      best_distance = distance;
    }
  }
  if (best) return best->ID;
  auto shallow = baseQuery(ctx, dir, {"rev-parse", "--is-shallow-repository"});
  if (!shallow) return base::Unexpected(shallow.error());
  // In a shallow clone the shared history may simply be cut off, so that case gets its own error.
  if (*shallow == "true") return base::Unexpected(kErrShallow);
  return base::Unexpected(kErrNoSharedBase);
}

// Looks for three signs in turn: the partialclone extension, a remote marked as promisor, and
// promisor files beside the packs. For the two config queries exit status 1 means "not set" and is
// no failure.
base::Result<bool> isPartialClone(const Ctx& ctx, const std::string& dir) {
  auto ext = baseQuery(ctx, dir, {"config", "--get", "extensions.partialclone"});
  if (!ext && ExitStatus(ext.error()) != 1) return base::Unexpected(ext.error());
  if (ext && !base::TrimSpace(*ext).empty()) return true;
  auto promisor = baseQuery(
      ctx, dir, {"config", "--type=bool", "--get-regexp", "^remote\\..*\\.promisor$"});
  if (!promisor && ExitStatus(promisor.error()) != 1) return base::Unexpected(promisor.error());
  if (promisor) {
    for (const std::string& l : base::Split(*promisor, "\n")) {
      std::string t = base::TrimSpace(l);
      // Each line is a key, a space and a value; --type=bool has git print the value as true or
      // false.
      if (t.size() > 4 && base::HasSuffix(t, " true")) return true;
    }
  }
  auto common = CommonDir(dir);
  if (!common) return base::Unexpected(common.error());
  glob_t g{};
  std::string pattern = *common + "/objects/pack/*.promisor";
  bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

LazyAnswer LazyFetchPossible(const Ctx& ctx, const std::string& dir) {
  auto partial = isPartialClone(ctx, dir);
  // Only a definite "no" ends here; a failed check goes on, and its error is returned with the
  // answer.
  if (partial && !*partial) return {};
  auto [major, minor] = ProbedVersion();
  // True for 1.9 and 2.43, false for 2.44 and 3.0.
  bool older = major < 2 || (major == 2 && minor < 44);
  return {older, partial ? base::Error() : partial.error()};
}

}  // namespace quillmoor::gitx
