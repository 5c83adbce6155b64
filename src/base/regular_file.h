// Opening and reading files that other programs wrote: agents' transcripts,
// their settings files, recordings, batons, files of a git checkout. What lies
// at such a name is not ours to trust: a named pipe whose open waits for a
// writer that never comes, a device that never ends (/dev/zero), a file
// swapped for either between a listing and the read, or a file of gigabytes.
// Everything here refuses those at once, with a sentence that names the file
// and says why, and bounds every reading by a byte count and a deadline.
//
//   auto f = base::OpenRegular(path);             // never waits
//   if (!f) return f.error();                     // "<path> is a named pipe, ..."
//   auto text = base::ReadRegularFile(path, {.maxBytes = 1 << 20});
//
// A deadline cannot end a system call that the kernel itself holds (a hung
// network mount); it bounds the time between reads. Callers on the command
// loop therefore never read such files themselves: they ask a worker.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace quillmoor::base {

// Identities of the refusals, for callers that word them their own way.
extern const Error kErrNotRegular;    // a pipe, socket or device
extern const Error kErrIsFolder;      // a folder
extern const Error kErrDanglingLink;  // a link to nothing (when links are followed)
extern const Error kErrIsLink;        // a link (when links are refused)
extern const Error kErrChangedOpen;   // no longer a file once opened (swapped)
extern const Error kErrTooLarge;      // more bytes than the bound
extern const Error kErrReadTimedOut;  // the deadline passed mid-read

// A point in time after which a reading stops.
class Deadline {
 public:
  // No deadline at all.
  Deadline() = default;
  explicit Deadline(std::chrono::nanoseconds within)
      : at_(std::chrono::steady_clock::now() + within), set_(true) {}
  bool Passed() const { return set_ && std::chrono::steady_clock::now() >= at_; }

 private:
  std::chrono::steady_clock::time_point at_{};
  bool set_ = false;
};

enum class FinalLink { kFollow, kRefuse };

// An open regular file and its status as opened.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
  int64_t size() const { return st.st_size; }
};

// Opens path for reading without waiting on what lies there: the name is
// looked at first and anything but a regular file is refused unopened; the
// open itself is non-blocking and takes no terminal, and what was opened must
// still be a regular file (a pipe or a device swapped in is refused; a file
// replaced by a rename is simply the new file). A missing file keeps its
// errno (IsNotExist).
Result<RegularFile> OpenRegular(const std::string& path, FinalLink link = FinalLink::kFollow);

// What one whole-file reading may take.
struct ReadBound {
  int64_t maxBytes = 64 << 20;
  std::chrono::nanoseconds within = std::chrono::seconds(10);
  FinalLink link = FinalLink::kFollow;
};

// The whole of a regular file (OpenRegular), refused when it holds more than
// maxBytes ("<path> is larger than N bytes") or when reading it outlasts the
// bound's time ("<path> took longer than 10s to read").
Result<std::string> ReadRegularFile(const std::string& path, const ReadBound& bound = {});
// The same reading of a file opened already (the bound's link is not used).
Result<std::string> ReadWhole(const RegularFile& f, const std::string& path,
                              const ReadBound& bound = {});

// Up to n bytes at offset (a positional read that retries on EINTR): the
// count, 0 at the end; -1 with errno set on an error, ETIMEDOUT once the
// deadline has passed.
ssize_t ReadAt(int fd, char* buf, size_t n, int64_t offset, const Deadline& deadline = {});

}  // namespace quillmoor::base
