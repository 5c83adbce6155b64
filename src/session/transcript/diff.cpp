// Single-hunk unified diffs from a longest-common-subsequence script.

#include "session/transcript/diff.h"

#include <fmt/format.h>

#include <cstdint>

namespace quillmoor::session::transcript {

namespace {

// Beyond this many lines on either side the table (lines squared) is not
// built and every old line is deleted, every new line inserted.
constexpr size_t kMaxTableLines = 1500;
// Unchanged lines shown before the first change and after the last.
constexpr size_t kContext = 3;

enum class OpKind { kEqual = 0, kDelete = 1, kInsert = 2 };

// The line is a view into the text that splitLines stored, so that string must outlive the op.
struct DiffOp {
  OpKind kind;
  std::string_view line;
};

// The views returned point into storage, which the caller must keep alive and unchanged. CRLF
// becomes LF, while a lone carriage return stays: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  storage.clear();
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage += text[i];
  }
  std::string_view s = storage;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last piece that only follows a trailing newline is no line.
      if (start < s.size()) lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<DiffOp> coarseDiff(const std::vector<std::string_view>& a,
                               const std::vector<std::string_view>& b) {
  std::vector<DiffOp> ops;
  ops.reserve(a.size() + b.size());
  for (auto l : a) ops.push_back({OpKind::kDelete, l});
  for (auto l : b) ops.push_back({OpKind::kInsert, l});
  return ops;
}

std::vector<DiffOp> lcsDiff(const std::vector<std::string_view>& a,
                            const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  // L(i, j) is the length of the longest common subsequence of a from i on and b from j on. It is
  // filled from the end, and the extra row and column of zeros stand for a side that has run out.
  // For a = {x, y} and b = {y}, L(1, 0) is 1 and L(0, 1) is 0, so x is deleted and y kept.
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }
  std::vector<DiffOp> ops;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({OpKind::kEqual, a[i]});
      ++i, ++j;
    } else if (L(i, j + 1) > L(i + 1, j)) {
      ops.push_back({OpKind::kInsert, b[j++]});
    } else {
      // Deletions go first wherever either order would do.
      ops.push_back({OpKind::kDelete, a[i++]});
    }
  }
  // One side has run out by now, so at most one of these two loops adds anything.
  for (; i < n; ++i) ops.push_back({OpKind::kDelete, a[i]});
  for (; j < m; ++j) ops.push_back({OpKind::kInsert, b[j]});
  return ops;
}

// A count of 1 is left out, and an empty range names the line before it, so a new file's old side
// reads "0,0".
std::string hunkRange(size_t start, size_t count) {
  if (count == 1) return fmt::format("{}", start);
  if (count == 0) return fmt::format("{},0", start - 1);
  return fmt::format("{},{}", start, count);
}

std::string renderUnified(std::string_view path, const std::vector<DiffOp>& ops) {
  // The value ops.size() for first means that no change has been seen yet.
  size_t first = ops.size(), last = 0;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == OpKind::kEqual) continue;
    if (first == ops.size()) first = k;
    last = k;
  }
  // Texts that differ only in CRLF or in a final newline also end here, as splitLines has already
  // evened them out.
  if (first == ops.size()) return "";
  const size_t begin = first >= kContext ? first - kContext : 0;
  const size_t end = std::min(ops.size(), last + kContext + 1);
  size_t old_start = 1, new_start = 1, old_count = 0, new_count = 0;
  // Ops before the hunk are equal lines, so both line numbers, counted from 1, move on together.
  for (size_t k = 0; k < begin; ++k) {
    if (ops[k].kind != OpKind::kInsert) ++old_start;
    if (ops[k].kind != OpKind::kDelete) ++new_start;
  }
  for (size_t k = begin; k < end; ++k) {
    if (ops[k].kind != OpKind::kInsert) ++old_count;
    if (ops[k].kind != OpKind::kDelete) ++new_count;
  }
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -{} +{} @@\n", path, path,
                                hunkRange(old_start, old_count), hunkRange(new_start, new_count));
  for (size_t k = begin; k < end; ++k) {
    out += ops[k].kind == OpKind::kEqual ? ' ' : ops[k].kind == OpKind::kDelete ? '-' : '+';
    out.append(ops[k].line);
    out += '\n';
  }
  return out;
}

std::string unifiedDiff(std::string_view path, std::string_view old_text,
                        std::string_view new_text) {
  // Declared here so that the views in the ops stay valid until renderUnified has copied the lines
  // out.
  std::string old_store, new_store;
  auto a = splitLines(old_text, old_store);
  auto b = splitLines(new_text, new_store);
  if (a.size() > kMaxTableLines || b.size() > kMaxTableLines) {
    return renderUnified(path, coarseDiff(a, b));
  }
  return renderUnified(path, lcsDiff(a, b));
}

}  // namespace

std::string EditDiff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  return unifiedDiff(path, old_text, new_text);
}

// Each pair is compared on its own, so line numbers count within the edited strings, not the file.
// An edit that changes nothing still leaves its separating newline.
std::string MultiEditDiff(std::string_view path, const std::vector<EditPair>& edits) {
  std::string out;
  for (size_t k = 0; k < edits.size(); ++k) {
    if (k > 0) out += '\n';
    out += EditDiff(path, edits[k].OldString, edits[k].NewString);
  }
  return out;
}

// The old content is not known, so each line counts as inserted and no table or line limit is
// involved. Two lines give "@@ -0,0 +1,2 @@"; empty content gives an empty string.
std::string WriteDiff(std::string_view path, std::string_view content) {
  std::string store;
  std::vector<DiffOp> ops;
  for (auto l : splitLines(content, store)) ops.push_back({OpKind::kInsert, l});
  return renderUnified(path, ops);
}

}  // namespace quillmoor::session::transcript
