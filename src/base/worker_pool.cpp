/*
 * Runs jobs on a fixed set of threads fed from one locked queue, whose items are plain jobs or a
 * sequence's turn. A worker runs the front item outside the lock; a sequence with more to do goes
 * back to the end of the line, so it cannot keep a thread from the others. While the pool is open
 * a sequence has at most one turn in line or running, which keeps its jobs in order. A lane passes
 * on its slot when a job is destroyed, run or not.
 */
#include "base/worker_pool.h"

#include "base/errorlog.h"
#include "base/thread_name.h"

namespace quillmoor::base {

WorkerPool::WorkerPool(Options opts) : opts_(opts) {
  const int n = opts_.threads < 1 ? 1 : opts_.threads;
  threads_.reserve(static_cast<size_t>(n));
  // The threads use the lock and the queue at once; threads_ is declared last, so those members
  // already exist.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> job, std::string_view label) {
  if (!job) return false;
  {
    std::lock_guard lk(mu_);
    // Only plain jobs still waiting count against the bound, not running ones or sequence turns:
    // with a queue of 256, the 257th waiting job is refused.
    if (!closed_ && jobs_waiting_ < opts_.queue) {
      items_.push_back(Item{std::move(job), nullptr, std::string(label)});
      ++jobs_waiting_;
      cv_.notify_one();
      return true;
    }
  }
  // A lane's job submits its successor from a destructor, which takes mu_ again and would deadlock
  // under the lock.
  return false;  // job is destroyed here, outside the lock
}

std::shared_ptr<WorkerPool::Sequence> WorkerPool::NewSequence(std::string label) {
  // make_shared could not reach the private constructor.
  return std::shared_ptr<Sequence>(new Sequence(*this, std::move(label)));
}

bool WorkerPool::schedule(std::shared_ptr<Sequence> seq) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  items_.push_back(Item{nullptr, std::move(seq), {}});
  cv_.notify_one();
  return true;
}

void WorkerPool::Close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lk(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
    // Swapped out so that the jobs die after mu_ is released; their destructors may call Submit.
    dropped.swap(items_);
    jobs_waiting_ = 0;
    cv_.notify_all();
  }
  for (Item& it : dropped) {
    if (!it.seq) continue;
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk(it.seq->mu_);
      jobs.swap(it.seq->jobs_);
      it.seq->scheduled_ = false;
    }
  }
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t WorkerPool::waiting() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void WorkerPool::run(const std::function<void()>& fn, std::string_view label) {
  try {
    fn();
  } catch (...) {
    // The thread's top: whatever escaped is reported and the thread goes on.
    try {
      // A throw from the logging is swallowed too, since leaving the thread function would call
      // std::terminate.
      LogPanic(label, CurrentExceptionText());
    } catch (...) {
    }
  }
}

void WorkerPool::work() {
  NameThisThread("qm-worker");
  for (;;) {
    // Declared inside the loop, so a job and its captures are gone before the thread waits again.
    Item it;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
      if (closed_) return;
      it = std::move(items_.front());
      items_.pop_front();
      if (!it.seq) --jobs_waiting_;
    }
    if (it.seq) {
      if (it.seq->runOne()) {
        // The turn is out of items_ here, so Close cannot find these jobs and they are dropped on
        // the spot.
        if (!schedule(it.seq)) {
          std::lock_guard lk(it.seq->mu_);
          it.seq->jobs_.clear();
          it.seq->scheduled_ = false;
        }
      }
    } else {
      run(it.job, it.label);
    }
  }
}

bool WorkerPool::Sequence::Post(std::function<void()> fn) {
  if (!fn) return false;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    // Only a post that finds the sequence idle puts it in line: three quick posts queue one turn,
    // and the worker queues the next after each job.
    if (!scheduled_) scheduled_ = start = true;
  }
  if (!start) return true;
  if (pool_.schedule(shared_from_this())) return true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(jobs_);
    scheduled_ = false;
  }
  return false;
}

size_t WorkerPool::Sequence::pending() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

bool WorkerPool::Sequence::runOne() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (jobs_.empty()) {
      scheduled_ = false;
      return false;
    }
    // The emptied entry stays at the front while the job runs, so pending() still counts it.
    fn = std::move(jobs_.front());
  }
  WorkerPool::run(fn, label_);
  // Destroys the captures before the lock is taken, as one of them may post to this sequence.
  fn = nullptr;
  std::lock_guard lk(mu_);
  if (!jobs_.empty()) jobs_.pop_front();
  if (jobs_.empty()) {
    scheduled_ = false;
    return false;
  }
  return true;
}

struct WorkerPool::Lane::State : std::enable_shared_from_this<State> {
  WorkerPool& pool;
  const size_t width, queue;
  const std::string label;
  std::mutex mu;
  size_t running = 0;  // jobs handed to the pool
  std::deque<std::function<void()>> waiting;

  // A width of 0 becomes 1; otherwise jobs would wait for an end that never comes.
  State(WorkerPool& p, size_t w, size_t q, std::string l)
      : pool(p), width(w == 0 ? 1 : w), queue(q), label(std::move(l)) {}

  // Hands job to the pool; its end hands over the next one waiting.
  bool start(std::function<void()> job) {
    // Runs once, when the job is over or dropped unrun: the lane's count
    // falls, or its next job goes.
    struct Next {
      explicit Next(std::shared_ptr<State> s) : st(std::move(s)) {}
      Next(const Next&) = delete;
      Next& operator=(const Next&) = delete;
      ~Next() { st->finished(); }
      std::shared_ptr<State> st;
    };
    // std::function needs a copyable callable, so the guard sits behind a shared_ptr and fires
    // when the last copy goes. It also keeps the state alive after the lane.
    return pool.Submit(
        [job = std::move(job), next = std::make_shared<Next>(shared_from_this())] { job(); },
        label);
  }

  // A slot handed on leaves running unchanged. With width 2 and three jobs, the first end starts
  // the third at running 2, and the next two ends bring it to 0.
  void finished() {
    std::function<void()> job;
    {
      std::lock_guard lk(mu);
      if (waiting.empty()) {
        --running;
        return;
      }
      job = std::move(waiting.front());
      waiting.pop_front();
    }
    // Refused (the pool closes): the job is dropped as the pool drops its
    // own, and its guard has handed the slot on already.
    (void)start(std::move(job));
  }
};

WorkerPool::Lane::Lane(WorkerPool& pool, size_t width, size_t queue, std::string label)
    : st_(std::make_shared<State>(pool, width, queue, std::move(label))) {}

bool WorkerPool::Lane::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->running >= st_->width) {
      if (st_->waiting.size() >= st_->queue) return false;
      st_->waiting.push_back(std::move(job));
      return true;
    }
    // Counted under the lock before the pool is asked, so two callers cannot both take the last
    // slot.
    ++st_->running;
  }
  // A refused job's guard gives the slot back as the job is dropped.
  return st_->start(std::move(job));
}

}  // namespace quillmoor::base
