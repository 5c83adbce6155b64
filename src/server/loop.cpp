#include "server/loop.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <typeinfo>

#include "base/thread_name.h"

namespace quillmoor::server {

Loop::Loop(PanicHandler on_panic)
    : on_panic_(std::move(on_panic)), thread_([this](std::stop_token st) { Run(st); }) {}

Loop::~Loop() {
  Close();
  Wait();
}

bool Loop::Post(std::function<void()> fn) {
  if (!fn || Closed()) return false;
  // Send gives up when the queue closes (Close closes it) while waiting for room.
  return cmds_.Send(std::move(fn));
}

bool Loop::TryPost(std::function<void()> fn) {
  if (!fn || Closed()) return false;
  return cmds_.TrySend(std::move(fn));
}

bool Loop::AskDone(std::function<void()> fn, std::optional<std::chrono::milliseconds> timeout) {
  std::function<bool()> wrapped = [fn = std::move(fn)] {
    fn();
    return true;
  };
  return AskImpl<bool>(std::move(wrapped), timeout).value_or(false);
}

void Loop::Close() {
  if (!closed_.Fire()) return;
  // Waiters in Ask wake through stop_; posters blocked on a full queue wake
  // because the queue closes. Closures still queued are dropped with it.
  stop_.request_stop();
  cmds_.Close();
  thread_.request_stop();
}

void Loop::Wait() {
  if (thread_.joinable() && !OnLoop()) thread_.join();
}

bool Loop::OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

std::function<void(std::function<void()>)> Loop::AsPoster() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

bool Loop::Guard(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    std::string what = CurrentExceptionText();
    if (on_panic_) {
      // The handler only queues notices; a failure in it must not end the loop.
      try {
        on_panic_(label, what);
      } catch (...) {
        std::fprintf(stderr, "quillmoor: panic %.*s: %s\n", static_cast<int>(label.size()),
                     label.data(), what.c_str());
      }
    } else {
      std::fprintf(stderr, "quillmoor: panic %.*s: %s\n", static_cast<int>(label.size()),
                   label.data(), what.c_str());
    }
    return false;
  }
}

void Loop::Run(std::stop_token st) {
  base::NameThisThread("qm-loop");
  while (!st.stop_requested()) {
    std::optional<std::function<void()>> fn = cmds_.Recv(st);
    if (!fn) break;
    // A closure taken in the same instant as Close is dropped.
    if (Closed()) break;
    Guard(kApplyLabel, *fn);
  }
  done_.Fire();
}

}  // namespace quillmoor::server
