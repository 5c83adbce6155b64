// Delivery of a session's change notices.
//
// A session's threads (the output pump, the exit waiter, the screen reader, its
// timers) and its callers' threads all cause changes; none of them may run the
// owner's callback: a callback run under a lock deadlocks when it reads the
// session, and one run on a thread the session joins cannot destroy the
// session. The Notifier therefore hands every notice to the program's timer
// service (base::AfterFunc on the machine's clock), a thread the session never
// joins, and coalesces them: notices that arrive before the callback runs
// make one call, and a notice that arrives while it runs makes one more call
// after it. Calls never overlap.
//
// Stop ends the notices: none is delivered after it returns, and it waits for
// a call in progress unless it is made from inside that call (a callback may
// close or destroy its session).
#pragma once

#include <functional>
#include <memory>

namespace quillmoor::session {

class Notifier {
 public:
  explicit Notifier(std::function<void()> callback);
  ~Notifier();  // stops
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Asks for one call of the callback soon; never blocks, never calls it here.
  void Notify();
  void Stop();

 private:
  struct State;
  static void deliver(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor::session
