/*
 * Picks one size per pane from the reports of many windows, logs when they differ, and mixes size
 * frames into a pane's output. Reports enter through set and uses through touch; size and snapshot
 * work the answer out afresh from those records under the same mutex. The feed has no lock: its
 * position, seen sequence number and pending marks move together as due and send run in stream
 * order.
 */
#include "server/termsize.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace quillmoor::server {

using namespace std::chrono_literals;

// ---- ViewerSizes ----

uint64_t ViewerSizes::lastUsedLocked(const Windows& w) {
  // The caller holds mu_. Windows without a size are passed over even when used later, and the
  // strict comparison with 0 skips those never used, so 0 means no owner.
  uint64_t best = 0;
  int64_t best_used = 0;
  for (const auto& [sock, st] : w) {
    if (st.cols > 0 && st.rows > 0 && st.used > best_used) {
      best = sock;
      best_used = st.used;
    }
  }
  return best;
}

void ViewerSizes::set(const std::string& pane, uint64_t sock, int cols, int rows) {
  // Returns before panes_[pane] can create a record, so a rejected report leaves neither an empty
  // entry nor a changed size.
  if (cols < kMinTermCols || rows < kMinTermRows) return;
  cols = std::min(cols, kMaxTermCols);
  rows = std::min(rows, kMaxTermRows);
  std::lock_guard lk(mu_);
  auto& st = panes_[pane][sock];
  st.cols = cols;
  st.rows = rows;
}

bool ViewerSizes::touch(const std::string& pane, uint64_t sock) {
  std::lock_guard lk(mu_);
  auto& w = panes_[pane];
  // The owner is compared before and after stamping: a window used without a size gets its stamp
  // but owns nothing until set gives it a size.
  const uint64_t before = lastUsedLocked(w);
  w[sock].used = ++next_;
  const uint64_t after = lastUsedLocked(w);
  return after != 0 && after != before;
}

bool ViewerSizes::drop(const std::string& pane, uint64_t sock) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return false;
  const bool had = it->second.erase(sock) > 0;
  // The pane's entry goes with its last window; false then means that no window is left to refit
  // for.
  if (it->second.empty()) {
    panes_.erase(it);
    return false;
  }
  return had;
}

ViewerSizes::Snapshot ViewerSizes::snapshot(const std::string& pane) const {
  Snapshot s;
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return s;
  for (const auto& [sock, st] : it->second) {
    if (st.cols > 0 && st.rows > 0) s.sizes.emplace_back(st.cols, st.rows);
  }
  s.last_used = lastUsedLocked(it->second);
  return s;
}

bool ViewerSizes::sized(const std::string& pane, uint64_t sock) const {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return false;
  auto w = it->second.find(sock);
  return w != it->second.end() && w->second.cols > 0 && w->second.rows > 0;
}

std::pair<int, int> ViewerSizes::size(const std::string& pane) const {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return {0, 0};
  if (uint64_t last = lastUsedLocked(it->second); last != 0) {
    const auto& st = it->second.at(last);
    return {st.cols, st.rows};
  }
  // With no owner, each dimension takes its own minimum: 120x40 and 80x50 give 80x40, which
  // neither window has.
  int cols = 0;
  int rows = 0;
  for (const auto& [sock, st] : it->second) {
    if (st.cols > 0 && (cols == 0 || st.cols < cols)) cols = st.cols;
    if (st.rows > 0 && (rows == 0 || st.rows < rows)) rows = st.rows;
  }
  return {cols, rows};
}

// ---- SizeNotes ----

SizeNotes::SizeNotes(base::Clock& clock, std::function<void(std::string)> log)
    : clock_(clock), log_(std::move(log)) {}

void SizeNotes::note(const std::string& pane, const ViewerSizes::Snapshot& snap, int cols,
                     int rows) {
  bool disagree = false;
  std::vector<std::vector<int64_t>> sizes;
  for (const auto& [c, r] : snap.sizes) {
    if (c != cols || r != rows) disagree = true;
    sizes.push_back({c, r});
  }
  std::string line;
  {
    std::lock_guard lk(mu_);
    if (!disagree || snap.sizes.size() < 2) {
      notes_.erase(pane);
      return;
    }
    line = fmt::format(
        "pane {}: {} windows measured {}, last used window {}, pty set to {}x{}; the others show "
        "it at their own size until told",
        std::string_view(pane).substr(0, 8), snap.sizes.size(), base::FormatIntLists(sizes),
        snap.last_used, cols, rows);
    const auto now = clock_.Mono();
    auto it = notes_.find(pane);
    // A line held back is not stored, so the minute runs from the last line logged.
    if (it != notes_.end() && (it->second.line == line || now - it->second.at < 60s)) return;
    notes_[pane] = DiagNote{line, now};
  }
  // Called after mu_ is released, so a log callback may call note or forget without deadlock.
  if (log_) log_(std::move(line));
}

void SizeNotes::forget(const std::string& pane) {
  std::lock_guard lk(mu_);
  notes_.erase(pane);
}

// ---- Size frames ----

std::string SizeFrame(int64_t cols, int64_t rows) {
  return fmt::format(R"({{"size":{{"cols":{},"rows":{}}}}})", cols, rows);
}

SizeFeed::SizeFeed(SizeSource src, int64_t pos) : src_(std::move(src)), pos_(pos) { look(); }

void SizeFeed::look() {
  auto [marks, changed] = src_(seen_);
  for (auto& m : marks) {
    seen_ = std::max(seen_, m.Seq);
    pending_.push_back(m);
  }
  changed_ = std::move(changed);
}

bool SizeFeed::due(const Writer& w) {
  if (changed_ && changed_->Fired()) look();
  size_t n = 0;
  while (n < pending_.size() && pending_[n].At <= pos_) ++n;
  if (n == 0) return true;
  // Older marks are dropped unsent: at position 100 with marks at 0, 50 and 120, only the one at
  // 50 is sent. It is copied because the erase destroys it.
  const session::SizeMark m = pending_[n - 1];
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return w(false, SizeFrame(m.Cols, m.Rows));
}

bool SizeFeed::send(std::string data, size_t limit, const Writer& w) {
  const size_t total = data.size();
  size_t start = 0;
  while (start < total) {
    if (!due(w)) return false;
    const size_t left = total - start;
    size_t n = std::min(left, limit);
    if (!pending_.empty()) {
      // due has removed the marks at or before pos_, so the cut lies ahead: at 100, with 50 bytes
      // and a mark at 120, frames of 20 and 30 bytes go out.
      const int64_t cut = pending_.front().At - pos_;
      if (cut > 0 && static_cast<size_t>(cut) < n) n = static_cast<size_t>(cut);
    }
    std::string frame = (start == 0 && n == total) ? std::move(data) : data.substr(start, n);
    if (!w(true, std::move(frame))) return false;
    start += n;
    pos_ += static_cast<int64_t>(n);
  }
  return true;
}

bool WriteChunked(std::string data, size_t limit, const SizeFeed::Writer& w) {
  // Empty data counts as success without a frame.
  if (data.size() <= limit) return data.empty() || w(true, std::move(data));
  for (size_t start = 0; start < data.size(); start += limit) {
    if (!w(true, data.substr(start, limit))) return false;
  }
  return true;
}

}  // namespace quillmoor::server
