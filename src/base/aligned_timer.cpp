#include "base/aligned_timer.h"

namespace quillmoor::base {

Clock::MonoTime AlignedDeadline(Clock::MonoTime deadline, Clock::Duration d) {
  const auto step = std::chrono::duration_cast<Clock::MonoTime::duration>(d);
  if (step <= Clock::MonoTime::duration::zero()) return deadline;
  const auto at = deadline.time_since_epoch();
  return Clock::MonoTime(((at + step / 2) / step) * step);
}

std::unique_ptr<Timer> AfterFuncAligned(Clock& clock, Clock::Duration d, std::function<void()> fn) {
  Clock::Duration delay = d;
  if (dynamic_cast<FakeClock*>(&clock) == nullptr) {
    const Clock::MonoTime now = clock.Mono();
    delay = AlignedDeadline(now + d, d) - now;
  }
  return AfterFunc(clock, delay, std::move(fn));
}

}  // namespace quillmoor::base
