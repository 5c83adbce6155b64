// Release versions: reading [v]MAJOR[.MINOR[.PATCH]][-PRE][+BUILD] and ordering
// two of them. A build stamped by git describe, marked dirty or stamped dev is
// not a version at all, so it is never older or newer than anything and a
// release never replaces it.
//
//   if (selfupdate::Newer(latest, running)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::selfupdate {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
};

// The parsed version, or nothing when s is not a version.
std::optional<Version> parseVersion(std::string_view s);
// -1, 0 or 1.
int compare(const Version& a, const Version& b);
// Two different, non-empty pre-release texts: -1, 0 or 1.
int comparePre(std::string_view a, std::string_view b);
// True only when both parse and a orders after b.
bool Newer(std::string_view a, std::string_view b);
// A version without a pre-release part.
bool IsRelease(std::string_view s);

}  // namespace quillmoor::selfupdate
