// The git runner: the one way this program runs git.
//
// git is started as a program with an argument list (never through a shell),
// found on the absolute folders of PATH, in a named working tree, with a fixed
// set of leading options (the file-system monitor off, hooks off except for the
// commands the user asks for), an environment without GIT_INDEX_FILE and with
// prompts and optional locks off, a time limit, and bounded output. A run that
// outlives its limit or its caller's cancellation is killed (SIGKILL, git's
// own process only) and reaped before the runner returns, so no time-out ever
// leaves a git process behind. Every run but the commands whose programs the
// user accepted is started confined (confine.h): it can execute git alone.
//
//   auto r = gitx::RunCapture({}, gitx::kQueryLimit, dir, {"rev-parse", "HEAD"});
//   if (!r) show(r.error().Text());          // "git rev-parse: ..."
//
// Failures come in three kinds, told apart with IsGitError, base::Is(err,
// base::kErrDeadline) (a time-out) and ExitStatus (a command that ran and
// failed); a cancelled run wraps base::kErrCanceled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "proctree/process.h"

namespace quillmoor::gitx {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// Time limits of the layer's commands.
inline constexpr Duration kQueryLimit = std::chrono::seconds(20);     // queries, index reads
inline constexpr Duration kNetworkLimit = std::chrono::seconds(600);  // push, pull, fetch, commit

// Hands a job to a worker pool; false when the pool refuses it (full or
// closed). The layer starts no threads of its own: a caller lends it the
// instance's pool through its context (Ctx::workers).
using Submitter = std::function<bool(std::function<void()>)>;

// A caller's context: cancellation, an optional deadline and the pool the
// layer may run parallel reads, key lookups and index refreshes on (empty:
// every such job runs on the caller's thread, and an index refresh is not
// started). Every run adds its own time limit on top.
struct Ctx {
  std::stop_token stop{};
  MonoTime deadline = MonoTime::max();
  Submitter workers{};

  bool Done() const {
    return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
  }
  // The context's own error once it has ended (kErrCanceled or kErrDeadline
  // wrapped), else an empty error.
  base::Error Err() const;
  Ctx WithTimeout(Duration d) const;
};

// Where git's standard output goes.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view b) = 0;
  virtual const std::string& String() const = 0;
};

// Keeps everything up to a cap (64 MiB), then counts and drops the rest.
class Buffer : public Output {
 public:
  static constexpr size_t kCap = size_t{64} << 20;
  void Write(std::string_view b) override;
  const std::string& String() const override { return buf_; }

 private:
  std::string buf_;
};

// Keeps the first limit bytes and counts them all; never stops git.
class HeadWriter : public Output {
 public:
  explicit HeadWriter(size_t limit) : limit_(limit) {}
  void Write(std::string_view b) override;
  const std::string& String() const override { return head_; }
  int64_t Total() const { return total_; }

 private:
  size_t limit_;
  std::string head_;
  int64_t total_ = 0;
};

// One run of git.
struct RunRequest {
  Ctx ctx{};
  Duration limit = kQueryLimit;  // zero: no limit of the run's own
  std::string dir;
  std::vector<std::string> extra_env{};  // "NAME=value", last wins
  // Drops this process's GIT_* variables (GIT_EXEC_PATH aside), so that git
  // finds dir's own repository even when started from inside another one's
  // hook, where GIT_DIR and GIT_WORK_TREE point elsewhere.
  bool own_repository = false;
  std::optional<std::string> input{};    // standard input; none: the null device
  Output* out = nullptr;                 // none: a Buffer of the run's own
  std::vector<std::string> args{};
  // Part of a command whose programs the user accepted (RunsAcceptedPrograms).
  bool accepted_programs = false;
};

// What a run gives back besides its error: git's standard error text (also
// on failure) and, for convenience, the sink's text.
struct RunResult {
  std::string err_text;
  base::Error err;
  bool ok() const { return err.ok(); }
};

// One run of any program under the runner's rules: argument list, a deadline
// and the caller's cancellation that kill (SIGKILL) and reap the child, input
// written and closed, both outputs read into sinks (the same sink may take
// both, interleaved as they come). The git runner is built on it; other
// outside programs (gh) use it directly.
struct ChildRequest {
  Ctx ctx{};
  MonoTime deadline = MonoTime::max();  // the run's own deadline
  proctree::Command cmd{};              // path, args, env, dir; streams are set here
  std::optional<std::string> input{};   // none: the null device
  Output* out = nullptr;                // required
  Output* err = nullptr;                // required; may be out
  // Started so that it can execute nothing but git (confine.h); a system
  // that cannot do that fails the start.
  bool confined = false;
};
struct ChildResult {
  bool started = false;  // false: start_err says why
  base::Error start_err;
  int status = 0;       // raw wait status
  bool killed = false;  // killed for the deadline or a cancellation
  bool deadline_passed = false;
};
ChildResult RunChild(const ChildRequest& req);
// "exit status 1", "signal: killed" (proctree::ExitText) as an error that
// ExitStatus reads.
base::Error FailureError(int wait_status);

// Whether a run starts the programs the repository's settings name, which
// the user accepted before it (the program scan's question): a commit, push,
// pull, fetch or a worktree's checkout, or a run that says so (a commit's
// staging). Every other run is started confined (confine.h) where the system
// can, so that a read, or a radar copy into a scratch index, starts nothing a
// checkout names, whatever its command.
bool RunsAcceptedPrograms(const RunRequest& req);

// runToEnv: runs git as described at the top. Blank dir: "git %s: no working
// tree was named" without starting git.
RunResult RunToEnv(const RunRequest& req);

// Standard output of a run with a growable buffer, no input, no extra environment.
base::Result<std::string> RunCapture(const Ctx& ctx, Duration limit, const std::string& dir,
                                     std::vector<std::string> args);
// The same with the text on standard input and a context never cancelled.
base::Result<std::string> RunWithInput(Duration limit, const std::string& dir, std::string input,
                                       std::vector<std::string> args);
// An index reader's run: 20 s, git's messages in English (the index retry
// matches them).
base::Result<std::string> RunIndex(const Ctx& ctx, const std::string& dir,
                                   std::vector<std::string> args);
// The network runner (push, pull, fetch): 600 s, ssh in batch mode unless the
// user set ssh up, and failures that git cannot ask about explained.
base::Result<std::string> RunVerbose(const std::string& dir, std::vector<std::string> args);

// runEnvOut: a run with extra environment entries, the 20 s limit and
// standard output trimmed of white space.
base::Result<std::string> RunEnvOut(const Ctx& ctx, const std::string& dir,
                                    const std::vector<std::string>& env,
                                    std::vector<std::string> args);

// The environment entries of the layer's index readers.
const std::vector<std::string>& LocaleEnv();

// A plain-language refusal of a checkout operation; its text is msg.
base::Error GitError(std::string msg);
bool IsGitError(const base::Error& err);

// The exit status git reported through the first error in the chain that
// carries one; -1 when none does or git was ended by a signal.
int ExitStatus(const base::Error& err);

// The signal a caller waits on before it treats a checkout as free again: it
// fires once the git process behind a time-out has exited. The runner reaps
// every process before it returns, so for every error it gives (and for no
// error) the signal has already fired.
std::shared_ptr<base::Signal> Exited(const base::Error& err);

// Text helpers of the runner, exposed for the layer's other files and tests.
std::vector<std::string> GitEnv(const std::vector<std::string>& extra,
                                bool own_repository = false);
std::string GitLabel(const std::vector<std::string>& args);
std::string WithoutHints(std::string_view text);
std::string FirstLines(std::string_view text, size_t n);
std::string CleanProgress(std::string_view text);
std::string QuotedURL(std::string_view text);
std::string UnknownHost(std::string_view text);
std::vector<std::string> BatchSSH(const std::string& dir);

// The passing index failures that index readers retry.
bool TransientIndexError(const base::Error& err);
// Runs fn once and again, 100 ms apart, at most 3 more times while it fails
// with a passing index failure; the last result. Stops early when ctx ends.
template <class F>
auto RetryIndex(const Ctx& ctx, F&& fn) -> decltype(fn());

void retryPause(const Ctx& ctx);  // 100 ms, or less when ctx ends

template <class F>
auto RetryIndex(const Ctx& ctx, F&& fn) -> decltype(fn()) {
  auto r = fn();
  for (int i = 0; i < 3; ++i) {
    base::Error e = r ? base::Error() : r.error();
    if (!TransientIndexError(e) || ctx.Done()) break;
    retryPause(ctx);
    r = fn();
  }
  return r;
}

// The fields of git's NUL-separated (-z) output, in order.
std::vector<std::string> SplitNul(std::string_view s);

}  // namespace quillmoor::gitx
