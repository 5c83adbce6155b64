/*
 * Reads TOML text into nested tables, lists, strings and booleans, and keeps numbers and dates as
 * raw text. parseTOML checks the encoding and gives the text to a tomlParser, which moves one
 * position forward through it and calls itself for nested values. The free functions above the
 * parser store what it has read and answer with a refusal when a key clashes with an earlier one.
 * The first failure ends the reading with an error that names the line, and no partial table is
 * returned.
 */
#include "workspace/toml.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::workspace {

const base::Error kErrNotTOML = base::NewSentinel("not TOML that can be read");

namespace {

// Bounds the recursion between value, array and inlineTable as well as the length of a key. A
// value at depth 64 is read, one at 65 is refused.
constexpr int kTomlMaxDepth = 64;

// The dot is left out, so a bare key ends there and keyPath sees the separator.
bool tomlBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool tomlHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a storing operation refuses; the parser turns it into an error on the
// right line.
using tomlRefusal = std::optional<std::string>;

// Stores value under a dotted key and makes the tables on the way. After "a.b = 1", "a.c = 2"
// joins the same table, but "a = 1" followed by "a.b = 2" is refused. A list on the way is refused
// too, unlike in openTable. The path must have at least one part.
tomlRefusal setPath(tomlTable& table, const std::vector<std::string>& path, tomlValue value) {
  tomlTable* t = &table;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = t->find(path[i]);
    if (it == t->end()) {
      it = t->emplace(path[i], tomlValue{tomlTable{}}).first;
    } else if (!it->second.isTable()) {
      return base::Quote(path[i]) + " is a value and a table";
    }
    t = &std::get<tomlTable>(it->second.v);
  }
  const std::string& last = path.back();
  if (t->contains(last)) return base::Quote(last) + " is set twice";
  t->emplace(last, std::move(value));
  return std::nullopt;
}

// The table the path names, made where missing; a list is entered through its
// last element.
tomlTable* openTable(tomlTable& root, const std::vector<std::string>& path, tomlRefusal* why) {
  // An empty path gives root itself, which newArrayTable relies on for a header of one part.
  tomlTable* t = &root;
  for (const std::string& k : path) {
    auto it = t->find(k);
    if (it == t->end()) it = t->emplace(k, tomlValue{tomlTable{}}).first;
    tomlValue& v = it->second;
    if (auto* list = std::get_if<tomlList>(&v.v)) {
      // A list can be entered only if its last element is a table, so "[a.b]" is refused after "a
      // = []" and after "a = [1]".
      if (list->empty()) {
        *why = "an empty array where a table is";
        return nullptr;
      }
      auto* last = std::get_if<tomlTable>(&list->back().v);
      if (last == nullptr) {
        *why = "an array that is not of tables where a table is";
        return nullptr;
      }
      t = last;
    } else if (auto* sub = std::get_if<tomlTable>(&v.v)) {
      t = sub;
    } else {
      *why = base::Quote(k) + " is a value and a table";
      return nullptr;
    }
  }
  return t;
}

// Each "[[a]]" adds one empty table to the list at a and returns it, so the pairs that follow fill
// that element. The path must not be empty. The pointer leads into the list, and parse replaces it
// at the next header.
tomlTable* newArrayTable(tomlTable& root, const std::vector<std::string>& path, tomlRefusal* why) {
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  tomlTable* t = openTable(root, parent, why);
  if (t == nullptr) return nullptr;
  const std::string& last = path.back();
  auto it = t->find(last);
  if (it == t->end()) {
    it = t->emplace(last, tomlValue{tomlList{}}).first;
  } else if (!it->second.isList()) {
    *why = base::Quote(last) + " is a table or a value and an array of tables";
    return nullptr;
  }
  auto& list = std::get<tomlList>(it->second.v);
  list.push_back(tomlValue{tomlTable{}});
  return &std::get<tomlTable>(list.back().v);
}

// One reading of one document. Methods return false after recording the
// first failure in err.
class tomlParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit tomlParser(std::string_view text) : s_(text) {}

  // Each turn reads one header or one "key = value" line. A header moves current to its table, and
  // the pairs after it are stored there until the next header.
  base::Result<tomlTable> parse() {
    tomlTable root;
    tomlTable* current = &root;
    for (;;) {
      skipBlank();
      if (atEnd()) return root;
      tomlRefusal why;
      size_t endAt = 0;
      // Tested before the single bracket, which would match this header as well.
      if (s_.substr(pos_, 2) == "[[") {
        pos_ += 2;
        std::vector<std::string> path;
        if (!keyPath(path)) return failed();
        skipSpaces();
        if (s_.substr(pos_, 2) != "]]") return fail("expected ]]");
        pos_ += 2;
        endAt = pos_;
        if (!endOfLine()) return failed();
        // On a refusal current is null, but why is then set and ends the reading before current is
        // used.
        current = newArrayTable(root, path, &why);
        tableDepth_ = static_cast<int>(path.size()) + 1;  // the list, then its table
      } else if (peek() == '[') {
        ++pos_;
        std::vector<std::string> path;
        if (!keyPath(path)) return failed();
        skipSpaces();
        if (peek() != ']') return fail("expected ]");
        ++pos_;
        endAt = pos_;
        if (!endOfLine()) return failed();
        current = openTable(root, path, &why);
        tableDepth_ = static_cast<int>(path.size());
      } else {
        std::vector<std::string> path;
        if (!keyPath(path)) return failed();
        skipSpaces();
        if (peek() != '=') return fail("expected =");
        ++pos_;
        skipSpaces();
        // Under "[a.b]" the table depth is 2, so the value of "c.d = 1" is read at depth 2 + 2 - 1
        // = 3.
        tomlValue v;
        // The value sits as deep as its table and its dotted key reach.
        if (!value(tableDepth_ + static_cast<int>(path.size()) - 1, v)) return failed();
        endAt = pos_;
        if (!endOfLine()) return failed();
        why = setPath(*current, path, std::move(v));
      }
      if (why) {
        // The line the offending header or value ends on, not the next one.
        pos_ = endAt;
        return fail(*why);
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  // Gives a zero byte at the end, so callers can compare without a bounds check. Where the end
  // itself matters, atEnd is asked.
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }

  std::unexpected<base::Error> failed() { return base::Unexpected(err_); }
  std::unexpected<base::Error> fail(std::string_view what) {
    record(what);
    return failed();
  }
  // Returns false so that a method can record and leave in one statement. The line number is
  // worked out only here, by counting the line ends before pos_, so pos_ must still be at the
  // trouble when this is called.
  bool record(std::string_view what) {
    size_t upto = std::min(pos_, s_.size());
    auto line = std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(upto), '\n') + 1;
    err_ = base::Errorf("line {}: {}: {}", line, what, kErrNotTOML);
    return false;
  }

  void skipSpaces() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Spaces, tabs, line ends and comments.
  void skipBlank() {
    // Arrays and inline tables also skip blanks this way, which lets them run over several lines
    // with comments in between.
    while (!atEnd()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        size_t nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl;
      } else {
        return;
      }
    }
  }

  // The end of the text counts as a line end, so the last line needs no newline. A '\r' without
  // '\n' after it does not count.
  bool endOfLine() {
    skipSpaces();
    if (peek() == '#') {
      size_t nl = s_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? s_.size() : nl;
    }
    if (atEnd()) return true;
    if (s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (s_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
      return true;
    }
    return record("expected the end of the line");
  }

  // On success path has at least one part, as setPath and newArrayTable need, and pos_ is at the
  // first character after the key that is neither a space nor a tab. A dot inside quotes does not
  // split: a."b.c" has two parts.
  bool keyPath(std::vector<std::string>& path) {
    for (;;) {
      skipSpaces();
      std::string k;
      if (!key(k)) return false;
      path.push_back(std::move(k));
      // Every part of a dotted key is a table of its own: a key of many
      // thousand parts would nest tables as deeply as a value nested that
      // far, and is refused the same way.
      if (path.size() > static_cast<size_t>(kTomlMaxDepth)) return record("nested too deeply");
      skipSpaces();
      if (peek() != '.') return true;
      ++pos_;
    }
  }

  bool key(std::string& out) {
    if (peek() == '"') return basicString(out);
    if (peek() == '\'') return literalString(out);
    size_t start = pos_;
    while (!atEnd() && tomlBareKeyChar(s_[pos_])) ++pos_;
    // Only a bare key must have a character; a quoted one may be empty.
    if (pos_ == start) return record("a key was expected");
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Picks the reader by the first characters. The caller works out depth, and checking it here,
  // before any descent, keeps deeply nested input from using up the stack.
  bool value(int depth, tomlValue& out) {
    if (depth > kTomlMaxDepth) return record("nested too deeply");
    if (atEnd()) return record("a value was expected");
    std::string_view rest = s_.substr(pos_);
    // Must come before the test for one quote, which would take the first two of the three as an
    // empty string.
    if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
      std::string text;
      if (!multiString(rest[0], text)) return false;
      out.v = std::move(text);
      return true;
    }
    if (rest[0] == '"' || rest[0] == '\'') {
      std::string text;
      if (!(rest[0] == '"' ? basicString(text) : literalString(text))) return false;
      out.v = std::move(text);
      return true;
    }
    if (rest[0] == '[') return array(depth, out);
    if (rest[0] == '{') return inlineTable(depth, out);

    auto stopsToken = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' ||
             c == '#';
    };
    size_t start = pos_;
    while (!atEnd() && !stopsToken(s_[pos_])) ++pos_;
    std::string token(s_.substr(start, pos_ - start));
    if (token.empty()) return record("a value was expected");
    if (token == "true" || token == "false") {
      out.v = token == "true";
      return true;
    }
    // A date, a space and a time stay one value.
    if (token.size() == 10 && token[4] == '-' && token[7] == '-' && pos_ + 1 < s_.size() &&
        s_[pos_] == ' ' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      // Unlike the token loop, this one runs over spaces, so those before a comment or a line end
      // are trimmed off afterwards.
      while (!atEnd()) {
        char c = s_[pos_];
        if (c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#') break;
        ++pos_;
      }
      token = base::TrimSpace(s_.substr(start, pos_ - start));
    }
    // Only the start is tested, and the text is kept as written for the reader of the value to
    // interpret. "inf" and "nan" need naming here because they start with a letter; with a sign
    // they pass by the sign.
    char first = token[0];
    if (first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') ||
        token == "inf" || token == "nan") {
      out.v = tomlRaw{std::move(token)};
      return true;
    }
    return record(base::Quote(token) + " is not a value");
  }

  // After a comma the loop looks for ']' again, so "[1, 2,]" is a list of two. "[,]" fails in
  // value, which finds no token before the comma.
  bool array(int depth, tomlValue& out) {
    ++pos_;  // "["
    tomlList list;
    for (;;) {
      skipBlank();
      if (atEnd()) return record("an array was not closed");
      if (s_[pos_] == ']') {
        ++pos_;
        out.v = std::move(list);
        return true;
      }
      tomlValue item;
      if (!value(depth + 1, item)) return false;
      list.push_back(std::move(item));
      skipBlank();
      if (atEnd()) return record("an array was not closed");
      if (s_[pos_] == ',') {
        ++pos_;
      } else if (s_[pos_] != ']') {
        return record("expected , or ]");
      }
    }
  }

  bool inlineTable(int depth, tomlValue& out) {
    ++pos_;  // "{"
    tomlTable table;
    for (;;) {
      skipBlank();
      if (atEnd()) return record("an inline table was not closed");
      if (s_[pos_] == '}') {
        ++pos_;
        out.v = std::move(table);
        return true;
      }
      std::vector<std::string> path;
      if (!keyPath(path)) return false;
      skipSpaces();
      if (peek() != '=') return record("expected =");
      ++pos_;
      skipSpaces();
      tomlValue v;
      // The inline table is a level of its own, so there is no "- 1" as in parse: in "k = {a.b =
      // 1}" the table is at depth 0 and the 1 at depth 2.
      if (!value(depth + static_cast<int>(path.size()), v)) return false;
      // The same rules as for whole lines, so "{a = 1, a = 2}" is refused as set twice.
      if (auto why = setPath(table, path, std::move(v))) return record(*why);
      skipBlank();
      if (atEnd()) return record("an inline table was not closed");
      if (s_[pos_] == ',') {
        ++pos_;
      } else if (s_[pos_] != '}') {
        return record("expected , or }");
      }
    }
  }

  // A backslash is an ordinary character here, so the string ends at the next single quote.
  bool literalString(std::string& out) {
    ++pos_;  // "'"
    size_t start = pos_;
    for (;;) {
      if (atEnd() || s_[pos_] == '\n') return record("a string was not closed");
      if (s_[pos_] == '\r') return record("a line end in a string");
      if (s_[pos_] == '\'') break;
      ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  bool basicString(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (atEnd()) return record("a string was not closed");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return record("a line end in a string");
      if (c == '\\') {
        if (!escape(false, out)) return false;
        continue;
      }
      // Copying byte by byte keeps longer characters whole: parseTOML has checked the UTF-8, and
      // no byte of a longer character equals a quote or a backslash.
      out.push_back(c);
      ++pos_;
    }
  }

  // At a backslash: appends what the escape stands for and steps past it.
  bool escape(bool multiLine, std::string& out) {
    ++pos_;  // "\"
    if (atEnd()) return record("an escape was cut off");
    char c = s_[pos_];
    switch (c) {
      case '"':
      case '\\':
        out.push_back(c);
        ++pos_;
        return true;
      case 'b':
        out.push_back('\b');
        ++pos_;
        return true;
      case 'f':
        out.push_back('\f');
        ++pos_;
        return true;
      case 'n':
        out.push_back('\n');
        ++pos_;
        return true;
      case 'r':
        out.push_back('\r');
        ++pos_;
        return true;
      case 't':
        out.push_back('\t');
        ++pos_;
        return true;
      case 'u':
      case 'U': {
        size_t n = c == 'u' ? 4 : 8;
        ++pos_;
        // pos_ is at most the size here, so the subtraction cannot wrap.
        if (s_.size() - pos_ < n) return record("an escape was cut off");
        std::string_view digits = s_.substr(pos_, n);
        // Checked first because stoull would also take a sign, leading spaces or "0x", and throws
        // when it finds no digits. Eight hex digits fit in 64 bits.
        if (!std::all_of(digits.begin(), digits.end(), tomlHexDigit)) {
          return record("a bad escape");
        }
        uint64_t code = std::stoull(std::string(digits), nullptr, 16);
        // Surrogates and values above 0x10FFFF are not characters that UTF-8 can hold.
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return record("a bad escape");
        base::utf8::Append(out, static_cast<char32_t>(code));
        pos_ += n;
        return true;
      }
      default:
        break;
    }
    if (multiLine) {
      // A line-ending backslash: it and the blank run after it go.
      size_t k = pos_;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
      if (k < s_.size() && s_[k] == '\r') ++k;
      // Only a line end after the blanks makes this a continuation. Otherwise pos_ has not moved
      // and the backslash is refused below.
      if (k < s_.size() && s_[k] == '\n') {
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r' || s_[k] == '\n')) {
          ++k;
        }
        pos_ = k;
        return true;
      }
    }
    return record("a bad escape");
  }

  // A line end right after the opening quotes is not part of the text.
  bool multiString(char quote, std::string& out) {
    pos_ += 3;
    if (peek() == '\n') {
      ++pos_;
    } else if (s_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
    }
    for (;;) {
      if (atEnd()) return record("a string was not closed");
      char c = s_[pos_];
      if (c == quote) {
        // The length of the run decides: one or two quotes are text, three close the string, and
        // four or five close it with the extra one or two kept as text. An escaped quote is taken
        // by escape and does not join a run.
        size_t run = 0;
        while (pos_ + run < s_.size() && s_[pos_ + run] == quote) ++run;
        if (run >= 6) return record("too many quotes");
        pos_ += run;
        if (run <= 2) {
          out.append(run, quote);
          continue;
        }
        out.append(run - 3, quote);
        return true;
      }
      if (quote == '"' && c == '\\') {
        if (!escape(true, out)) return false;
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int tableDepth_ = 0;  // how deep the table the current header opened is
  base::Error err_;
};

}  // namespace

// Drops a byte order mark, which would otherwise be read as the start of a key, then checks the
// encoding of the whole text once so that the string readers need not.
base::Result<tomlTable> parseTOML(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!base::utf8::Valid(text)) {
    return base::Unexpected(base::Errorf("not valid UTF-8: {}", kErrNotTOML));
  }
  return tomlParser(text).parse();
}

// Looks up one key, not a dotted path. The pointer leads into t and is nullptr when the key is
// missing.
const tomlValue* tomlFind(const tomlTable& t, std::string_view key) {
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace quillmoor::workspace
