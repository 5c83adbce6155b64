// Merge prediction for the conflict radar, and the probe of git's version
// that tells whether it can be made here.
//
// git merge-tree --write-tree merges two commits without a working tree or
// index; run with a scratch's environment (snapshot.h), the merged trees land
// in the scratch's own object folder and the repository keeps no trace. That
// form needs git 2.38, so the installed git's version is probed once in the
// background (again a minute after a probe that could not settle it).
//
//   auto v = gitx::MergeTreeSupport();        // starts the probe when due
//   if (v.probed && !v.usable) show(v.reason);
//   auto m = gitx::MergeTree(ctx, dir, *scratch, a, b);
//   if (m && m->conflict) ... paths after the tree id ...
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "gitx/run.h"
#include "gitx/snapshot.h"

namespace quillmoor::gitx {

struct MergeTreeResult {
  std::string output;  // the tree id, then the conflicted paths, NUL-separated
  bool conflict = false;
};

// Merges commits a and b in memory in dir with the scratch's objects.
base::Result<MergeTreeResult> MergeTree(const Ctx& ctx, const std::string& dir,
                                        const Scratch& scratch, const std::string& a,
                                        const std::string& b);
// Whether the text before the output's first NUL is a tree id.
bool startsWithTreeID(std::string_view out);

// The probe's answer.
struct VersionView {
  bool usable = false;
  std::string reason;  // why merge-tree cannot be used; empty when it can
  bool probed = false;
  int64_t generation = 0;
  bool settled = false;  // probed, and no further probe is scheduled
};
// The current answer; starts a probe when one is due (first call, or an
// unsettled answer 60 s old), on pool when one is given, else on a thread of
// the probe record's own.
VersionView MergeTreeSupport(const Submitter& pool = {});
VersionView versionView(const Submitter& pool = {});
// Waits until the answer's generation differs from last (polling every 2 s,
// every 20 ms before the first probe ends); ok false when stop fires first.
struct WatchResult {
  VersionView view;
  bool ok = false;
};
WatchResult WatchMergeTreeSupport(int64_t last, std::stop_token stop);
// The git version read by the last probe; (0, 0) when none was read.
std::pair<int, int> ProbedVersion();

// Reading a version answer, exposed for tests.
std::pair<bool, std::string> checkMergeTree(const std::string& answer, const base::Error& err);
// (major, minor, readable)
std::tuple<int, int, bool> parseGitVersion(const std::string& answer);

// For tests: replaces the clock and the version command (empty: the machine's
// clock, git --version) and forgets every answer. Not while a probe runs.
void SetVersionProbeForTest(base::Clock* clock,
                            std::function<base::Result<std::string>()> command);

}  // namespace quillmoor::gitx
