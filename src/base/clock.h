// An injectable clock, so that timer-driven behaviour (settles, caches, rate
// limits, retries) is tested on a fake clock without sleeping.
//
// Code that waits asks its Clock: clock.Sleep(stop, 3s) returns false when the
// stop token fired first. AfterFunc runs a function after a delay on the
// clock's timer service: one thread with a deadline queue for the machine's
// clock (shared by the whole program), one per FakeClock in tests. Timer
// functions therefore run one after another on that thread: they must be short
// and must never wait for another timer; longer work is posted elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace quillmoor::base {

namespace clock_internal {
class TimerQueue;
class FakeQueue;
struct TimerEntry;
}  // namespace clock_internal

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Mono() = 0;
  // Waits d, or less when stop is requested; true when the full time passed.
  virtual bool Sleep(std::stop_token stop, Duration d) = 0;
  bool Sleep(Duration d) { return Sleep(std::stop_token{}, d); }
  // Waits until Mono() reaches deadline, or less when stop is requested; true
  // when the deadline was reached. A deadline taken before a wait starts stays
  // fixed however late the wait begins.
  virtual bool SleepUntil(std::stop_token stop, MonoTime deadline) {
    return Sleep(stop, deadline - Mono());
  }
  // Whether loops that re-arm themselves may move their deadlines onto a
  // common grid (base::AlignedDeadline) so that they wake the program
  // together. A clock that moves only when told keeps their exact delays.
  virtual bool AlignsLoops() const { return true; }

 protected:
  friend class Timer;
  // The service that runs this clock's timers. The default is the program's
  // real-time service; a clock that keeps its own time overrides it.
  virtual std::shared_ptr<clock_internal::TimerQueue> timerQueue();
};

// The machine's clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers and timers wake when Advance
// passes their deadline; timers run on the clock's own timer thread, which the
// clock joins when it is destroyed.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() override;
  MonoTime Mono() override;
  bool Sleep(std::stop_token stop, Duration d) override;
  bool SleepUntil(std::stop_token stop, MonoTime deadline) override;
  using Clock::Sleep;
  // Tests move time by a loop's delay alone.
  bool AlignsLoops() const override { return false; }

  void Advance(Duration d);
  // Sets the wall clock by d, as a user or a time service may, leaving the
  // monotonic clock, the sleepers and the timers where they are.
  void SetWallBy(Duration d);
  // How long until the first armed timer is due (0 or less once it is due and
  // not yet taken to run); nullopt with no timer armed.
  std::optional<Duration> NextTimerIn();
  // Blocks until at least n sleepers wait on this clock (threads in Sleep or
  // SleepUntil, and armed timers), for tests that must know a wait began
  // before moving time. Gives up after bound of real time, says so on standard
  // error and returns false, so that a broken test fails instead of hanging.
  bool WaitForSleepers(int n, Duration bound = std::chrono::seconds(30));
  // Threads sleeping on this clock plus timers armed on it.
  int Sleepers();

 protected:
  std::shared_ptr<clock_internal::TimerQueue> timerQueue() override;

 private:
  std::shared_ptr<clock_internal::FakeQueue> state_;
  std::once_flag thread_once_;
  std::jthread thread_;  // the timer thread; started with the first timer
};

// A function run once after a delay on the clock's timer service; stopping or
// destroying the Timer before then cancels it. The delay counts from
// construction, so a fake clock advanced right after it still fires the timer.
// Once the delay has passed the function is as good as started: Stop and the
// destructor then wait for it to finish, except from inside the function
// itself (a function may stop or destroy its own Timer).
class Timer {
 public:
  Timer(Clock& clock, Clock::Duration d, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // True when this call kept the function from running.
  bool Stop();

 private:
  std::shared_ptr<clock_internal::TimerQueue> queue_;
  std::shared_ptr<clock_internal::TimerEntry> entry_;
};

std::unique_ptr<Timer> AfterFunc(Clock& clock, Clock::Duration d, std::function<void()> fn);

}  // namespace quillmoor::base
