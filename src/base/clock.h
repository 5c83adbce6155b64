// An injectable clock, so that timer-driven behaviour (settles, caches, rate
// limits, retries) is tested on a fake clock without sleeping.
//
// Code that waits asks its Clock: clock.Sleep(stop, 3s) returns false when the
// stop token fired first. AfterFunc runs a function after a delay on its own
// thread unless the returned Timer is stopped or destroyed first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillmoor::base {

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
};

// The machine's clock.
Clock& RealClock();

// A clock that moves only when told. Sleepers wake when Advance passes their
// deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() override;
  MonoTime Mono() override;
  bool Sleep(std::stop_token stop, Duration d) override;
  bool SleepUntil(std::stop_token stop, MonoTime deadline) override;
  using Clock::Sleep;

  void Advance(Duration d);
  // Blocks until at least n threads are sleeping on this clock (for tests that
  // must know a timer is armed before moving time).
  void WaitForSleepers(int n);
  int Sleepers();

 private:
  bool waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token stop, Duration until);
  std::mutex mu_;
  std::condition_variable_any cv_;
  Duration elapsed_{0};
  WallTime start_;
  int sleepers_ = 0;
};

// A function run once after a delay on its own thread; stopping or destroying
// the Timer before then cancels it. The delay counts from construction, so a
// fake clock advanced right after it still fires the timer. Destroying waits
// for a running function, except from inside that function.
class Timer {
 public:
  Timer(Clock& clock, Clock::Duration d, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void Stop();

 private:
  std::jthread thread_;
};

std::unique_ptr<Timer> AfterFunc(Clock& clock, Clock::Duration d, std::function<void()> fn);

}  // namespace quillmoor::base
