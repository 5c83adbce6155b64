#include "cmd/instance.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/defer.h"
#include "base/errorlog.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/detach.h"
#include "cmd/failure.h"
#include "cmd/join.h"
#include "store/instance.h"

namespace quillmoor::cmd {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The shutdown's waits before the layouts are saved end this long after the
// quit began, so that the save starts well before the forced end at 10 s.
constexpr auto kSaveBy = std::chrono::seconds(7);
constexpr auto kLoopWait = std::chrono::seconds(10);
constexpr auto kStartLockLimit = std::chrono::seconds(30);
constexpr int kMallocArenas = 4;

std::string& reportedVersion() {
  static std::string v = "dev";
  return v;
}

void sayLine(const std::string& text) { Say(text); }

base::Status checkStartDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Unexpected(base::Errorf("{} does not exist", dir));
    return base::Unexpected(base::Errorf("open {}: {}", dir, base::Error::Sys("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Unexpected(base::Errorf("{} is not a directory", dir));
  return {};
}

std::string noEffectLine(const Options& opts) {
  std::vector<std::string> given;
  if (opts.fresh) given.emplace_back("-new");
  if (opts.shell) given.emplace_back("-shell");
  if (!opts.agent.empty()) given.emplace_back("-agent");
  if (given.empty()) return "";
  return fmt::format(
      "joining the instance already running, so {} {} no effect here (use -solo to start a "
      "separate one)",
      base::Join(given, " and "), given.size() == 1 ? "has" : "have");
}

}  // namespace

void SetReportedVersion(std::string version) { reportedVersion() = std::move(version); }
const std::string& ReportedVersion() { return reportedVersion(); }

// --- The launch rule ----------------------------------------------------------

LaunchEnv DefaultLaunchEnv() {
  LaunchEnv env;
  env.program = ProgramPath();
  env.working_dir = []() -> base::Result<std::string> {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Unexpected(base::Error::Sys("getwd", errno));
    }
    return std::string(buf);
  };
  env.load_session = [] { return store::LoadSession(); };
  return env;
}

std::string ExpandHome(const std::string& path) {
  if (path != "~" && !base::HasPrefix(path, "~/") && !base::HasPrefix(path, "~\\")) return path;
  auto home = base::HomeDir();
  if (!home || home->empty()) return path;
  return *home + path.substr(1);
}

bool SameFolder(const std::string& a, const std::string& b) {
  return base::CleanPath(a) == base::CleanPath(b);
}

std::vector<std::string> RelaunchArgs(const Options& opts, const std::string& root) {
  std::vector<std::string> args;
  auto keep = [&args](std::string_view name, bool on, const char* env) {
    if (on) {
      args.push_back(fmt::format("-{}", name));
    } else if (EnvBool(env)) {
      args.push_back(fmt::format("-{}=false", name));
    }
  };
  keep("no-window", opts.noWindow, "QUILLMOOR_NO_WINDOW");
  keep("detach", opts.detach, "QUILLMOOR_DETACH");
  keep("shell", opts.shell, "QUILLMOOR_SHELL_FIRST");
  keep("solo", opts.solo, "QUILLMOOR_SOLO");
  keep("new", false, "QUILLMOOR_FRESH");
  if (opts.agent != base::Getenv("QUILLMOOR_START_AGENT")) args.push_back("-agent=" + opts.agent);
  if (!root.empty()) args.insert(args.end(), {"-C", root});
  return args;
}

bool IsHomeDir(const std::string& dir) {
  auto home = base::HomeDir();
  if (!home || home->empty()) return false;
  if (SameFolder(dir, *home)) return true;
  struct stat a {
  }, b{};
  if (::stat(dir.c_str(), &a) != 0 || ::stat(home->c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool StartedNowhere(const std::string& dir, const std::string& program) {
  if (base::CleanPath(dir) == "/") return true;
  if (IsHomeDir(dir)) return true;
  return !program.empty() && SameFolder(dir, base::DirName(program));
}

std::string LandingRoot(const std::string& wd, const std::string& program,
                        const std::optional<store::Session>& session) {
  if (!StartedNowhere(wd, program)) return wd;
  if (std::string l = store::Landing(session); !l.empty()) return l;
  if (base::CleanPath(wd) == "/") {
    if (auto home = base::HomeDir(); home && !home->empty()) return *home;
  }
  return wd;
}

base::Result<Launch> LaunchRoot(const Options& opts, const LaunchEnv& env) {
  if (opts.dirGiven) {
    std::string p = ExpandHome(opts.dir);
    if (p.empty() || p[0] != '/') {
      auto wd = env.working_dir();
      if (!wd) return base::Unexpected(base::Errorf("resolve {}: {}", opts.dir, wd.error()));
      p = base::JoinPath(*wd, p);
    }
    return Launch{base::CleanPath(p), true};
  }
  auto wd = env.working_dir();
  if (!wd) {
    return base::Unexpected(
        base::Errorf("find the directory quillmoor was started in: {}", wd.error()));
  }
  if (!StartedNowhere(*wd, env.program)) return Launch{*wd, true};
  std::optional<store::Session> session;
  if (auto s = env.load_session(); s) session = *s;
  return Launch{LandingRoot(*wd, env.program, session), false};
}

store::Session MergeOpenProjects(const store::Session& before, const store::Session& now,
                                 const std::vector<std::string>& closed) {
  store::Session out;
  out.Open = now.Open;
  for (const auto& root : before.Open) {
    bool was_closed = false;
    for (const auto& c : closed) was_closed = was_closed || SameFolder(root, c);
    if (!was_closed) out.Open.push_back(root);
  }
  out.Active = now.Active;
  out.Away = before.Away;
  for (const auto& [root, n] : now.Away) out.Away[root] = n;
  return out;
}

base::Status KeepOpenProjects(const std::optional<store::Session>& before,
                              const store::Session& now, const std::vector<std::string>& closed) {
  if (!before) return {};
  return store::SaveSession(MergeOpenProjects(*before, now, closed));
}

// --- The quit -----------------------------------------------------------------

void ForceQuit() {
  Say("shutting down is taking too long, stopping now");
  std::fflush(stdout);
  ::_exit(1);
}

QuitControl::QuitControl(std::function<void()> force, base::Clock& clock)
    : force_(std::move(force)), clock_(clock) {}

QuitControl::~QuitControl() { Finished(); }

void QuitControl::Begin() {
  {
    // The timer starts before the quit is announced, under the lock Finished
    // takes: announced first, the shutdown could finish and this object be
    // gone while the timer was still being started on it.
    std::lock_guard lk(mu_);
    if (started_ || finished_) return;
    started_ = true;
    began_at_ = SteadyClock::now();
    began_mono_ = clock_.Mono();
    timer_ = std::jthread([this](std::stop_token stop) { timer(stop); });
  }
  begun_.Fire();
}

std::chrono::steady_clock::time_point QuitControl::BeganAt() const {
  std::lock_guard lk(mu_);
  return began_at_;
}

void QuitControl::SavingStarted() {
  std::lock_guard lk(mu_);
  saving_ = true;
}

void QuitControl::SavingDone() {
  std::lock_guard lk(mu_);
  saving_ = false;
  if (save_waiter_ != nullptr) save_waiter_->request_stop();
}

void QuitControl::Finished() {
  std::jthread timer;
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    // The timer thread itself ends the process (force_) rather than come
    // here; were it to, it keeps its own handle.
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) {
      timer = std::move(timer_);
    }
  }
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
}

void QuitControl::timer(std::stop_token stop) {
  base::Clock::MonoTime deadline;
  {
    std::lock_guard lk(mu_);
    deadline = began_mono_ + kForceAfter;
  }
  if (!clock_.SleepUntil(stop, deadline)) return;
  std::stop_source grace;
  std::stop_callback on_stop(stop, [&grace] { grace.request_stop(); });
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    if (saving_) save_waiter_ = &grace;
  }
  if (!grace.stop_requested()) {
    bool waiting;
    {
      std::lock_guard lk(mu_);
      waiting = save_waiter_ != nullptr;
    }
    if (waiting) clock_.Sleep(grace.get_token(), kSaveGrace);
  }
  {
    std::lock_guard lk(mu_);
    save_waiter_ = nullptr;
    if (finished_ || stop.stop_requested()) return;
  }
  force_();
}

// --- Signals ------------------------------------------------------------------

namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void SignalWatch::Block() {
  sigset_t set = quitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWatch::Unblock() {
  sigset_t set = quitSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void()> quit, std::function<void()> force,
                         std::function<bool()> detached) {
  // The thread sleeps in poll until a signal or the stop arrives: an idle
  // instance is never woken by it.
  sigset_t set = quitSignals();
  signals_ = base::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals_.valid() || !stop_.valid()) {
    // Without a watch, a quit signal still ends the process (unblocked, the
    // default action), only without the orderly shutdown.
    Logf(fmt::format("could not watch the quit signals ({}); they now end the instance at once",
                     base::Error::Sys("signalfd", errno).Text()));
    Unblock();
    return;
  }
  reader_ = std::jthread([this, quit = std::move(quit), force = std::move(force),
                          detached = std::move(detached)](std::stop_token stop) {
    try {
      int count = 0;
      while (!stop.stop_requested()) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents != 0) break;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
          continue;
        }
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGHUP && detached()) {
          LetTerminalGo();
          continue;
        }
        if (++count == 1) {
          quit();
        } else {
          force();
        }
      }
    } catch (...) {
      base::LogPanic("watching the quit signals", base::CurrentExceptionText());
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  uint64_t one = 1;
  ssize_t w = ::write(stop_.get(), &one, sizeof one);
  (void)w;
  reader_.join();
}

// --- Start-up and shutdown ----------------------------------------------------

base::Status Run(const Options& opts) {
  auto parts = NewInstanceParts();
  return Run(opts, *parts);
}

base::Status Run(const Options& opts, InstanceParts& parts) {
  // 1. What an earlier self-update left beside the program.
  if (parts.Has(Optional::kUpdates)) parts.SweepUpdateLeftovers(ProgramPath());

  // 2. The start directory.
  auto launch = LaunchRoot(opts, DefaultLaunchEnv());
  if (!launch) return base::Unexpected(launch.error());
  if (auto st = checkStartDir(launch->dir); !st) return st;

  // 3. The start lock, held until this instance is findable.
  auto release = HoldStartLock(kStartLockLimit, sayLine);
  base::Defer release_at_end([&] { release(); });

  // 4. Join a running instance.
  JoinOps join = DefaultJoinOps();
  if (!opts.solo) {
    auto found = JoinRunning(join, sayLine);
    if (!found) return base::Unexpected(found.error());
    if (*found) {
      if (std::string line = noEffectLine(opts); !line.empty()) Say(line);
      release();
      return Attach(join, **found, launch->given ? launch->dir : "", opts.noWindow || opts.detach);
    }
  }

  // From here on this process is the instance: signals reach it through the
  // watcher only, and a reader that went away is no reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  SignalWatch::Block();
  // Every pane brings threads of its own, and the allocator would give each
  // thread that allocates an arena of its own (up to eight per core), whose
  // freed memory stays with it: with many quiet panes that is megabytes for
  // nothing. A few shared arenas serve the instance's threads, which
  // allocate little and seldom at the same moment.
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);

  // 5. With -new, the list of open projects to keep at the end.
  std::optional<store::Session> before;
  if (opts.fresh) {
    if (auto s = store::LoadSession(); s) before = *s;
  }

  // What exists is closed in reverse order whatever way this ends.
  bool recorded = false;
  std::function<void()> close_channel;
  bool server_made = false, workspace_made = false;
  base::Defer close_all([&] {
    if (parts.Has(Optional::kUpdates)) parts.StopUpdateWatcher();
    if (close_channel) close_channel();
    if (recorded) (void)store::ClearInstance();
    if (parts.Has(Optional::kRemote)) parts.CloseRemote();
    if (server_made) parts.CloseServer(SteadyClock::now() + kLoopWait);
    if (workspace_made) parts.CloseWorkspace();
  });

  // 6-9. The workspace, its layout or a first tab.
  if (auto st = parts.NewWorkspace(launch->dir); !st) return st;
  workspace_made = true;
  if (!opts.agent.empty()) parts.UseAgent(opts.agent);
  bool restored = false;
  if (!opts.fresh && parts.Has(Optional::kLayouts)) {
    base::Error failure;
    restored = parts.Restore(&failure);
    if (!failure.ok()) Say(failure.Text());
  }
  if (!restored) {
    parts.FirstTab(opts.shell || !parts.DefaultAgentStartable());
  } else if (opts.shell) {
    Say("-shell has no effect, since this project's saved layout was restored (use -new -shell "
        "to start from a single shell)");
  }

  // 10-14. The window server, its callbacks, helpers, other projects, remote.
  if (auto st = parts.NewServer(); !st) return st;
  server_made = true;
  RegisterSecret(parts.Token());
  parts.InstallCallbacks();
  if (parts.Has(Optional::kHelpers)) parts.StartHelpers();
  if (!opts.fresh && parts.Has(Optional::kLayouts))
    parts.ReopenOtherProjects([](const base::Error& e) { Say(e.Text()); });
  if (parts.Has(Optional::kRemote)) {
    parts.StartRemote([](const base::Error& e) { Say("Quillmoor Remote: " + e.Text()); });
  }

  // 15. The quit and the signals.
  bool restart_asked = false;
  std::atomic<bool> restart{false};
  QuitControl quit([] { ForceQuit(); });
  SignalWatch signals([&quit] { quit.Begin(); }, [] { ForceQuit(); },
                      [&parts] { return parts.Detached(); });
  parts.InstallQuit([&quit] { quit.Begin(); },
                    [&quit, &restart] {
                      restart = true;
                      quit.Begin();
                    });

  // 16. The instance record.
  auto started = std::chrono::system_clock::now();
  bool record = true;
  if (opts.solo) {
    auto other = RunningInstance(join);
    record = !other || !*other;
  }
  if (record) {
    store::Instance inst{.PID = static_cast<int64_t>(::getpid()),
                         .URL = parts.BaseURL(),
                         .Token = parts.Token(),
                         .Started = base::Time::FromSys(started)};
    if (auto st = store::SaveInstance(inst); !st) {
      Say("could not record the instance: " + st.error().Text());
    } else {
      recorded = true;
    }
  }

  // 17-19. The local channel, then others may find this instance.
  close_channel = parts.StartChannel(started);
  release();
  if (parts.Has(Optional::kUpdates)) parts.StartUpdateWatcher();

  // 20-22. Detached, the window or the serving lines.
  if (opts.detach) parts.Detach();
  std::shared_ptr<LastWindowRule> last_window;
  auto window = ShowWindow(recorded, parts.View(), opts, last_window, [&quit] { quit.Begin(); });
  if (DetachedCopy() && !(opts.noWindow && !opts.detach)) OutputsToNull();

  // 23. Serve until the quit begins.
  if (window) {
    std::jthread closer([&quit, w = window.get()](std::stop_token stop) {
      if (quit.begun().Wait(stop)) w->Close();
    });
    if (auto st = window->Run(); !st) ShutdownFailed("the window ended", st.error());
    quit.Begin();
  } else {
    quit.Wait();
  }
  if (last_window) {
    parts.View().on_last_client_gone(nullptr);
    last_window.reset();
  }

  // Shutdown, in order. The waits before the save are cut short so that the
  // layouts are written well before the forced end.
  if (parts.Has(Optional::kHelpers)) parts.StopHelpers();
  if (parts.Has(Optional::kRemote)) parts.CloseRemote();
  auto save_by = quit.BeganAt() + kSaveBy;
  const bool loop_ended = parts.CloseServer(std::min(SteadyClock::now() + kLoopWait, save_by));
  server_made = false;
  if (!loop_ended) {
    // A closure still changes the workspace: a save now could write half a
    // change, so the layouts saved last are kept as they are.
    Logf(
        "the command loop was still busy when the layouts had to be saved; kept the layouts "
        "saved before");
  }
  if (loop_ended && parts.Has(Optional::kLayouts)) {
    quit.SavingStarted();
    auto saved = parts.SaveAll();
    quit.SavingDone();
    if (!saved) ShutdownFailed("could not save layout", saved.error());
    if (auto st = KeepOpenProjects(before, parts.CurrentSession(), parts.ClosedRoots()); !st) {
      ShutdownFailed("could not keep the list of open projects", st.error());
    }
  }
  if (parts.Has(Optional::kHelpers)) parts.WaitHelpers();
  std::string active = loop_ended ? parts.ActiveRoot() : "";
  restart_asked = restart.load();

  if (parts.Has(Optional::kUpdates)) parts.StopUpdateWatcher();
  if (close_channel) {
    close_channel();
    close_channel = nullptr;
  }
  if (recorded) {
    (void)store::ClearInstance();
    recorded = false;
  }
  parts.CloseWorkspace();
  workspace_made = false;

  if (parts.Has(Optional::kUpdates)) parts.ApplyStagedUpdate();
  if (restart_asked) {
    if (auto st = parts.Relaunch(RelaunchArgs(opts, active)); !st) {
      ShutdownFailed("could not start again", st.error());
    }
  }
  quit.Finished();
  return {};
}

}  // namespace quillmoor::cmd
