// The text forms that messages and files share: Go-style %q quoting, RFC 3339
// times, duration text, %v of lists, lexical path cleaning and URL escaping.
// Every one reproduces, byte for byte, the form the rest of the program (and
// the files other versions wrote) expects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::base {

// Quotes s as a double-quoted literal: quotes and backslashes escaped, \a \b
// \f \n \r \t \v as such, other control characters and non-printable runes as
// \x.. (below 0x80), \u.... or \U........, invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);

// A moment with the zone offset it is shown in. The default value is the zero
// time, written "0001-01-01T00:00:00Z".
struct Time {
  int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;              // 0..999999999
  int32_t offset_sec = 0;        // the zone offset it is written with

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  // How far from 1970 a time is held once it is on the system clock: 2^62
  // nanoseconds, about 146 years (1823 to 2116), so that the difference of
  // two such times, or of one and now, never overflows the clock's count.
  static constexpr int64_t kClockBoundNanos = int64_t{1} << 62;

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // On the system clock, held within kClockBoundNanos of 1970 (the zero time,
  // and a transcript's year 0026, come out as the earliest such time).
  std::chrono::system_clock::time_point ToSys() const;
  // A time in the machine's local zone (as the platform reports it for that moment).
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time FromSysUTC(std::chrono::system_clock::time_point tp);
  Time UTC() const {
    Time t = *this;
    t.offset_sec = 0;
    return t;
  }
  bool operator==(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  auto operator<=>(const Time& o) const {
    if (unix_sec != o.unix_sec) return unix_sec <=> o.unix_sec;
    return nsec <=> o.nsec;
  }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and
// "Z" or the "+hh:mm" offset.
std::string FormatRFC3339(const Time& t);
// The same with whole seconds only (the fraction left out, not rounded).
std::string FormatRFC3339Seconds(const Time& t);
// Parses RFC 3339 (fractions of any length up to nine digits, "Z" or offset).
Result<Time> ParseRFC3339(std::string_view s);

// Duration text: "0s", "1.5s", "1m0s", "2h0m0s", "150ms", "1µs", "-30s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses duration text: signed decimal numbers each with a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), as in "300ms", "-1.5h", "2h45m"; "0" alone.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// %v of a list of integer lists: "[[120 40] [80 24]]".
std::string FormatIntLists(const std::vector<std::vector<int64_t>>& v);
// %v of a list of texts: "[a b c]".
std::string FormatStrings(const std::vector<std::string>& v);

// Lexical path cleaning: "//a/./b/../c/" -> "/a/c", "" -> ".".
std::string CleanPath(std::string_view p);

// URL query escaping (space as '+') and path-segment escaping (space as %20).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Simple helpers.
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string TrimSpace(std::string_view s);  // ASCII and Unicode white space
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split on runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerASCII(std::string_view s);
// A whole decimal integer as strtoll reads it (leading blanks and a sign
// allowed, nothing after the digits); false when s is empty, has other text or
// does not fit.
bool ParseInt(const std::string& s, int64_t* out);

}  // namespace quillmoor::base
