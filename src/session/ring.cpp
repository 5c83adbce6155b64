#include "session/ring.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quillmoor::session {

// ---- Ring ----

Ring::Ring(size_t size) : buf_(size == 0 ? 1 : size) {}

void Ring::write(std::span<const char> chunk) {
  const size_t n = chunk.size();
  const size_t size = buf_.size();
  if (n == 0) return;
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
  std::string out;
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if ((changed & (1u << i)) == 0 || at[i] >= start) continue;
    const int mode = kTrackedModes[i];
    out += fmt::format("\x1b[?{}{}", mode, mode == 25 ? 'l' : 'h');
  }
  return out;
}

// ---- BellScanner ----

namespace {
constexpr char kBel = 7;
constexpr char kEsc = 27;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;
constexpr int kMaxParam = 1048576;
}  // namespace

void BellScanner::push() {
  for (size_t i = 0; i < kTrackedModes.size(); ++i) {
    if (kTrackedModes[i] == param_) pending_ |= static_cast<uint16_t>(1u << i);
  }
  param_ = 0;
}

void BellScanner::apply(bool set) {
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
  pending_ = 0;
}

bool BellScanner::scan(std::span<const char> chunk) {
  bool bell = false;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto b = static_cast<unsigned char>(chunk[i]);
    const int64_t off = pos_ + static_cast<int64_t>(i);
    switch (state_) {
      case State::kGround:
        if (b == kBel) {
          bell = true;
        } else if (b == kEsc) {
          esc_at_ = off;
          state_ = State::kEscape;
        }
        break;
      case State::kEscape:
        if (b == kEsc) {
          esc_at_ = off;
        } else if (b == 'P' || b == ']' || b == '^' || b == '_') {
          state_ = State::kString;
        } else if (b == '[') {
          state_ = State::kCsiEntry;
        } else if (b == 'c') {
          modes_ = TermModes{};
          state_ = State::kGround;
        } else {
          state_ = State::kGround;
        }
        break;
      case State::kString:
        if (b == kBel) {
          state_ = State::kGround;
        } else if (b == kEsc) {
          state_ = State::kStringEscape;
        }
        break;
      case State::kStringEscape:
        if (b == kEsc) {
          // stay
        } else if (b == '\\') {
          state_ = State::kGround;
        } else {
          state_ = State::kString;
        }
        break;
      case State::kCsiEntry:
      case State::kCsi:
        if (b >= 0x40 && b <= 0x7e) {
          state_ = State::kGround;
        } else if (b == kBel) {
          bell = true;
        } else if (b == kCan || b == kSub) {
          state_ = State::kGround;
        } else if (b == kEsc) {
          esc_at_ = off;
          state_ = State::kEscape;
        } else if (b < 0x20) {
          // ignored inside the sequence
        } else if (b == '?' && state_ == State::kCsiEntry) {
          param_ = 0;
          pending_ = 0;
          state_ = State::kPrivate;
        } else {
          state_ = State::kCsi;
        }
        break;
      case State::kPrivate:
        if (b >= '0' && b <= '9') {
          param_ = std::min(param_ * 10 + (b - '0'), kMaxParam);
        } else if (b == ';') {
          push();
        } else if (b == 'h' || b == 'l') {
          push();
          apply(b == 'h');
          state_ = State::kGround;
        } else if (b >= 0x40 && b <= 0x7e) {
          state_ = State::kGround;
        } else if (b == kBel) {
          bell = true;
        } else if (b == kCan || b == kSub) {
          state_ = State::kGround;
        } else if (b == kEsc) {
          esc_at_ = off;
          state_ = State::kEscape;
        }
        break;
    }
  }
  pos_ += static_cast<int64_t>(chunk.size());
  return bell;
}

}  // namespace quillmoor::session
