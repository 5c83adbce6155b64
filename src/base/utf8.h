// UTF-8 and Unicode character data (on utf8proc), for the per-character rules
// of names, labels and cleaned lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoor::base::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

bool Valid(std::string_view s);
// Decodes one rune at s[0..]; sets *size to the bytes used (1 for an invalid
// byte, which decodes as kRuneError). s must not be empty.
char32_t Decode(std::string_view s, size_t* size);
void Append(std::string& out, char32_t r);  // encodes r (invalid runes as U+FFFD)
size_t RuneCount(std::string_view s);
// The longest prefix of s of at most max_bytes that does not split a rune.
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first max_runes runes of s.
std::string_view CutRunes(std::string_view s, size_t max_runes);
// Invalid sequences replaced by U+FFFD, one for each byte that does not start
// a valid rune (as a conversion to runes and back would).
std::string ToValid(std::string_view s);

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);    // Unicode Nd
bool IsNumber(char32_t r);   // Unicode N*
bool IsSpace(char32_t r);    // as Go's unicode.IsSpace
bool IsControl(char32_t r);  // Cc
bool IsFormat(char32_t r);   // Cf
bool IsPrint(char32_t r);    // as Go's strconv.IsPrint
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
char32_t ToLower(char32_t r);  // simple case mapping
char32_t ToUpper(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Simple case folding comparison (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quillmoor::base::utf8
