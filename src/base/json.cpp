/*
 * Turns JSON text into Json values and back, and cuts raw text into members with their offsets.
 * Parse and ParsePrefix first run check, which feeds the text byte by byte through Scanner, and
 * then build, whose helpers index the text without bounds tests because its grammar is settled by
 * then. Writer and build each keep their own stack instead of recursing. The typed getters read
 * one member through the field readers, while ScanMembers and ScanItems check nothing themselves
 * and so need text that has already passed. Malformed text and unfit values are told apart by two
 * sentinel errors kept as causes.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::base {

// The cause of every error made by syntaxError, which covers malformed text and text nested too
// deeply. AsJSONSyntaxError recognises a syntax error by this sentinel and not by its wording.
const Error kErrJSONSyntax = NewSentinel("JSON syntax error");
// The cause when the text is well formed but its value does not fit: a number too large to hold,
// an integer outside the range of int, or something other than an object given to ScanObject.
const Error kErrJSONType = NewSentinel("JSON value of the wrong type");

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Nesting deeper than this is refused: copying and comparing a Json recurse
// once per level, so a hostile text of great depth would otherwise exhaust a
// thread's stack long after it was read.
constexpr size_t kMaxDepth = 1000;

// ---------------------------------------------------------------------------
// Writing.

// Bytes that may stand as they are inside a string; the HTML set also leaves
// out < > &.
constexpr bool safeByte(unsigned char c, bool escape_html) {
  // Control bytes, the quote and the backslash may never stand bare in a JSON string, so they are
  // refused whatever escape_html says.
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return c < 0x80;
}

// Copies s in runs: start marks the first byte not yet written, and a run is flushed only when
// something must be escaped. For a"b the quote flushes a, writes \" and sets start to 2, and the
// append after the loop writes b. Each branch that writes an escape must move start past it, or
// the raw bytes would be written again.
void writeString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safeByte(b, escape_html)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t size = 1;
    char32_t r = utf8::Decode(s.substr(i), &size);
    // A size of 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text takes
    // three bytes and is copied as it stands. Only one byte is skipped, so decoding starts afresh
    // at the next one.
    if (r == utf8::kRuneError && size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Line and paragraph separators end a line in script source, so they are
    // escaped whatever the HTML setting.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. Whole values carry no decimal
// point, so 3.0 is written as 3 and Parse later gives an integer for it.
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // No JSON text stands for these; null is what the value reads back as.
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. Zero is kept out of the test because it is below 1e-6 but must be written as 0.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // Only negative exponents can have a leading zero here, since large values start at 1e+21. The
  // last digit moves over the zero and the length drops by one; 1e-10 has no 0 in that place and
  // stays as it is.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" is written "1e-7".
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void writeScalar(std::string& out, const Json& v, bool escape_html) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    // Kept apart from the signed case because values above the int64_t maximum are held as
    // unsigned and would come out negative through int64_t.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), escape_html);
      break;
    default:
      // Binary and discarded values have no JSON text.
      out += "null";
      break;
  }
}

// Writes one value with an explicit stack, where each frame is a container that has been opened
// but not closed. begin writes a scalar or an empty container at once and pushes a frame for
// anything else; Write then takes one child of the top frame per turn. It holds references to the
// output, the options and the value's members, so all must outlive the call and the value must not
// change during it.
class Writer {
 public:
  Writer(std::string& out, const MarshalOptions& opts) : out_(out), opts_(opts) {}

  // Iterative, so that a deeply nested value cannot exhaust the stack.
  void Write(const Json& root) {
    begin(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // All children are written. The frame is popped before newline so that the closing bracket
      // is indented one level less than the children. With a two-space indent, {"a":[1]} puts 1
      // after four spaces, ] after two and } after none.
      if (f.next == f.size) {
        bool is_object = f.object != nullptr;
        stack_.pop_back();
        newline(stack_.size());
        out_.push_back(is_object ? '}' : ']');
        continue;
      }
      if (f.next > 0) out_.push_back(',');
      newline(stack_.size());
      const Json* child;
      if (f.object != nullptr) {
        const auto& member =
            f.sorted.empty() ? f.object->begin()[static_cast<long>(f.next)] : *f.sorted[f.next];
        writeString(out_, member.first, opts_.escape_html);
        out_.push_back(':');
        if (!opts_.indent.empty()) out_.push_back(' ');
        child = &member.second;
      } else {
        child = &(*f.array)[f.next];
      }
      // Moved on before begin is called, so that when the child's own frames have been popped this
      // container resumes at its next child.
      ++f.next;
      begin(*child);  // may grow the stack; f is not used after this
    }
  }

 private:
  using Member = Json::object_t::value_type;
  // A container being written. Exactly one of object and array is set, and next is the child to
  // write next, with size as the end. sorted is filled only for objects when sort_keys is on, and
  // points into the object instead of copying its members.
  struct Frame {
    const Json::object_t* object = nullptr;
    const Json::array_t* array = nullptr;
    std::vector<const Member*> sorted;
    size_t next = 0;
    size_t size = 0;
  };

  void begin(const Json& v) {
    if (v.is_object()) {
      const auto& obj = v.get_ref<const Json::object_t&>();
      // Empty containers are finished here as {} or [], without a frame, so no line break lands
      // between their brackets.
      if (obj.empty()) {
        out_ += "{}";
        return;
      }
      out_.push_back('{');
      Frame f;
      f.object = &obj;
      f.size = obj.size();
      if (opts_.sort_keys) {
        f.sorted.reserve(obj.size());
        for (const auto& m : obj) f.sorted.push_back(&m);
        std::sort(f.sorted.begin(), f.sorted.end(),
                  [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      stack_.push_back(std::move(f));
    } else if (v.is_array()) {
      const auto& arr = v.get_ref<const Json::array_t&>();
      if (arr.empty()) {
        out_ += "[]";
        return;
      }
      out_.push_back('[');
      Frame f;
      f.array = &arr;
      f.size = arr.size();
      stack_.push_back(std::move(f));
    } else {
      writeScalar(out_, v, opts_.escape_html);
    }
  }

  // With an empty indent this writes nothing, not even the line break, which is what makes the
  // compact form a single line.
  void newline(size_t depth) {
    if (opts_.indent.empty()) return;
    out_.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out_ += opts_.indent;
  }

  std::string& out_;
  const MarshalOptions& opts_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------
// Checking: a byte-at-a-time scanner with the descriptions and offsets of the
// reader that wrote the files first.

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names the offending byte inside single quotes for an error message. The two quote characters are
// handled by hand; anything else goes through Quote, whose surrounding double quotes are cut off
// and replaced by single ones.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // A byte stands for the character of the same number, as in Latin-1.
  std::string one;
  utf8::Append(one, c);
  std::string q = Quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A state machine for the JSON grammar that looks at one byte at a time and builds no values. st_
// says what may come next, and parse_ holds one entry per open container. Feed bytes with Step and
// finish with Eof; the first error stays, and every later Step answers kError.
class Scanner {
 public:
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  // Feeds one byte; offset counts the bytes fed so far, this one included.
  Op Step(unsigned char c) {
    ++bytes_;
    return step(c);
  }
  // The end of the input: kEnd when a whole value was read.
  Op Eof() {
    if (!err_.empty()) return kError;
    if (end_top_) return kEnd;
    // A number has no end mark of its own, so a space is fed to finish it: 12 becomes complete,
    // whereas an open string or array does not. This byte goes to step and not Step, so it is not
    // counted in the offsets. After 1. the space itself is refused and that error is kept.
    step(' ');
    if (end_top_) return kEnd;
    if (err_.empty()) {
      err_ = "unexpected end of JSON input";
      err_offset_ = bytes_;
    }
    return kError;
  }
  bool EndTop() const { return end_top_; }
  size_t Depth() const { return parse_.size(); }
  const std::string& Err() const { return err_; }
  size_t ErrOffset() const { return err_offset_; }

 private:
  // Where the scanner stands within a token. k1 is inside an integer part that began with 1 to 9,
  // and k0 follows a finished integer part. The names after kInStringEscU list the hex digits
  // already seen.
  enum class St {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError,
  };
  // What the innermost container is waiting for. An object alternates between key and value, so
  // that a colon is accepted only after a key and a comma only after a value.
  enum Parse { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  Op error(unsigned char c, std::string_view context) {
    st_ = St::kError;
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    err_offset_ = bytes_;
    return kError;
  }

  // Callers set st_ before calling this, and the order matters: when the depth limit is passed,
  // error puts st_ at kError, and a later assignment would undo that. The limit is inclusive, so
  // 1000 open containers pass and the 1001st fails.
  Op push(unsigned char c, Parse p, Op success) {
    parse_.push_back(p);
    if (parse_.size() <= kMaxDepth) return success;
    return error(c, "exceeded max depth");
  }

  // Closing the outermost bracket sets end_top_ at once, without waiting for another byte, and
  // check relies on this to stop a prefix right at the bracket.
  void pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      st_ = St::kEndTop;
      end_top_ = true;
    } else {
      st_ = St::kEndValue;
    }
  }

  static bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Op literal(unsigned char c, unsigned char want, St next, std::string_view context) {
    if (c == want) {
      st_ = next;
      return kContinue;
    }
    return error(c, context);
  }

  // Returning consumes the byte, while continue looks at the same byte again in the new state.
  // That is how a number ends: in [12] the ] moves k1 to k0 and then to kEndValue, where it closes
  // the array.
  Op step(unsigned char c) {
    for (;;) {
      switch (st_) {
        case St::kBeginValueOrEmpty:
          if (isSpace(c)) return kSkipSpace;
          // An empty array is treated as if an element had just ended, so the kEndValue case does
          // the closing. This state is entered only straight after [, so a ] after a comma is
          // refused.
          if (c == ']') {
            st_ = St::kEndValue;
            continue;
          }
          st_ = St::kBeginValue;
          continue;
        case St::kBeginValue:
          if (isSpace(c)) return kSkipSpace;
          switch (c) {
            case '{':
              st_ = St::kBeginStringOrEmpty;
              return push(c, kParseObjectKey, kBeginObject);
            case '[':
              st_ = St::kBeginValueOrEmpty;
              return push(c, kParseArrayValue, kBeginArray);
            case '"':
              st_ = St::kInString;
              return kBeginLiteral;
            case '-':
              st_ = St::kNeg;
              return kBeginLiteral;
            case '0':
              st_ = St::k0;
              return kBeginLiteral;
            case 't':
              st_ = St::kT;
              return kBeginLiteral;
            case 'f':
              st_ = St::kF;
              return kBeginLiteral;
            case 'n':
              st_ = St::kN;
              return kBeginLiteral;
            default:
              if (c >= '1' && c <= '9') {
                st_ = St::k1;
                return kBeginLiteral;
              }
              return error(c, "looking for beginning of value");
          }
        case St::kBeginStringOrEmpty:
          if (isSpace(c)) return kSkipSpace;
          if (c == '}') {
            // After { the container waits for a key, and in that state } is not accepted.
            // Switching to the value state lets kEndValue close the empty object.
            parse_.back() = kParseObjectValue;
            st_ = St::kEndValue;
            continue;
          }
          st_ = St::kBeginString;
          continue;
        case St::kBeginString:
          if (isSpace(c)) return kSkipSpace;
          if (c == '"') {
            st_ = St::kInString;
            return kBeginLiteral;
          }
          return error(c, "looking for beginning of object key string");
        case St::kEndValue: {
          // Only a top-level scalar gets here with nothing open, because brackets go straight to
          // kEndTop through pop.
          if (parse_.empty()) {
            st_ = St::kEndTop;
            end_top_ = true;
            continue;
          }
          if (isSpace(c)) return kSkipSpace;
          switch (parse_.back()) {
            case kParseObjectKey:
              if (c == ':') {
                parse_.back() = kParseObjectValue;
                st_ = St::kBeginValue;
                return kObjectKey;
              }
              return error(c, "after object key");
            case kParseObjectValue:
              if (c == ',') {
                parse_.back() = kParseObjectKey;
                st_ = St::kBeginString;
                return kObjectValue;
              }
              if (c == '}') {
                pop();
                return kEndObject;
              }
              return error(c, "after object key:value pair");
            case kParseArrayValue:
              if (c == ',') {
                st_ = St::kBeginValue;
                return kArrayValue;
              }
              if (c == ']') {
                pop();
                return kEndArray;
              }
              return error(c, "after array element");
          }
          return error(c, "");
        }
        case St::kEndTop:
          // The error is recorded but kEnd is still returned. When the whole text must be one
          // value, it surfaces at the next Step or at Eof; when a prefix is wanted, check stops on
          // EndTop and ignores it.
          if (!isSpace(c)) error(c, "after top-level value");
          return kEnd;
        case St::kInString:
          if (c == '"') {
            st_ = St::kEndValue;
            return kContinue;
          }
          if (c == '\\') {
            st_ = St::kInStringEsc;
            return kContinue;
          }
          if (c < 0x20) return error(c, "in string literal");
          return kContinue;
        case St::kInStringEsc:
          switch (c) {
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '\\':
            case '/':
            case '"':
              st_ = St::kInString;
              return kContinue;
            case 'u':
              st_ = St::kInStringEscU;
              return kContinue;
            default:
              return error(c, "in string escape code");
          }
        case St::kInStringEscU:
        case St::kInStringEscU1:
        case St::kInStringEscU12:
        case St::kInStringEscU123:
          if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
          // Each hex digit moves one state on, so exactly four are required before the string goes
          // on. Whether surrogates pair up is left to readString.
          st_ = st_ == St::kInStringEscU     ? St::kInStringEscU1
                : st_ == St::kInStringEscU1  ? St::kInStringEscU12
                : st_ == St::kInStringEscU12 ? St::kInStringEscU123
                                             : St::kInString;
          return kContinue;
        case St::kNeg:
          if (c == '0') {
            st_ = St::k0;
            return kContinue;
          }
          if (c >= '1' && c <= '9') {
            st_ = St::k1;
            return kContinue;
          }
          return error(c, "in numeric literal");
        case St::k1:
          if (c >= '0' && c <= '9') return kContinue;
          // The integer part is over, and what may follow is the same as after a lone zero.
          // Because k0 takes no digits, 01 fails: the 1 ends the value 0 and is then refused with
          // offset 2.
          st_ = St::k0;
          continue;
        case St::k0:
          if (c == '.') {
            st_ = St::kDot;
            return kContinue;
          }
          if (c == 'e' || c == 'E') {
            st_ = St::kE;
            return kContinue;
          }
          st_ = St::kEndValue;
          continue;
        case St::kDot:
          if (c >= '0' && c <= '9') {
            st_ = St::kDot0;
            return kContinue;
          }
          return error(c, "after decimal point in numeric literal");
        case St::kDot0:
          if (c >= '0' && c <= '9') return kContinue;
          if (c == 'e' || c == 'E') {
            st_ = St::kE;
            return kContinue;
          }
          st_ = St::kEndValue;
          continue;
        case St::kE:
          if (c == '+' || c == '-') {
            st_ = St::kESign;
            return kContinue;
          }
          // The sign is optional, so a byte that is no sign is looked at again as the first
          // exponent digit, of which at least one is required.
          st_ = St::kESign;
          continue;
        case St::kESign:
          if (c >= '0' && c <= '9') {
            st_ = St::kE0;
            return kContinue;
          }
          return error(c, "in exponent of numeric literal");
        case St::kE0:
          if (c >= '0' && c <= '9') return kContinue;
          st_ = St::kEndValue;
          continue;
        case St::kT:
          return literal(c, 'r', St::kTr, "in literal true (expecting 'r')");
        case St::kTr:
          return literal(c, 'u', St::kTru, "in literal true (expecting 'u')");
        case St::kTru:
          return literal(c, 'e', St::kEndValue, "in literal true (expecting 'e')");
        case St::kF:
          return literal(c, 'a', St::kFa, "in literal false (expecting 'a')");
        case St::kFa:
          return literal(c, 'l', St::kFal, "in literal false (expecting 'l')");
        case St::kFal:
          return literal(c, 's', St::kFals, "in literal false (expecting 's')");
        case St::kFals:
          return literal(c, 'e', St::kEndValue, "in literal false (expecting 'e')");
        case St::kN:
          return literal(c, 'u', St::kNu, "in literal null (expecting 'u')");
        case St::kNu:
          return literal(c, 'l', St::kNul, "in literal null (expecting 'l')");
        case St::kNul:
          return literal(c, 'l', St::kEndValue, "in literal null (expecting 'l')");
        case St::kError:
          return kError;
      }
    }
  }

  St st_ = St::kBeginValue;
  std::vector<Parse> parse_;
  bool end_top_ = false;
  size_t bytes_ = 0;
  std::string err_;
  size_t err_offset_ = 0;
};

// The wording and the place of the offset must stay in step with AsJSONSyntaxError, which takes
// this text apart again.
Error syntaxError(std::string_view msg, size_t offset) {
  return Error::Wrap(fmt::format("{} at offset {}", msg, offset), kErrJSONSyntax);
}

// Checks text as one value followed by nothing but white space (whole) or as
// a value at the start of text; returns where the value ends.
Result<size_t> check(std::string_view text, bool whole) {
  Scanner sc;
  for (size_t i = 0; i < text.size(); ++i) {
    Scanner::Op op = sc.Step(static_cast<unsigned char>(text[i]));
    if (op == Scanner::kError) return Unexpected(syntaxError(sc.Err(), sc.ErrOffset()));
    if (!whole && sc.EndTop()) {
      // A closing bracket ends the value with itself; anything else ends it
      // one byte later (a literal is only known to be over when a byte that
      // cannot continue it arrives).
      if (op == Scanner::kEndObject || op == Scanner::kEndArray) return i + 1;
      // The byte at i is not part of the value, so i is the length used. Both "12 x" and "12x"
      // give 2.
      return i;
    }
  }
  // Eof also reports a stray byte that came last in the text, for which Step answered kEnd and not
  // kError.
  if (sc.Eof() == Scanner::kError) return Unexpected(syntaxError(sc.Err(), sc.ErrOffset()));
  if (whole) return text.size();
  // The value ran to the end of the text; leave out trailing white space.
  size_t end = text.size();
  while (end > 0 && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return end;
}

// ---------------------------------------------------------------------------
// Building values from text that check has accepted.

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// Reads four hex digits at pos, or gives -1 when fewer than four bytes are left or one is no hex
// digit.
int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return -1;
    }
  }
  return v;
}

// Decodes the string starting at the quote at pos; sets *end past its closing
// quote. Invalid UTF-8 and unpaired surrogates become U+FFFD.
std::string readString(std::string_view s, size_t pos, size_t* end) {
  // As in writeString, unescaped bytes are copied in runs, here from run to i. The loop ends only
  // at the closing quote and never tests for the end of s, so the string must be known to be
  // closed.
  std::string out;
  size_t i = pos + 1;
  size_t run = i;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') break;
    if (c == '\\') {
      out.append(s.substr(run, i - run));
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(hex4(s, i));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A pair only when a low half follows a high half.
            int lo = -1;
            if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              lo = hex4(s, i + 2);
            }
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            } else {
              r = utf8::kRuneError;
            }
          }
          utf8::Append(out, r);
          break;
        }
        default:  // " \ /
          out.push_back(e);
      }
      run = i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = utf8::Decode(s.substr(i), &size);
    if (r == utf8::kRuneError && size == 1) {
      out.append(s.substr(run, i - run));
      utf8::Append(out, utf8::kRuneError);
      ++i;
      run = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(run, i - run));
  *end = i + 1;
  return out;
}

// Takes in every byte that a number, true, false or null can hold and stops at the first other
// one. It does not judge whether they form a valid literal.
size_t literalEnd(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    char c = s[pos];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
        c == 'E') {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

// Tries the narrowest exact type first: int64_t, then uint64_t for numbers without a minus sign,
// then double. 9223372036854775807 is signed, 9223372036854775808 is unsigned, and
// 18446744073709551616 fits neither and becomes a rounded double. A fraction or exponent goes
// directly to double, so 1.0 is not held as an integer.
Result<Json> readNumber(std::string_view num, size_t offset) {
  const char* first = num.data();
  const char* last = num.data() + num.size();
  bool is_float = num.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    int64_t i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) return Json(i);
    if (num[0] != '-') {
      uint64_t u = 0;
      r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return Json(u);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc() && r.ptr == last) return Json(d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to tell from zero reads as zero; too large cannot be held.
    size_t e = num.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < num.size() && num[e + 1] == '-') {
      return Json(num[0] == '-' ? -0.0 : 0.0);
    }
  }
  return Unexpected(Error::Wrap(
      fmt::format("json: number {} is too large to hold at offset {}", num, offset + num.size()),
      kErrJSONType));
}

Result<Json> readScalar(std::string_view s, size_t pos, size_t* end) {
  char c = s[pos];
  if (c == '"') return Json(readString(s, pos, end));
  *end = literalEnd(s, pos);
  std::string_view lit = s.substr(pos, *end - pos);
  if (lit == "true") return Json(true);
  if (lit == "false") return Json(false);
  if (lit == "null") return Json(nullptr);
  return readNumber(lit, pos);
}

// One open object or array of build(): the container, the key of the member
// being read, and for an object of many members an index of its keys, so that
// placing each member does not search the members before it.
struct OpenContainer {
  static constexpr size_t kIndexFrom = 16;  // fewer members are searched
  Json* node = nullptr;
  std::string key;
  std::unordered_map<std::string, size_t> index;
};

// Places v as the member f.key of f's object, keeping a repeated key's first
// place and the later value; answers the member's value.
Json* placeMember(OpenContainer& f, Json v) {
  auto& members = f.node->get_ref<Json::object_t&>();
  // The ordered object's own lookups walk its members: the vector below it is
  // used directly, with the index once the object has grown.
  using Members = Json::object_t::Container;
  auto& list = static_cast<Members&>(members);
  // The index is built once, when the 17th member is about to be placed, and holds positions in
  // the list. They stay right because members are only appended or overwritten in place, never
  // moved or removed.
  if (f.index.empty() && list.size() >= OpenContainer::kIndexFrom) {
    f.index.reserve(list.size() * 2);
    for (size_t i = 0; i < list.size(); ++i) f.index.emplace(list[i].first, i);
  }
  if (!f.index.empty()) {
    // One emplace both looks the key up and claims the next position for it. If the key was there
    // already, its old position is used: {"a":1,"b":2,"a":3} becomes a=3, b=2.
    auto [it, added] = f.index.emplace(f.key, list.size());
    if (!added) {
      list[it->second].second = std::move(v);
      return &list[it->second].second;
    }
  } else {
    for (auto& m : list) {
      if (m.first == f.key) {
        m.second = std::move(v);
        return &m.second;
      }
    }
  }
  list.emplace_back(f.key, std::move(v));
  return &list.back().second;
}

// Builds the value at pos of checked text, without recursion.
Result<Json> build(std::string_view s, size_t pos) {
  Json root;
  std::vector<OpenContainer> stack;
  auto place = [&](Json v) -> Json* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack.back().node;
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    return placeMember(stack.back(), std::move(v));
  };
  auto readKey = [&]() {
    pos = skipSpace(s, pos);
    size_t end = 0;
    stack.back().key = readString(s, pos, &end);
    pos = skipSpace(s, end) + 1;  // past ':'
  };
  for (;;) {
    pos = skipSpace(s, pos);
    char c = s[pos];
    bool opened = false;
    if (c == '{' || c == '[') {
      Json* container = place(c == '{' ? Json::object() : Json::array());
      pos = skipSpace(s, pos + 1);
      // An empty container gets no stack entry. It counts as a finished value and goes straight on
      // to the separators below.
      if (s[pos] == '}' || s[pos] == ']') {
        ++pos;
      } else {
        stack.push_back(OpenContainer{.node = container, .key = {}, .index = {}});
        if (c == '{') readKey();
        opened = true;
      }
    } else {
      size_t end = 0;
      auto v = readScalar(s, pos, &end);
      // In checked text the only failure left is a number too large to hold.
      if (!v) return Unexpected(v.error());
      place(std::move(*v));
      pos = end;
    }
    if (opened) continue;
    // After a value: separators and closing brackets until the next value.
    bool more = false;
    // A closing bracket ends a value of the container around it, so the loop may pop several
    // levels in a row. In {"a":[1,2]} the comma leads back to read 2, then ] and } empty the stack
    // and root is returned.
    while (!stack.empty() && !more) {
      pos = skipSpace(s, pos);
      char sep = s[pos++];
      if (sep == ',') {
        if (stack.back().node->is_object()) readKey();
        more = true;
      } else {
        stack.pop_back();
      }
    }
    if (!more) return root;
  }
}

// ---------------------------------------------------------------------------
// Typed reads.

bool typeError(Error* err, std::string_view key, std::string_view kind) {
  if (err != nullptr && err->ok()) {
    *err = Error::Wrap(fmt::format("{} cannot be {}", Quote(key), kind), kErrJSONType);
  }
  return false;
}

// One member read as a table of one field: absent and null leave out
// unchanged; only the first error is kept in err.
bool getMember(const Json& obj, std::string_view key, FieldReader read, Error* err) {
  FieldReader skip_null = [read = std::move(read)](const Json& v, const std::string& path) {
    return v.is_null() ? std::nullopt : read(v, path);
  };
  auto st = DecodeFields(obj, {{key, std::move(skip_null)}});
  if (st) return true;
  if (err != nullptr && err->ok()) *err = st.error();
  return false;
}

}  // namespace

std::string Marshal(const Json& v, const MarshalOptions& opts) {
  std::string out;
  Writer(out, opts).Write(v);
  if (opts.trailing_newline) out.push_back('\n');
  return out;
}

std::string MarshalCompact(const Json& v) {
  // Everything but the indent keeps the MarshalOptions defaults. An empty indent also drops the
  // space after each colon.
  MarshalOptions opts;
  opts.indent.clear();
  return Marshal(v, opts);
}

Result<Json> Parse(std::string_view text) {
  auto end = check(text, true);
  if (!end) return Unexpected(end.error());
  return build(text, 0);
}

// Reads one value from the start of text and lets anything follow it. On success used receives the
// bytes taken, counting white space before the value, so the caller can go on from there; on
// failure it is left unchanged.
Result<Json> ParsePrefix(std::string_view text, size_t* used) {
  auto end = check(text, false);
  if (!end) return Unexpected(end.error());
  auto v = build(text.substr(0, *end), 0);
  if (v && used != nullptr) *used = *end;
  return v;
}

// Looks along the chain of causes for the error directly above the sentinel, since that one
// carries the message and offset even when others were wrapped around it. "unexpected end of JSON
// input at offset 5" is split into its message and 5; the 11 is the length of the separator text.
std::optional<JSONSyntaxError> AsJSONSyntaxError(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    Error cause = e.Cause();
    if (!cause || !cause.SameAs(kErrJSONSyntax)) continue;
    std::string_view text = e.Text();
    size_t at = text.rfind(" at offset ");
    if (at == std::string_view::npos) return std::nullopt;
    JSONSyntaxError out;
    out.message = std::string(text.substr(0, at));
    std::string_view num = text.substr(at + 11);
    std::from_chars(num.data(), num.data() + num.size(), out.offset);
    return out;
  }
  return std::nullopt;
}

// An exact match anywhere in the object wins over one that differs only in case, hence two passes.
// Among the latter the first in member order is taken. Both passes are linear, and a value that is
// no object gives nullptr.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members) {
    if (utf8::EqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

Json* Find(Json& obj, std::string_view key) {
  // Casting const away is allowed because obj came in as a non-const reference.
  return const_cast<Json*>(Find(static_cast<const Json&>(obj), key));
}

bool GetString(const Json& obj, std::string_view key, std::string& out, Error* err) {
  return getMember(obj, key, StringField(out), err);
}

bool GetBool(const Json& obj, std::string_view key, bool& out, Error* err) {
  return getMember(obj, key, BoolField(out), err);
}

bool GetInt(const Json& obj, std::string_view key, int64_t& out, Error* err) {
  return getMember(obj, key, IntField(out), err);
}

bool GetInt(const Json& obj, std::string_view key, int& out, Error* err) {
  // Starts from out's present value, so an absent or null member passes the range test and writes
  // the same value back. With a 32-bit int, 3000000000 is above 2147483647: it gives a type error
  // and out keeps its value.
  int64_t wide = out;
  if (!GetInt(obj, key, wide, err)) return false;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return typeError(err, key, "number " + std::to_string(wide));
  }
  out = static_cast<int>(wide);
  return true;
}

bool GetDouble(const Json& obj, std::string_view key, double& out, Error* err) {
  return getMember(obj, key, DoubleField(out), err);
}

bool GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out, Error* err) {
  return getMember(obj, key, StringsField(out), err);
}

namespace {

// One past the end of the string whose opening quote is at pos.
size_t stringEnd(std::string_view s, size_t pos) {
  // A backslash takes the next byte with it, so the quote in a\"b does not end the string.
  size_t i = pos + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return i + 1;
}

// One past the end of the value starting at pos (no recursion: brackets are
// counted outside strings, so deep nesting cannot exhaust the stack).
size_t valueEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"') return stringEnd(s, pos);
  if (c != '{' && c != '[') return literalEnd(s, pos);
  size_t depth = 0;
  size_t i = pos;
  // Both kinds of bracket share one count, which is enough because checked text has them properly
  // matched. Strings are skipped whole: in [1,"]"] the inner bracket is not counted and the result
  // is 7. The continue goes to the loop condition, where depth is already above zero.
  do {
    char d = s[i];
    if (d == '"') {
      i = stringEnd(s, i);
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if (d == '}' || d == ']') --depth;
    ++i;
  } while (depth > 0 && i < s.size());
  return i;
}

// Lists the direct members or elements of s without building their values. Offsets are positions
// in s plus base, so passing a member's raw with its value_begin as base gives offsets in the
// outer text. For {"a":1} with base 10, key_begin is 11 (the opening quote), value_begin 15 and
// value_end 16. raw is a view into s and lives no longer than that text.
std::vector<RawMember> scan(std::string_view s, size_t base, bool object) {
  std::vector<RawMember> out;
  std::unordered_set<std::string> seen;
  size_t pos = skipSpace(s, 0);
  // Text of the other kind gives an empty list, just as an empty container does, so a caller who
  // must tell them apart has to look at the first byte.
  if (pos >= s.size() || s[pos] != (object ? '{' : '[')) return out;
  pos = skipSpace(s, pos + 1);
  if (pos < s.size() && s[pos] == (object ? '}' : ']')) return out;
  while (pos < s.size()) {
    RawMember m;
    if (object) {
      m.key_begin = base + pos;
      size_t key_end = 0;
      m.key = readString(s, pos, &key_end);
      m.duplicate = !seen.insert(m.key).second;
      pos = skipSpace(s, skipSpace(s, key_end) + 1);  // past ':'
    }
    size_t end = valueEnd(s, pos);
    m.raw = s.substr(pos, end - pos);
    m.value_begin = base + pos;
    m.value_end = base + end;
    out.push_back(std::move(m));
    pos = skipSpace(s, end);
    if (pos >= s.size() || s[pos] != ',') break;
    pos = skipSpace(s, pos + 1);
  }
  return out;
}

}  // namespace

std::vector<RawMember> ScanMembers(std::string_view object_text, size_t base) {
  return scan(object_text, base, true);
}

std::vector<RawMember> ScanItems(std::string_view array_text, size_t base) {
  return scan(array_text, base, false);
}

// The checked way into ScanMembers, for text that has not been through check. Unlike ScanMembers,
// it reports a value that is no object as a type error.
Result<std::vector<RawMember>> ScanObject(std::string_view text) {
  auto checked = check(text, true);
  if (!checked) return Unexpected(checked.error());
  size_t pos = skipSpace(text, 0);
  if (text[pos] != '{') {
    // The first byte settles the kind, because the text has passed check and so holds a value;
    // whatever is left can only be a number.
    std::string kind = text[pos] == '['                       ? "array"
                       : text[pos] == '"'                     ? "string"
                       : text[pos] == 't' || text[pos] == 'f' ? "bool"
                       : text[pos] == 'n'                     ? "null"
                                                              : "number";
    return Unexpected(Error::Wrap(
        fmt::format("json: cannot unmarshal {} into an object at offset {}", kind, pos + 1),
        kErrJSONType));
  }
  return ScanMembers(text);
}

}  // namespace quillmoor::base
