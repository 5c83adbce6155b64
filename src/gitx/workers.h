// How the git layer runs work beside its caller.
//
// The layer never starts threads of its own for short work: it hands jobs to
// the instance's bounded worker pool through a submit function installed at
// start-up (SetSubmitter). A TaskGroup runs jobs beside the caller and is
// waited for; a job that no worker has started by the time the caller waits
// is run by the caller itself, so waiting never depends on room in the pool
// (a job of the pool may use a group without fear of starving it). Without a
// submitter every job runs on the waiting thread.
//
//   gitx::TaskGroup g;
//   g.Go([&] { counts = lineCounts(...); });
//   auto status = readStatus();             // meanwhile
//   g.Wait();
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmoor::gitx {

// Hands a job to the worker pool; false when the pool refuses it (full or closed).
using Submitter = std::function<bool(std::function<void()>)>;

// Installs the pool (empty: none). Safe at any time; jobs already handed over
// are not affected.
void SetSubmitter(Submitter s);
// Hands fn to the pool; false without a pool or when it refuses.
bool Submit(std::function<void()> fn);

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on the pool when it has room; otherwise it waits for Wait.
  void Go(std::function<void()> fn);
  // Runs the jobs nobody started, then waits for the others.
  void Wait();

  // Runs body(i) for i in [0, n) on at most width jobs at once.
  static void ForEach(size_t n, size_t width, const std::function<void(size_t)>& body);

 private:
  struct Job {
    std::atomic<bool> claimed{false};
    std::function<void()> fn;
  };
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  static void runClaimed(const std::shared_ptr<Job>& j, const std::shared_ptr<Done>& d);
  std::vector<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
};

}  // namespace quillmoor::gitx
