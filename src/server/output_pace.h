// When a window's terminal stream sends the live output it has gathered.
//
// While a pane's output keeps coming it is gathered for up to kCoalesce after
// the previous send, so that a busy pane reaches a window in few large frames.
// Output that answers typing (most often its echo), the first output after a
// quiet spell of kCoalesce and a full frame go out at once: a typist never
// waits out the gathering to see a key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmoor::server {

class OutputPace {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto kCoalesce = std::chrono::milliseconds(8);

  // A new subscription: its first output goes at once.
  void Restart() { last_send_.reset(); }

  // When the output gathered so far is to go: nullopt for now, else the end
  // of the gathering. full: it fills a frame. typed: the session's count of
  // typed writes (Session::TypedWrites), read before the output was taken, so
  // that typing after the read is only answered by output still to come.
  std::optional<Time> Due(Time now, bool full, int64_t typed) const {
    if (full || !last_send_ || typed != typed_at_send_) return std::nullopt;
    const Time until = *last_send_ + kCoalesce;
    if (now >= until) return std::nullopt;
    return until;
  }

  // Output went at now; typed as given to Due.
  void Sent(Time now, int64_t typed) {
    last_send_ = now;
    typed_at_send_ = typed;
  }

 private:
  std::optional<Time> last_send_;
  int64_t typed_at_send_ = 0;
};

}  // namespace quillmoor::server
