// One instance per user: the start lock that puts concurrent starts in line,
// finding the running instance through its record, joining it (handing over
// the start directory and opening a window onto it), and stopping it for
// -quit. Every conversation with the running instance goes over its loopback
// window server, addressed by the URL and token of instance.json; no failure
// text built from such a request ever shows the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/instance.h"

namespace quillmoor::cmd {

// -quit found no instance.
extern const base::Error kErrNoRunning;
// The recorded instance is alive but could not be asked; the start stops.
extern const base::Error kErrNotAnswering;

// What the instance API tells a second start (the window server's /health).
struct Health {
  int64_t pid = 0;  // 0 when the answer carried none
};

// The running instance's API as a second start and -quit use it. Each call
// has its own time bound; the failures are told apart by the predicates below.
struct InstanceApi {
  // GET /health, asked again every 250 ms for up to 5 s while the instance
  // answers "not ready".
  std::function<base::Result<Health>(const store::Instance&)> probe;
  // One GET /health.
  std::function<base::Result<Health>(const store::Instance&)> probe_once;
  // POST /open with the directory.
  std::function<base::Status(const store::Instance&, const std::string& dir)> open;
  // POST /window: a one-time window link.
  std::function<base::Result<std::string>(const store::Instance&)> window_url;
  // The base address of the instance's page (its own loopback address).
  std::function<base::Result<std::string>(const store::Instance&)> page_base;
  // POST /quit, then waits until it stops answering and process pid ends.
  std::function<base::Status(const store::Instance&, int64_t pid)> quit;

  // Failure kinds.
  std::function<bool(const base::Error&)> refused;           // nothing listens there
  std::function<bool(const base::Error&)> not_ready;         // answered, but not ready
  std::function<bool(const base::Error&)> not_the_instance;  // something else answers
  std::function<bool(const base::Error&)> no_window_links;   // no /window route
};

// The API of the window server's client (set up in instance_api.cpp).
const InstanceApi& DefaultInstanceApi();

// Operations a test or a platform may replace as a whole.
struct JoinOps {
  InstanceApi api;
  // false for this process's own record; else whether the process still runs.
  std::function<bool(const store::Instance&)> instance_alive;
  std::function<base::Result<std::optional<store::Instance>>()> load;
  std::function<base::Status()> clear;
  // Opens a window on the link and runs it until it closes; the window's own
  // failure when it could not be opened (second: true when it opened).
  std::function<std::pair<base::Status, bool>(const std::string& link)> open_window;
  std::function<base::Status(const std::string& link)> open_browser;
  std::function<void(std::chrono::milliseconds)> sleep;
};
JoinOps DefaultJoinOps();

using Sayer = std::function<void(const std::string&)>;

// Waits up to limit for the start lock (a try every 50 ms); the release
// operation it answers may be called any number of times. After the limit it
// tells say and carries on without the lock.
std::function<void()> HoldStartLock(std::chrono::milliseconds limit, const Sayer& say);

// The live instance, if any: its record (none when there is none).
base::Result<std::optional<store::Instance>> RunningInstance(const JoinOps& ops);

// Runs RunningInstance and decides what its failure means: kErrNotAnswering
// stops the start; any other failure is said and a new instance starts.
base::Result<std::optional<store::Instance>> JoinRunning(const JoinOps& ops, const Sayer& say);

// Joins the running instance: hands over dir (when not empty), then prints
// its address (print_only) or opens a window onto it until that closes.
base::Status Attach(const JoinOps& ops, const store::Instance& rec, const std::string& dir,
                    bool print_only);

// The whole -quit.
base::Status QuitRunning(const JoinOps& ops);
base::Status QuitRunning();

// "the Quillmoor at <host:port> (process N) did not answer within N s; ..."
base::Error NotAnswering(const store::Instance& rec, std::chrono::nanoseconds spent);

}  // namespace quillmoor::cmd
