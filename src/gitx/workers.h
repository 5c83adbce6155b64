// How the git layer runs work beside its caller.
//
// The layer never starts threads of its own for short work: it hands jobs to
// the bounded worker pool its caller lends it (Ctx::workers, or a Submitter
// given to a TaskGroup). A TaskGroup runs jobs beside the caller and is
// waited for; a job that no worker has started by the time the caller waits
// is run by the caller itself, so waiting never depends on room in the pool
// (a job of the pool may use a group without fear of starving it). Without a
// pool every job runs on the waiting thread.
//
//   gitx::TaskGroup g(ctx.workers);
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

#include "gitx/run.h"

namespace quillmoor::base {
class WorkerPool;
}

namespace quillmoor::gitx {

// The layer's view of a worker pool (null: none). The pool must outlive
// every call given the result.
Submitter OnPool(base::WorkerPool* pool);

// Hands fn to pool; false without a pool or when it refuses.
bool Submit(const Submitter& pool, std::function<void()> fn);

class TaskGroup {
 public:
  // pool may be empty: the jobs then run in Wait.
  explicit TaskGroup(Submitter pool) : pool_(std::move(pool)) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on the pool when it has room; otherwise it waits for Wait.
  void Go(std::function<void()> fn);
  // Runs the jobs nobody started, then waits for the others.
  void Wait();

  // Runs body(i) for i in [0, n) on at most width jobs at once.
  static void ForEach(const Submitter& pool, size_t n, size_t width,
                      const std::function<void(size_t)>& body);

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
  Submitter pool_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
};

}  // namespace quillmoor::gitx
