/*
 * Handles JSON as text, byte by byte, so numbers and escapes come through exactly as written.
 * Strings are copied whole with the help of stringEnd, which keeps spaces, commas and brackets
 * inside them from being taken for layout. Outside strings only white space is dropped or added.
 */
#include "agent/raw_json.h"

#include <map>

#include "base/json.h"

namespace quillmoor::agent {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

// One past the end of the string whose opening quote is at pos.
size_t stringEnd(std::string_view s, size_t pos) {
  // A backslash takes the next byte with it, so an escaped quote does not end the string. The
  // closing quote must exist, or the result lies past the end of the text.
  size_t i = pos + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

}  // namespace

std::string_view rawKind(std::string_view raw) {
  size_t pos = skipSpace(raw, 0);
  // Blank text counts as null, so rawIsNull is true for it too.
  if (pos >= raw.size()) return "null";
  switch (raw[pos]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool rawIsNull(std::string_view raw) { return rawKind(raw) == "null"; }

size_t mismatchOffset(std::string_view raw, size_t begin, size_t end) {
  std::string_view kind = rawKind(raw);
  // For a value at [10, 25) an object is reported at 11 and a string at 25.
  if (kind == "object" || kind == "array") return begin + 1;
  return end;
}

std::string compactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '"') {
      size_t end = stringEnd(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    if (!isSpace(c)) out.push_back(c);
    ++i;
  }
  return out;
}

std::string indentRaw(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t end = stringEnd(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (isSpace(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        out.push_back(c);
        // Looks past white space for the closing bracket, so "[ ]" becomes "[]". The pair is
        // written at once and depth stays as it was.
        size_t next = skipSpace(s, i + 1);
        if (next < s.size() && (s[next] == '}' || s[next] == ']')) {
          out.push_back(s[next]);
          i = next + 1;
          continue;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // The level drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  return out;
}

std::string quoteJSON(std::string_view s) {
  base::MarshalOptions opts;
  opts.indent.clear();
  opts.escape_html = false;
  return base::Marshal(base::Json(std::string(s)), opts);
}

std::string marshalRawMap(const std::vector<std::pair<std::string, std::string>>& members) {
  std::map<std::string, std::string> sorted;
  // Assignment lets the later of two equal names win; emplace would keep the first.
  for (const auto& [k, v] : members) sorted[k] = v;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out.push_back(',');
    first = false;
    // Names arrive as plain text and are quoted here, while values must already be JSON text.
    out += quoteJSON(k);
    out.push_back(':');
    out += compactRaw(v);
  }
  out.push_back('}');
  return out;
}

}  // namespace quillmoor::agent
