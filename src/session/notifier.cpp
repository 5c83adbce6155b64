#include "session/notifier.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace quillmoor::session {

// Shared with the delivery in flight, so that a callback that destroys the
// Notifier's owner leaves the delivery something to finish with.
struct Notifier::State {
  std::function<void()> callback;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool pending = false;  // a call is asked for and has not begun
  bool running = false;  // a delivery is calling or about to call
  std::thread::id runner;
  std::unique_ptr<base::Timer> timer;  // the delivery on the timer service
};

Notifier::Notifier(std::function<void()> callback) : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  if (!state_->callback) state_->stopped = true;
}

Notifier::~Notifier() { Stop(); }

void Notifier::deliver(const std::shared_ptr<State>& st) {
  std::unique_lock lk(st->mu);
  st->running = true;
  st->runner = std::this_thread::get_id();
  while (st->pending && !st->stopped) {
    st->pending = false;
    lk.unlock();
    st->callback();
    lk.lock();
  }
  st->running = false;
  st->cv.notify_all();
}

void Notifier::Notify() {
  std::unique_ptr<base::Timer> done;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped || state_->pending) return;
    state_->pending = true;
    if (state_->running) return;  // the delivery in flight calls once more
    done = std::move(state_->timer);
    state_->timer = base::AfterFunc(base::RealClock(), base::Clock::Duration::zero(),
                                    [st = state_] { deliver(st); });
  }
  // The previous delivery has returned or is returning: letting its timer go
  // (here, outside the lock) waits at most for that.
}

void Notifier::Stop() {
  std::unique_ptr<base::Timer> timer;
  {
    std::unique_lock lk(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
    if (state_->runner != std::this_thread::get_id()) {
      state_->cv.wait(lk, [&] { return !state_->running; });
    }
  }
  // Cancels a delivery that has not begun; from inside the callback this is the
  // running delivery itself, which then ends as soon as the callback returns.
  timer.reset();
}

}  // namespace quillmoor::session
