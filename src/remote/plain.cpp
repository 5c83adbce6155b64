/*
 * Decodes text one code point at a time and encodes the printable ones again.
 */
#include "remote/plain.h"

#include "base/utf8.h"

namespace quillmoor::remote {

std::string Plain(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = base::utf8::Decode(s, &n);
    // Guarantees progress, so the loop ends.
    if (n == 0) n = 1;
    if (base::utf8::IsPrint(r)) base::utf8::Append(out, r);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace quillmoor::remote
