/*
 * Starts helper processes, watches them and restarts them after a crash, with one instance and one
 * thread for a helper's run. Start checks the install, puts a new instance in the map and starts
 * its thread in run, which picks a port and calls runOnce for one process at a time until a stop,
 * a problem or too many crashes ends it. Inside runOnce a poll loop waits on output, exit, stop
 * and deadlines while the helper goes from banner to readiness to health checks. Status fields
 * change through set under mu_, and Notify is called after that lock is let go. Stop and StopAll
 * make an eventfd readable and block until the thread is done. The run record on disk is rewritten
 * as processes start and end, and ReapStale reads it to end helpers left by an earlier instance.
 */
#include "helpers/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "helpers/env.h"
#include "helpers/logs.h"
#include "helpers/run.h"
#include "httpclient/http_client.h"
#include "proctree/process.h"

extern char** environ;

namespace quillmoor::helpers {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The id and state are written in any case; the other members are left out when zero or empty, so
// a reader must take a missing port or error as "none".
std::string StatusJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["state"] = s.State;
  if (s.Port != 0) j["port"] = s.Port;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (s.PID != 0) j["pid"] = s.PID;
  if (!s.Err.empty()) j["error"] = s.Err;
  if (!s.Log.empty()) j["log"] = s.Log;
  if (s.Restarts != 0) j["restarts"] = s.Restarts;
  if (!s.Owner.empty()) j["owner"] = s.Owner;
  return base::MarshalCompact(j);
}

// Which helpers are active, kept apart from insts_ under its own lock. The store asks through this
// while Start holds mu_, so an answer that needed mu_ would deadlock.
struct Supervisor::Activity {
  std::mutex mu;
  std::map<std::string, bool, std::less<>> m;
  bool get(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    return it != m.end() && it->second;
  }
  void put(const std::string& id, bool v) {
    std::lock_guard lock(mu);
    m[id] = v;
  }
};

// One Start of a helper, spanning its port attempts and restarts. It is held by shared_ptr, so a
// Stop still waiting on it keeps it alive when a later Start replaces it in the map.
struct Supervisor::instance {
  instance(std::string i, Entry e, std::string logPath)
      : id(std::move(i)),
        entry(std::move(e)),
        logw(std::move(logPath), kHelperLogMax, kHelperLogKeep) {
    // Nothing reads the counter back, so one write leaves the descriptor readable for good. A stop
    // asked between two waits is therefore found by the next wait that looks for it.
    stopFd = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  std::string id;
  Entry entry;
  // Guarded by the supervisor's mu_.
  State state = kStarting;
  int port = 0;
  int64_t pid = 0;
  std::string err;
  int restarts = 0;
  std::string owner;

  lineRing log;
  RotatingWriter logw;
  base::UniqueFd stopFd;  // readable once a stop was asked, and from then on
  std::once_flag stopOnce;
  // Zero means no grace was given, and the StopGrace of the timings applies.
  std::atomic<int64_t> stopGraceNs{0};
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu
  std::thread task;

  void requestStop() {
    std::call_once(stopOnce, [this] {
      const uint64_t one = 1;
      (void)!::write(stopFd.get(), &one, sizeof one);
    });
  }
  bool isDone() {
    std::lock_guard lock(doneMu);
    return done;
  }
  void waitDone() {
    std::unique_lock lock(doneMu);
    doneCv.wait(lock, [this] { return done; });
  }
};

namespace {

// Stopping and unresponsive count as active, because a process may still be running in those
// states.
bool activeState(const State& s) { return s != kStopped && s != kFailed; }

std::string dur(milliseconds d) { return base::FormatDuration(d); }

// One run's child: its pipes, its exit and its group, all waited on by one
// poll on the supervision task.
struct runIO {
  base::UniqueFd out, err;
  // Borrowed from the Process in runOnce and not closed here; when negative, wait falls back to
  // asking waitid.
  int pidfd = -1;
  int stopfd = -1;
  procGroup* group = nullptr;
  lineSplitter outSplit, errSplit;
  std::function<void(std::string, bool)> onLine;  // line, from stdout
  bool sawFirst = false;
  std::optional<std::string> banner;
  // The leader was seen to exit, which does not mean it was reaped; exitReason does that.
  bool exited = false;
  bool reasonKnown = false;
  std::string reason;

  enum class Ev { kTime, kStop, kExit, kBanner, kOutputDone };

  // Does one read and hands the complete lines to onLine. The first line of stdout is also kept as
  // the banner; stderr never supplies one.
  void readFrom(base::UniqueFd& fd, lineSplitter& split, bool isOut) {
    char buf[8192];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    auto cb = [&](std::string l) {
      if (isOut && !sawFirst) {
        sawFirst = true;
        banner = l;
      }
      onLine(std::move(l), isOut);
    };
    // At end of file or on a read error, an unfinished last line is still delivered. Resetting the
    // descriptor takes it out of later polls, which would otherwise report it again at once.
    if (n <= 0) {
      split.end(cb);
      fd.reset();
      return;
    }
    split.feed(std::string_view(buf, static_cast<size_t>(n)), cb);
  }

  // WNOWAIT leaves the leader a zombie, so its group number stays taken until exitReason reaps it.
  // With WNOHANG a running child also gives 0, which is why si_pid is compared. ECHILD means there
  // is nothing left to wait for and counts as exited.
  bool leaderExited() {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(group->pid()), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      return errno == ECHILD;
    }
    return info.si_pid == group->pid();
  }

  // Waits for the first event asked for, handling output meanwhile.
  Ev wait(std::optional<Clock::time_point> deadline, bool stop, bool exit, bool bannerWanted,
          bool outputDone = false) {
    for (;;) {
      // The banner may have been read during an earlier pass, so it is looked for before polling
      // again.
      if (bannerWanted && banner) return Ev::kBanner;
      if (outputDone && !out.valid() && !err.valid()) return Ev::kOutputDone;
      pollfd p[4];
      int n = 0;
      int iOut = -1, iErr = -1, iPid = -1, iStop = -1;
      if (out.valid()) p[iOut = n++] = {out.get(), POLLIN, 0};
      if (err.valid()) p[iErr = n++] = {err.get(), POLLIN, 0};
      if (exit && !exited && pidfd >= 0) p[iPid = n++] = {pidfd, POLLIN, 0};
      if (stop) p[iStop = n++] = {stopfd, POLLIN, 0};
      int timeout = -1;
      if (deadline) {
        // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and the loop would
        // spin until the deadline. The cap keeps a distant deadline within an int.
        const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      // Without a pidfd the exit is looked for between short polls.
      if (exit && !exited && pidfd < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
      const int r = ::poll(p, static_cast<nfds_t>(n), timeout);
      if (r < 0 && errno != EINTR) return Ev::kTime;
      if (r > 0) {
        // Output is handled before stop and exit. A helper that prints its banner and ends at once
        // is thus reported as kBanner first, and its exit is found by the next wait, as the pidfd
        // stays readable.
        if (iOut >= 0 && p[iOut].revents != 0) readFrom(out, outSplit, true);
        if (iErr >= 0 && p[iErr].revents != 0) readFrom(err, errSplit, false);
        if (bannerWanted && banner) return Ev::kBanner;
        if (iStop >= 0 && p[iStop].revents != 0) return Ev::kStop;
        if (iPid >= 0 && p[iPid].revents != 0) {
          exited = true;
          return Ev::kExit;
        }
      }
      if (exit && !exited && pidfd < 0 && leaderExited()) {
        exited = true;
        return Ev::kExit;
      }
      if (deadline && Clock::now() >= *deadline) return Ev::kTime;
    }
  }

  // How the process ended; computing it releases the group and reaps the
  // leader, in that order.
  const std::string& exitReason() {
    // The text is kept because the leader can be reaped just once; later calls return the same
    // text without touching the process.
    if (!reasonKnown) {
      group->waitExited();
      group->release();
      const int st = group->reap();
      reason = st == 0 ? "exit status 0" : proctree::ExitText(st);
      reasonKnown = true;
      exited = true;
    }
    return reason;
  }
  // The negative id addresses the whole group. After release the leader may be reaped and the
  // number reused, so nothing is sent then.
  void killGroup() {
    if (!group->released()) (void)::kill(-group->pid(), SIGKILL);
  }
  // Has no deadline, so callers first send SIGKILL through killGroup. Output is still read while
  // waiting.
  void awaitEnd() {
    if (!exited) wait(std::nullopt, false, true, false);
    exitReason();
  }
};

}  // namespace

// Fills in defaults for whatever the configuration leaves out, and notes this process's id and
// start time, which go into the run records as the owner.
Supervisor::Supervisor(Config cfg) : cfg_(std::move(cfg)), activity_(std::make_shared<Activity>()) {
  t_ = cfg_.Timings ? *cfg_.Timings : Timings{};
  lookup_ = cfg_.Lookup ? cfg_.Lookup : [](std::string_view id) { return Lookup(id); };
  os_ = cfg_.OS.empty() ? "linux" : cfg_.OS;
  if (!cfg_.PickPort) cfg_.PickPort = [](int preferred) { return ChoosePort(preferred); };
  ownerPID_ = ::getpid();
  ownerStarted_ = processStarted(ownerPID_);
  if (cfg_.Store != nullptr) {
    // The callback captures the shared Activity and not this, because the store may ask it for as
    // long as the store lives, which can be longer than the supervisor.
    cfg_.Store->bindOwner(ownerPID_, [a = activity_](std::string_view id) { return a->get(id); });
  }
}

// A grace of 0 leaves the configured one in force. StopAll returns after each task has marked
// itself done, past its last use of mu_, so joining under that lock cannot deadlock.
Supervisor::~Supervisor() {
  StopAll(milliseconds(0));
  std::lock_guard lock(mu_);
  for (auto& [_, in] : insts_) {
    if (in->task.joinable()) in->task.join();
  }
}

bool Supervisor::isActive(std::string_view id) const { return activity_->get(id); }

// The caller holds mu_. A URL is given only in states where the helper has been ready or is being
// stopped, so a port still being tried gives no link.
Status Supervisor::statusLocked(const instance& in) const {
  Status s;
  s.ID = in.id;
  s.State = in.state;
  s.Port = in.port;
  if ((in.state == kRunning || in.state == kUnresponsive || in.state == kStopping) && in.port > 0) {
    s.URL = fmt::format("http://127.0.0.1:{}{}", in.port, in.entry.UIPath);
  }
  s.PID = in.pid;
  s.Err = in.err;
  if (in.state == kFailed || !in.err.empty()) s.Log = in.log.tail();
  s.Restarts = in.restarts;
  s.Owner = in.owner;
  return s;
}

Status Supervisor::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = insts_.find(id);
  if (it == insts_.end()) {
    Status s;
    s.ID = std::string(id);
    return s;
  }
  return statusLocked(*it->second);
}

bool Supervisor::Active(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = insts_.find(id);
  return it != insts_.end() && activeState(it->second->state);
}

// The change, the snapshot and the activity flag are made under one lock, so they agree. Notify
// gets the snapshot after the lock is released, which lets a callback call Get without
// deadlocking.
void Supervisor::set(instance& in, const std::function<void(instance&)>& change) {
  Status s;
  {
    std::lock_guard lock(mu_);
    change(in);
    s = statusLocked(in);
    activity_->put(in.id, activeState(in.state));
  }
  if (cfg_.Notify) cfg_.Notify(s);
}

void Supervisor::fail(instance& in, const std::string& text) {
  // The record goes before the state changes. Once kFailed shows, another Start may write its own
  // record, and a removal made after that would delete it. stopped keeps the same order.
  cfg_.Store->clearRun(in.id);
  set(in, [&](instance& i) {
    i.state = kFailed;
    i.pid = 0;
    i.err = text;
  });
}

void Supervisor::stopped(instance& in) {
  cfg_.Store->clearRun(in.id);
  set(in, [](instance& i) {
    i.state = kStopped;
    i.port = 0;
    i.pid = 0;
    i.err.clear();
  });
}

// Writes a record without a process id that names this process as the owner, so other instances
// see the helper as taken while no child runs.
void Supervisor::writeStarting(std::string_view id, int port) {
  RunInfo r;
  r.Port = port;
  r.StartedAt = base::Time::FromSys(std::chrono::system_clock::now());
  r.OwnerPID = ownerPID_;
  r.OwnerStarted = ownerStarted_;
  r.Starting = true;
  (void)cfg_.Store->writeRun(id, r);
}

std::pair<Status, base::Error> Supervisor::Start(std::string_view idv) {
  const std::string id(idv);
  auto [e, found] = lookup_(id);
  if (!found || !validID(id)) {
    return {Get(id), base::Errorf("{} is not a helper Quillmoor knows", base::Quote(id))};
  }
  if (!cfg_.Store->Current(id).second) {
    return {Get(id),
            base::Errorf("{} is not installed; run: quillmoor helpers install {}", e.Name, id)};
  }
  if (cfg_.InstallBusy && cfg_.InstallBusy(id)) {
    return {Get(id), base::Errorf("{} is being installed; wait for that to finish", e.Name)};
  }
  // Done before taking mu_, so status calls for other helpers do not wait while the files are
  // checked.
  if (auto st = cfg_.Store->VerifyInstall(os_, e); !st) return {Get(id), st.error()};

  std::shared_ptr<instance> in;
  std::shared_ptr<instance> old;
  Status s;
  {
    std::lock_guard lock(mu_);
    auto it = insts_.find(id);
    if (it != insts_.end()) {
      const State& st = it->second->state;
      // Starting a helper that is already up is no error; the caller gets its present status.
      if (st == kRunning || st == kStarting || st == kUnresponsive) {
        return {statusLocked(*it->second), base::Error{}};
      }
      if (st == kStopping) {
        return {statusLocked(*it->second),
                base::Errorf("{} is stopping; try again in a moment", e.Name)};
      }
    }
    // Asked under mu_, so two Starts of one helper here cannot both pass. A starting record of
    // this process does not count once its activity flag is false, so a leftover one does not
    // block a restart.
    if (auto [pid, running] = cfg_.Store->RunningPID(id); running) {
      Status cur = it != insts_.end() ? statusLocked(*it->second) : Status{.ID = id};
      return {cur, base::Errorf("{} is already running (process {}), started by another Quillmoor",
                                e.Name, pid)};
    }
    // The port in a surviving run record wins over the last port saved; run gets it back through
    // the record written below.
    int preferred = 0;
    if (auto [r, ok] = cfg_.Store->ReadRun(id); ok && r.Port > 0) {
      preferred = r.Port;
    } else {
      preferred = cfg_.Store->lastPort(id);
    }
    if (it != insts_.end()) old = std::move(it->second);
    in = std::make_shared<instance>(id, e, cfg_.Store->logFile(id));
    insts_[id] = in;
    // Set before the record is written, because the store's removal retries give up once the
    // helper is active. In the other order a retry could delete the new record.
    activity_->put(id, true);
    writeStarting(id, preferred);
    s = statusLocked(*in);
  }
  // The earlier instance's task has ended (stopped or failed); its thread
  // only has to be collected.
  if (old && old->task.joinable()) old->task.join();
  // Sent before the thread exists, so the starting status comes ahead of what the task reports.
  if (cfg_.Notify) cfg_.Notify(s);
  {
    // The destructor reads task under mu_, so it is assigned under it too.
    std::lock_guard lock(mu_);
    in->task = std::thread([this, in] { run(in); });
  }
  return {s, base::Error{}};
}

// Looks every 20 ms and returns the status as it stands when the state leaves kStarting, a stop is
// requested or the deadline passes. The caller has to check which.
Status Supervisor::Wait(std::stop_token stop, Clock::time_point deadline, std::string_view id) {
  for (;;) {
    Status s = Get(id);
    if (s.State != kStarting || stop.stop_requested() || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Blocks until the task has ended, without holding mu_, which the task needs to record its last
// state. An unknown or finished helper returns at once.
void Supervisor::Stop(std::string_view id) {
  std::shared_ptr<instance> in;
  {
    std::lock_guard lock(mu_);
    auto it = insts_.find(id);
    if (it == insts_.end()) return;
    in = it->second;
  }
  if (in->isDone()) return;
  in->requestStop();
  in->waitDone();
}

void Supervisor::StopAll(milliseconds grace) {
  std::vector<std::shared_ptr<instance>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, in] : insts_) all.push_back(in);
  }
  // All are asked before any is waited for, so the graces overlap: three helpers needing 5 s each
  // take about 5 s, not 15. The grace is stored before the request because the task reads it on
  // waking.
  for (auto& in : all) {
    if (grace.count() > 0) {
      in->stopGraceNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count());
    }
    if (!in->isDone()) in->requestStop();
  }
  for (auto& in : all) in->waitDone();
}

// Just a 200 counts, and a redirect is not followed, so it fails. The 2 s deadline bounds how long
// the supervision task is away from the pipes and the stop descriptor.
bool Supervisor::probe(int port, std::string_view path) {
  httpclient::Request req;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.deadline = Clock::now() + std::chrono::seconds(2);
  req.max_body = 64 * 1024;
  req.follow_redirects = false;
  auto resp = httpclient::Do(req);
  return resp && resp->status == 200;
}

// Each pass of the outer loop is one start after a crash, and the inner loop tries ports within
// it. Every way out records a final state and then calls finish.
void Supervisor::run(std::shared_ptr<instance> in) {
  int ask = 0;
  if (auto [r, ok] = cfg_.Store->ReadRun(in->id); ok) ask = r.Port;
  std::deque<Clock::time_point> crashes;
  // The log is closed and the final state set before done, so whoever waitDone releases finds both
  // settled.
  auto finish = [&] {
    (void)in->logw.Close();
    {
      std::lock_guard lock(in->doneMu);
      in->done = true;
    }
    in->doneCv.notify_all();
  };
  for (;;) {
    RunResult last;
    int attempts = 0;
    for (int i = 0; i < std::max(1, t_.PortTries); ++i) {
      auto port = cfg_.PickPort(ask);
      // The remembered port is asked for once; later attempts pass 0 and leave the choice to
      // PickPort.
      ask = 0;
      if (!port) {
        fail(*in, port.error().Text());
        return finish();
      }
      last = runOnce(*in, *port);
      ++attempts;
      if (last.outcome != Outcome::kEarly) break;
      set(*in, [&](instance& x) {
        x.err = "exited before it was ready (" + last.text + "); trying another port";
      });
    }
    if (last.outcome == Outcome::kStop) {
      stopped(*in);
      return finish();
    }
    if (last.outcome == Outcome::kProblem) {
      fail(*in, last.text);
      return finish();
    }
    if (last.outcome == Outcome::kEarly) {
      fail(*in, fmt::format("it exited before it was ready on {} different ports ({})", attempts,
                            last.text));
      return finish();
    }
    // Only a helper that had been running gets here (kLate). Crashes older than CrashWindow are
    // dropped, so restarts spread over a long time do not add up.
    const auto now = Clock::now();
    crashes.push_back(now);
    while (!crashes.empty() && now - crashes.front() > t_.CrashWindow) crashes.pop_front();
    const int count = static_cast<int>(crashes.size());
    // With MaxRestarts at 3, the first three crashes in the window lead to a restart and the
    // fourth fails the helper.
    if (count > t_.MaxRestarts) {
      fail(*in, fmt::format("it stopped {} times in {} (last: {})", count, dur(t_.CrashWindow),
                            last.text));
      return finish();
    }
    set(*in, [&](instance& x) {
      x.state = kStarting;
      x.pid = 0;
      x.err = "stopped unexpectedly (" + last.text + "); restarting";
      x.restarts = count;
    });
    milliseconds pause{0};
    if (!t_.Backoff.empty()) {
      // The last pause repeats: with pauses of 1 s and 5 s, the first crash waits 1 s and the
      // second and later ones 5 s.
      pause = t_.Backoff[std::min<size_t>(static_cast<size_t>(count - 1), t_.Backoff.size() - 1)];
    }
    // Polls the stop descriptor instead of sleeping, so a stop cuts the pause short. With no pause
    // the stop is found by the next runOnce.
    pollfd p{in->stopFd.get(), POLLIN, 0};
    const auto until = Clock::now() + pause;
    bool stop = false;
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) {
        stop = true;
        break;
      }
    }
    if (stop) {
      stopped(*in);
      return finish();
    }
  }
}

// Runs one process from start to reaped exit. The outcome steers run: kStop and kProblem end the
// instance, kEarly moves on to another port and kLate counts as a crash.
Supervisor::RunResult Supervisor::runOnce(instance& in, int port) {
  const Entry& e = in.entry;
  auto problem = [](std::string text) { return RunResult{Outcome::kProblem, std::move(text)}; };
  auto bin = cfg_.Store->BinaryPath(os_, e);
  if (!bin) return problem(bin.error().Text());
  // Checked again for each process, because the check in Start covers just the first and the files
  // may have changed before a restart.
  if (auto st = cfg_.Store->VerifyInstall(os_, e); !st) return problem(st.error().Text());
  const std::string dataDir = cfg_.Store->DataDir(in.id);
  const std::string portText = std::to_string(port);
  auto args = ExpandArgs(e.Args, portText, "127.0.0.1", dataDir, "127.0.0.1");
  if (!args) return problem(args.error().Text());
  std::vector<std::string> parent;
  if (cfg_.Env) {
    parent = *cfg_.Env;
  } else {
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) parent.emplace_back(*p);
  }
  auto env = BuildEnv(parent, e, EnvVars{portText, "127.0.0.1", dataDir, "127.0.0.1"});
  if (!env) return problem(env.error().Text());
  if (auto st = base::MkdirAll(dataDir, 0700); !st) return problem(st.error().Text());
  int outp[2], errp[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a stray write end
  // would keep the pipe from reaching end of file.
  if (::pipe2(outp, O_CLOEXEC) != 0) return problem(base::Error::Sys("pipe", errno).Text());
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    // Kept aside because the closes below may change errno.
    const int en = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return problem(base::Error::Sys("pipe", en).Text());
  }
  proctree::Command cmd;
  cmd.path = *bin;
  cmd.args = {*bin};
  cmd.args.insert(cmd.args.end(), args->begin(), args->end());
  cmd.env = std::move(*env);
  cmd.dir = dataDir;
  cmd.stdout_fd = outp[1];
  cmd.stderr_fd = errp[1];
  // The new session makes the helper lead its own group, so its process id is also the group
  // number that the signals and portOwner use.
  cmd.new_session = true;
  // The write ends are closed here whether or not the start worked; holding them would hide the
  // end of the helper's output.
  auto proc = proctree::Spawn(cmd);
  ::close(outp[1]);
  ::close(errp[1]);
  if (!proc) {
    ::close(outp[0]);
    ::close(errp[0]);
    return problem("could not start it: " + proc.error().Text());
  }
  procGroup group(proc->Pid());
  const int64_t pid = proc->Pid();
  RunInfo rec;
  rec.PID = pid;
  // The start time goes with the id, so a later reader can tell this process from another that was
  // given the same number.
  rec.Started = processStarted(pid);
  rec.Port = port;
  rec.StartedAt = base::Time::FromSys(std::chrono::system_clock::now());
  rec.OwnerPID = ownerPID_;
  rec.OwnerStarted = ownerStarted_;
  (void)cfg_.Store->writeRun(in.id, rec);
  set(in, [&](instance& x) {
    x.port = port;
    x.pid = pid;
    x.owner.clear();
  });

  runIO io;
  io.out = base::UniqueFd(outp[0]);
  io.err = base::UniqueFd(errp[0]);
  io.pidfd = proc->PidFd();
  io.stopfd = in.stopFd.get();
  io.group = &group;
  io.onLine = [&in](std::string l, bool) {
    in.log.add(ringLine(l));
    (void)in.logw.Write(Printable(l) + "\n");
  };

  // Sends SIGINT to the group and waits for the leader until the deadline; if it is still running
  // then, or the signal could not be sent, the group gets SIGKILL.
  auto graceful = [&] {
    set(in, [](instance& x) { x.state = kStopping; });
    const int64_t g = in.stopGraceNs.load();
    const auto deadline =
        Clock::now() + (g >= 1
                            ? std::chrono::nanoseconds(g)
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(t_.StopGrace));
    const bool sent = !group.released() && !io.exited && ::kill(-group.pid(), SIGINT) == 0;
    if (sent || io.exited) {
      // One deadline covers both waits: with a grace of 5 s, a leader gone after 2 s leaves the
      // rest of its group up to 3 s. exitReason then ends what is still there.
      if (io.exited || io.wait(deadline, false, true, false) == runIO::Ev::kExit) {
        group.waitExited();
        group.drain(deadline);
        io.exitReason();
        return;
      }
    }
    io.killGroup();
    io.awaitEnd();
  };

  // A lambda, so that each return inside it still passes through the reading of the last output
  // and the record update below.
  RunResult res = [&]() -> RunResult {
    // The banner.
    using Ev = runIO::Ev;
    Ev ev = io.wait(Clock::now() + t_.BannerWait, true, true, true);
    switch (ev) {
      case Ev::kTime:
        io.killGroup();
        io.awaitEnd();
        return problem(fmt::format("it printed nothing in {}, so Quillmoor cannot tell what it is",
                                   dur(t_.BannerWait)));
      case Ev::kStop:
        graceful();
        return {Outcome::kStop, ""};
      case Ev::kExit:
        // A port that was free when chosen can be taken before the helper binds it, so an exit
        // this early is worth another port.
        return {Outcome::kEarly, io.exitReason()};
      default:
        break;
    }
    const std::string& line = *io.banner;
    std::string got;
    // The pattern's first capture must be the very port passed in: for 8080, a banner naming 8081
    // is refused. This is a kProblem, so no other port is tried.
    if (!e.Banner || !re2::RE2::PartialMatch(line, *e.Banner, &got) || got != portText) {
      io.killGroup();
      io.awaitEnd();
      std::string shown = line.size() > 120 ? line.substr(0, 120) + "..." : line;
      return problem(
          fmt::format("its first line was {}, not what {} prints for port {}, so it "
                      "was stopped",
                      base::Quote(shown), e.Name, port));
    }
    // Readiness.
    const auto readyBy = Clock::now() + t_.ReadyWait;
    for (;;) {
      const auto tick = std::min(readyBy, Clock::now() + t_.ReadyEvery);
      ev = io.wait(tick, true, true, false);
      if (ev == Ev::kStop) {
        graceful();
        return {Outcome::kStop, ""};
      }
      if (ev == Ev::kExit) return {Outcome::kEarly, io.exitReason()};
      if (Clock::now() >= readyBy) {
        io.killGroup();
        io.awaitEnd();
        return problem(fmt::format("it did not answer {} in {}", e.Ready, dur(t_.ReadyWait)));
      }
      if (probe(port, e.Ready)) break;
    }
    // A 200 shows that something answers, not that it is this helper, so the holder of the socket
    // is looked up. An answer of "outside" must hold on a second look before the helper is
    // stopped.
    auto [who, detail] = portOwner(port, group.pid());
    if (who == 2) {
      // Waits without looking for stop or exit and just reads output; either one is still found by
      // the first wait of the running loop.
      io.wait(Clock::now() + t_.ReadyEvery, false, false, false);
      std::tie(who, detail) = portOwner(port, group.pid());
    }
    if (who == 2) {
      io.killGroup();
      io.awaitEnd();
      return {Outcome::kEarly,
              fmt::format("port {} is held by something other than {} ({})", port, e.Name, detail)};
    }
    // An undetermined holder does not stop the helper; it runs and is reported as unverified.
    const std::string owner = who == 1 ? "verified" : "unverified";
    cfg_.Store->saveLastPort(in.id, port);
    set(in, [&](instance& x) {
      x.state = kRunning;
      x.err.clear();
      x.owner = owner;
    });
    // Running.
    int misses = 0;
    for (;;) {
      ev = io.wait(Clock::now() + t_.HealthEvery, true, true, false);
      if (ev == Ev::kStop) {
        graceful();
        return {Outcome::kStop, ""};
      }
      if (ev == Ev::kExit) return {Outcome::kLate, io.exitReason()};
      // One good answer clears the count. With UnhealthyAfter at 3, two misses, a success and two
      // more misses leave the helper running.
      if (probe(port, e.Health)) {
        misses = 0;
        continue;
      }
      if (++misses >= t_.UnhealthyAfter) {
        set(in, [](instance& x) { x.state = kUnresponsive; });
        // No SIGINT or grace here, unlike a stop. The kLate result then sends it through the same
        // crash count and pause as an exit.
        io.killGroup();
        io.awaitEnd();
        return {Outcome::kLate, "it stopped answering " + e.Health};
      }
    }
  }();

  // What the helper printed last is still read, for a while.
  io.wait(Clock::now() + std::chrono::seconds(2), false, false, false, true);
  // The wait above can run out before end of file when another process still holds a write end.
  // The pipes are then closed, and the lines below deliver any unfinished last line.
  io.out.reset();
  io.err.reset();
  io.outSplit.end([&](std::string l) { io.onLine(std::move(l), true); });
  io.errSplit.end([&](std::string l) { io.onLine(std::move(l), false); });
  // Takes the reaped process's number out of the record while keeping the helper claimed by this
  // process. When run gives up instead, stopped or fail removes the record.
  writeStarting(in.id, port);
  return res;
}

// Returns how many leftovers were ended; does nothing while another instance is reported running.
// Helpers active here are passed over, as their records are this process's own.
int Supervisor::ReapStale() {
  if (cfg_.OtherInstance && cfg_.OtherInstance()) return 0;
  std::vector<std::string> ids = cfg_.IDs;
  if (ids.empty()) {
    for (const Entry& e : Catalogue()) ids.push_back(e.ID);
  }
  int n = 0;
  for (const std::string& id : ids) {
    if (!validID(id) || isActive(id)) continue;
    auto [r, ok] = cfg_.Store->ReadRun(id);
    if (!ok) continue;
    // Another live owner keeps its helper and its record. An unknown owner start time counts as a
    // match here (true), so doubt leaves the helper alone.
    if (r.OwnerPID > 0 && r.OwnerPID != ownerPID_ &&
        sameProcess(true, r.OwnerPID, r.OwnerStarted)) {
      continue;
    }
    if (r.PID > 0) {
      bool leftover = false;
      if (!r.Started.IsZero()) {
        // Passing false makes doubt count the other way than for the owner: a start time that
        // cannot be read means the process is not taken for a leftover.
        leftover = sameProcess(false, r.PID, r.Started);
      } else {
        leftover = ::kill(static_cast<pid_t>(r.PID), 0) == 0 &&
                   commandMentions(r.PID, cfg_.Store->helperDir(id));
      }
      if (leftover && terminateStale(r.PID, r.Started.IsZero() ? processStarted(r.PID) : r.Started,
                                     std::chrono::seconds(10))) {
        ++n;
      }
    }
    // Also reached when the recorded process is gone or the record names none, so such a record
    // does not linger.
    cfg_.Store->clearRun(id);
  }
  return n;
}

}  // namespace quillmoor::helpers
