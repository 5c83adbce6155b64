// Standard base64 (RFC 4648, "+/" alphabet, "=" padding): pictures handed in
// by windows and the images kept inside conversations travel in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::base {

// The padded standard encoding of bytes.
std::string Base64Encode(std::string_view bytes);
// The bytes of padded standard base64; line breaks are skipped, as the usual
// decoders do. None for anything else (a stray character, missing or
// misplaced padding).
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace quillmoor::base
