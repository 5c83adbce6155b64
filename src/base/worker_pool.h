// The instance's one pool of worker threads for short blocking jobs: listing a
// folder, reading recents, storing a picture, a key command, typing a prompt,
// ending a process tree, a git command. The thread count is fixed when the
// pool is made, so the number of threads never grows with windows, sockets or
// use; jobs beyond the queue bound are refused (Submit answers false) and the
// caller tells the user plainly (kBusyText) instead of piling up work.
//
//   base::WorkerPool pool({.threads = 8, .queue = 256});
//   if (!pool.Submit([=] { ListFolder(path); }, "listing a folder"))
//     Notify(base::WorkerPool::kBusyText);
//
// A Sequence runs its jobs one at a time, in the order posted, on the pool's
// threads: a control window's commands, a terminal socket's typing. Its posts
// are not refused while the pool is open: its owner bounds them itself (a
// socket stops reading while its sequence has work waiting).
//
//   auto seq = pool.NewSequence("handling a window's commands");
//   seq->Post([=] { Dispatch(cmd); });
//
// An exception escaping a job is caught at the thread's top, written to
// error.log as a panic under the job's label, and the thread goes on. A job
// that is dropped unrun (the pool closed) is destroyed, so owners that count
// their jobs with an RAII guard captured in the job always see the count fall.
// Jobs must not wait for other jobs of the same pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmoor::base {

class WorkerPool {
 public:
  struct Options {
    int threads = 8;
    // Jobs (not sequences) waiting for a thread beyond which Submit refuses.
    size_t queue = 256;
  };
  // What a window is told when its job was refused.
  static constexpr std::string_view kBusyText =
      "Quillmoor is busy with too much background work; try again in a moment";

  class Sequence;
  class Lane;

  explicit WorkerPool(Options opts);
  WorkerPool() : WorkerPool(Options{}) {}
  // Closes.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; false when the queue is full or the pool is closed (the job
  // is then destroyed unrun before Submit returns).
  [[nodiscard]] bool Submit(std::function<void()> job,
                            std::string_view label = "running a background job");
  // A new, empty sequence whose failures are reported under label.
  std::shared_ptr<Sequence> NewSequence(std::string label);

  // Stops taking jobs, drops the queued ones and joins the threads once their
  // running jobs end. Idempotent; must not be called from a job.
  void Close();

  size_t threads() const { return threads_.size(); }
  // Jobs and sequences waiting for a thread (for tests and benchmarks).
  size_t waiting() const;

 private:
  struct Item {
    std::function<void()> job;      // a plain job, or
    std::shared_ptr<Sequence> seq;  // a sequence's turn
    std::string label;
  };
  void work();
  bool schedule(std::shared_ptr<Sequence> seq);
  static void run(const std::function<void()>& fn, std::string_view label);

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t jobs_waiting_ = 0;  // plain jobs among items_
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

class WorkerPool::Sequence : public std::enable_shared_from_this<WorkerPool::Sequence> {
 public:
  // Queues fn after the sequence's earlier jobs; false (fn destroyed unrun)
  // when the pool is closed.
  bool Post(std::function<void()> fn);
  // Jobs posted and not yet finished.
  size_t pending() const;

 private:
  friend class WorkerPool;
  Sequence(WorkerPool& pool, std::string label) : pool_(pool), label_(std::move(label)) {}
  // Runs the next job; true when more are waiting (the sequence goes back in line).
  bool runOne();

  WorkerPool& pool_;
  const std::string label_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;  // in the pool's line or running
};

// Jobs of one kind that may run for seconds (git), at most width of them on
// the pool's threads at once, so that they never take every thread from the
// jobs that must stay quick (a window's commands). The rest wait in order,
// up to queue of them; Submit refuses beyond that or when the pool does.
// The lane may go before its jobs do.
//
//   auto git = std::make_shared<base::WorkerPool::Lane>(pool, 4, 256, "git work");
//   if (!git->Submit([=] { ReadBranch(dir); })) ReadBranch(dir);
class WorkerPool::Lane {
 public:
  Lane(WorkerPool& pool, size_t width, size_t queue, std::string label);
  [[nodiscard]] bool Submit(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace quillmoor::base
