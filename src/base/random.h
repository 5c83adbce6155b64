// Secure random tokens from OpenSSL's generator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quillmoor::base {

// Aborts when the random source fails: a token must never be guessable.
std::string RandomBytes(size_t n);
// Empty when the random source fails, for callers that need only names
// unlikely to collide and have a fallback of their own.
std::optional<std::string> TryRandomBytes(size_t n);
std::string RandomHex(size_t nbytes);     // 2*nbytes lower-case hex digits
std::string RandomBase32(size_t nbytes);  // RFC 4648 alphabet (A-Z, 2-7), no padding
std::string NewUUID();                    // version 4, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
std::string HexEncode(std::string_view bytes);

}  // namespace quillmoor::base
