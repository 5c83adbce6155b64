/*
 * Turns the key command and the status switch into plain outcome structs: nothing is sent to a
 * window here, the caller does that. HandleDudKey changes the key store under the caller's mutex,
 * then reads the state back for the reply, which DudKeyMessage renders as JSON. HandleDudStatus
 * hands the choice to a callback. Both settle the relay case first, before anything is stored.
 */
#include "server/jevkey/jevkey.h"

#include <cstdlib>

#include "base/text.h"
#include "creds/creds.h"

namespace quillmoor::server::jevkey {

DudKeyState dudKeyState() {
  DudKeyState s;
  s.set = !creds::DudKey().empty();
  const char* env = std::getenv("TYPESAFE_API_KEY");
  // getenv returns null for an absent variable, so the pointer is tested before it is trimmed.
  s.env = env && !base::TrimSpace(env).empty();
  return s;
}

std::string DudKeyMessage(const DudKeyState& s) {
  // Only two booleans go in, so the JSON needs no escaping.
  return std::string(R"({"type":"dudKey","set":)") + (s.set ? "true" : "false") + R"(,"env":)" +
         (s.env ? "true" : "false") + "}";
}

DudKeyOutcome HandleDudKey(std::string_view kind, std::string_view text, bool fromRelay,
                           std::mutex& keyStoreMu) {
  DudKeyOutcome out;
  if (fromRelay) {
    out.notices.push_back(
        {"The TypeSafe key is set on the machine Quillmoor runs on. A key typed in a window "
         "reached through the relay passes through the relay, which can read it",
         true});
    return out;
  }
  if (kind == "set") {
    base::Status st;
    {
      std::lock_guard lock(keyStoreMu);
      // The lock covers the store call alone; the notice is built after it is released.
      st = creds::SetDudKey(text);
    }
    if (!st) {
      out.notices.push_back({"Could not save the TypeSafe key: " + st.error().Text(), true});
    } else {
      out.notices.push_back(
          {"Saved the TypeSafe key. Nothing is sent to TypeSafe until you turn "
           "on a setting that uses it",
           false});
    }
  } else if (kind == "clear") {
    base::Result<bool> removed;
    {
      std::lock_guard lock(keyStoreMu);
      removed = creds::ClearDudKey();
    }
    if (!removed) {
      out.notices.push_back({"Could not clear the TypeSafe key: " + removed.error().Text(), true});
    } else if (*removed) {
      out.notices.push_back({"Cleared the TypeSafe key", false});
    } else {
      out.notices.push_back({"There was no TypeSafe key set in Settings to clear", false});
    }
  }
  // Read afresh, not deduced from kind: after a failed "set", an earlier key still shows as set.
  out.reply = dudKeyState();
  return out;
}

DudStatusOutcome HandleDudStatus(std::string_view kind, bool fromRelay,
                                 const std::function<base::Status(bool)>& setPref) {
  DudStatusOutcome out;
  // Any kind other than "on" counts as off, and so passes the relay check.
  const bool on = kind == "on";
  if (fromRelay && on) {
    out.notices.push_back(
        {"Sending terminal output to TypeSafe can only be turned on on the machine Quillmoor runs "
         "on, not from a window reached through the relay",
         true});
    // The preference was not changed, so a window that already shows the switch as on needs the
    // stored value again.
    out.resendPrefs = true;
    return out;
  }
  if (setPref) {
    if (auto st = setPref(on); !st) out.notices.push_back({st.error().Text(), true});
  }
  return out;
}

}  // namespace quillmoor::server::jevkey
