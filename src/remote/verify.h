// Email verification before a new machine registers: a relay may ask that
// someone proves an email address first. The desk asks the relay to start a
// verification, hands the user the page to open (and the confirmation code
// that page will ask for), polls while the relay reports the email as
// unconfirmed, and yields the code the registration then carries. A relay
// that does not verify emails answers the start with 404, and the
// registration goes ahead without a code. The email itself is never typed
// here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/client.h"

namespace quillmoor::remote {

// What the caller is told: one start event (URL, MatchCode, Line), then at
// most one done (Done) or failure (Err) event.
struct VerifyEvent {
  std::string URL{};        // the verification page: always an https:// address
  std::string MatchCode{};  // "ABCD-1234", or empty
  std::string Line{};       // a ready line for a terminal or a notice
  bool Done = false;
  base::Error Err{};
};
using VerifyCallback = std::function<void(const VerifyEvent&)>;

// Runs the verification against client.Relay (client.Token is not used; the
// version and the clock are). Blocks until the relay says verified, drops
// the registration, the start expires or ctx stops. Gives the registration
// code, or "" when the relay does not verify emails.
base::Result<std::string> VerifyEmail(const Context& ctx, const Client& client,
                                      const VerifyCallback& on_event);

// The code as four characters, "-" and four characters (A-Z, 0-9 only,
// hyphens ignored), or "" when it is not one.
std::string FormatMatchCode(std::string_view s);

// A refusal of the start in plain words (the relay's refusal stays its
// cause); any other failure unchanged.
base::Error verifyError(const base::Error& err);

}  // namespace quillmoor::remote
