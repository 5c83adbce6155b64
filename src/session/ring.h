// The output side of a pane: the scrollback ring that keeps the newest raw
// output, and the scanner that follows the terminal's private modes and finds
// the bell as output goes by.
//
// Output offsets count every byte the program wrote from 0 at the session's
// start. The ring holds the bytes from offset (written - held) to written - 1;
// the scanner remembers at which offset each private mode was last switched,
// so that a replay that starts later can be preceded by the sequences that
// put the terminal back into those modes (TermModes::restore).
//
// Neither type locks: the session calls them under the lock of its output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "session/escape.h"

namespace quillmoor::session {

// 512 KiB of scrollback per pane.
inline constexpr size_t kHistoryBytes = 524288;

// A buffer of at most size bytes holding the newest bytes of the output. It
// grows as output arrives, up to its size, and then wraps.
class Ring {
 public:
  explicit Ring(size_t size = kHistoryBytes);

  void write(std::span<const char> chunk);
  // How many bytes the ring holds.
  size_t held() const { return full_ ? buf_.size() : pos_; }
  // Everything held, oldest first; once the ring has wrapped, from just after
  // the first line feed held (so the replay begins at the start of a line).
  std::string replay() const;
  // The newest n bytes and true when the ring holds more than n; everything
  // and false otherwise (and for n of 0 or less).
  std::pair<std::string, bool> tail(int64_t n) const;
  // The bytes after offset from, given the total written; nullopt when from is
  // no longer held or lies in the future.
  std::optional<std::string> since(int64_t total, int64_t from) const;

 private:
  // The newest n (<= held) bytes, oldest first.
  std::string newest(size_t n) const;

  size_t cap_;             // the most the ring holds
  std::vector<char> buf_;  // until full_, exactly the bytes written (pos_ == size)
  size_t pos_ = 0;
  bool full_ = false;
};

// The private modes tracked, in the order of their bits and of the restore
// prefix. Mode 25 (cursor visible) is on by default, the others off.
inline constexpr std::array<int, 13> kTrackedModes = {1049, 1047, 47,   1,    25,   1000, 1002,
                                                      1003, 1005, 1006, 1015, 1004, 2004};

// The private modes that are not at their default, and where each was last
// switched.
struct TermModes {
  uint16_t changed = 0;
  std::array<int64_t, kTrackedModes.size()> at{};

  // The last changes of the alternate-screen modes (bits 0 to 2), oldest
  // first, each with the bits in force just before it. A replay that starts
  // inside a full-screen program's output, after which the program left the
  // alternate screen, must still be drawn there: otherwise its screens land
  // on the normal screen and stay there once the program has gone.
  struct AltChange {
    int64_t at = 0;
    uint8_t before = 0;
    bool operator==(const AltChange&) const = default;
  };
  static constexpr uint16_t kAltBits = 0b111;
  static constexpr size_t kAltChanges = 64;
  std::array<AltChange, kAltChanges> alt_changes{};
  size_t alt_first = 0;  // index of the oldest kept change
  size_t alt_count = 0;
  int64_t alt_forgotten = -1;  // offset of the newest change no longer kept

  // The sequences that re-establish every changed mode switched before start,
  // and the alternate screen when it was on at start.
  std::string restore(int64_t start) const;
  // Notes that the alternate-screen bits change, at offset at.
  void noteAlt(int64_t at, uint16_t before, uint16_t after);
  // Any of 47, 1047, 1049 on.
  bool altScreen() const { return (changed & kAltBits) != 0; }
  bool bracketedPaste() const { return (changed & (1u << 12)) != 0; }

  bool operator==(const TermModes&) const = default;
};

// The output scanner, with its state carried from chunk to chunk.
class BellScanner {
 public:
  // Scans one chunk; true when it rang the bell (a BEL outside strings).
  bool scan(std::span<const char> chunk);
  const TermModes& modes() const { return modes_; }

 private:
  void push();
  void apply(bool set);

  EscapeTokenizer tok_;
  bool private_ = false;  // inside ESC [ ?
  int64_t pos_ = 0;
  int64_t esc_at_ = 0;
  int param_ = 0;
  uint16_t pending_ = 0;
  TermModes modes_;
};

}  // namespace quillmoor::session
