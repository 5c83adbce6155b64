// Helpers of the scrubber's tests: what a list of spans covers, as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scrub/detect.h"

namespace quillmoor::scrub {

// Turns spans into the text they cover, or into their kinds, in list order, so that tests compare
// plain strings. Offsets count bytes of text, and start must not exceed end.
inline std::vector<std::string> covered(std::string_view text, const std::vector<span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

inline std::vector<std::string> covered(std::string_view text, const std::vector<range>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

// Repeats stay, so entry i belongs to the same span as entry i of covered.
inline std::vector<std::string> kindsOf(const std::vector<span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(s.kind);
  return out;
}

}  // namespace quillmoor::scrub
