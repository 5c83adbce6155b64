// The index gate and the background index refresh.
//
// Several readers (the changed-file list, its line counts, diffs) read a
// checkout's index while the workspace now and then asks for it to be
// refreshed (git update-index -q --refresh), which rewrites it under git's
// index.lock. One gate per index (keyed by the checkout's top folder, so each
// worktree has its own) lets readers in within 500 ms whatever writers do, lets
// at most one writer in and only when the readers have left, and opens a short
// drain window for a writer that keeps losing. RefreshIndexCtx is the one
// writer: it skips a backed-off index, one already being refreshed, or one
// whose index.lock exists (another git works there; the file is never
// removed), never kills a refresh, and stops waiting for it after 60 s.
//
//   auto end = gitx::ReadIndex(ctx, dir);   // a reader
//   if (end) { ...read...; (*end)(); }
//   base::Error e = gitx::RefreshIndexCtx(ctx, dir);
//   if (base::Is(e, gitx::kErrIndexBusy)) ...   // not refreshed this time
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

// "the index was in use, so it was not refreshed".
extern const base::Error kErrIndexBusy;
// kErrIndexBusy + ": a refresh is still running" (Is-equal to kErrIndexBusy too).
base::Error ErrRefreshRunning();

// Ends a reader's or a writer's hold of a gate; call it exactly once.
using EndHold = std::function<void()>;

// Enters dir's index gate as a reader (at most 500 ms of waiting); only the
// end of ctx fails it.
base::Result<EndHold> ReadIndex(const Ctx& ctx, const std::string& dir);
// Enters as the writer, waiting up to wait for the readers to leave;
// kErrIndexBusy when another writer holds or waits, or the readers stayed.
base::Result<EndHold> TryWriteIndex(const Ctx& ctx, const std::string& dir, Duration wait);

// Refreshes dir's index in the background (on ctx's pool; without one it is
// not started) through the gate (above). Errors:
// kErrIndexBusy (skipped), ErrRefreshRunning (still running after 60 s or
// after ctx ended), the refresh's own "git update-index: ..." failure, ctx's
// error.
base::Error RefreshIndexCtx(const Ctx& ctx, const std::string& dir);

// The key of dir's index: the canonical top folder of its checkout (the
// nearest folder holding a .git entry), or dir itself. Looked up on ctx's
// pool and waited for at most 1 s; without a pool, on the caller's thread.
std::string IndexKey(const Ctx& ctx, const std::string& dir);

// The comparison form of a path: cleaned, links resolved; a missing path by
// its resolved parent; else the cleaned path. Never fails.
std::string FoldPath(const std::string& path);
bool SamePath(const std::string& a, const std::string& b);

// For tests: the clock of the back-off and bookkeeping, and the printer of
// the gate's log lines (empty: standard error with a time prefix). Null
// restores the machine's clock.
void SetIndexClock(base::Clock* c);
void SetIndexPrinter(std::function<void(const std::string&)> print);
// For tests: forgets every gate and cached key.
void ResetIndexGates();

}  // namespace quillmoor::gitx
