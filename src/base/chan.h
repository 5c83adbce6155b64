// Queues between tasks.
//
// Chan<T>: a bounded, closeable queue. Send blocks while full; TrySend drops
// instead ("drop when full"); Recv blocks until an item or until the queue is
// closed and drained (then nullopt). A sender wakes receivers only when one is
// waiting and has not been woken already, so a fast producer feeding a
// waiting reader pays for one wake-up per batch the reader takes, not one per
// item (and a receiver wakes senders only when one waits for room). A
// receiver without a thread of its own asks NotifyWhenReady for one call when
// the next item is there (or the queue closes). Mailbox<T>: one slot where the
// newest value replaces an unread one. Signal: closed once, waited on by many.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillmoor::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full; false when the queue is (or becomes) closed or stop is requested.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    ++send_waiting_;
    const bool ok = cv_.wait(lk, stop, [&] { return closed_ || q_.size() < cap_; });
    --send_waiting_;
    if (!ok || closed_) return false;
    q_.push_back(std::move(v));
    auto ready = wakeReceiversLocked();
    lk.unlock();
    if (ready) ready();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    auto ready = wakeReceiversLocked();
    lk.unlock();
    if (ready) ready();
    return true;
  }
  // TrySend without waking a receiver: for a producer that wakes them itself
  // (Wake) at a pace of its own. Until then a waiting receiver sleeps on.
  bool TryPut(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    return true;
  }
  // Wakes waiting receivers when there is something for them.
  void Wake() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return;
    auto ready = wakeReceiversLocked();
    lk.unlock();
    if (ready) ready();
  }
  // Calls fn once, outside the queue's lock, as soon as an item waits or the
  // queue is closed: at once on the calling thread when that is so already,
  // else on the thread that sends (or wakes, after TryPut) or closes. A later
  // request replaces one not yet called. fn should only hand the work on.
  void NotifyWhenReady(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (q_.empty() && !closed_) {
        ready_ = std::move(fn);
        return;
      }
      ready_ = nullptr;
    }
    fn();
  }
  // Blocks until an item arrives; nullopt once closed and empty, or on stop.
  std::optional<T> Recv(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    ++recv_waiting_;
    const bool ok = cv_.wait(lk, stop, [&] { return closed_ || !q_.empty(); });
    receiverAwakeLocked();
    if (!ok) return std::nullopt;
    return PopLocked();
  }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    ++recv_waiting_;
    const bool ok = cv_.wait_for(lk, stop, d, [&] { return closed_ || !q_.empty(); });
    receiverAwakeLocked();
    if (!ok) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }
  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.notify_all();
    auto ready = std::move(ready_);
    ready_ = nullptr;
    lk.unlock();
    if (ready) ready();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    if (send_waiting_ > 0) cv_.notify_all();
    return v;
  }
  // Wakes waiting receivers and gives the pending ready call, which the
  // caller makes once the lock is released.
  [[nodiscard]] std::function<void()> wakeReceiversLocked() {
    std::function<void()> ready;
    if (ready_) {
      ready = std::move(ready_);
      ready_ = nullptr;
    }
    if (recv_waiting_ == 0 || recv_woken_) return ready;
    recv_woken_ = true;
    cv_.notify_all();
    return ready;
  }
  void receiverAwakeLocked() {
    --recv_waiting_;
    recv_woken_ = false;  // the next item must wake the others again
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
  int recv_waiting_ = 0;     // receivers in Recv or RecvFor
  bool recv_woken_ = false;  // they were woken and none has run yet
  int send_waiting_ = 0;     // senders in Send, waiting for room
  std::function<void()> ready_;  // NotifyWhenReady's pending call
};

template <class T>
class Mailbox {
 public:
  // Replaces any unread value; false once closed.
  bool Put(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    slot_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  // Blocks until a value is there; nullopt once closed (an unread value is
  // still handed out first) or on stop.
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    return v;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

class Signal {
 public:
  // Fires the signal; true for the call that fired it.
  bool Fire() {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }
  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // True once fired; false on stop.
  bool Wait(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, stop, [&] { return fired_; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, stop, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace quillmoor::base
