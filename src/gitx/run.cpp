/*
 * Starts git as a child process, feeds it input, collects its two output streams and turns the way
 * it ended into success or an error. RunCapture and its siblings fill a RunRequest for RunToEnv,
 * which builds the argument list and environment, hands them to RunChild and sorts the outcome
 * into success, time-out, cancellation or failure. RunChild is one poll loop over the pipes, the
 * child's pid descriptor and an eventfd for cancellation, and it collects a started child's status
 * before it returns. Errors are chains with a kind at the inner end, which IsGitError and
 * ExitStatus look for. The text helpers shorten git's messages, and RunVerbose then matches on the
 * shortened text.
 */
#include "gitx/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <thread>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/confine.h"
#include "proctree/process.h"

extern char** environ;

namespace quillmoor::gitx {

namespace {

using std::chrono::steady_clock;

constexpr auto kPipeDrain = std::chrono::seconds(2);  // pipes still read after the exit
constexpr size_t kErrCap = size_t{1} << 20;           // standard error kept

// The identities behind the error kinds.
const base::Error kGitErrorKind = base::NewSentinel("git refusal");
const base::Error kExitStatusKind = base::NewSentinel("exit status");
const base::Error kSignaledKind = base::NewSentinel("signaled");

// TransientIndexError matches git's English wording, so index readers need these. GNU gettext
// ranks LANGUAGE above LC_ALL, so an inherited LC_ALL alone does not bring translated messages
// back.
const std::vector<std::string> kLocale = {"LANGUAGE=C", "LC_MESSAGES=C"};

// Looks at the first argument alone, so the subcommand must come first: {"-C", "x", "commit"}
// would count as a command without hooks. The answer also decides confinement, through
// RunsAcceptedPrograms.
bool keepsHooks(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& a = args[0];
  return a == "commit" || a == "push" || a == "pull" || a == "fetch" || a == "worktree";
}

std::string envName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

// Gives poll its time-out: 0 when t has passed, -1 (wait without end) for MonoTime::max(), else at
// most 60000. Rounding up matters: with 0.3 ms left it gives 1, where rounding down would give 0
// and make the loop spin until the deadline. A capped wait is harmless because the loop computes
// it afresh on its next pass.
int msUntil(MonoTime t) {
  auto now = steady_clock::now();
  if (t <= now) return 0;
  if (t == MonoTime::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void setNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Builds the node ExitStatus searches for: the text ("exit status 128") outside, the kind as its
// direct cause. Changing either the text's form or the nesting breaks that reading.
base::Error failureError(int wait_status) {
  const std::string text = proctree::ExitText(wait_status);
  return base::Error::Wrap(text, WIFSIGNALED(wait_status) ? kSignaledKind : kExitStatusKind);
}

}  // namespace

// ---- Ctx ----

base::Error Ctx::Err() const {
  // A stop wins over a deadline when both have happened.
  if (stop.stop_requested()) return base::kErrCanceled;
  if (steady_clock::now() >= deadline) return base::kErrDeadline;
  return {};
}

// The copy keeps the stop token and the pool. The deadline can only move earlier, so a nested
// time-out never outlasts the caller's.
Ctx Ctx::WithTimeout(Duration d) const {
  Ctx c = *this;
  auto at = steady_clock::now() + d;
  if (at < c.deadline) c.deadline = at;
  return c;
}

// ---- Sinks ----

void Buffer::Write(std::string_view b) {
  // The min keeps the unsigned subtraction from wrapping once the buffer is full; room is then 0
  // and the bytes are dropped while the caller goes on reading the pipe.
  size_t room = kCap - std::min(kCap, buf_.size());
  buf_.append(b.substr(0, std::min(room, b.size())));
}

void HeadWriter::Write(std::string_view b) {
  // Counts before cutting, so the total includes the bytes that are not kept.
  total_ += static_cast<int64_t>(b.size());
  size_t room = limit_ - std::min(limit_, head_.size());
  head_.append(b.substr(0, std::min(room, b.size())));
}

// ---- Errors ----

base::Error GitError(std::string msg) { return base::Error::Wrap(std::move(msg), kGitErrorKind); }

bool IsGitError(const base::Error& err) {
  // Only a refusal made here: its node wraps the kind directly.
  for (base::Error e = err; e; e = e.Cause()) {
    // Tests the cause of the node, not the node itself, and walks on to the end of the chain, so a
    // refusal wrapped in further errors is still found.
    if (e.Cause().SameAs(kGitErrorKind)) return true;
  }
  return false;
}

// An error from RunToEnv takes two steps: the outer node ("git config: ...") has the "exit status
// 1" node as its cause, and only that inner node has the kind as its own cause. Its text is then
// parsed from offset 12, the length of "exit status ", which gives 1.
int ExitStatus(const base::Error& err) {
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.Cause().SameAs(kExitStatusKind)) {
      int64_t n = -1;
      std::string t = e.Text();
      if (base::HasPrefix(t, "exit status ") && base::ParseInt(t.substr(12), &n)) {
        return static_cast<int>(n);
      }
      return -1;
    }
    if (e.Cause().SameAs(kSignaledKind)) return -1;
  }
  return -1;
}

// The argument plays no part: all callers share one signal, fired when it is created on the first
// call.
std::shared_ptr<base::Signal> Exited(const base::Error&) {
  static const std::shared_ptr<base::Signal> gone = [] {
    auto s = std::make_shared<base::Signal>();
    s->Fire();
    return s;
  }();
  return gone;
}

// ---- Text helpers ----

const std::vector<std::string>& LocaleEnv() { return kLocale; }

std::vector<std::string> GitEnv(const std::vector<std::string>& extra, bool own_repository) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // The name is compared without regard to case; 15 is the length of "git_index_file=". Only
    // inherited entries are filtered, so a caller can still name a scratch index through extra.
    if (v.size() >= 15 && base::ToLowerASCII(v.substr(0, 15)) == "git_index_file=") continue;
    if (own_repository && v.starts_with("GIT_") && !v.starts_with("GIT_EXEC_PATH=")) continue;
    all.emplace_back(v);
  }
  all.emplace_back("GIT_TERMINAL_PROMPT=0");
  all.emplace_back("GIT_OPTIONAL_LOCKS=0");
  // The caller's entries go last, so they win over both the inherited environment and the two
  // settings above.
  all.insert(all.end(), extra.begin(), extra.end());
  // Only a name's last entry reaches git.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[envName(all[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // The name is read before the move, and an entry is moved only at its own last position, so no
    // later lookup meets an emptied string.
    if (last[envName(all[i])] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

// Takes at most two words after "git" and stops at the first option: {"worktree", "add", "x"}
// gives "git worktree add", and {"config", "--get", "k"} gives "git config".
std::string GitLabel(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"git"};
  for (const std::string& a : args) {
    if (base::HasPrefix(a, "-") || words.size() >= 3) break;
    words.push_back(a);
  }
  return base::Join(words, " ");
}

std::string WithoutHints(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  std::vector<std::string> kept;
  bool skip_tab = false;
  for (std::string& l : lines) {
    // The flag covers just the one line after an ownership line. If that line does not start with
    // a tab, it goes through the checks below like any other.
    if (skip_tab) {
      skip_tab = false;
      if (base::HasPrefix(l, "\t")) continue;
    }
    if (base::HasPrefix(l, "hint:")) continue;
    std::string t = base::TrimSpace(l);
    if (base::HasSuffix(t, "is owned by:") || t == "but the current user is:") {
      skip_tab = true;
      continue;
    }
    if (base::HasPrefix(l, "fatal: ")) l = l.substr(7);
    kept.push_back(std::move(l));
  }
  // When nothing was kept, the original text is better than an empty message.
  if (kept.empty()) return std::string(text);
  return base::TrimSpace(base::Join(kept, "\n"));
}

// Blank lines are removed before counting, so they use up none of the n. Seven non-blank lines
// with n = 5 give the first five and a line with "…".
std::string FirstLines(std::string_view text, size_t n) {
  std::vector<std::string> kept;
  for (std::string& l : base::Split(text, "\n")) {
    if (!base::TrimSpace(l).empty()) kept.push_back(std::move(l));
  }
  if (kept.size() <= n) return base::Join(kept, "\n");
  kept.resize(n);
  return base::Join(kept, "\n") + "\n…";
}

std::string CleanProgress(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string& l : base::Split(text, "\n")) {
    // Progress meters overwrite themselves with carriage returns, so only what follows the last
    // one is the final state: "50%\r100%, done" becomes "100%, done".
    auto cr = l.rfind('\r');
    if (cr != std::string::npos) l = l.substr(cr + 1);
    if (!base::TrimSpace(l).empty()) kept.push_back(std::move(l));
  }
  return base::Join(kept, "\n");
}

// Takes the text between " for '" (6 characters) and the next quote. The result carries a trailing
// space, so RunVerbose can place it in mid-sentence, and an empty result leaves no double space.
std::string QuotedURL(std::string_view text) {
  auto at = text.find(" for '");
  if (at == std::string_view::npos) return "";
  auto rest = text.substr(at + 6);
  auto end = rest.find('\'');
  if (end == std::string_view::npos || end == 0) return "";
  return std::string(rest.substr(0, end)) + " ";
}

std::string UnknownHost(std::string_view text) {
  auto at = text.find(" is known for ");
  if (at != std::string_view::npos) {
    auto rest = text.substr(at + 14);
    auto end = rest.find(" and ");
    if (end != std::string_view::npos && end > 0) {
      auto host = rest.substr(0, end);
      // A line break here means the " and " found belongs to a later line, so the piece is not a
      // host name and the general phrase is used instead.
      if (host.find_first_of("\r\n") == std::string_view::npos) return std::string(host) + " ";
    }
  }
  return "the remote's host ";
}

bool TransientIndexError(const base::Error& err) {
  if (!err) return false;
  const std::string& t = err.Text();
  return t.find("index file open failed") != std::string::npos ||
         t.find("index: Permission denied") != std::string::npos;
}

// With a token that can be stopped, the wait is on a signal that nobody fires, so it ends at the
// time limit or as soon as a stop is requested. A plain sleep would not notice the stop.
void retryPause(const Ctx& ctx) {
  auto until = std::min(steady_clock::now() + std::chrono::milliseconds(100), ctx.deadline);
  if (!ctx.stop.stop_possible()) {
    std::this_thread::sleep_until(until);
    return;
  }
  base::Signal never;
  (void)never.WaitFor(until - steady_clock::now(), ctx.stop);
}

// ---- The run ----

base::Error FailureError(int wait_status) { return failureError(wait_status); }

ChildResult RunChild(const ChildRequest& req) {
  ChildResult res;
  // A copy, because the stream descriptors are filled in below and the request is const.
  proctree::Command cmd = req.cmd;
  const MonoTime run_deadline = std::min(req.deadline, req.ctx.deadline);

  int p_out[2], p_err[2], p_in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
  // write end would hold back the end of file that the loop waits for.
  if (::pipe2(p_out, O_CLOEXEC) != 0) {
    res.start_err = base::Error::Sys("pipe", errno);
    return res;
  }
  base::UniqueFd out_r(p_out[0]), out_w(p_out[1]);
  if (::pipe2(p_err, O_CLOEXEC) != 0) {
    res.start_err = base::Error::Sys("pipe", errno);
    return res;
  }
  base::UniqueFd err_r(p_err[0]), err_w(p_err[1]);
  base::UniqueFd in_r, in_w;
  if (req.input) {
    if (::pipe2(p_in, O_CLOEXEC) != 0) {
      res.start_err = base::Error::Sys("pipe", errno);
      return res;
    }
    in_r.reset(p_in[0]);
    in_w.reset(p_in[1]);
    cmd.stdin_fd = in_r.get();
  } else {
    cmd.stdin_fd = -1;
  }
  cmd.stdout_fd = out_w.get();
  cmd.stderr_fd = err_w.get();
  // The stop wake-up exists before the child does, so a cancellation never goes unseen.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto proc = req.confined ? SpawnConfined(cmd) : proctree::Spawn(cmd);
  // The parent must give up the child's ends, or it would itself hold the output pipes open and
  // never read their end of file.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  if (!proc) {
    res.start_err = proc.error();
    return res;
  }
  res.started = true;
  // Declared after wake, so it is destroyed first: its destructor unregisters the callback,
  // waiting if it is running on another thread, and only then is the descriptor closed. Swapping
  // the two could let a late stop write to a closed or reused descriptor.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (req.ctx.stop.stop_possible() && wake.valid()) {
    int fd = wake.get();
    on_stop.emplace(req.ctx.stop, std::function<void()>([fd] {
                      uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }
  // The drain below reads until the pipe is empty, and the read after the last byte would block
  // without this.
  setNonBlock(out_r.get());
  setNonBlock(err_r.get());
  size_t in_off = 0;
  if (in_w.valid()) {
    // A blocking write of a large input could deadlock: the child stops reading while its own
    // output pipe is full, and nobody empties it.
    setNonBlock(in_w.get());
    // With nothing to write, closing at once gives the child its end of file.
    if (req.input->empty()) in_w.reset();
  }

  bool out_eof = false, err_eof = false;
  // Empty while the child has not been reaped. Once set, the loop only finishes reading the
  // outputs.
  std::optional<int> status;
  MonoTime ended{};  // when the child exited or the run context ended
  char buf[65536];

  auto reap = [&](bool kill) {
    if (kill) {
      (void)proc->SendSignal(SIGKILL);
      res.killed = true;
    }
    // Blocks until the child is gone. A failed wait is recorded as status 0, which RunToEnv does
    // not take for success because it checks killed first.
    auto st = proc->Wait();
    status = st ? *st : 0;
    ended = steady_clock::now();
  };

  for (;;) {
    // The exit is checked before the deadline, so a child that has already finished keeps its real
    // status and is not reported as killed.
    if (!status) {
      if (auto st = proc->WaitFor(Duration::zero())) {
        status = *st;
        ended = steady_clock::now();
      } else if (steady_clock::now() >= run_deadline || req.ctx.stop.stop_requested()) {
        reap(true);
      }
    }
    if (status && out_eof && err_eof) break;
    if (status && steady_clock::now() >= ended + kPipeDrain) break;  // a descendant holds the pipes

    // Five slots fit the largest set: two outputs, the input, the pid descriptor and the wake-up.
    // An index of -1 means the descriptor is not polled in this round.
    pollfd p[5];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (!out_eof) p[i_out = n++] = pollfd{out_r.get(), POLLIN, 0};
    if (!err_eof) p[i_err = n++] = pollfd{err_r.get(), POLLIN, 0};
    if (in_w.valid() && !status) p[i_in = n++] = pollfd{in_w.get(), POLLOUT, 0};
    int timeout;
    if (!status) {
      if (proc->PidFd() >= 0) p[i_pid = n++] = pollfd{proc->PidFd(), POLLIN, 0};
      if (wake.valid()) p[i_wake = n++] = pollfd{wake.get(), POLLIN, 0};
      timeout = msUntil(run_deadline);
      // Without a pid descriptor nothing wakes poll when the child exits, so it is looked for at
      // least every 20 ms.
      if (proc->PidFd() < 0 && (timeout < 0 || timeout > 20)) timeout = 20;
    } else {
      timeout = msUntil(ended + kPipeDrain);
    }
    // The events of the pid and wake descriptors are never read. They serve only to end the wait;
    // the top of the loop then finds the exit or the stop and sets status, after which neither is
    // polled again.
    int r = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, bool& eof, Output* sink) {
      // A pipe whose writer has closed may report POLLHUP without POLLIN, so the end of file would
      // be missed if only POLLIN were tested.
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          sink->Write(std::string_view(buf, static_cast<size_t>(got)));
          continue;
        }
        // A hard read error counts as the end too, or the broken descriptor would be polled again
        // and again. EAGAIN only means empty for now.
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
        if (got < 0 && errno == EINTR) continue;
        break;
      }
    };
    drain(i_out, out_r.get(), out_eof, req.out);
    drain(i_err, err_r.get(), err_eof, req.err);
    if (i_in >= 0 && (p[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& data = *req.input;
      ssize_t w = ::write(in_w.get(), data.data() + in_off, data.size() - in_off);
      // Writes may be partial: if the pipe takes 65536 of 100000 bytes, in_off stays at 65536 and
      // a later round offers the remaining 34464.
      if (w > 0) in_off += static_cast<size_t>(w);
      // Closing after the last byte is what tells the child its input has ended. A hard write
      // error also just ends the input; how the run went is left to the exit status.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= data.size()) in_w.reset();
    }
    (void)i_pid;
    (void)i_wake;
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();
  if (!status) reap(true);  // poll failed: never leave the child running
  res.status = *status;
  // Measured at the end, whatever the cause of the exit, so it can be true for a child that ended
  // by itself. RunToEnv therefore tests for success first.
  res.deadline_passed = steady_clock::now() >= run_deadline;
  return res;
}

bool RunsAcceptedPrograms(const RunRequest& req) {
  return req.accepted_programs || keepsHooks(req.args);
}

RunResult RunToEnv(const RunRequest& req) {
  RunResult res;
  if (base::TrimSpace(req.dir).empty()) {
    res.err = base::Error::New(
        fmt::format("git {}: no working tree was named", base::Join(req.args, " ")));
    return res;
  }
  const std::string label = GitLabel(req.args);
  Buffer own;
  // Falls back to a local buffer, so the error path below can quote standard output even when the
  // caller gave no sink.
  Output* out = req.out ? req.out : &own;
  // A limit of zero or less means none (the index refresh is never killed).
  const MonoTime run_deadline = req.limit > Duration::zero()
                                    ? std::min(steady_clock::now() + req.limit, req.ctx.deadline)
                                    : req.ctx.deadline;

  // The text is for the reader, at most five lines of it; the failure stays underneath as the
  // cause, where ExitStatus finds it.
  auto commandError = [&](std::string text, base::Error failure) {
    return base::Error::Wrap(fmt::format("{}: {}", label, FirstLines(WithoutHints(text), 5)),
                             std::move(failure));
  };

  auto git = base::LookPath("git");
  if (!git) {
    res.err = commandError(git.error().Text(), git.error());
    return res;
  }
  ChildRequest child;
  child.ctx = req.ctx;
  child.deadline = run_deadline;
  child.cmd.path = *git;
  child.cmd.args = {"git", "-c", "core.fsmonitor="};
  if (!keepsHooks(req.args)) {
    child.cmd.args.emplace_back("-c");
    child.cmd.args.emplace_back("core.hooksPath=/dev/null");
  }
  child.cmd.args.insert(child.cmd.args.end(), req.args.begin(), req.args.end());
  child.cmd.env = GitEnv(req.extra_env, req.own_repository);
  child.cmd.dir = req.dir;
  child.input = req.input;
  // Where confinement is not available the run goes ahead unconfined, whereas RunChild with
  // confined set fails if the confined start fails.
  child.confined = !RunsAcceptedPrograms(req) && ConfinementAvailable(*git);
  // The option must stand after args[0], the program's name, and before the subcommand, since git
  // takes -c only there. The result begins: git -c filter.lfs.required=false -c core.fsmonitor=
  // and so on.
  if (child.confined) {
    // Git LFS marks its filter required, and git ends a read whose required
    // filter cannot start; a confined read takes the files as they are.
    child.cmd.args.insert(child.cmd.args.begin() + 1, {"-c", "filter.lfs.required=false"});
  }
  HeadWriter errbuf(kErrCap);
  child.out = out;
  child.err = &errbuf;
  ChildResult cr = RunChild(child);
  if (!cr.started) {
    res.err = commandError(cr.start_err.Text(), cr.start_err);
    return res;
  }
  // Filled before the success check, because RunVerbose shows this text for runs that succeed.
  res.err_text = errbuf.String();

  const int st = cr.status;
  if (!cr.killed && WIFEXITED(st) && WEXITSTATUS(st) == 0) return res;
  // Reached only by runs that did not succeed. The deadline is tested before the stop, so a run
  // that met both is reported as a time-out.
  if (cr.deadline_passed) {
    res.err = base::Error::Wrap(
        fmt::format("{}: gave up after {}", label, base::FormatDuration(req.limit)),
        base::kErrDeadline);
    return res;
  }
  if (req.ctx.stop.stop_requested()) {
    res.err = base::Errorf("{}: {}", label, base::kErrCanceled);
    return res;
  }
  // The first non-empty text wins: standard error, then standard output, then the exit status in
  // words.
  std::string text = base::TrimSpace(res.err_text);
  if (text.empty()) text = base::TrimSpace(out->String());
  if (text.empty()) text = proctree::ExitText(st);
  res.err = commandError(text, failureError(st));
  return res;
}

base::Result<std::string> RunCapture(const Ctx& ctx, Duration limit, const std::string& dir,
                                     std::vector<std::string> args) {
  Buffer b;
  RunResult r =
      RunToEnv({.ctx = ctx, .limit = limit, .dir = dir, .out = &b, .args = std::move(args)});
  if (!r.ok()) return base::Unexpected(r.err);
  return b.String();
}

base::Result<std::string> RunEnvOut(const Ctx& ctx, const std::string& dir,
                                    const std::vector<std::string>& env,
                                    std::vector<std::string> args) {
  Buffer b;
  RunResult r = RunToEnv(
      {.ctx = ctx, .limit = kQueryLimit, .dir = dir, .extra_env = env, .out = &b, .args = std::move(args)});
  if (!r.ok()) return base::Unexpected(r.err);
  return base::TrimSpace(b.String());
}

base::Result<std::string> RunWithInput(Duration limit, const std::string& dir, std::string input,
                                       std::vector<std::string> args) {
  Buffer b;
  RunResult r = RunToEnv(
      {.limit = limit, .dir = dir, .input = std::move(input), .out = &b, .args = std::move(args)});
  if (!r.ok()) return base::Unexpected(r.err);
  return b.String();
}

base::Result<std::string> RunIndex(const Ctx& ctx, const std::string& dir,
                                   std::vector<std::string> args) {
  Buffer b;
  RunResult r = RunToEnv({.ctx = ctx,
                          .limit = kQueryLimit,
                          .dir = dir,
                          .extra_env = kLocale,
                          .out = &b,
                          .args = std::move(args)});
  if (!r.ok()) return base::Unexpected(r.err);
  return b.String();
}

// The GIT_SSH_COMMAND variable outranks core.sshCommand, so adding it blindly would override the
// user's own setting. Batch mode makes ssh fail instead of waiting for an answer that nobody can
// type.
std::vector<std::string> BatchSSH(const std::string& dir) {
  std::string v;
  if (base::LookupEnv("GIT_SSH_COMMAND", &v) || base::LookupEnv("GIT_SSH", &v)) return {};
  // For a key that is not set, git config --get exits with status 1. That arrives as an error and
  // leads on to the batch entry, as an empty value does.
  auto r = RunCapture({}, kQueryLimit, dir, {"config", "--get", "core.sshCommand"});
  if (r && !base::TrimSpace(*r).empty()) return {};
  return {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"};
}

base::Result<std::string> RunVerbose(const std::string& dir, std::vector<std::string> args) {
  Buffer b;
  RunResult r = RunToEnv({.limit = kNetworkLimit,
                          .dir = dir,
                          .extra_env = BatchSSH(dir),
                          .out = &b,
                          .args = std::move(args)});
  if (r.ok()) {
    // git's two streams, each on lines of its own.
    std::string text = CleanProgress(r.err_text);
    const std::string& out = b.String();
    // CleanProgress joins lines without a final line break, so one is added before standard output
    // follows.
    if (!text.empty() && !out.empty() && text.back() != '\n') text.push_back('\n');
    return text + out;
  }
  // This text has already been cut to five non-blank lines by RunToEnv, so the phrases below are
  // found only if they stand in those. The refusals returned here replace the error: ExitStatus
  // gives -1 for them.
  const std::string& text = r.err.Text();
  if (text.find("terminal prompts disabled") != std::string::npos) {
    return base::Unexpected(GitError(
        "the remote " + QuotedURL(text) +
        "wants a login, and git cannot ask for one from inside Quillmoor. Sign in once from a "
        "terminal in " +
        dir +
        " (git fetch will do), or set up a credential helper; the panel then uses the saved "
        "login."));
  }
  // A host whose key has changed is kept out of this case, because the advice to answer yes fits
  // only a host that ssh has not met.
  if (text.find("Host key verification failed") != std::string::npos &&
      text.find("HOST IDENTIFICATION HAS CHANGED") == std::string::npos) {
    return base::Unexpected(GitError(
        "ssh has not been told to trust " + UnknownHost(text) +
        "yet, and cannot ask whether to from inside Quillmoor. Run git fetch once from a terminal "
        "in " +
        dir + " and answer yes when ssh asks; the panel then connects."));
  }
  // The bracket is left open on purpose of matching, since ssh may list further methods after
  // publickey.
  if (text.find("Permission denied (publickey") != std::string::npos) {
    return base::Unexpected(GitError(
        "the remote refused the ssh key offered. If your key has a passphrase, ssh cannot ask for "
        "it from inside Quillmoor: add it to your ssh agent (ssh-add) and try again. Otherwise the "
        "remote does not know this key; git fetch from a terminal in " +
        dir + " says more."));
  }
  return base::Unexpected(r.err);
}

std::vector<std::string> SplitNul(std::string_view s) {
  // The length is given because "\0" taken as a C string would be an empty separator.
  return base::Split(s, std::string_view("\0", 1));
}

}  // namespace quillmoor::gitx
