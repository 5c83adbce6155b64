/*
 * Finds the quillmoor instance already running through its stored record, then joins it or stops
 * it. RunningInstance loads the record, probes its address and returns the record, nothing, or an
 * error; JoinRunning turns that into a decision for a starting process, and Attach uses the record
 * to hand over a directory and open a window. QuitRunning works from the same record but sends its
 * own single probe before asking for the stop. The record is cleared only on evidence that no
 * instance stands behind it. The JoinOps argument supplies the requests, process checks, sleeps
 * and windows.
 */
#include "cmd/join.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "cmd/failure.h"
#include "cmd/window_step.h"

namespace quillmoor::cmd {

const base::Error kErrNoRunning = base::NewSentinel("no running quillmoor found");
const base::Error kErrNotAnswering = base::NewSentinel("an instance is running but not answering");

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockTry = std::chrono::milliseconds(50);
constexpr auto kExitWait = std::chrono::seconds(15);
constexpr auto kExitCheck = std::chrono::milliseconds(100);

void sayStderr(const std::string& text) { Say(text); }

bool timedOut(const base::Error& err) { return base::Is(err, base::kErrDeadline); }

// The host and port of an instance address, or the whole address.
std::string hostPort(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::string rest = url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  return rest.empty() ? url : rest;
}

// True once the recorded process has ended; false after 15 s.
bool waitForExit(const JoinOps& ops, const store::Instance& rec) {
  // The process is checked before the deadline, so one that ends during the last sleep still
  // counts as ended. The notice is said once, and not at all when the process is already gone.
  auto deadline = Clock::now() + kExitWait;
  bool told = false;
  while (true) {
    if (!ops.instance_alive(rec)) return true;
    if (Clock::now() >= deadline) return false;
    if (!told) {
      Say("waiting for the instance that is shutting down to finish");
      told = true;
    }
    ops.sleep(kExitCheck);
  }
}

// A timeout gets the NotAnswering text, which leaves err out; any other error text is quoted with
// the token masked.
base::Error instanceRequestFailed(const store::Instance& rec, const std::string& what,
                                  const base::Error& err, std::chrono::nanoseconds spent) {
  if (timedOut(err)) return NotAnswering(rec, spent);
  return base::Error::New(what + ": " + MaskToken(err.Text(), rec.Token));
}

// Reached when the address refuses connections. A process already gone means there was nothing to
// stop, so kErrNoRunning; one that ends while we wait counts as a successful stop. If it outlives
// the wait, the record stays, as it still describes a live process.
base::Status quitWithNothingListening(const JoinOps& ops, const store::Instance& rec) {
  if (!ops.instance_alive(rec)) {
    (void)ops.clear();
    return base::Unexpected(kErrNoRunning);
  }
  if (waitForExit(ops, rec)) {
    (void)ops.clear();
    Print("quillmoor: stopped\n");
    return {};
  }
  return base::Unexpected(
      base::Errorf("the instance at {} has stopped listening but is still running, as process {}",
                   rec.URL, rec.PID));
}

}  // namespace

base::Error NotAnswering(const store::Instance& rec, std::chrono::nanoseconds spent) {
  // Rounded to whole seconds, at least 1: 4.6 s gives 5, and 0.3 s rounds to 0 and is raised to 1.
  auto secs = static_cast<int64_t>(std::llround(std::chrono::duration<double>(spent).count()));
  if (secs < 1) secs = 1;
  return base::Errorf(
      "the Quillmoor at {} (process {}) did not answer within {} s; it may be stuck, so end "
      "process {}",
      hostPort(rec.URL), rec.PID, secs, rec.PID);
}

JoinOps DefaultJoinOps() {
  JoinOps ops;
  ops.api = DefaultInstanceApi();
  ops.instance_alive = [](const store::Instance& rec) {
    // A record bearing our own process id cannot belong to another running process.
    if (rec.PID == static_cast<int64_t>(::getpid())) return false;
    return store::StillRunning(rec);
  };
  ops.load = [] { return store::LoadInstance(); };
  ops.clear = [] { return store::ClearInstance(); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  ops.open_window = RunJoinWindow;
  ops.open_browser = OpenBrowser;
  return ops;
}

// Any error other than "another is starting" gives up on the lock at once. The paths without a
// lock return an operation that does nothing, so the caller can call the result either way.
std::function<void()> HoldStartLock(std::chrono::milliseconds limit, const Sayer& say) {
  auto deadline = Clock::now() + limit;
  while (true) {
    auto lock = store::TryLockStart();
    if (lock) return *lock;
    if (!base::Is(lock.error(), store::kErrAnotherStarting)) return [] {};
    if (Clock::now() > deadline) {
      say(fmt::format(
          "another quillmoor has been starting for {} without finishing; going ahead without "
          "waiting for it",
          base::FormatDuration(limit)));
      return [] {};
    }
    std::this_thread::sleep_for(kLockTry);
  }
}

// The probe's outcome decides: an answer, even "not ready", means running; a refused connection
// means waiting for the process to end; something else answering means a stale record, even if the
// recorded process id is alive. Any other failure is an error only while the process lives.
base::Result<std::optional<store::Instance>> RunningInstance(const JoinOps& ops) {
  auto loaded = ops.load();
  if (!loaded) return base::Unexpected(loaded.error());
  if (!*loaded) return std::nullopt;
  const store::Instance rec = **loaded;
  RegisterSecret(rec.Token);
  auto began = Clock::now();
  auto h = ops.api.probe(rec);
  if (h || ops.api.not_ready(h.error())) return rec;
  const base::Error& err = h.error();
  if (ops.api.refused(err)) {
    // This error does not carry kErrNotAnswering, so JoinRunning reports it and lets a new
    // instance start.
    if (ops.instance_alive(rec) && !waitForExit(ops, rec)) {
      return base::Unexpected(base::Errorf(
          "the quillmoor on record has stopped listening but is still running, as process {}, "
          "after {}",
          rec.PID, base::FormatDuration(kExitWait)));
    }
    (void)ops.clear();
    return std::nullopt;
  }
  if (!ops.api.not_the_instance(err) && ops.instance_alive(rec)) {
    if (timedOut(err)) {
      base::Error na = NotAnswering(rec, Clock::now() - began);
      // Wrapping keeps the sentinel recognisable to base::Is, which JoinRunning uses to stop the
      // start.
      return base::Unexpected(
          base::Error::Wrap(kErrNotAnswering.Text() + ": " + na.Text(), kErrNotAnswering));
    }
    return base::Unexpected(base::Errorf(
        "{}: the Quillmoor at {} (process {}) could not be asked whether it is running ({})",
        kErrNotAnswering, rec.URL, rec.PID, MaskToken(err.Text(), rec.Token)));
  }
  (void)ops.clear();
  return std::nullopt;
}

base::Result<std::optional<store::Instance>> JoinRunning(const JoinOps& ops, const Sayer& say) {
  auto found = RunningInstance(ops);
  if (found) return found;
  if (base::Is(found.error(), kErrNotAnswering)) return found;
  say("could not tell whether one is already running (" + found.error().Text() +
      "), so starting a new one; any agents already running still are");
  return std::nullopt;
}

base::Status Attach(const JoinOps& ops, const store::Instance& rec, const std::string& dir,
                    bool print_only) {
  if (!dir.empty()) {
    auto began = Clock::now();
    if (auto st = ops.api.open(rec, dir); !st) {
      if (timedOut(st.error())) return base::Unexpected(NotAnswering(rec, Clock::now() - began));
      return base::Unexpected(base::Errorf(
          "the quillmoor already running would not open {} ({}); run with -solo to start a "
          "separate one",
          dir, MaskToken(st.error().Text(), rec.Token)));
    }
  }
  // The page's own address, as the first start prints it: the record's
  // 127.0.0.1 address would only send the browser on there.
  std::string base = rec.URL;
  // The operation may be unset, and calling an empty std::function throws. If it fails, the
  // record's address is used.
  if (ops.api.page_base) {
    if (auto page = ops.api.page_base(rec)) base = *page;
  }
  const std::string link = base + "/?t=" + rec.Token;
  if (print_only) {
    Print("quillmoor is already running at:\n  " + link + "\n");
    return {};
  }
  std::string wlink;
  // Asked for after the print_only return, so printing the address does not request a one-time
  // link.
  auto began = Clock::now();
  auto w = ops.api.window_url(rec);
  if (w) {
    wlink = *w;
  } else if (ops.api.no_window_links(w.error())) {
    // An instance without window links is opened through the token link instead.
    wlink = link;
  } else if (timedOut(w.error())) {
    return base::Unexpected(NotAnswering(rec, Clock::now() - began));
  } else {
    return base::Unexpected(base::Errorf(
        "the quillmoor already running would not give a window a way in ({}); open this URL "
        "manually:\n  {}",
        MaskToken(w.error().Text(), rec.Token), link));
  }
  // Once a window has opened, its result is final, even a failure; the browser is tried only when
  // none opened.
  auto [st, opened] = ops.open_window(wlink);
  if (opened) return st;
  if (auto b = ops.open_browser(wlink); !b) {
    return base::Unexpected(
        base::Error::Wrap(st.error().Text() + ": open this URL manually:\n  " + link, st.error()));
  }
  Print("Could not open Quillmoor's own window (" + st.error().Text() +
        "); opened in your default browser instead.\n");
  return {};
}

base::Status QuitRunning(const JoinOps& ops) {
  // The trailing call releases the lock at once: it serves only to let a start in progress finish,
  // for up to 30 s, before the record is read.
  HoldStartLock(std::chrono::seconds(30), sayStderr)();
  auto loaded = ops.load();
  if (!loaded) {
    return base::Unexpected(
        base::Errorf("read the record of the running instance: {}", loaded.error()));
  }
  if (!*loaded) return base::Unexpected(kErrNoRunning);
  const store::Instance rec = **loaded;
  RegisterSecret(rec.Token);
  auto began = Clock::now();
  auto h = ops.api.probe_once(rec);
  int64_t pid = 0;
  if (h) {
    // An instance that is not ready is still asked to stop, with pid left at 0.
    pid = h->pid;
  } else if (!ops.api.not_ready(h.error())) {
    if (ops.api.refused(h.error())) return quitWithNothingListening(ops, rec);
    if (ops.api.not_the_instance(h.error())) {
      (void)ops.clear();
      return base::Unexpected(kErrNoRunning);
    }
    return base::Unexpected(
        instanceRequestFailed(rec, "ask the instance at " + rec.URL + " whether it is running",
                              h.error(), Clock::now() - began));
  }
  // Restarted so that a timeout message counts the quit request alone, without the probe.
  began = Clock::now();
  if (auto st = ops.api.quit(rec, pid); !st) {
    // The instance may have stopped listening since the probe.
    if (ops.api.refused(st.error())) return quitWithNothingListening(ops, rec);
    return base::Unexpected(instanceRequestFailed(
        rec, "ask the instance at " + rec.URL + " to stop", st.error(), Clock::now() - began));
  }
  Print("quillmoor: stopped\n");
  return {};
}

base::Status QuitRunning() { return QuitRunning(DefaultJoinOps()); }

}  // namespace quillmoor::cmd
