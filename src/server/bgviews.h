// Background work in the window's picture, and the periodic check of whether
// it has ended.
//
// An agent can leave work running after its turn (a background shell, a
// subagent, a task, a monitor). The session keeps the list; FillBackground
// puts its short views into a pane's state entry, and BackgroundChecks asks
// the model every 15 s which end checks are due and runs them on the
// instance's worker pool, so reading conversation files never holds the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/worker_pool.h"
#include "session/session.h"

namespace quillmoor::server {

class Loop;
struct PaneView;

// Fills background, backgroundWork, backgroundEnded and backgroundUnverified
// of a pane's entry: only when the task count is above 0 or either list has an
// item; at most the first 8 running and the last 8 ended items.
void FillBackground(PaneView& v, int tasks, int verified,
                    const std::vector<session::BackgroundWork>& running,
                    const std::vector<session::BackgroundEnded>& ended);

// One due end check, run off the loop with the time taken just before it.
struct BackgroundCheck {
  std::function<void(base::Clock::WallTime now)> run;
  // Called instead when the check will not run (the server closing, a busy
  // pool), so that its pane is not left marked as being checked.
  std::function<void()> skip;
};

class BackgroundChecks {
 public:
  static constexpr std::chrono::seconds kInterval{15};

  // due runs on the loop and names the checks due now; each batch of them
  // runs as one job of workers.
  BackgroundChecks(Loop& loop, base::WorkerPool& workers,
                   std::function<std::vector<BackgroundCheck>()> due,
                   base::Clock* clock = nullptr);
  // Closes.
  ~BackgroundChecks();
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  // Stops the timer, lets a running batch stop after its current check and
  // waits for it; batches still queued in the pool run nothing.
  void Close();

 private:
  // Sets the next tick on the clock's timer service.
  void Arm();
  // On the loop: asks for the due checks and queues a batch for them.
  void Collect();
  void StartBatch(std::vector<BackgroundCheck> checks);

  // Whether this object still exists, for collect steps waiting on the loop.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };
  // Batches queued or running, counted by a guard each job holds, so that a
  // job the pool drops unrun counts down too.
  struct Batches {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;
    std::atomic<bool> stop{false};
  };

  Loop& loop_;
  base::WorkerPool& workers_;
  std::function<std::vector<BackgroundCheck>()> due_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::shared_ptr<Batches> batches_ = std::make_shared<Batches>();
  base::Clock& clock_;

  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<base::Timer> timer_;  // under mu_
};

}  // namespace quillmoor::server
