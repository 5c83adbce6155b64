/*
 * Turns a helper's raw output into bounded text lines and writes them to a log file of limited
 * size. A read loop hands chunks to a splitter, which calls back once per finished line; other
 * functions make a line printable and shorten it, and a ring holds the latest ones. The writer and
 * the ring guard their state with a mutex, which the writer's Locked methods expect to be held
 * already. The splitter has no lock, so one splitter serves one stream.
 */
#include "helpers/logs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "store/store.h"

namespace quillmoor::helpers {

base::Status RotatingWriter::openLocked() {
  if (auto st = base::MkdirAll(base::DirName(Path), 0700); !st) return st;
  auto fd = base::Open(Path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return base::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Unexpected(base::Error::Sys("stat", Path, errno));
  f_ = std::move(*fd);
  size_ = st.st_size;
  return base::Ok();
}

base::Status RotatingWriter::rotateLocked() {
  // With f_ reset first, a failed rename below leaves no open file, and the next Write starts
  // again from openLocked.
  f_.reset();
  const int n = Keep < 1 ? 1 : Keep;
  ::unlink(fmt::format("{}.{}", Path, n).c_str());
  // Goes from the high number down so that no file lands on one still to be moved: with n = 3, .3
  // is unlinked, then .2 becomes .3 and .1 becomes .2.
  for (int i = n - 1; i >= 1; --i) {
    const std::string from = fmt::format("{}.{}", Path, i);
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (auto st = store::RenameWithRetry(from, fmt::format("{}.{}", Path, i + 1)); !st) return st;
  }
  if (auto st = store::RenameWithRetry(Path, Path + ".1"); !st && !base::IsNotExist(st.error())) {
    return st;
  }
  return openLocked();
}

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!f_.valid()) {
    if (auto st = openLocked(); !st) return base::Unexpected(st.error());
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > Max) {
    if (auto st = rotateLocked(); !st) return base::Unexpected(st.error());
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(f_.get(), data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      size_ += static_cast<int64_t>(done);
      return base::Unexpected(base::Error::Sys("write", Path, e));
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

base::Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (!f_.valid()) return base::Ok();
  // f_ gives up the descriptor before the close, so a failing close is not repeated later and the
  // next Write opens anew.
  const int fd = f_.release();
  if (::close(fd) != 0) return base::Unexpected(base::Error::Sys("close", Path, errno));
  return base::Ok();
}

void lineSplitter::finish(const std::function<void(std::string)>& line) {
  size_t len = total_;
  // 2048 bytes and a carriage return make total_ 2049; len drops to 2048, so the line passes
  // whole.
  if (last_ == '\r' && len > 0) --len;
  if (len <= kLineMax) {
    line(kept_.substr(0, len));
  } else {
    line(kept_.substr(0, kLineMax) + " [cut off]");
  }
  kept_.clear();
  total_ = 0;
  last_ = 0;
  pending_ = false;
}

void lineSplitter::feed(std::string_view data, const std::function<void(std::string)>& line) {
  for (const char c : data) {
    if (c == '\n') {
      finish(line);
      continue;
    }
    if (kept_.size() <= kLineMax) kept_.push_back(c);
    ++total_;
    last_ = c;
    pending_ = true;
  }
}

void lineSplitter::end(const std::function<void(std::string)>& line) {
  if (pending_) finish(line);
}

void readLines(int fd, const std::function<void(std::string)>& line) {
  lineSplitter split;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    split.feed(std::string_view(buf, static_cast<size_t>(n)), line);
  }
  split.end(line);
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::utf8::Decode(s, &size);
    s.remove_prefix(size);
    if (r == '\t') {
      out.push_back(' ');
    } else if (r < 32 || r == 127 || (r >= 128 && r <= 159)) {
      out.push_back('?');
    } else {
      base::utf8::Append(out, r);
    }
  }
  return out;
}

std::string ringLine(std::string_view s) {
  std::string p = Printable(s);
  if (p.size() <= kRingLineMax) return p;
  // The cut comes after Printable because that can lengthen the text: one bad byte becomes the
  // three bytes of U+FFFD.
  std::string out(base::utf8::CutBytes(p, kRingLineMax));
  out += " [cut off]";
  return out;
}

void lineRing::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kRingLines) lines_.pop_front();
}

std::vector<std::string> lineRing::tail() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace quillmoor::helpers
