// Enrolment: the operations that make this machine known to a relay and
// keep that in remote.json. Turning remote access on (registering afresh,
// joining an account with a join code, accepting an invitation, or resuming
// an enrolment that was turned off), moving to another relay, renaming,
// turning off while keeping the enrolment, and leaving the account. Each is
// a plain function; the remote manager wraps them with its locks, and the
// remote subcommand calls them directly.
//
// The relay is asked before an enrolment is overridden: only its explicit
// revocation of the credential lets Enable register afresh, never a relay
// that cannot be reached. A registration that cannot be saved is taken off
// the relay again at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/client.h"
#include "remote/config.h"
#include "remote/verify.h"

namespace quillmoor::remote {

struct EnableRequest {
  std::string Relay{};   // may be empty
  std::string Name{};    // may be empty
  std::string Join{};    // a join code from another machine of the account
  std::string Invite{};  // an invitation code
  VerifyCallback OnVerify{};
  std::function<void(const Registration&)> OnJoined{};
};

// The clock the relay's times are compared with and the verification polls
// wait on (the machine's when null), for every operation below.
struct EnrolOptions {
  std::string Version{};  // sent as Quillmoor-Version
  base::Clock* clock = nullptr;
  std::chrono::milliseconds Limit{std::chrono::seconds(20)};
};

struct Enabled {
  Config config{};
  bool reenrolled = false;  // an enrolment the relay no longer accepted was replaced
};
base::Result<Enabled> Enable(const Context& ctx, const EnrolOptions& opts,
                             const EnableRequest& req);

struct Moved {
  Config config{};
  base::Error warning{};  // the old relay could not be told; the move still happened
};
// saved runs once the new enrolment is in remote.json, before the old relay
// is told.
base::Result<Moved> Move(const Context& ctx, const EnrolOptions& opts,
                         const std::function<void()>& saved, const EnableRequest& req);

base::Result<Config> Rename(const Context& ctx, const EnrolOptions& opts, std::string_view name);

struct Changed {
  bool had = false;       // there was an enrolment (or a damaged remote.json)
  base::Error warning{};  // Remove with force: the relay could not be told
  base::Error err{};
};
// Turns remote access off here; the relay is not told.
Changed Disable();
// Takes the machine off its account and deletes remote.json. Without force a
// relay that cannot be told keeps everything as it was.
Changed Remove(const Context& ctx, const EnrolOptions& opts, bool force);

// A machine's name as typed, cleaned; a relay code or an empty name refused.
base::Result<std::string> CheckName(std::string_view name);

// The refusal of a machine that is not enrolled; compared by identity.
extern const base::Error kErrNotEnabled;

// What an already-enabled refusal carries: the enrolment's relay, and why
// the relay could not be asked whether it still holds (none when it answered).
struct AlreadyEnabled {
  std::string Relay{};
  base::Error Err{};
};
std::optional<AlreadyEnabled> AsAlreadyEnabled(const base::Error& err);

// The typed refusals callers add advice to.
bool IsAlreadyEnabled(const base::Error& err);
bool IsDisabledEnrolment(const base::Error& err);
bool IsRelayUntold(const base::Error& err);

// Steps, exposed for their tests.
base::Status checkCodes(const EnableRequest& req);
base::Status resumable(const Config& cur, const EnableRequest& req);
std::string enrolName(std::string_view name, std::string_view fallback);
std::string cleanName(std::string_view s);
std::string hostName(std::string_view name);

inline constexpr size_t kMaxNameChars = 64;
inline constexpr std::string_view kFallbackName = "Desktop";

}  // namespace quillmoor::remote
