// Cleaning terminal text before it leaves the machine. Terminals wrap long
// tokens over several lines, which hides them from the redaction patterns, so
// wrapped runs are joined and tested first; then the shared redaction runs,
// then paths that name secret files and long base64 blocks are replaced.

#include <re2/re2.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "dud/client.h"
#include "record/redact.h"
#include "secretname/secretname.h"

namespace quillmoor::dud {
namespace {

constexpr std::string_view kMark = record::kMarker;
constexpr size_t kMinRun = 40;
constexpr size_t kMinLine = 60;
constexpr size_t kFullWidth = 60;

bool tokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r' && c != '\n') {
      if (static_cast<unsigned char>(c) < 0x80) return false;
      return base::TrimSpace(s).empty();
    }
  }
  return true;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// A secret wrapped over terminal lines: a long run at the end of a long line,
// continued by runs at the start of the next lines (each full-width one
// continuing further), is masked in every part when the joined run is a token.
std::string unwrap(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::vector<std::string> lines = splitLines(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    size_t runStart = line.size();
    while (runStart > 0 && tokenByte(line[runStart - 1])) --runStart;
    if (line.size() - runStart < kMinRun || line.size() < kMinLine) continue;

    std::string joined(line.substr(runStart));
    std::vector<std::pair<size_t, size_t>> continued;  // line index, run length
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = lines[j];
      if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
      size_t n = 0;
      while (n < next.size() && tokenByte(next[n])) ++n;
      if (n == 0 || !blank(next.substr(n))) break;
      joined.append(next.substr(0, n));
      continued.emplace_back(j, n);
      if (n < kFullWidth) break;
    }
    if (continued.empty() || record::FindTokens(joined).empty()) continue;
    std::string head(line.substr(0, runStart));
    head += kMark;
    if (cr) head.push_back('\r');
    lines[i] = std::move(head);
    for (auto [j, n] : continued) lines[j] = std::string(kMark) + lines[j].substr(n);
  }
  return joinLines(lines);
}

bool wordSeparator(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string replaceSecretPaths(std::string_view text) {
  // Output repeats its words (the same paths in every log line), and the
  // test on a word depends on the word alone: judge each distinct word once.
  std::unordered_map<std::string_view, bool> judged;
  auto secretPath = [&](std::string_view w) {
    auto [it, fresh] = judged.try_emplace(w, false);
    if (fresh) it->second = secretname::Path(w);
    return it->second;
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (wordSeparator(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i;
    while (i < text.size() && !wordSeparator(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    size_t end = word.size();
    while (end > 0 && (word[end - 1] == '.' || word[end - 1] == ':' || word[end - 1] == '!' ||
                       word[end - 1] == '?')) {
      --end;
    }
    std::string_view trimmed = word.substr(0, end);
    bool pathLike = trimmed.find_first_of("/\\") != std::string_view::npos ||
                    (trimmed.size() >= 2 && trimmed[0] == '.');
    if (pathLike && secretPath(trimmed)) {
      out += kMark;
      out += word.substr(end);
    } else {
      out += word;
    }
  }
  return out;
}

const RE2& base64Line() {
  static const RE2 re(R"(^[A-Za-z0-9+/]{60,}={0,2}$)");
  return re;
}
const RE2& base64Lead() {
  static const RE2 re(R"(^[A-Za-z0-9+/]{16,}={0,2}$)");
  return re;
}

std::string replaceBase64Runs(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> out;
  out.reserve(lines.size());
  auto isLine = [&](size_t k) { return RE2::FullMatch(base::TrimSpace(lines[k]), base64Line()); };
  size_t i = 0;
  while (i < lines.size()) {
    if (!isLine(i)) {
      out.push_back(std::move(lines[i++]));
      continue;
    }
    size_t j = i;
    while (j < lines.size() && isLine(j)) ++j;
    if (j - i < 3) {
      for (; i < j; ++i) out.push_back(std::move(lines[i]));
      continue;
    }
    if (!out.empty() && RE2::FullMatch(base::TrimSpace(out.back()), base64Lead())) out.pop_back();
    out.emplace_back(kMark);
    i = j;
  }
  return joinLines(out);
}

}  // namespace

std::string Scrub(std::string_view text) {
  std::string s = unwrap(text);
  s = record::Redact(s);
  s = replaceSecretPaths(s);
  s = replaceBase64Runs(s);
  std::string rest;
  rest.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (std::string_view(s).substr(i, kMark.size()) == kMark) {
      i += kMark.size();
    } else {
      rest.push_back(s[i++]);
    }
  }
  if (base::TrimSpace(rest).empty()) return "";
  return s;
}

}  // namespace quillmoor::dud
