/*
 * Matches a name by cutting the pattern at its stars. scanChunk takes off the leading stars and
 * the fixed chunk behind them, matchChunk tries that chunk at one position, and globMatch moves
 * the position along only when a star came first. The first place a chunk fits is kept and earlier
 * chunks are never retried, because a later star can take up whatever an earlier one left. A
 * pattern is read to its end even after a mismatch, so whether it is malformed does not depend on
 * the name.
 */
#include "agent/glob.h"

#include <string>

#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

// The leading stars of pattern, the chunk up to the next star outside a
// class, and the rest.
void scanChunk(std::string_view pattern, bool* star, std::string_view* chunk,
               std::string_view* rest) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // Inside brackets a star is an ordinary character, so it must not end the chunk.
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // A quoted character is stepped over, so "\*" does not split the pattern. A backslash at the
      // very end stays in the chunk for matchChunk to reject.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  *rest = pattern.substr(i);
}

// One character of a class, possibly quoted; false when malformed.
bool getEsc(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  size_t n = 0;
  *r = base::utf8::Decode(c, &n);
  if (n == 0) return false;
  // A one-byte U+FFFD means the pattern holds invalid UTF-8; the real character takes three bytes
  // and is accepted.
  if (*r == 0xFFFD && n == 1) return false;
  c.remove_prefix(n);
  // A class still needs its closing bracket, so something must follow. Callers depend on this when
  // they look at chunk[0] without checking for empty.
  if (c.empty()) return false;
  *chunk = c;
  return true;
}

enum class Chunk { kMatch, kNoMatch, kBad };

// Matches chunk at the start of s; on a match *rest is what is left of s.
// After a mismatch the chunk is still read through to check it is well formed.
Chunk matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = base::utf8::Decode(s, &n);
          s.remove_prefix(n == 0 ? 1 : n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // The bracket closes the class only after one item. In "[]" it goes to getEsc instead,
          // which refuses it, so an empty class is malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(&chunk, &lo)) return Chunk::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(&chunk, &hi)) return Chunk::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails in both directions: a plain class without a hit, or a negated class with one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          base::utf8::Decode(s, &n);
          s.remove_prefix(n == 0 ? 1 : n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Chunk::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return Chunk::kNoMatch;
  *rest = s;
  return Chunk::kMatch;
}

}  // namespace

std::optional<bool> globMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    // The pattern goes in by value, so it can also receive the rest.
    scanChunk(pattern, &star, &chunk, &pattern);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    Chunk c = matchChunk(chunk, name, &t);
    // The last chunk must use up the name. For "*a" on "aba" the match at the start leaves "ba",
    // so the search below goes on to the final "a".
    if (c == Chunk::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (c == Chunk::kBad) return std::nullopt;
    bool matched = false;
    if (star) {
      // A star may not cross a slash. For "*.sql" on "a/x.sql" the chunk is tried at "/x.sql",
      // then the loop stops at the slash and the answer is false.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        Chunk c2 = matchChunk(chunk, name.substr(i + 1), &t);
        if (c2 == Chunk::kMatch) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched = true;
          break;
        }
        if (c2 == Chunk::kBad) return std::nullopt;
      }
    }
    if (matched) continue;
    // Before answering no, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      scanChunk(pattern, &star, &chunk, &pattern);
      std::string_view ignored;
      // Against an empty name the chunk cannot match anything, so this call only checks its form.
      if (matchChunk(chunk, "", &ignored) == Chunk::kBad) return std::nullopt;
    }
    return false;
  }
  return name.empty();
}

bool validGlob(std::string_view pattern) { return globMatch(pattern, "").has_value(); }

}  // namespace quillmoor::agent
