// The base branches the conflict radar compares checkouts against.
//
// ResolveBases lists the branches that could be a repository's base, in order
// of preference (the main worktree's branch, a bare repository's HEAD branch,
// origin's default branch, main, master), with what to watch to notice that
// they moved (Fresh). ChooseBase picks the one a checkout most likely branched
// from: the one its HEAD has the fewest commits beyond. LazyFetchPossible
// tells whether git could reach out to a remote for missing objects while the
// radar works (a partial clone with a git that cannot be told not to).
//
//   auto bases = gitx::ResolveBases(ctx, dir);
//   auto base = gitx::ChooseBase(ctx, dir, "", **bases);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"
#include "gitx/snapshot.h"

namespace quillmoor::gitx {

// "no base branch was found"
extern const base::Error kErrNoBase;
// "no candidate base shares history with the checkout"
extern const base::Error kErrNoSharedBase;

struct Base {
  std::string Ref;  // the full reference name as tried
  std::string ID;   // the commit it pointed at
};

// A repository's base candidates; immutable once resolved.
struct Bases {
  std::vector<Base> List;  // in order of preference, one per distinct commit

  // The commits of List joined with ",": a changed key means the bases moved.
  std::string Key() const;
  // Every watched reference and the main worktree's (or bare repository's)
  // HEAD still point where they did. A git failure is simply not fresh; only
  // the end of ctx is an error.
  base::Result<bool> Fresh(const Ctx& ctx) const;

  std::vector<Base> watch;  // every candidate that resolved, duplicates included
  std::string runDir;
  std::string mainDir;  // empty without a usable main worktree or on an unborn branch
  std::string mainHead;
  std::string bareDir;
  std::string bareHead;
};

base::Result<std::shared_ptr<const Bases>> ResolveBases(const Ctx& ctx, const std::string& dir);
// The chosen base's commit for the checkout at dir whose HEAD is head (empty:
// look it up).
base::Result<std::string> ChooseBase(const Ctx& ctx, const std::string& dir,
                                     const std::string& head, const Bases& bases);
// Whether git could fetch missing objects while the radar works. With an
// error the answer is still given: as for a partial clone.
struct LazyAnswer {
  bool possible = false;
  base::Error err;
};
LazyAnswer LazyFetchPossible(const Ctx& ctx, const std::string& dir);
base::Result<bool> isPartialClone(const Ctx& ctx, const std::string& dir);

}  // namespace quillmoor::gitx
