/*
 * Queues a zero-delay marker timer behind those already due and waits for its callback.
 */
#include "testsupport/due_timers.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quillmoor::testsupport {

bool WaitForDueTimers(base::FakeClock& clock, base::Clock::Duration bound) {
  struct Ran {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
  };
  // The callback holds its own reference, so the state lasts as long as either side needs it.
  auto r = std::make_shared<Ran>();
  // Due at the clock's present time, after every timer due before it.
  base::Timer marker(clock, base::Clock::Duration::zero(), [r] {
    std::lock_guard lk(r->mu);
    r->ran = true;
    r->cv.notify_all();
  });
  // Declared after marker, so mu is released before the timer is destroyed.
  std::unique_lock lk(r->mu);
  if (r->cv.wait_for(lk, bound, [&] { return r->ran; })) return true;
  std::fprintf(
      stderr, "WaitForDueTimers: gave up after %lld ms waiting for the due timers to run\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  return false;
}

}  // namespace quillmoor::testsupport
