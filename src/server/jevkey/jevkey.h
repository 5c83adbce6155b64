// The window server's handling of the TypeSafe key command (`dudKey`) and the
// switch of the status assist (`dudStatus`), as functions that say what to tell
// the window; the server runs dudKey off its command loop and sends the result.
// The key itself is never sent to a window, logged or shown.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::server::jevkey {

// A `notice` message: text and whether it is an error.
struct Notice {
  std::string text;
  bool error = false;
  bool operator==(const Notice&) const = default;
};

// The `dudKey` reply (`dudKeyState`): whether a key is stored, and whether
// TYPESAFE_API_KEY is set (non-blank).
struct DudKeyState {
  bool set = false;
  bool env = false;
  bool operator==(const DudKeyState&) const = default;
};
DudKeyState dudKeyState();
// The reply as sent: {"type":"dudKey","set":…,"env":…}.
std::string DudKeyMessage(const DudKeyState& s);

struct DudKeyOutcome {
  std::vector<Notice> notices;
  std::optional<DudKeyState> reply;  // absent only for a relay window
};

// Handles `dudKey` with kind "set" (text is the key), "clear" or anything else
// ("get"). keyStoreMu is the server's key-store mutex, held while the store
// changes.
DudKeyOutcome HandleDudKey(std::string_view kind, std::string_view text, bool fromRelay,
                           std::mutex& keyStoreMu);

struct DudStatusOutcome {
  std::vector<Notice> notices;
  bool resendPrefs = false;  // the window must get its preferences again
};

// Handles `dudStatus` with kind "on" or "off": setPref stores the preference
// (and tells the windows, as for every preference). Turning it on from a relay
// window is refused.
DudStatusOutcome HandleDudStatus(std::string_view kind, bool fromRelay,
                                 const std::function<base::Status(bool)>& setPref);

}  // namespace quillmoor::server::jevkey
