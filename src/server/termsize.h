// One terminal size per pane, however many windows show it.
//
// Every window that streams a pane reports the size of its terminal box; the
// pane's pseudo-terminal takes the size of the window used last (typed into
// or focused) among those that reported one, and with none used yet the
// smallest columns and the smallest rows reported. ViewerSizes keeps those
// reports for the whole process; SizeNotes writes a line to error.log when
// windows disagree (at most once a minute per pane, never the same line
// twice in a row); SizeFeed tells one window, between the output bytes it is
// sent, which size the output was written at.
//
// Windows are named by their terminal socket's number (a process-wide
// counter), so the lowest number is the oldest socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "session/session.h"

namespace quillmoor::server {

// Bounds of a reported window size: smaller reports are not recorded, larger
// ones are capped.
inline constexpr int kMinTermCols = 20;
inline constexpr int kMinTermRows = 5;
inline constexpr int kMaxTermCols = 500;
inline constexpr int kMaxTermRows = 200;

// One window's record on one pane. Sized when both numbers are above 0.
struct ViewerSize {
  int cols = 0;
  int rows = 0;
  int64_t used = 0;  // the use stamp of the window's last use; 0 when never used
};

class ViewerSizes {
 public:
  struct Snapshot {
    std::vector<std::pair<int, int>> sizes;  // sized windows, ascending socket number
    uint64_t last_used = 0;                  // the last-used sized window, 0 when none
  };

  // Records a window's reported size within the bounds, keeping its use
  // stamp; a report below the minimum changes nothing.
  void set(const std::string& pane, uint64_t sock, int cols, int rows);
  // Marks the window used now (creating a record without a size when there
  // is none); true when the pane's last-used sized window changed.
  bool touch(const std::string& pane, uint64_t sock);
  // Removes the window's record; true when there was one and others remain.
  bool drop(const std::string& pane, uint64_t sock);
  Snapshot snapshot(const std::string& pane) const;
  bool sized(const std::string& pane, uint64_t sock) const;
  // The size the pane should take; (0, 0) when no window reported one.
  std::pair<int, int> size(const std::string& pane) const;

 private:
  using Windows = std::map<uint64_t, ViewerSize>;
  static uint64_t lastUsedLocked(const Windows& w);

  mutable std::mutex mu_;
  std::map<std::string, Windows> panes_;
  int64_t next_ = 0;
};

// The error.log notes of windows that disagree about a pane's size.
class SizeNotes {
 public:
  // log receives each line to append; it must not block (hand the write to
  // another task).
  SizeNotes(base::Clock& clock, std::function<void(std::string line)> log);

  // After the pane was fitted to cols x rows: logs a disagreement among two
  // or more sized windows, or forgets the pane's note when they agree.
  void note(const std::string& pane, const ViewerSizes::Snapshot& snap, int cols, int rows);
  void forget(const std::string& pane);

 private:
  struct DiagNote {
    std::string line;
    base::Clock::MonoTime at;
  };
  base::Clock& clock_;
  std::function<void(std::string)> log_;
  std::mutex mu_;
  std::map<std::string, DiagNote> notes_;
};

// The size text frame: {"size":{"cols":C,"rows":R}}.
std::string SizeFrame(int64_t cols, int64_t rows);

// The size marks of one session, as the feed reads them.
using SizeSource =
    std::function<std::pair<std::vector<session::SizeMark>, std::shared_ptr<base::Signal>>(
        int64_t after)>;

// Size frames for one stream run of one socket: positioned at the run's
// start offset, it tells which size is in effect before each byte sent.
class SizeFeed {
 public:
  // Writes one frame (text or binary); false when the write failed.
  using Writer = std::function<bool(bool binary, std::string data)>;

  SizeFeed(SizeSource src, int64_t pos);

  // Fetches the marks recorded since the last look.
  void look();
  // Sends the newest size that has taken effect at the current position, if
  // one is pending (looking again first when a new mark was signalled).
  bool due(const Writer& w);
  // Sends data in binary frames of at most limit bytes, cut where a size
  // mark falls, each preceded by the size frame due there.
  bool send(std::string data, size_t limit, const Writer& w);
  // Fired when the session records its next mark.
  const std::shared_ptr<base::Signal>& changed() const { return changed_; }
  int64_t pos() const { return pos_; }

 private:
  SizeSource src_;
  int64_t pos_;
  int64_t seen_ = 0;
  std::vector<session::SizeMark> pending_;
  std::shared_ptr<base::Signal> changed_;
};

// Cuts data into binary frames of at most limit bytes; the last frame (or
// the only one) takes data's own storage.
bool WriteChunked(std::string data, size_t limit, const SizeFeed::Writer& w);

}  // namespace quillmoor::server
