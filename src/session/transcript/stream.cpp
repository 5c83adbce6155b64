// The text helpers of the conversation views.

#include "session/transcript/stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {

namespace {

constexpr size_t kOneLineOutput = 4096;
constexpr size_t kAppendedRead = 256 * 1024;
// Counted in code points by ellipsize, while kOneLineOutput is compared with a size in bytes.
constexpr size_t kSummaryChars = 80;
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

}  // namespace

std::string ellipsize(std::string_view text, size_t n) {
  std::string_view head = base::utf8::CutRunes(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

// Without a newline, find gives npos and substr takes the whole text. The view shares the text's
// storage, so the text must outlive it.
std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Each pass takes off at most one block, the leading one first, and trims again; the loop ends
// when a pass changes nothing. Two leading blocks before "words" take two passes, and a third
// confirms the result. An opening tag that is never closed matches neither branch and stays.
std::string stripSystemReminders(std::string_view text) {
  std::string t = base::TrimSpace(text);
  for (;;) {
    std::string next = t;
    if (base::HasPrefix(next, kReminderOpen) && next.find(kReminderClose) != std::string::npos) {
      next = base::TrimSpace(
          std::string_view(next).substr(next.find(kReminderClose) + kReminderClose.size()));
    } else if (base::HasSuffix(next, kReminderClose) &&
               next.find(kReminderOpen) != std::string::npos) {
      // Cutting at the last opening tag keeps words that stand between an earlier block and the
      // trailing one.
      next = base::TrimSpace(std::string_view(next).substr(0, next.rfind(kReminderOpen)));
    }
    if (next == t) return t;
    t = std::move(next);
  }
}

bool decodeBlocks(const base::Json* content, std::vector<RawBlock>* out, bool images) {
  out->clear();
  if (content == nullptr || !content->is_array()) return false;
  out->reserve(content->size());
  for (const auto& item : *content) {
    RawBlock& b = out->emplace_back();
    // A null item keeps its place as an empty block, so block positions still match the array's.
    if (item.is_null()) continue;
    if (!item.is_object()) return false;
    if (!base::GetString(item, "type", b.type) || !base::GetString(item, "text", b.text) ||
        !base::GetString(item, "thinking", b.thinking) || !base::GetString(item, "id", b.id) ||
        !base::GetString(item, "name", b.name) ||
        !base::GetString(item, "tool_use_id", b.toolUseID) ||
        !base::GetBool(item, "is_error", b.isError)) {
      return false;
    }
    b.input = base::Find(item, "input");
    b.content = base::Find(item, "content");
    // Without images a malformed source is never looked at, so it cannot fail the whole decoding.
    if (!images) continue;
    if (const base::Json* src = base::Find(item, "source"); src != nullptr && !src->is_null()) {
      if (!src->is_object() || !base::GetString(*src, "type", b.sourceType) ||
          !base::GetString(*src, "media_type", b.mediaType) ||
          !base::GetString(*src, "data", b.data)) {
        return false;
      }
    }
  }
  return true;
}

std::string toolResultText(const base::Json* content, bool keep_empty) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  std::vector<RawBlock> blocks;
  if (!decodeBlocks(content, &blocks, false)) return "";
  std::string out;
  // A flag, not out.empty(), decides on the separator: with keep_empty, the texts "" and "a" must
  // give "\na".
  bool first = true;
  for (const auto& b : blocks) {
    if (b.type != "text" || (!keep_empty && b.text.empty())) continue;
    if (!first) out += '\n';
    out += b.text;
    first = false;
  }
  return out;
}

// The offset also passes the bytes of an unfinished line, which then exist only in lines. The
// caller must therefore keep the two together from call to call: clearing the carry alone would
// lose the start of that line.
bool readAppended(const std::string& path, int64_t& offset, LineCarry& lines,
                  const std::function<void(std::string_view)>& line) {
  auto file = base::OpenRegular(path);
  if (!file) return false;
  // The file ends where it did at the open: a writer that never stops cannot
  // keep the reading going, and the deadline bounds a slow one.
  const int64_t end = file->size();
  const base::Deadline deadline(kReadTime);
  std::string buf(kAppendedRead, '\0');
  for (;;) {
    if (offset >= end) return true;
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - offset, kAppendedRead));
    const ssize_t n = base::ReadAt(file->fd.get(), buf.data(), want, offset, deadline);
    // A failed read still answers true; offset stays after the last bytes taken, so the next call
    // resumes there.
    if (n <= 0) return true;
    offset += n;
    // The callback always returns true, so feed takes all n bytes, as the offset already assumes.
    // Lines over the cap vanish without notice.
    lines.feed(
        std::string_view(buf.data(), static_cast<size_t>(n)),
        [&](std::string_view l) {
          while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
          if (!base::TrimSpace(l).empty()) line(l);
          return true;
        },
        [] {});
  }
}

std::pair<std::string, bool> SummarizeToolOutput(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  if (output.empty()) return {"", false};
  const size_t nl = output.find('\n');
  if (nl == std::string_view::npos && output.size() <= kOneLineOutput) {
    return {std::string(output), false};
  }
  std::string first = ellipsize(firstLine(output), kSummaryChars);
  if (nl == std::string_view::npos) return {first, true};
  // Newlines separate lines here, hence the one added: "first\nsecond\nthird" has two newlines and
  // three lines.
  const size_t lines = static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
  return {fmt::format("{} ({} lines)", first, lines), true};
}

std::string DiffSummary(std::string_view diff) {
  int added = 0, removed = 0;
  while (!diff.empty()) {
    const size_t nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    if (base::HasPrefix(line, "+") && !base::HasPrefix(line, "+++")) ++added;
    if (base::HasPrefix(line, "-") && !base::HasPrefix(line, "---")) ++removed;
    // The last line has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would remove
    // nothing and the loop would never end.
    if (nl == std::string_view::npos) break;
    diff.remove_prefix(nl + 1);
  }
  return fmt::format("+{} -{} lines changed", added, removed);
}

std::string OneLine(std::string_view text, size_t n) {
  // Trimmed first, so that leading blank lines don't become the answer.
  std::string t = base::TrimSpace(text);
  return ellipsize(firstLine(t), n);
}

}  // namespace quillmoor::session::transcript
