// The trusted release keys and the detached-signature check: every file that
// decides what is installed must verify, over its exact bytes, under one of
// the keys built into the program (pure Ed25519, no pre-hash).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::selfupdate {

using PublicKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kNoKeyText =
    "this build has no release key to check signatures with";

// The trusted keys, primary first; empty when the build carries none that
// parse. A copy, safe to hold on any thread.
std::vector<PublicKey> TrustedKeys();
// One built-in key, as a PEM PUBLIC KEY block of a PKIX Ed25519 key or as
// standard base64 of its 32 raw bytes; nothing for any other text.
std::optional<PublicKey> parsePublicKey(std::string_view text);
// Succeeds when sig (the signature file: base64 of 64 bytes, white space
// around it ignored) verifies over data under any key of keys.
base::Status VerifyAny(const std::vector<PublicKey>& keys, std::string_view data,
                       std::string_view sig);

// Sets the keys from the source in use (start-up, and the test seam).
void loadTrustedKeys();

}  // namespace quillmoor::selfupdate
