/*
 * Turns times, durations, paths and strings into text and back, by free functions that keep no
 * changing state between calls. A time is handled as seconds since 1970, nanoseconds and a zone
 * offset; two calendar helpers convert between day counts and dates, and both the RFC 3339 writer
 * and parser rest on them. The functions that quote, trim and split by character step through
 * UTF-8 with one shared decoder, so a multi-byte character stays whole and an invalid byte counts
 * as one. Parsers report bad input through their return value.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace quillmoor::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes exactly the given number of digits, highest first, with leading zeros: 0x1f with 4 digits
// gives "001f". Digits of v above that count are dropped, so the caller picks a width that fits.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

// Floor division and modulo, so that times before 1970 split into a day and a
// non-negative second of that day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds towards zero, so a quotient with a remainder and differing signs is one
  // too high: -1 / 86400 is 0 and becomes -1, the day before 1970-01-01.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Taken from the remainder rather than from a - floorDiv(a, b) * b, whose
// product overflows for a near the type's ends (the clock's earliest time).
int64_t floorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  // Moves a remainder to the divisor's sign: -1 modulo 86400 becomes 86399, the last second of the
  // day that floorDiv chose.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. That lets the month formula below ignore leap years.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 moves day zero to 1970-01-01. For that date y
  // is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take the leap days out of the day of the era before the division by 365,
  // which keeps yoe within 0 to 399, even on the era's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, and the line after
  // moves those two into the next calendar year. Day 0 gives mp 10 and year 1969, hence January
  // 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table unchecked; the parser tests the month before it calls
// this.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && isLeap(y)) return 29;
  return kDays[m - 1];
}

// The sign does not count towards the width: -5 with width 4 gives "-0005". A number longer than
// the width is written in full.
void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string formatTime(const Time& t, bool with_fraction) {
  // The offset is added first, so the date and the hour are those of the zone's own clock; the
  // suffix written at the end lets a reader get back to UTC.
  int64_t local = t.unix_sec + t.offset_sec;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = floorMod(local, 86400);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  // The longest form with a four-digit year: 19 characters up to the seconds, 10 for the fraction
  // and 6 for the zone.
  out.reserve(35);
  appendPadded(out, y, 4);
  out.push_back('-');
  appendPadded(out, m, 2);
  out.push_back('-');
  appendPadded(out, d, 2);
  out.push_back('T');
  appendPadded(out, secs / 3600, 2);
  out.push_back(':');
  appendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secs % 60, 2);
  if (with_fraction && t.nsec != 0) {
    char frac[10];
    int32_t ns = t.nsec;
    // Filled from the right so that leading zeros are kept, then cut at the last non-zero digit:
    // 120000000 ns is written as ".12" and 5 ns as ".000000005".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset_sec == 0) {
    out.push_back('Z');
  } else {
    // An offset of 19800 seconds is 330 minutes and gives "+05:30". The sign is written apart and
    // removed, since division and remainder of a negative number would both carry it: -5400 gives
    // "-01:30".
    int32_t zone = t.offset_sec / 60;  // minutes, as the written form has no seconds
    if (zone < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    appendPadded(out, zone / 60, 2);
    out.push_back(':');
    appendPadded(out, zone % 60, 2);
  }
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// s is the whole input, rest the part from where parsing stopped, and elem the piece of the layout
// that was expected there.
Error parseError(std::string_view s, std::string_view rest, std::string_view elem) {
  return Error::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(s),
                                Quote(kRFC3339Layout), Quote(rest), Quote(elem)));
}

Error rangeError(std::string_view s, std::string_view what) {
  return Error::New(fmt::format("parsing time {}: {} out of range", Quote(s), what));
}

// Accepts plain ASCII digits alone, so a sign or a blank fails. out is written only when all n
// digits are there.
bool readDigits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Takes prec decimal digits off v and leaves the whole units in it. Digits come out last first,
// and the zeros at the end of the fraction are skipped: 1500 with prec 3 appends "5." and leaves
// 1, which reads "1.5" once reversed. With a fraction of zero not even the point is written.
void fmtFrac(std::string& rev, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
}

void fmtInt(std::string& rev, uint64_t v) {
  // Zero needs its own case, because the loop below would write nothing for it.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// Whether byte c stands for itself in the given kind of URL part.
bool shouldEscape(unsigned char c, bool path_segment) {
  // A result of true means that the byte must be percent-encoded; letters and digits are the same
  // in both kinds of part.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Within one path segment "/", ";", "," and "?" are encoded, while "$", "&", "+", ":", "="
      // and "@" stay as they are. In a query all of them are encoded.
      if (path_segment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string urlEscape(std::string_view s, bool path_segment) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // In a query a space becomes "+", which stays unambiguous because a literal plus is written
    // "%2B". In a path a space takes the general route and becomes "%20".
    if (c == ' ' && !path_segment) {
      out.push_back('+');
    } else if (shouldEscape(c, path_segment)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The rune at s[i] and its size (an invalid byte is a rune of one byte).
char32_t runeAt(std::string_view s, size_t i, size_t* size) {
  // i must be below s.size(). Bytes under 0x80 are answered without the decoder.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *size = 1;
    return c;
  }
  return utf8::Decode(s.substr(i), size);
}

bool isSpaceAt(std::string_view s, size_t i, size_t* size) {
  char32_t r = runeAt(s, i, size);
  // The size tells an invalid byte from a replacement character that really stands in the text:
  // the latter is valid UTF-8 and takes three bytes.
  if (r == utf8::kRuneError && *size == 1) return false;
  return utf8::IsSpace(r);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    char32_t r = runeAt(s, i, &width);
    // An invalid byte is written by its value, such as \xff, so that the quoted text still shows
    // which byte was there.
    if (width == 1 && r == utf8::kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (utf8::IsPrint(r)) {
      // Copies the source bytes of the character instead of encoding it again.
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::system_clock;
  using Dur = system_clock::duration;
  // Times further from 1970 than the bound (the zero time among them) are
  // held at it, as file times are: at the clock's own ends, the time less
  // now would overflow.
  constexpr int64_t kBoundSec = kClockBoundNanos / 1'000'000'000;
  const auto bound = std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(kClockBoundNanos));
  // The bound is tested in whole seconds before any conversion, because a far-off unix_sec
  // multiplied into the clock's smaller ticks could overflow.
  if (unix_sec >= kBoundSec) return system_clock::time_point(bound);
  if (unix_sec <= -kBoundSec) return system_clock::time_point(-bound);
  // nsec counts forwards before 1970 too: -1 second with 500000000 ns is half a second before
  // 1970.
  auto d = std::chrono::seconds(unix_sec) +
           std::chrono::duration_cast<Dur>(std::chrono::nanoseconds(nsec));
  return system_clock::time_point(std::chrono::duration_cast<Dur>(d));
}

Time Time::FromSysUTC(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Floor division keeps nsec within 0 to 999999999: one nanosecond before 1970 becomes second -1
  // with nsec 999999999.
  t.unix_sec = floorDiv(ns, 1'000'000'000);
  t.nsec = static_cast<int32_t>(floorMod(ns, 1'000'000'000));
  t.offset_sec = 0;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  Time t = FromSysUTC(tp);
  time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  // Only the offset changes, not the instant. If the local time cannot be worked out, the offset
  // stays 0 and the time is written as UTC.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

std::string FormatRFC3339(const Time& t) { return formatTime(t, true); }

// The fraction is cut off, not rounded, so 59.9 seconds is written as 59.
std::string FormatRFC3339Seconds(const Time& t) { return formatTime(t, false); }

// Reads the fixed-width fields from a table, then the optional fraction, the zone and the end of
// the text. Apart from the zone offset, ranges are checked once the whole shape has matched, so
// "2024-13-01" is reported as cut short and not as a bad month.
Result<Time> ParseRFC3339(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  size_t pos = 0;
  struct Step {
    size_t n;
    int64_t* out;
    std::string_view elem;
    char sep;
    std::string_view sep_elem;
  };
  const Step steps[] = {
      {4, &year, "2006", '-', "-"}, {2, &month, "01", '-', "-"},  {2, &day, "02", 'T', "T"},
      {2, &hour, "15", ':', ":"},   {2, &minute, "04", ':', ":"}, {2, &second, "05", 0, ""},
  };
  // Shortened in step with pos, so that an error can name the layout element that belongs to the
  // place where parsing stopped.
  std::string_view layout_rest = kRFC3339Layout;
  for (const Step& st : steps) {
    if (!readDigits(s, pos, st.n, *st.out)) {
      return Unexpected(parseError(s, s.substr(pos), layout_rest.substr(0, st.elem.size())));
    }
    pos += st.n;
    layout_rest.remove_prefix(st.elem.size());
    if (st.sep != 0) {
      if (pos >= s.size() || s[pos] != st.sep) {
        return Unexpected(parseError(s, s.substr(pos), st.sep_elem));
      }
      ++pos;
      layout_rest.remove_prefix(1);
    }
  }
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    // At least one digit must follow the point or comma; the error quotes the text from that
    // separator on.
    if (pos == start) return Unexpected(parseError(s, s.substr(start - 1), "Z07:00"));
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit and multiplied
    // by ten eight times, giving 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    // The second test also keeps s[pos + 3] inside the text; without it, input ending after the
    // hours, such as "+05", would be read past its end.
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om)) {
      return Unexpected(parseError(s, s.substr(pos), "Z07:00"));
    }
    if (oh > 23 || om > 59) return Unexpected(rangeError(s, "time zone offset"));
    offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
    pos += 6;
  } else {
    return Unexpected(parseError(s, s.substr(pos), "Z07:00"));
  }
  if (pos != s.size()) {
    return Unexpected(
        Error::New(fmt::format("parsing time {}: extra text: {}", Quote(s), Quote(s.substr(pos)))));
  }
  // The month comes first because daysIn indexes its table with it. Fields hold digits only and
  // cannot be negative, so the time fields need just an upper limit; second 60 is refused.
  if (month < 1 || month > 12) return Unexpected(rangeError(s, "month"));
  if (day < 1 || day > daysIn(year, static_cast<unsigned>(month))) {
    return Unexpected(rangeError(s, "day"));
  }
  if (hour > 23) return Unexpected(rangeError(s, "hour"));
  if (minute > 59) return Unexpected(rangeError(s, "minute"));
  if (second > 59) return Unexpected(rangeError(s, "second"));
  Time t;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The fields are local to the zone, so the offset is subtracted to reach UTC:
  // 1970-01-01T01:00:00+01:00 is 3600 - 3600, or 0.
  t.unix_sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset_sec = offset;
  return t;
}

// Sums number and unit pairs after an optional sign: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 ns.
// Units may come in any order and repeat. Zero may stand without a unit; an empty text or a bare
// sign gives nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (s == "0") return std::chrono::nanoseconds(0);
  // Microseconds have three spellings: "us", the micro sign U+00B5 and the Greek letter U+03BC,
  // which look alike but differ in bytes.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9}};
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    size_t dots = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
      if (s[i] == '.') ++dots;
      ++i;
    }
    // Refuses a missing number, a second point and a lone point, while ".5" and "1." pass; stold
    // would throw if given no digits.
    if (i == 0 || dots > 1 || (i == 1 && dots == 1)) return std::nullopt;
    long double num = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    const std::pair<std::string_view, double>* unit = nullptr;
    for (const auto& u : kUnits) {
      // The longest unit that matches, so "ms" is not read as "m".
      if (s.starts_with(u.first) && (unit == nullptr || u.first.size() > unit->first.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit->first.size());
    total += num * unit->second;
  }
  // The limit lies just under the int64_t maximum of about 9.223e18, so the rounding below stays
  // in range. The sign is applied afterwards.
  if (total > 9.2e18L) return std::nullopt;
  auto ns =
      std::chrono::nanoseconds(static_cast<int64_t>(std::llround(static_cast<double>(total))));
  return neg ? -ns : ns;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built backwards, as the smallest unit decides how the larger ones look.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also gives the right size for the lowest int64_t, whose
  // positive counterpart does not fit the signed type.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The whole string is reversed at the end byte by byte, so the two UTF-8 bytes C2 B5 are put
      // in backwards.
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    // Leaves whole seconds in u, which are then split by 60. For 5400 s that writes 0 seconds, 30
    // minutes and 1 hour, so the result is "1h30m0s"; larger units that are zero are left out.
    fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// Lists are parted by single spaces: {{1, 2}, {}} gives "[[1 2] []]".
std::string FormatIntLists(const std::vector<std::vector<int64_t>>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back('[');
    for (size_t j = 0; j < v[i].size(); ++j) {
      if (j > 0) out.push_back(' ');
      out += std::to_string(v[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::string FormatStrings(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }

// Shortens a path by its text alone, without asking the file system, so a link before ".." is not
// resolved. Repeated and trailing slashes and "." elements vanish: "a//./b/" gives "a/b". An empty
// result becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer be backed over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backs over the last element written, but not past dotdot. "a/../../b" first removes "a",
      // then has nothing to remove, so it keeps ".." and moves the mark behind it, giving "../b".
      // In a rooted path the extra ".." is dropped: "/../a" gives "/a".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash goes between elements, not after the root's own slash or at the start of a
      // relative path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string QueryEscape(std::string_view s) { return urlEscape(s, false); }

std::string PathEscape(std::string_view s) { return urlEscape(s, true); }

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }

bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t size = 1;
    if (!isSpaceAt(s, start, &size)) break;
    start += size;
  }
  size_t end = s.size();
  while (end > start) {
    // The rune that ends at end, if a whole valid one does: at most four bytes back.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t size = 1;
    char32_t r = runeAt(s, b, &size);
    // The rune found must end exactly at end. If it does not, or the byte is invalid, trimming
    // stops there and the bytes are kept.
    if (b + size != end || (r == utf8::kRuneError && size == 1)) break;
    if (!utf8::IsSpace(r)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

// An empty separator splits into single characters. Otherwise empty pieces are kept: "a,,b" at ","
// gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t size = 1;
      runeAt(s, i, &size);
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Splits at runs of white space and yields no empty fields: " a  b " gives "a" and "b".
// field_start is npos while between fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    size_t size = 1;
    bool space = isSpaceAt(s, i, &size);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += size;
  }
  // A field that runs to the end of the text meets no space to close it, so it is added here.
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z are left alone, which keeps multi-byte UTF-8 characters intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an older value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // The end must be the end of the string, which refuses "12x", "-" and an embedded zero byte.
  // Leading white space and a plus sign pass, as strtoll takes them. On failure *out keeps its
  // value.
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace quillmoor::base
