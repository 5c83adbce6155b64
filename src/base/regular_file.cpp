/*
 * Opens and reads files while refusing whatever is not a regular file, and bounds both the size
 * and the time of a read. OpenRegular looks at the path, opens it and checks the opened descriptor
 * again; ReadWhole then reads from that descriptor through ReadAt. ReadRegularFile joins the two
 * steps. Refusals wrap one of the sentinels below, so callers can tell the reasons apart without
 * reading the message.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"

namespace quillmoor::base {

const Error kErrNotRegular = NewSentinel("not a regular file");
const Error kErrIsFolder = NewSentinel("a folder");
const Error kErrDanglingLink = NewSentinel("a link to nothing");
const Error kErrIsLink = NewSentinel("a link");
const Error kErrChangedOpen = NewSentinel("changed while it was being opened");
const Error kErrTooLarge = NewSentinel("too large");
const Error kErrReadTimedOut = NewSentinel("took too long to read");

namespace {

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "something other than a file";
}

// Folders get a sentinel of their own; every other kind shares kErrNotRegular and is named in the
// message alone.
Error refusal(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::Wrap(path + " is a folder, not a file", kErrIsFolder);
  return Error::Wrap(fmt::format("{} is {}, not a regular file", path, kindOf(st.st_mode)),
                     kErrNotRegular);
}

}  // namespace

Result<RegularFile> OpenRegular(const std::string& path, FinalLink link) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Unexpected(Error::Sys("open", path, errno));
  if (S_ISLNK(before.st_mode)) {
    if (link == FinalLink::kRefuse) {
      return Unexpected(Error::Wrap(path + " is a link, which is not followed here", kErrIsLink));
    }
    // Replaces the link's own details with those of its target, so the type check below judges the
    // file that would be opened.
    if (::stat(path.c_str(), &before) != 0) {
      // Kept at once, because building the message may change errno.
      const int e = errno;
      if (e == ENOENT) {
        return Unexpected(Error::Wrap(path + " is a link to nothing", kErrDanglingLink));
      }
      return Unexpected(Error::Sys("open", path, e));
    }
  }
  // Refused before the open: opening some devices already does something.
  if (!S_ISREG(before.st_mode)) return Unexpected(refusal(path, before));

  // O_NONBLOCK keeps the open from waiting for a writer if a pipe has taken the file's place, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Covers a link put in place after the lstat above: the open then fails instead of following it.
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Error::Sys("open", path, errno));
  RegularFile f;
  // From here on f owns the descriptor, so the error returns below close it.
  f.fd = UniqueFd(fd);
  // A pipe or device put in the file's place since the look above opened
  // without waiting; it is told apart here and never read. Another regular
  // file is fine: files are replaced whole by renames all the time.
  if (::fstat(fd, &f.st) != 0) return Unexpected(Error::Sys("open", path, errno));
  if (!S_ISREG(f.st.st_mode)) {
    return Unexpected(Error::Wrap(path + " changed while it was being opened", kErrChangedOpen));
  }
  return f;
}

// Reads up to n bytes at a fixed offset without moving the descriptor's position. The deadline is
// checked before every attempt, also after an interrupted one, but does not cut short a read in
// progress. Expiry looks like a failed read with errno set to ETIMEDOUT.
ssize_t ReadAt(int fd, char* buf, size_t n, int64_t offset, const Deadline& deadline) {
  for (;;) {
    if (deadline.Passed()) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

Result<std::string> ReadRegularFile(const std::string& path, const ReadBound& bound) {
  auto f = OpenRegular(path, bound.link);
  if (!f) return Unexpected(f.error());
  return ReadWhole(*f, path, bound);
}

Result<std::string> ReadWhole(const RegularFile& f, const std::string& path,
                              const ReadBound& bound) {
  const Deadline deadline(bound.within);
  std::string out;
  // Spares reading a file already known to be too large. The size may change afterwards, so the
  // loop enforces the bound again.
  if (f.size() > bound.maxBytes) {
    return Unexpected(
        Error::Wrap(fmt::format("{} is larger than {} bytes", path, bound.maxBytes), kErrTooLarge));
  }
  // The size only serves to reserve memory. The loop reads until a read returns 0, so a file that
  // reports size 0 but has content is still read.
  if (f.size() > 0) out.reserve(static_cast<size_t>(f.size()));
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file of exactly the bound from a larger
    // one that grew since its size was taken.
    const int64_t room = bound.maxBytes + 1 - static_cast<int64_t>(out.size());
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, sizeof buf));
    const ssize_t n = ReadAt(f.fd.get(), buf, want, static_cast<int64_t>(out.size()), deadline);
    if (n < 0) {
      if (errno == ETIMEDOUT) {
        return Unexpected(Error::Wrap(
            fmt::format("{} took longer than {} to read", path, FormatDuration(bound.within)),
            kErrReadTimedOut));
      }
      return Unexpected(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > bound.maxBytes) {
      return Unexpected(Error::Wrap(fmt::format("{} is larger than {} bytes", path, bound.maxBytes),
                                    kErrTooLarge));
    }
  }
  return out;
}

}  // namespace quillmoor::base
