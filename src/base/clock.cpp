#include "base/clock.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "base/thread_name.h"

namespace quillmoor::base {

namespace clock_internal {

struct TimerEntry {
  enum class State { kPending, kRunning, kDone, kCancelled };
  Clock::MonoTime deadline;
  uint64_t seq = 0;
  std::function<void()> fn;
  State state = State::kPending;
};

// The deadline queue of one clock and the loop its timer thread runs. Every
// field is guarded by mu; cv wakes the timer thread (a new entry, time moved,
// stop) and the callers of Stop waiting for a function to finish. Functions
// run with mu released.
class TimerQueue {
 public:
  virtual ~TimerQueue() = default;

  std::shared_ptr<TimerEntry> Add(Clock::Duration d, std::function<void()> fn) {
    auto e = std::make_shared<TimerEntry>();
    e->fn = std::move(fn);
    std::lock_guard lk(mu);
    e->deadline = nowLocked() + d;
    e->seq = ++next_seq_;
    pending_.emplace(Key{e->deadline, e->seq}, e);
    ++generation_;
    cv.notify_all();
    return e;
  }

  bool Stop(const std::shared_ptr<TimerEntry>& e) {
    std::function<void()> dropped;  // destroyed after mu is released
    std::unique_lock lk(mu);
    const bool on_timer_thread = std::this_thread::get_id() == thread_id_;
    if (e->state == TimerEntry::State::kPending) {
      // A due entry is left to run unless nothing will run it, or the caller
      // is the timer thread itself and would wait for itself.
      if (nowLocked() < e->deadline || on_timer_thread || stopped_) {
        pending_.erase(Key{e->deadline, e->seq});
        e->state = TimerEntry::State::kCancelled;
        dropped = std::move(e->fn);
        ++generation_;
        cv.notify_all();
        lk.unlock();
        return true;
      }
    }
    if (on_timer_thread) return false;  // from inside the function
    cv.wait(lk, [&] {
      return e->state == TimerEntry::State::kDone || e->state == TimerEntry::State::kCancelled ||
             (stopped_ && e->state == TimerEntry::State::kPending);
    });
    if (e->state == TimerEntry::State::kPending) {
      pending_.erase(Key{e->deadline, e->seq});
      e->state = TimerEntry::State::kCancelled;
      dropped = std::move(e->fn);
      lk.unlock();
      return true;
    }
    return false;
  }

  void Run(std::stop_token st) {
    std::unique_lock lk(mu);
    thread_id_ = std::this_thread::get_id();
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        const uint64_t g = generation_;
        cv.wait(lk, st, [&] { return generation_ != g; });
        continue;
      }
      auto it = pending_.begin();
      if (nowLocked() < it->second->deadline) {
        waitLocked(lk, st, it->second->deadline, generation_);
        continue;
      }
      auto e = it->second;
      pending_.erase(it);
      e->state = TimerEntry::State::kRunning;
      auto fn = std::move(e->fn);
      cv.notify_all();  // the number of armed timers changed
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      e->state = TimerEntry::State::kDone;
      cv.notify_all();
    }
    stopped_ = true;
    cv.notify_all();
  }

  // Armed timers; mu held.
  int armedLocked() const { return static_cast<int>(pending_.size()); }
  // The deadline of the first armed timer; mu held.
  std::optional<Clock::MonoTime> firstDeadlineLocked() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first.deadline;
  }

  std::mutex mu;
  std::condition_variable_any cv;

 protected:
  // This clock's monotonic time; mu held.
  virtual Clock::MonoTime nowLocked() = 0;
  // Waits until deadline, a change of the queue (generation moved from g) or
  // stop; mu held.
  virtual void waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token st,
                          Clock::MonoTime deadline, uint64_t g) = 0;

  uint64_t generation_ = 0;

 private:
  struct Key {
    Clock::MonoTime deadline;
    uint64_t seq;
    bool operator<(const Key& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  std::map<Key, std::shared_ptr<TimerEntry>> pending_;
  uint64_t next_seq_ = 0;
  std::thread::id thread_id_;
  bool stopped_ = false;  // the timer thread has ended: nothing runs any more
};

namespace {

class RealQueue final : public TimerQueue {
 protected:
  Clock::MonoTime nowLocked() override { return std::chrono::steady_clock::now(); }
  void waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token st, Clock::MonoTime deadline,
                  uint64_t g) override {
    cv.wait_until(lk, st, deadline, [&] { return generation_ != g; });
  }
};

// The program's timer service: created with the first timer on the machine's
// clock, its thread joined at exit. Timers hold the queue, so one destroyed
// after that finds it still there (and nothing running it).
struct RealService {
  std::shared_ptr<RealQueue> queue = std::make_shared<RealQueue>();
  std::jthread thread{[q = queue](std::stop_token st) {
    NameThisThread("qm-timers");
    q->Run(st);
  }};
};

}  // namespace

// The fake clock's time and sleepers live here, beside its timers, under the
// queue's lock, so that Advance, the sleepers and the timer thread see one time.
class FakeQueue final : public TimerQueue {
 public:
  explicit FakeQueue(Clock::WallTime start) : start(start) {}

  // Where the fake monotonic clock starts: far enough from the epoch that code
  // subtracting a few hours from Mono() never goes below it.
  static constexpr std::chrono::hours kMonoBase{24};

  Clock::MonoTime monoLocked() const {
    return Clock::MonoTime(
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed)) +
           kMonoBase;
  }

  bool sleepLocked(std::unique_lock<std::mutex>& lk, std::stop_token stop, Clock::Duration until) {
    ++sleepers;
    cv.notify_all();
    bool done = cv.wait(lk, stop, [&] { return elapsed >= until; });
    --sleepers;
    cv.notify_all();
    return done;
  }

  Clock::Duration elapsed{0};
  Clock::Duration wall_step{0};  // how far the wall clock was set, beyond elapsed
  Clock::WallTime start;
  int sleepers = 0;

 protected:
  Clock::MonoTime nowLocked() override { return monoLocked(); }
  void waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token st, Clock::MonoTime deadline,
                  uint64_t g) override {
    cv.wait(lk, st, [&] { return generation_ != g || monoLocked() >= deadline; });
  }
};

}  // namespace clock_internal

using clock_internal::FakeQueue;

std::shared_ptr<clock_internal::TimerQueue> Clock::timerQueue() {
  static clock_internal::RealService service;
  return service.queue;
}

namespace {
class Real : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::stop_token stop, Duration d) override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    auto deadline = std::chrono::steady_clock::now() + d;
    return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};
}  // namespace

Clock& RealClock() {
  static Real c;
  return c;
}

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<FakeQueue>(start)) {}

FakeClock::~FakeClock() = default;  // thread_ is joined first, then state_ let go

Clock::WallTime FakeClock::Now() {
  std::lock_guard lk(state_->mu);
  return state_->start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             state_->elapsed + state_->wall_step);
}

Clock::MonoTime FakeClock::Mono() {
  std::lock_guard lk(state_->mu);
  return state_->monoLocked();
}

bool FakeClock::Sleep(std::stop_token stop, Duration d) {
  std::unique_lock lk(state_->mu);
  if (d <= Duration::zero()) return !stop.stop_requested();
  return state_->sleepLocked(lk, stop, state_->elapsed + d);
}

bool FakeClock::SleepUntil(std::stop_token stop, MonoTime deadline) {
  std::unique_lock lk(state_->mu);
  const Duration until = deadline.time_since_epoch() - FakeQueue::kMonoBase;
  if (state_->elapsed >= until) return !stop.stop_requested();
  return state_->sleepLocked(lk, stop, until);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(state_->mu);
  state_->elapsed += d;
  state_->cv.notify_all();
}

bool FakeClock::WaitForSleepers(int n, Duration bound) {
  std::unique_lock lk(state_->mu);
  auto have = [&] { return state_->sleepers + state_->armedLocked(); };
  if (state_->cv.wait_for(lk, bound, [&] { return have() >= n; })) return true;
  std::fprintf(
      stderr, "FakeClock: gave up after %lld ms waiting for %d sleepers; %d wait\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()),
      n, have());
  return false;
}

void FakeClock::SetWallBy(Duration d) {
  std::lock_guard lk(state_->mu);
  state_->wall_step += d;
}

std::optional<Clock::Duration> FakeClock::NextTimerIn() {
  std::lock_guard lk(state_->mu);
  auto first = state_->firstDeadlineLocked();
  if (!first) return std::nullopt;
  return *first - state_->monoLocked();
}

int FakeClock::Sleepers() {
  std::lock_guard lk(state_->mu);
  return state_->sleepers + state_->armedLocked();
}

std::shared_ptr<clock_internal::TimerQueue> FakeClock::timerQueue() {
  std::call_once(thread_once_, [this] {
    thread_ = std::jthread([q = state_](std::stop_token st) { q->Run(st); });
  });
  return state_;
}

Timer::Timer(Clock& clock, Clock::Duration d, std::function<void()> fn)
    : queue_(clock.timerQueue()), entry_(queue_->Add(d, std::move(fn))) {}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return queue_->Stop(entry_); }

std::unique_ptr<Timer> AfterFunc(Clock& clock, Clock::Duration d, std::function<void()> fn) {
  return std::make_unique<Timer>(clock, d, std::move(fn));
}

}  // namespace quillmoor::base
