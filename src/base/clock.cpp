#include "base/clock.h"

namespace quillmoor::base {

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

FakeClock::FakeClock(WallTime start) : start_(start) {}

Clock::WallTime FakeClock::Now() {
  std::lock_guard lk(mu_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

namespace {
// Where the fake monotonic clock starts: far enough from the epoch that code
// subtracting a few hours from Mono() never goes below it.
constexpr std::chrono::hours kFakeMonoBase{24};
}  // namespace

Clock::MonoTime FakeClock::Mono() {
  std::lock_guard lk(mu_);
  return MonoTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_)) +
         kFakeMonoBase;
}

bool FakeClock::waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token stop, Duration until) {
  ++sleepers_;
  cv_.notify_all();
  bool done = cv_.wait(lk, stop, [&] { return elapsed_ >= until; });
  --sleepers_;
  cv_.notify_all();
  return done;
}

bool FakeClock::Sleep(std::stop_token stop, Duration d) {
  std::unique_lock lk(mu_);
  if (d <= Duration::zero()) return !stop.stop_requested();
  return waitLocked(lk, stop, elapsed_ + d);
}

bool FakeClock::SleepUntil(std::stop_token stop, MonoTime deadline) {
  std::unique_lock lk(mu_);
  const Duration until = deadline.time_since_epoch() - kFakeMonoBase;
  if (elapsed_ >= until) return !stop.stop_requested();
  return waitLocked(lk, stop, until);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

int FakeClock::Sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

Timer::Timer(Clock& clock, Clock::Duration d, std::function<void()> fn)
    : thread_([&clock, deadline = clock.Mono() + d, fn = std::move(fn)](std::stop_token st) {
        if (clock.SleepUntil(st, deadline)) fn();
      }) {}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // stopping from inside the function itself
  } else {
    thread_.join();
  }
}

std::unique_ptr<Timer> AfterFunc(Clock& clock, Clock::Duration d, std::function<void()> fn) {
  return std::make_unique<Timer>(clock, d, std::move(fn));
}

}  // namespace quillmoor::base
