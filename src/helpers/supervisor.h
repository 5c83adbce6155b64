// Runs installed helper apps: each as a child on a loopback port, shown to
// be the program we started (its first line names the port, its ready path
// answers, the listening socket is its own), watched by health probes,
// restarted when it dies, stopped on request and at quit. One supervision
// task (a thread) per active helper does all of a run's waiting: its two
// output pipes, its exit (a pidfd), the stop request and the timers are one
// poll.
//
//   helpers::Supervisor sup({.Store = store, .Notify = [](const Status&) { ... }});
//   auto [st, err] = sup.Start("tarn");
//   sup.StopAll(std::chrono::seconds(10));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "helpers/catalog.h"
#include "helpers/store.h"

namespace quillmoor::helpers {

using State = std::string;
inline const State kStarting = "starting";
inline const State kRunning = "running";
inline const State kUnresponsive = "unresponsive";
inline const State kStopping = "stopping";
inline const State kStopped = "stopped";
inline const State kFailed = "failed";

struct Status {
  std::string ID;
  helpers::State State = kStopped;
  int Port = 0;
  std::string URL;
  int64_t PID = 0;
  std::string Err;
  std::vector<std::string> Log;
  int Restarts = 0;
  std::string Owner;  // "verified", "unverified" or empty
};
// The JSON object of a Status (empty members left out).
std::string StatusJSON(const Status& s);

struct Timings {
  std::chrono::milliseconds BannerWait{20000};
  std::chrono::milliseconds ReadyEvery{250};
  std::chrono::milliseconds ReadyWait{30000};
  std::chrono::milliseconds HealthEvery{10000};
  int UnhealthyAfter = 3;
  std::chrono::milliseconds StopGrace{30000};
  std::vector<std::chrono::milliseconds> Backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)};
  std::chrono::milliseconds CrashWindow{300000};
  int MaxRestarts = 3;
  int PortTries = 3;
};

struct Config {
  helpers::Store* Store = nullptr;  // required
  std::function<std::pair<Entry, bool>(std::string_view)> Lookup;
  std::vector<std::string> IDs;
  std::optional<std::vector<std::string>> Env;
  std::optional<helpers::Timings> Timings;
  std::function<void(const Status&)> Notify;
  std::string OS;
  std::function<base::Result<int>(int)> PickPort;
  std::function<bool(std::string_view)> InstallBusy;
  std::function<bool()> OtherInstance;
};

class Supervisor {
 public:
  explicit Supervisor(Config cfg);
  // Stops whatever still runs, with the usual grace.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Checks and begins a start; the helper comes up in the background.
  std::pair<Status, base::Error> Start(std::string_view id);
  // The Status once the helper has left "starting", or at the deadline or
  // stop, whichever is first.
  Status Wait(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
              std::string_view id);
  Status Get(std::string_view id) const;
  bool Active(std::string_view id) const;
  // Asks the helper to stop and waits for its task to end.
  void Stop(std::string_view id);
  // Stops every helper at once, each with grace when above zero.
  void StopAll(std::chrono::milliseconds grace);
  // Ends helpers an earlier instance left running; how many were ended.
  int ReapStale();

  const Timings& timings() const { return t_; }

 private:
  struct instance;
  enum class Outcome { kStop, kProblem, kEarly, kLate };
  struct RunResult {
    Outcome outcome = Outcome::kStop;
    std::string text;
  };

  bool isActive(std::string_view id) const;
  void run(std::shared_ptr<instance> in);
  RunResult runOnce(instance& in, int port);
  bool probe(int port, std::string_view path);
  void set(instance& in, const std::function<void(instance&)>& change);
  void fail(instance& in, const std::string& text);
  void stopped(instance& in);
  Status statusLocked(const instance& in) const;
  void writeStarting(std::string_view id, int port);

  Config cfg_;
  Timings t_;
  std::function<std::pair<Entry, bool>(std::string_view)> lookup_;
  std::string os_;
  int64_t ownerPID_ = 0;
  base::Time ownerStarted_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<instance>, std::less<>> insts_;
  // Mirrors whether each helper is active, read without mu_ (the store's
  // owner binding asks it while Start holds mu_).
  struct Activity;
  std::shared_ptr<Activity> activity_;
};

}  // namespace quillmoor::helpers
