// Timers for loops that re-arm themselves every few seconds (a refresh, a
// poll, a save). Each such loop on its own wakes an idle program once per
// period; placed on a common grid they come due together, and the program
// wakes once for all of them.
//
//   timer_ = base::AfterFuncAligned(clock_, 5s, [this] { refresh(); rearm(); });
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace quillmoor::base {

// The multiple of d nearest to deadline (deadline itself when d is not
// positive): a loop re-armed just after its tick keeps its period, and loops
// whose periods divide one another (5 s, 15 s, 30 s) tick in the same wake-up.
Clock::MonoTime AlignedDeadline(Clock::MonoTime deadline, Clock::Duration d);

// The deadline d from now, moved by at most half of d onto the grid of
// AlignedDeadline when the clock aligns loops (Clock::AlignsLoops); for a loop
// that sleeps rather than arming a timer.
Clock::MonoTime NextAligned(Clock& clock, Clock::Duration d);

// AfterFunc, with the deadline of NextAligned.
std::unique_ptr<Timer> AfterFuncAligned(Clock& clock, Clock::Duration d, std::function<void()> fn);

}  // namespace quillmoor::base
