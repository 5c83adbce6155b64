/*
 * Runs jobs on a borrowed pool or, failing that, on the thread that waits. Go offers a job to the
 * pool and also keeps it in jobs_; whichever of the pool and Wait first sets its claimed flag runs
 * it, and Wait returns once the running count is zero.
 */
#include "gitx/workers.h"

#include "base/worker_pool.h"

namespace quillmoor::gitx {

Submitter OnPool(base::WorkerPool* pool) {
  if (pool == nullptr) return {};
  return [pool](std::function<void()> fn) { return pool->Submit(std::move(fn), "git work"); };
}

bool Submit(const Submitter& pool, std::function<void()> fn) {
  return pool && pool(std::move(fn));
}

void TaskGroup::runClaimed(const std::shared_ptr<Job>& j, const std::shared_ptr<Done>& d) {
  struct End {
    Done* d;
    ~End() {
      std::lock_guard lk(d->mu);
      --d->running;
      d->cv.notify_all();
    }
  } end{d.get()};
  // Declared after end, so fn and its captures are destroyed before the count drops and Wait can
  // return.
  auto fn = std::move(j->fn);
  fn();
}

void TaskGroup::Go(std::function<void()> fn) {
  auto j = std::make_shared<Job>();
  j->fn = std::move(fn);
  jobs_.push_back(j);
  {
    std::lock_guard lk(done_->mu);
    ++done_->running;  // until whoever runs it has finished
  }
  auto d = done_;
  (void)Submit(pool_, [j, d] {
    if (!j->claimed.exchange(true)) runClaimed(j, d);
  });
}

void TaskGroup::Wait() {
  for (auto& j : jobs_) {
    if (!j->claimed.exchange(true)) runClaimed(j, done_);
  }
  jobs_.clear();
  std::unique_lock lk(done_->mu);
  done_->cv.wait(lk, [&] { return done_->running == 0; });
}

void TaskGroup::ForEach(const Submitter& pool, size_t n, size_t width,
                        const std::function<void(size_t)>& body) {
  if (n == 0) return;
  auto next = std::make_shared<std::atomic<size_t>>(0);
  TaskGroup g(pool);
  for (size_t w = 0; w < std::min(n, width == 0 ? 1 : width); ++w) {
    // Capturing body by reference holds because Wait ends before ForEach returns; a pool callback
    // arriving later finds its job claimed.
    g.Go([next, n, &body] {
      for (size_t i = next->fetch_add(1); i < n; i = next->fetch_add(1)) body(i);
    });
  }
  g.Wait();
}

}  // namespace quillmoor::gitx
