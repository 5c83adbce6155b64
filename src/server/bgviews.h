// Background work in the window's picture, and the periodic check of whether
// it has ended.
//
// An agent can leave work running after its turn (a background shell, a
// subagent, a task, a monitor). The session keeps the list; FillBackground
// puts its short views into a pane's state entry, and BackgroundChecks asks
// the model every 15 s which end checks are due and runs them off the loop,
// so reading conversation files never holds the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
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
using BackgroundCheck = std::function<void(base::Clock::WallTime now)>;

class BackgroundChecks {
 public:
  static constexpr std::chrono::seconds kInterval{15};

  // due runs on the loop and names the checks due now.
  BackgroundChecks(Loop& loop, std::function<std::vector<BackgroundCheck>()> due,
                   base::Clock* clock = nullptr);
  // Stops the timer and joins every batch.
  ~BackgroundChecks();
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  void Close();

 private:
  // Sets the next tick on the clock's timer service.
  void Arm();
  // On the loop: asks for the due checks and starts a batch for them.
  void Collect();
  void StartBatch(std::vector<BackgroundCheck> checks);

  // Whether this object still exists, for collect steps waiting on the loop.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };

  Loop& loop_;
  std::function<std::vector<BackgroundCheck>()> due_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  base::Clock& clock_;

  struct Batch {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Batch> batches_;
  bool closed_ = false;
  std::unique_ptr<base::Timer> timer_;  // under mu_
};

}  // namespace quillmoor::server
