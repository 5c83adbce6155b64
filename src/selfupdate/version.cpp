/*
 * Reads version texts into numbers and a pre-release string, and orders two of them. parseVersion
 * cuts the text at the first sign, refuses development stamps, then reads up to three numeric
 * parts. compare looks at those numbers first and turns to comparePre only when both sides have
 * different pre-releases. Newer and IsRelease answer false for a text that does not parse.
 */
#include "selfupdate/version.h"

#include <re2/re2.h>

#include "base/text.h"

namespace quillmoor::selfupdate {

namespace {

// The stamps git describe leaves, and any pre-release that is or ends in dirty.
const RE2& devStamp() {
  // The match may start at the beginning or after a hyphen but must reach the end: "4-g1a2b3c" and
  // "rc1-dirty" match, "rc.1" does not.
  static const RE2 re(R"((^|-)(\d+-g[0-9a-f]+(-dirty)?|dirty)$)");
  return re;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: v * 10 + d fits exactly when v is at most (UINT64_MAX
    // - d) / 10.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view in) {
  std::string s = base::TrimSpace(in);
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  Version v;
  std::string_view core = rest;
  // The first sign decides: in "1.2.3+build-5" the plus comes first, so the hyphen belongs to the
  // build and pre stays empty.
  size_t sign = rest.find_first_of("-+");
  if (sign != std::string_view::npos) {
    core = rest.substr(0, sign);
    if (rest[sign] == '-') {
      std::string_view after = rest.substr(sign + 1);
      v.pre = std::string(after.substr(0, after.find('+')));
    }
  }
  if (!v.pre.empty() && RE2::PartialMatch(v.pre, devStamp())) return std::nullopt;
  std::vector<std::string> parts = base::Split(core, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = number(parts[i]);
    if (!n) return std::nullopt;
    *slots[i] = *n;
  }
  return v;
}

int comparePre(std::string_view a, std::string_view b) {
  std::vector<std::string> as = base::Split(a, "."), bs = base::Split(b, ".");
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    const std::string &x = as[i], &y = bs[i];
    auto nx = number(x), ny = number(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    // A numeric part orders before a word, so "1" is below "beta". Digits too large for number
    // count as a word here.
    if (nx) return -1;
    if (ny) return 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  if (as.size() == bs.size()) return 0;
  // When all shared parts are equal the longer text is later: "alpha" is below "alpha.1".
  return as.size() < bs.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  return comparePre(a.pre, b.pre);
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && compare(*va, *vb) > 0;
}

bool IsRelease(std::string_view s) {
  auto v = parseVersion(s);
  return v && v->pre.empty();
}

}  // namespace quillmoor::selfupdate
