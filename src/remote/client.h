// The relay's JSON API under /api/v1: one request routine that every
// endpoint goes through (the machine's credential, the version header, a
// 20-second limit inside the caller's, no redirect followed, answers read up
// to 1 MiB, failures in plain words), the endpoints with their bodies, the
// reachability probe, and the rules that make the relay's answers safe to
// show: every text the relay sends passes Plain, and times are moved onto
// this machine's clock by the relay's Date header.
//
//   remote::Client c{.Relay = cfg.Relay, .Token = cfg.Token, .Version = version};
//   auto roster = c.Devices({});
//   if (!roster && remote::IsRevoked(roster.error())) ... RevokedReason(roster.error()) ...
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/text.h"

namespace quillmoor::remote {

// What a caller's context is: a stop and, when set, a deadline.
struct Context {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// The relay answered with a status above 299.
struct APIError {
  int Status = 0;
  std::string Message{};  // the relay's own words, Plain and trimmed; may be empty

  // "the relay said: ..." or the status spelled out.
  std::string Text() const;
  // Whether it means the relay no longer accepts this credential: words from
  // the relay with 401 or 403 (a bare 401 is not taken as a revocation).
  bool Revoked() const;
  // The error value, from which AsAPIError reads this back.
  base::Error Err() const;
};
// The APIError err is or wraps, if any.
std::optional<APIError> AsAPIError(const base::Error& err);
bool IsRevoked(const base::Error& err);
// The sentence shown when the relay no longer accepts this machine.
std::string RevokedReason(const base::Error& err);
// A transport failure (from SendHttp) in plain words.
base::Error transportError(const base::Error& err);
// An error answer's status and body as an APIError.
APIError decodeError(int status, std::string_view body);

struct RegisterRequest {
  std::string name{};
  std::string join{};
  std::string invite{};
  std::string verificationCode{};
};
struct Registration {
  std::string hostId{}, accountId{}, token{};
  bool joined = false;
  int desktops = 0;
};
struct Pairing {
  std::string code{}, url{};
  base::Time expiresAt{};
};
struct Device {
  std::string id{}, name{};
  base::Time created{}, lastSeen{};
  std::string publicKey{}, deskPublicKey{};
};
struct Host {
  std::string id{}, name{};
  bool online = false;
  base::Time lastSeen{};
  bool self = false;
  std::string url{}, publicKey{};
};
struct Roster {
  std::vector<Device> devices{};
  std::vector<Host> hosts{};
};
struct AccountPreview {
  int desktops = 0, devices = 0;
  std::string email{};
};
struct AccountDeleted {
  bool deleted = false;
  int desktops = 0, devices = 0;
};

// Reads one header of an answer (the relay's clock is read so).
using HeaderReader = std::function<void(std::string_view name, std::string_view value)>;

struct Client {
  std::string Relay{};    // canonical relay address
  std::string Token{};    // this machine's credential; empty before enrolment
  std::string Version{};  // sent as Quillmoor-Version when set
  // The limit of one call; 20 s. Tests shorten it.
  std::chrono::milliseconds Limit{std::chrono::seconds(20)};
  // The clock the relay's Date is compared with.
  base::Clock* clock = nullptr;

  // The request routine: method, path (under Relay), an optional JSON body,
  // the answer's JSON (left null for a blank body), header readers.
  base::Status call(const Context& ctx, std::string_view method, std::string_view path,
                    const base::Json* request, base::Json* answer,
                    const std::vector<HeaderReader>& readers = {}) const;

  base::Result<Pairing> Pair(const Context& ctx, std::string_view kind) const;
  base::Result<Roster> Devices(const Context& ctx) const;
  base::Status Revoke(const Context& ctx, std::string_view id) const;
  base::Status RenameDevice(const Context& ctx, std::string_view id, std::string_view name) const;
  base::Status RenameHost(const Context& ctx, std::string_view name) const;
  base::Status Unregister(const Context& ctx) const;
  base::Result<AccountPreview> GetAccountPreview(const Context& ctx) const;
  base::Result<AccountDeleted> DeleteAccount(const Context& ctx) const;
  base::Status SetE2EKey(const Context& ctx, std::string_view public_key) const;

  base::Clock& clockOrReal() const { return clock ? *clock : base::RealClock(); }
};

// GET relay/healthz without credential: ok for a 200.
base::Status Probe(const Context& ctx, std::string_view relay,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
// POST /api/v1/hosts with no token.
base::Result<Registration> Register(const Context& ctx, const Client& base_client,
                                    const RegisterRequest& req);

// Moves relay times onto this machine's clock: reads the Date header and
// gives (local now - relay Date), or zero when it is missing or unreadable.
class ClockShift {
 public:
  explicit ClockShift(base::Clock& clock) : clock_(clock) {}
  HeaderReader Reader();
  // t moved by the shift; the zero time stays zero.
  base::Time Apply(const base::Time& t) const;

 private:
  base::Clock& clock_;
  std::chrono::nanoseconds shift_{0};
};

}  // namespace quillmoor::remote
