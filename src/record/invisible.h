// Invisible characters: format characters, variation selectors and other
// default-ignorable code points that render as nothing, so a secret with one
// planted inside still reads as the secret to a person or a model but no longer
// matches a pattern. The redaction layer looks through them: it finds secrets
// in the stripped text and maps what it found back onto the original offsets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::record {

// True for a code point of 128 or above that is a format character (Cf), a
// variation selector or another default-ignorable code point.
bool invisible(char32_t r);

// The text without its invisible code points, and whether there were any.
// Invalid UTF-8 bytes count as the (visible) replacement character and stay.
struct Stripped {
  std::string text;
  bool had = false;
};
Stripped stripInvisible(std::string_view s);

// One place where a run of invisible code points was removed: at is an offset
// in the stripped text; removed is the running total of removed bytes there.
struct cut {
  size_t at = 0;
  size_t removed = 0;
};
struct StrippedCuts {
  std::string text;
  std::vector<cut> cuts;  // ordered by at
};
StrippedCuts stripInvisibleCuts(std::string_view s);

// Maps an offset of the stripped text back to the unstripped one.
size_t orig(const std::vector<cut>& cuts, size_t pos);

}  // namespace quillmoor::record
