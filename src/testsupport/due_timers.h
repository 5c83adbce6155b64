// Waiting for a fake clock's timers that are due.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace quillmoor::testsupport {

// Blocks until every timer of clock due now has run (timers run one at a
// time, in the order of their deadlines), for tests that look at what a timer
// left behind. Gives up after bound of real time, says so on standard error
// and returns false.
bool WaitForDueTimers(base::FakeClock& clock,
                      base::Clock::Duration bound = std::chrono::seconds(30));

}  // namespace quillmoor::testsupport
