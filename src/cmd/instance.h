// The life of one instance: which directory it opens, joining a running
// instance when there is one, and otherwise building the instance in a fixed
// order, serving until something asks it to quit, and taking it down again in
// the reverse order, each step bounded in time, so that layouts are saved,
// agents are stopped and no stale record is left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "cmd/entry.h"
#include "cmd/parts.h"
#include "store/projects.h"

namespace quillmoor::cmd {

// The whole life of the instance; returns when it has shut down or joined
// another instance.
base::Status Run(const Options& opts);
base::Status Run(const Options& opts, InstanceParts& parts);

// The version the window server reports on /health.
void SetReportedVersion(std::string version);
const std::string& ReportedVersion();

// --- The launch rule ---

struct Launch {
  std::string dir;     // absolute
  bool given = false;  // handed over to a running instance
};
// What the launch rule reads of the machine.
struct LaunchEnv {
  std::string program;  // this executable, or empty
  std::function<base::Result<std::string>()> working_dir;
  std::function<base::Result<std::optional<store::Session>>()> load_session;
};
LaunchEnv DefaultLaunchEnv();
base::Result<Launch> LaunchRoot(const Options& opts, const LaunchEnv& env);
std::string LandingRoot(const std::string& wd, const std::string& program,
                        const std::optional<store::Session>& session);
bool StartedNowhere(const std::string& dir, const std::string& program);
bool IsHomeDir(const std::string& dir);
std::string ExpandHome(const std::string& path);
bool SameFolder(const std::string& a, const std::string& b);

// The list of open projects a -new run leaves behind: this run's projects,
// then the earlier ones it did not close.
store::Session MergeOpenProjects(const store::Session& before, const store::Session& now,
                                 const std::vector<std::string>& closed);
base::Status KeepOpenProjects(const std::optional<store::Session>& before,
                              const store::Session& now, const std::vector<std::string>& closed);

// The arguments a restart starts the program with: the flags of this start
// that a restart keeps (the window mode -no-window and -detach, -agent,
// -shell, -solo), then -C and the active project when there is one. -new is
// never kept, since the restart has just saved the layout it would replace.
// The new process inherits the environment, so a switch the environment turns
// on but this start turned off is passed as "-name=false".
std::vector<std::string> RelaunchArgs(const Options& opts, const std::string& root);

// --- The quit ---

// Begun once, from any thread; 10 s after it began the process ends with
// status 1 (the force operation), unless the layouts are being saved right
// then: the save is given up to 5 s more to finish, since losing the layouts
// is worse than a slow exit.
class QuitControl {
 public:
  static constexpr auto kForceAfter = std::chrono::seconds(10);
  static constexpr auto kSaveGrace = std::chrono::seconds(5);

  explicit QuitControl(std::function<void()> force, base::Clock& clock = base::RealClock());
  ~QuitControl();
  QuitControl(const QuitControl&) = delete;
  QuitControl& operator=(const QuitControl&) = delete;

  void Begin();
  bool Begun() const { return begun_.Fired(); }
  void Wait() { begun_.Wait(); }
  base::Signal& begun() { return begun_; }
  // When the quit began (only once begun).
  std::chrono::steady_clock::time_point BeganAt() const;
  // Brackets the layout save.
  void SavingStarted();
  void SavingDone();
  // The end of an orderly shutdown: the forced end is off.
  void Finished();

 private:
  void timer(std::stop_token stop);

  std::function<void()> force_;
  base::Clock& clock_;
  base::Signal begun_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point began_at_;
  base::Clock::MonoTime began_mono_;
  bool started_ = false;
  bool saving_ = false;
  bool finished_ = false;
  std::stop_source* save_waiter_ = nullptr;  // the grace wait, while it runs
  std::jthread timer_;
};

// Prints "quillmoor: shutting down is taking too long, stopping now" and ends
// the process with status 1 at once.
[[noreturn]] void ForceQuit();

// SIGINT, SIGTERM and SIGHUP go to a task: the first begins the quit, the
// second forces it; a SIGHUP while detached only lets the terminal go.
class SignalWatch {
 public:
  // Blocks the three signals in the calling thread (and so in every thread it
  // starts later); call before starting threads.
  static void Block();
  static void Unblock();
  SignalWatch(std::function<void()> quit, std::function<void()> force,
              std::function<bool()> detached);
  ~SignalWatch();

 private:
  base::UniqueFd signals_;  // a signalfd for the three signals
  base::UniqueFd stop_;     // an eventfd that ends the reader
  std::jthread reader_;
};

}  // namespace quillmoor::cmd
