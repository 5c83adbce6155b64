#include "session/ring.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quillmoor::session {

// ---- Ring ----

namespace {
// The first allocation of a ring: a shell's prompt and a few lines fit.
constexpr size_t kFirstRingBytes = 4096;
}  // namespace

Ring::Ring(size_t size) : cap_(size == 0 ? 1 : size) {}

void Ring::write(std::span<const char> chunk) {
  if (chunk.empty()) return;
  if (!full_ && buf_.size() < cap_) {
    // Still growing: buf_ holds exactly what was written so far, so most panes,
    // which never fill their scrollback, hold only the bytes they wrote.
    const size_t take = std::min(chunk.size(), cap_ - buf_.size());
    if (buf_.capacity() < buf_.size() + take) {
      buf_.reserve(std::min(
          cap_, std::max({buf_.size() + take, 2 * buf_.capacity(), kFirstRingBytes})));
    }
    buf_.insert(buf_.end(), chunk.data(), chunk.data() + take);
    pos_ = buf_.size();
    if (buf_.size() == cap_) {
      pos_ = 0;
      full_ = true;
    }
    chunk = chunk.subspan(take);
    if (chunk.empty()) return;
  }
  const size_t n = chunk.size();
  const size_t size = buf_.size();
  if (n >= size) {
    std::memcpy(buf_.data(), chunk.data() + (n - size), size);
    pos_ = 0;
    full_ = true;
    return;
  }
  const size_t first = std::min(n, size - pos_);
  std::memcpy(buf_.data() + pos_, chunk.data(), first);
  if (first < n) {
    std::memcpy(buf_.data(), chunk.data() + first, n - first);
    full_ = true;
  }
  pos_ = (pos_ + n) % size;
  if (pos_ == 0) full_ = true;
}

std::string Ring::newest(size_t n) const {
  std::string out;
  out.resize(n);
  if (n == 0) return out;
  // The newest byte sits just before pos_.
  const size_t size = buf_.size();
  const size_t start = (pos_ + size - n) % size;
  const size_t first = std::min(n, size - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  if (first < n) std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

std::string Ring::replay() const {
  std::string out = newest(held());
  if (full_) {
    size_t lf = out.find('\n');
    if (lf != std::string::npos) out.erase(0, lf + 1);
  }
  return out;
}

std::pair<std::string, bool> Ring::tail(int64_t n) const {
  const int64_t h = static_cast<int64_t>(held());
  if (n > 0 && n < h) return {newest(static_cast<size_t>(n)), true};
  return {newest(held()), false};
}

std::optional<std::string> Ring::since(int64_t total, int64_t from) const {
  const int64_t h = static_cast<int64_t>(held());
  if (from < total - h || from > total) return std::nullopt;
  return newest(static_cast<size_t>(total - from));
}

// ---- TermModes ----

std::string TermModes::restore(int64_t start) const {
  uint16_t on = 0;
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if ((changed & (1u << i)) != 0 && at[i] < start) on |= static_cast<uint16_t>(1u << i);
  }
  // The alternate screen as it was at start: the bits before the first change
  // at or after start, or those in force when nothing changed since. When
  // that change may have been forgotten, only what was switched before start
  // counts, as for the other modes.
  if (start > alt_forgotten) {
    uint16_t alt = changed & kAltBits;
    for (size_t k = 0; k < alt_count; ++k) {
      const AltChange& c = alt_changes[(alt_first + k) % kAltChanges];
      if (c.at >= start) {
        alt = c.before;
        break;
      }
    }
    on = static_cast<uint16_t>((on & ~kAltBits) | alt);
  }
  std::string out;
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if ((on & (1u << i)) == 0) continue;
    const int mode = kTrackedModes[i];
    out += fmt::format("\x1b[?{}{}", mode, mode == 25 ? 'l' : 'h');
  }
  return out;
}

void TermModes::noteAlt(int64_t offset, uint16_t before, uint16_t after) {
  if (((before ^ after) & kAltBits) == 0) return;
  if (alt_count == kAltChanges) {
    alt_forgotten = alt_changes[alt_first].at;
    alt_first = (alt_first + 1) % kAltChanges;
    --alt_count;
  }
  alt_changes[(alt_first + alt_count) % kAltChanges] = {
      .at = offset, .before = static_cast<uint8_t>(before & kAltBits)};
  ++alt_count;
}

// ---- BellScanner ----

namespace {
constexpr int kMaxParam = 1048576;

// Whether any byte of v is zero.
constexpr bool anyZeroByte(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

// The index of the first ESC or BEL in data[i, n), or n. Plain text is most
// of the output, so it is passed over eight bytes at a time.
size_t skipPlain(const unsigned char* data, size_t i, size_t n) {
  constexpr uint64_t kEscs = 0x1b1b1b1b1b1b1b1bull;
  constexpr uint64_t kBels = 0x0707070707070707ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    if (anyZeroByte(v ^ kEscs) || anyZeroByte(v ^ kBels)) break;
  }
  while (i < n && data[i] != kEsc && data[i] != kBel) ++i;
  return i;
}
}  // namespace

void BellScanner::push() {
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if (kTrackedModes[i] == param_) pending_ |= static_cast<uint16_t>(1u << i);
  }
  param_ = 0;
}

void BellScanner::apply(bool set) {
  const uint16_t before = modes_.changed;
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if ((pending_ & (1u << i)) == 0) continue;
    const bool on_default = kTrackedModes[i] == 25 ? set : !set;
    if (on_default) {
      modes_.changed &= static_cast<uint16_t>(~(1u << i));
    } else {
      modes_.changed |= static_cast<uint16_t>(1u << i);
    }
    modes_.at[i] = esc_at_;
  }
  modes_.noteAlt(esc_at_, before, modes_.changed);
  pending_ = 0;
}

bool BellScanner::scan(std::span<const char> chunk) {
  using Token = EscapeTokenizer::Token;
  bool bell = false;
  const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
  const size_t n = chunk.size();
  for (size_t i = 0; i < n; ++i) {
    // Plain text is most of the output: skip it without the tokenizer.
    if (tok_.ground()) {
      i = skipPlain(data, i, n);
      if (i == n) break;
    }
    const unsigned char b = data[i];
    const bool after_esc = tok_.state() == EscapeTokenizer::State::kEscape;
    switch (tok_.Next(b)) {
      case Token::kText:
      case Token::kControl:
        if (b == kBel) bell = true;
        break;
      case Token::kIntroducer:
        if (b == kEsc) esc_at_ = pos_ + static_cast<int64_t>(i);
        if (tok_.state() == EscapeTokenizer::State::kCsi) private_ = false;
        break;
      case Token::kEscFinal:
        if (after_esc && b == 'c') {  // full reset: every mode back to its default
          modes_.noteAlt(esc_at_, modes_.changed, 0);
          modes_.changed = 0;
          modes_.at = {};
        }
        break;
      case Token::kCsiParam:
        if (tok_.csiFirst() && b == '?') {
          private_ = true;
          param_ = 0;
          pending_ = 0;
        } else if (private_ && b >= '0' && b <= '9') {
          param_ = std::min(param_ * 10 + (b - '0'), kMaxParam);
        } else if (private_ && b == ';') {
          push();
        }
        break;
      case Token::kCsiFinal:
        if (private_ && (b == 'h' || b == 'l')) {
          push();
          apply(b == 'h');
        }
        private_ = false;
        break;
      case Token::kCancel:
        private_ = false;
        break;
      case Token::kString:
      case Token::kStringEnd:
        break;
    }
  }
  pos_ += static_cast<int64_t>(n);
  return bell;
}

}  // namespace quillmoor::session
