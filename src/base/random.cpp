/*
 * Draws random bytes from OpenSSL and spells them as hex, base32 or a UUID. The text forms all go
 * through RandomBytes, which ends the process on failure; TryRandomBytes reports it to the caller
 * instead.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace quillmoor::base {

std::optional<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return std::nullopt;
  return out;
}

std::string RandomBytes(size_t n) {
  auto out = TryRandomBytes(n);
  // Without a working random source no token can be trusted; there is no
  // sound way on.
  if (!out) std::abort();
  return std::move(*out);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15; a negative char
  // would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

std::string RandomBase32(size_t nbytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string b = RandomBytes(nbytes);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    // Old bits may run off the top of acc: at most 4 are pending when 8 more arrive, so no more
    // than 12 matter.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlpha[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are padded with zeros on the right. For the single byte 0xff, the first five
  // bits give "7", the remaining 111 becomes 11100, or 28, and the result is "74".
  if (bits > 0) out += kAlpha[(acc << (5 - bits)) & 31];
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Overwrites the top four bits with version 4 and, in the next line, the top two bits of byte 8
  // with the variant 10: 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace quillmoor::base
