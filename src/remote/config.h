// This machine's enrolment with a relay, kept in remote.json in the state
// directory, and the rules that turn a relay address as typed into the one
// canonical form the rest of remote access uses (or refuse it, saying what
// was pasted instead: a pairing link, a machine's address on the relay, one
// of the relay's codes, a plain-HTTP address off this machine).
//
//   auto relay = remote::RelayURL(typed);          // canonical or refused
//   auto cfg = remote::Load();                     // nullopt when not enrolled
//   if (cfg && *cfg) { ... (*cfg)->Relay ... }
//
// The machine's token is registered with the error log's masking whenever a
// Config is loaded or saved, so no error.log line can hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::remote {

// The shared relay, and the address it had before (still accepted as it).
inline constexpr std::string_view kDefaultRelay = "https://relay.quillmoor.app";
inline constexpr std::string_view kFormerDefaultRelay = "https://relay.vesko.app";

struct Config {
  std::string Relay{};      // canonical relay address, no trailing slash
  std::string HostID{};     // this machine's id on the relay
  std::string AccountID{};  // the relay account it belongs to
  std::string Token{};      // this machine's credential: never shown or logged
  std::string Name{};       // the name paired devices list it under; may be empty
  bool Disabled = false;    // turned off here while the enrolment stays

  // remote.json's form: two-space indent, keys relay, hostId, accountId,
  // token, name (only when set), enabled; no trailing newline.
  std::string MarshalJSON() const;
  // Reads that form; enabled absent or null means enabled, unknown keys are
  // ignored. The error is the decoder's.
  static base::Result<Config> UnmarshalJSON(std::string_view text);
  bool operator==(const Config&) const = default;
};

// The full path of remote.json; the state directory's errors pass through.
base::Result<std::string> path();
// Reads and checks remote.json; no Config (and no error) when it is absent.
base::Result<std::optional<Config>> Load();
// Writes remote.json atomically (mode 0600).
base::Status Save(const Config& cfg);
// Deletes remote.json; an absent file is no error.
base::Status Clear();

// The relay to use: addr trimmed, else QUILLMOOR_RELAY, else kDefaultRelay,
// checked by CheckRelay (a refused QUILLMOOR_RELAY says it came from there).
base::Result<std::string> RelayURL(std::string_view addr);
// The canonical form of a relay address as typed, or the sentence refusing it.
base::Result<std::string> CheckRelay(std::string_view addr);
// Whether both name the same relay (a refused value is compared as given).
bool SameRelay(std::string_view a, std::string_view b);
// Whether s (trimmed) is one of the relay's codes or credentials: qmh_, qmd_,
// qmp_, qmi_.
bool isRelayCode(std::string_view s);
// Whether a link the relay sent may be opened or offered on this machine:
// an https:// address with a host. Anything else (a file, a script, plain
// HTTP to this machine's own servers) never is.
bool isHTTPSLink(std::string_view link);
// Whether host names this machine: localhost in any case, 127.0.0.0/8, ::1.
// No name is looked up.
bool isLoopback(std::string_view host);

}  // namespace quillmoor::remote
