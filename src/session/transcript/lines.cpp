// Byte sources, the counting reader and the pooled line reader.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {

namespace {

constexpr size_t kReaderBuffer = 64 * 1024;
constexpr size_t kKeepLineBuffer = 1024 * 1024;
constexpr size_t kDrainBuffer = 256 * 1024;
// Pools keep a few idle objects for the next listing; more would only hold
// memory nobody asked for.
constexpr size_t kPoolKeep = 16;

template <typename T>
class Pool {
 public:
  std::unique_ptr<T> take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }
  void put(std::unique_ptr<T> p) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kPoolKeep) idle_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

Pool<TranscriptReader>& readerPool() {
  static Pool<TranscriptReader> pool;
  return pool;
}

struct DrainBuffer {
  std::vector<char> bytes = std::vector<char>(kDrainBuffer);
};

Pool<DrainBuffer>& drainPool() {
  static Pool<DrainBuffer> pool;
  return pool;
}

}  // namespace

ssize_t FdSource::Read(char* buf, size_t n) {
  if (left_ == 0 || failed_) return 0;
  if (left_ > 0) n = std::min<size_t>(n, static_cast<size_t>(left_));
  if (deadline_.Passed()) {
    failed_ = true;
    return -1;
  }
  ssize_t r;
  do {
    r = ::read(fd_, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) failed_ = true;
  if (r > 0 && left_ > 0) left_ -= r;
  return r;
}

ssize_t StringSource::Read(char* buf, size_t n) {
  n = std::min(n, s_.size());
  std::memcpy(buf, s_.data(), n);
  s_.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

ssize_t CountingReader::Read(char* buf, size_t n) {
  ssize_t r = src_.Read(buf, n);
  if (r <= 0) return r;
  std::string_view data(buf, static_cast<size_t>(r));
  // memchr, not a loop over bytes: a listing counts the newlines of files of
  // gigabytes this way.
  for (const char *at = data.data(), *end = data.data() + data.size();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) !=
       nullptr;
       ++at) {
    ++newlines_;
  }
  last_ = data.back();
  if (!mark_.empty()) findMark(data);
  read_ += r;
  return r;
}

namespace {

// Where the last occurrence of mark starts in data; npos for none. Each
// candidate is found by its first byte with memrchr: a byte-by-byte compare
// at every position would cost a listing seconds per gigabyte.
size_t lastIndex(std::string_view data, std::string_view mark) {
  if (mark.empty() || data.size() < mark.size()) return std::string_view::npos;
  size_t end = data.size() - mark.size() + 1;  // candidates start below end
  while (end > 0) {
    const void* at = ::memrchr(data.data(), mark[0], end);
    if (at == nullptr) return std::string_view::npos;
    const size_t pos = static_cast<size_t>(static_cast<const char*>(at) - data.data());
    if (std::memcmp(data.data() + pos, mark.data(), mark.size()) == 0) return pos;
    end = pos;
  }
  return std::string_view::npos;
}

}  // namespace

void CountingReader::findMark(std::string_view data) {
  const size_t keep = std::min<size_t>(mark_.size() - 1, sizeof(carry_));
  // An occurrence split between the bytes before and this read.
  if (carried_ > 0) {
    std::string joined(carry_, carried_);
    joined.append(data.substr(0, std::min(data.size(), mark_.size() - 1)));
    if (size_t at = lastIndex(joined, mark_); at != std::string::npos) {
      mark_at_ = read_ - static_cast<int64_t>(carried_) + static_cast<int64_t>(at);
    }
  }
  if (size_t at = lastIndex(data, mark_); at != std::string_view::npos) {
    mark_at_ = read_ + static_cast<int64_t>(at);
  }
  if (data.size() >= keep) {
    std::memcpy(carry_, data.data() + data.size() - keep, keep);
    carried_ = keep;
  } else {
    std::string joined(carry_, carried_);
    joined.append(data);
    size_t n = std::min(joined.size(), keep);
    std::memcpy(carry_, joined.data() + joined.size() - n, n);
    carried_ = n;
  }
}

void drain(ByteSource& src) {
  auto buf = drainPool().take();
  if (!buf) buf = std::make_unique<DrainBuffer>();
  while (src.Read(buf->bytes.data(), buf->bytes.size()) > 0) {
  }
  drainPool().put(std::move(buf));
}

PooledReader newTranscriptReader(ByteSource& src) {
  auto r = readerPool().take();
  if (!r) r = std::make_unique<TranscriptReader>();
  if (r->br_.empty()) r->br_.resize(kReaderBuffer);
  r->src_ = &src;
  r->begin_ = r->end_ = 0;
  r->eof_ = false;
  r->buf_.clear();
  return PooledReader(r.release());
}

void TranscriptReaderRelease::operator()(TranscriptReader* r) const {
  r->src_ = nullptr;
  if (r->buf_.capacity() > kKeepLineBuffer) std::string().swap(r->buf_);
  readerPool().put(std::unique_ptr<TranscriptReader>(r));
}

bool TranscriptReader::fill() {
  if (eof_) return false;
  ssize_t r = src_->Read(br_.data(), br_.size());
  if (r <= 0) {
    eof_ = true;
    return false;
  }
  begin_ = 0;
  end_ = static_cast<size_t>(r);
  return true;
}

bool TranscriptReader::next(std::string_view* line) {
  buf_.clear();
  bool any = false;
  bool dropping = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (!any) return false;
      *line = dropping ? std::string_view() : std::string_view(buf_);
      return true;
    }
    any = true;
    const char* s = br_.data() + begin_;
    const size_t n = end_ - begin_;
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', n));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - s) + 1 : n;
    if (!dropping) {
      if (buf_.size() + take > kMaxLine) {
        // Too long to keep: the rest of it is read and thrown away.
        dropping = true;
        buf_.clear();
      } else {
        buf_.append(s, take);
      }
    }
    begin_ += take;
    if (nl != nullptr) {
      *line = dropping ? std::string_view() : std::string_view(buf_);
      return true;
    }
  }
}

}  // namespace quillmoor::session::transcript
