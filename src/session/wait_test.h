// Waiting in the pane session's tests: for change notices to be delivered,
// and for a condition that a real process makes true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "session/session.h"

namespace quillmoor::session {

// Waits until every change notice asked for so far has been delivered. Notices
// go out one after another on the program's timer service, so a timer armed
// now on the machine's clock runs after them.
inline void FlushNotices() {
  base::Signal done;
  auto t = base::AfterFunc(base::RealClock(), base::Clock::Duration::zero(), [&] { done.Fire(); });
  done.Wait();
}

// Waits for cond with a generous bound, so slow machines never fail a test
// that is only waiting for a real process.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Waits until the pane's output, read as text (without its controls), holds
// text, then lets the screen rules read all of it. A program's line can reach
// the terminal in two pieces (the line ending is written apart from the
// line), so output seen is not yet output done: a quiet settle armed by the
// first piece and timed before the last one arrived would start over from it.
inline bool WaitForOutput(Session& s, std::string_view text) {
  const bool seen =
      WaitUntil([&] { return s.RecentText(4096).find(text) != std::string::npos; });
  (void)s.ReadScreenTail();
  return seen;
}

// Waits until the fake clock has a timer armed ahead of now (as one that just
// ran arms itself again) and gives how long until it is due.
inline base::Clock::Duration NextTimerRearmed(base::FakeClock& clock) {
  std::optional<base::Clock::Duration> next;
  WaitUntil([&] {
    next = clock.NextTimerIn();
    return next && *next > base::Clock::Duration::zero();
  });
  return next.value_or(base::Clock::Duration::zero());
}

// With a settle of quiet armed on the clock: sets the wall clock back an hour
// and expects the settle to wait the quiet once more, not the hour, and then
// to find the pane idle.
inline void ExpectSettleAfterClockSetBack(base::FakeClock& clock, base::Clock::Duration quiet,
                                          const std::function<bool()>& idle) {
  clock.WaitForSleepers(1);
  clock.SetWallBy(-std::chrono::hours(1));
  clock.Advance(quiet);
  const auto next = NextTimerRearmed(clock);
  EXPECT_GT(next, base::Clock::Duration::zero());
  EXPECT_LE(next, quiet);
  clock.Advance(quiet);
  EXPECT_TRUE(WaitUntil(idle));
}

}  // namespace quillmoor::session
