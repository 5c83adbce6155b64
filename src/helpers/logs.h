// What a helper prints is untrusted text of any length. Its two output
// streams are split into lines of bounded length, made printable, kept as
// the last few lines for the windows and the command line, and appended to a
// log file that rotates by size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace quillmoor::helpers {

inline constexpr int64_t kHelperLogMax = 5242880;
inline constexpr int kHelperLogKeep = 3;
inline constexpr size_t kLineMax = 2048;
inline constexpr size_t kRingLineMax = 512;
inline constexpr size_t kRingLines = 20;

// Appends to Path, moving it to Path.1 (and older files one number up, the
// oldest beyond Keep dropped) before a write would take it past Max. The
// file is opened at the first write, and again at a write after Close.
class RotatingWriter {
 public:
  RotatingWriter(std::string path, int64_t max, int keep)
      : Path(std::move(path)), Max(max), Keep(keep) {}
  const std::string Path;
  const int64_t Max;
  const int Keep;

  base::Result<size_t> Write(std::string_view data);
  base::Status Close();

 private:
  base::Status openLocked();
  base::Status rotateLocked();
  std::mutex mu_;
  base::UniqueFd f_;
  int64_t size_ = 0;
};

// Splits bytes into lines as readLines does, for a reader that gets its bytes
// in pieces (the supervisor's, which polls both streams on one task).
class lineSplitter {
 public:
  void feed(std::string_view data, const std::function<void(std::string)>& line);
  // The last line, when the stream ended without a line feed.
  void end(const std::function<void(std::string)>& line);

 private:
  void finish(const std::function<void(std::string)>& line);
  std::string kept_;  // at most kLineMax + 1 bytes: one more tells a cut line
  size_t total_ = 0;  // bytes of the line so far
  char last_ = 0;
  bool pending_ = false;
};

// Calls line for every line read from fd until its end, on the caller's
// task: a line feed (with a carriage return right before it) ends a line, a
// line longer than 2048 bytes comes as its first 2048 and " [cut off]", and a
// last line without a line feed is passed too.
void readLines(int fd, const std::function<void(std::string)>& line);

// Tabs as spaces, every other control character (C0, DEL, C1) as "?", and a
// byte that begins no valid UTF-8 character as U+FFFD.
std::string Printable(std::string_view s);
// Printable, cut to 512 bytes (never inside a character) and " [cut off]"
// when longer.
std::string ringLine(std::string_view s);

// The most recent 20 lines, oldest first.
class lineRing {
 public:
  void add(std::string line);
  std::vector<std::string> tail() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace quillmoor::helpers
