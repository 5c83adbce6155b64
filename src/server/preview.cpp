/*
 * Turns an agent's Markdown reply into one short plain line and keeps the newest line for each
 * pane. NotePreview finds the newest reply, previewText strips and shortens it, and Set stores it
 * and tells whether anything changed. The text work is done before the mutex is taken, so the lock
 * covers little more than the map access.
 */
#include "server/preview.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::server {

namespace {

constexpr size_t kPreviewRunes = 140;

struct MarkdownMark {
  RE2 pattern;
  std::string_view with;
};

// Applied in this order: an image before a link keeps its text without "!".
const std::vector<std::unique_ptr<MarkdownMark>>& markdownMarks() {
  // Built once on first use, which C++ makes thread-safe, and never freed, so threads still
  // running at exit can use it.
  static const auto* marks = [] {
    auto* v = new std::vector<std::unique_ptr<MarkdownMark>>();
    auto add = [v](const char* re, std::string_view with) {
      // RE2 can be neither copied nor moved, so each mark is built in place on the heap.
      v->push_back(std::unique_ptr<MarkdownMark>(new MarkdownMark{RE2(re), with}));
    };
    add(R"(!\[([^\]]*)\]\([^)]*\))", "\\1");
    add(R"(\[([^\]]*)\]\([^)]*\))", "\\1");
    add("```[a-zA-Z0-9]*", "");
    add(R"((?m)^\s{0,3}#{1,6}\s+)", "");
    add(R"((?m)^\s*(?:[-*+]|\d+\.)\s+)", "");
    add(R"((?m)^\s*>\s?)", "");
    // Runs after the fence mark: with backquotes removed first, "```cpp" would leave "cpp" in the
    // text.
    add(R"([*_~`])", "");
    return v;
  }();
  return *marks;
}

}  // namespace

std::string stripMarkdown(std::string_view text) {
  std::string out(text);
  for (const auto& m : markdownMarks()) {
    RE2::GlobalReplace(&out, m->pattern, re2::StringPiece(m->with.data(), m->with.size()));
  }
  return out;
}

std::string previewText(std::string_view markdown) {
  const std::string plain = base::Join(base::Fields(stripMarkdown(markdown)), " ");
  if (base::utf8::RuneCount(plain) <= kPreviewRunes) return plain;
  // 140 runes pass unchanged; 141 become the first 140 plus the ellipsis.
  return std::string(base::utf8::CutRunes(plain, kPreviewRunes)) + "…";
}

std::optional<workspace::LastReply> PreviewCache::Get(const std::string& pane) const {
  std::lock_guard lk(mu_);
  auto it = last_.find(pane);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

bool PreviewCache::Set(const std::string& pane, workspace::LastReply reply) {
  std::lock_guard lk(mu_);
  // reply goes in as an lvalue, so it is still whole for the comparison below when the pane
  // already has a preview.
  auto [it, added] = last_.try_emplace(pane, reply);
  if (added) return true;
  if (it->second.Text == reply.Text && it->second.TS == reply.TS && it->second.Kind == reply.Kind) {
    return false;
  }
  it->second = std::move(reply);
  return true;
}

bool PreviewCache::Drop(const std::string& pane) {
  std::lock_guard lk(mu_);
  return last_.erase(pane) > 0;
}

bool PreviewCache::NotePreview(const std::string& pane,
                               const std::vector<session::transcript::Entry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Kind != "reply") continue;
    return Set(pane, {.Text = previewText(it->Markdown), .TS = it->Ts, .Kind = "reply"});
  }
  return false;
}

}  // namespace quillmoor::server
