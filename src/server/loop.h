// The window server's command loop: one thread that runs posted closures one
// at a time, in the order they were posted. It is the workspace model's only
// writer; every other thread either posts and forgets (Post) or posts and
// waits for a result (Ask).
//
//   server::Loop loop([&](std::string_view label, std::string_view what) {
//     hub.ReportPanic(nullptr, label, what);  // every window hears of it
//   });
//   loop.Post([&] { ws.Rename(...); });
//   std::optional<int> n = loop.Ask<int>([&] { return ws.PaneCount(); });
//
// Code running on the loop must never Ask the loop (it would wait for itself);
// Ask called on the loop thread returns nullopt at once instead of hanging.
// The workspace takes the loop as a plain poster (AsPoster) so that it does
// not depend on this package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/errorlog.h"

namespace quillmoor::server {

// Told about an exception that escaped a closure run on the loop: the label
// says what the loop was doing, `what` is the exception's text.
using PanicHandler = std::function<void(std::string_view label, std::string_view what)>;

// The text of the exception being handled (see base/errorlog.h).
using base::CurrentExceptionText;

class Loop {
 public:
  static constexpr size_t kCapacity = 64;
  // The label under which a failing closure is reported.
  static constexpr std::string_view kApplyLabel = "applying a change to the workspace";

  // Starts the loop thread. on_panic may be empty (failures are then only
  // written to standard error).
  explicit Loop(PanicHandler on_panic = {});
  // Closes and joins.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues fn without waiting for it to run. Waits while 64 closures are
  // queued (slowing the poster rather than losing work) and gives up,
  // dropping fn, as soon as the loop is closed: false then.
  bool Post(std::function<void()> fn);
  // Queues fn only when there is room now; never waits. False when the
  // queue is full or the loop closed (fn is then dropped).
  bool TryPost(std::function<void()> fn);

  // Runs fn on the loop and waits for its result. nullopt when the loop
  // closes before fn starts (fn then never runs), when fn throws (the loop's
  // guard still reports the exception), or when called on the loop thread
  // itself. Once fn has started, Ask waits for it to end whatever happens, so
  // fn may capture the caller's stack by reference.
  template <class T>
  std::optional<T> Ask(std::function<T()> fn) {
    return AskImpl<T>(std::move(fn), std::nullopt);
  }
  // As Ask, but also gives up after `timeout` when fn has not started by
  // then (it then never runs); a started fn is waited for.
  template <class T>
  std::optional<T> AskFor(std::function<T()> fn, std::chrono::milliseconds timeout) {
    return AskImpl<T>(std::move(fn), timeout);
  }
  // Ask for work without a result: true once fn has run to completion.
  bool AskDone(std::function<void()> fn,
               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Stops the loop: queued closures never run, Post and Ask return at once
  // from now on. Idempotent; does not wait for the thread (the destructor or
  // Wait does).
  void Close();
  bool Closed() const { return closed_.Fired(); }
  // Blocks until the loop thread has ended (after Close).
  void Wait();
  // Fired when Close was called / when the loop thread has ended.
  base::Signal& closed() { return closed_; }
  base::Signal& done() { return done_; }

  // True on the loop's own thread.
  bool OnLoop() const;

  // The loop as a plain poster, for packages below the server.
  std::function<void(std::function<void()>)> AsPoster();

  // Runs fn, catching any exception and reporting it under label through the
  // loop's panic handler. Returns false when fn threw.
  bool Guard(std::string_view label, const std::function<void()>& fn);

 private:
  // The one-slot result channel between an Ask closure and its waiter. The
  // waiter that gives up before the closure began marks it abandoned, and
  // the closure then does not run; once begun, the waiter waits for its end.
  template <class T>
  struct AskState {
    enum class Phase { kQueued, kRunning, kDone, kAbandoned };
    std::mutex mu;
    std::condition_variable_any cv;
    Phase phase = Phase::kQueued;
    std::optional<T> value;
    bool Begin() {
      std::lock_guard lk(mu);
      if (phase == Phase::kAbandoned) return false;
      phase = Phase::kRunning;
      return true;
    }
    void Finish(std::optional<T> v) {
      std::lock_guard lk(mu);
      value = std::move(v);
      phase = Phase::kDone;
      cv.notify_all();
    }
  };

  template <class T>
  std::optional<T> AskImpl(std::function<T()> fn,
                           std::optional<std::chrono::milliseconds> timeout) {
    if (OnLoop() || Closed()) return std::nullopt;
    auto st = std::make_shared<AskState<T>>();
    bool posted = Post([st, fn = std::move(fn)] {
      if (!st->Begin()) return;  // the waiter gave up: fn's captures may be gone
      // A throwing fn tells the waiter first, then lets the exception reach
      // the loop's guard so that it is reported.
      try {
        st->Finish(std::optional<T>(fn()));
      } catch (...) {
        st->Finish(std::nullopt);
        throw;
      }
    });
    if (!posted) return std::nullopt;
    using Phase = typename AskState<T>::Phase;
    std::unique_lock lk(st->mu);
    // Close requests stop_, which wakes this wait.
    auto pred = [&] { return st->phase == Phase::kDone; };
    if (timeout) {
      st->cv.wait_for(lk, stop_.get_token(), *timeout, pred);
    } else {
      st->cv.wait(lk, stop_.get_token(), pred);
    }
    if (st->phase == Phase::kQueued) {
      st->phase = Phase::kAbandoned;
      return std::nullopt;
    }
    // Started: it ends soon, and its captures must outlive it.
    st->cv.wait(lk, [&] { return st->phase == Phase::kDone; });
    return std::move(st->value);
  }

  void Run(std::stop_token st);

  PanicHandler on_panic_;
  base::Chan<std::function<void()>> cmds_{kCapacity};
  base::Signal closed_;
  base::Signal done_;
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace quillmoor::server
