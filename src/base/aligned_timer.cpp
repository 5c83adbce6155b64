/*
 * Rounds the deadlines of repeating loops to multiples of their period, on clocks that ask for it.
 */
#include "base/aligned_timer.h"

namespace quillmoor::base {

Clock::MonoTime AlignedDeadline(Clock::MonoTime deadline, Clock::Duration d) {
  const auto step = std::chrono::duration_cast<Clock::MonoTime::duration>(d);
  if (step <= Clock::MonoTime::duration::zero()) return deadline;
  const auto at = deadline.time_since_epoch();
  // Adding half a step before the whole-number division rounds to the nearest multiple, ties
  // upward: with a 5,000 ms step, 12,499 gives 10,000 and 12,500 gives 15,000.
  return Clock::MonoTime(((at + step / 2) / step) * step);
}

Clock::MonoTime NextAligned(Clock& clock, Clock::Duration d) {
  const Clock::MonoTime at = clock.Mono() + d;
  return clock.AlignsLoops() ? AlignedDeadline(at, d) : at;
}

std::unique_ptr<Timer> AfterFuncAligned(Clock& clock, Clock::Duration d, std::function<void()> fn) {
  if (!clock.AlignsLoops()) return AfterFunc(clock, d, std::move(fn));
  const Clock::MonoTime now = clock.Mono();
  // AfterFunc takes a delay, so the aligned deadline is turned back into one.
  return AfterFunc(clock, AlignedDeadline(now + d, d) - now, std::move(fn));
}

}  // namespace quillmoor::base
