// Whether a paired device may view this machine's artifacts, and the desk's
// controls over it: which kinds are switched on (each acknowledged once),
// which devices are on the allowlist, and whether a device's key was verified
// here. Nothing of it can be changed from a window reached through the relay,
// and switching on or allowing a device needs a page on this machine. Every
// step leaves a line in remote-artifacts.log.
//
// The verification of device keys, the relay roster's keys and the artifacts
// sockets are other services; they are handed in through the interfaces
// below and may be missing, in which case no device passes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/audit.h"
#include "base/error.h"
#include "net/http.h"
#include "server/commands.h"
#include "store/prefs.h"

namespace quillmoor::server {

class ControlHub;
class Settings;

// The kinds in their fixed order; only recordings can be switched on.
inline constexpr std::string_view kArtifactKinds[] = {"recordings", "links", "files"};

// Which of a paired device's keys is meant: 0 the relay's own client, 1 the
// interface served from this desk (where the viewer runs).
inline constexpr int kKeyOriginDesk = 1;

class ArtifactVerifier {
 public:
  virtual ~ArtifactVerifier() = default;
  // The key is the one the person verified at the desk for that device and
  // origin.
  virtual bool DeviceVerified(const std::string& device, int origin,
                              std::string_view key) const = 0;
};

// The device's current key of that origin (65 bytes) from the relay's roster,
// or none. Called off the command loop, within a time limit.
using ArtifactKeyer = std::function<std::optional<std::string>(
    std::stop_token stop, const std::string& device, int origin, std::chrono::milliseconds limit)>;

// The open artifacts sockets.
class ArtifactSockets {
 public:
  virtual ~ArtifactSockets() = default;
  // Closes every socket (or every socket of the device) with the reason;
  // gives how many were closed.
  virtual int CloseAll(std::string_view reason) = 0;
  virtual int CloseDevice(const std::string& device, std::string_view reason) = 0;
};

// The enabled kinds, in the fixed order: can be switched on, switched on,
// acknowledged.
std::vector<std::string> EnabledArtifactKinds(const store::RemoteArtifactsPrefs& p);
// A kind is enabled and the device is on the allowlist (keys not looked at).
bool ArtifactsOffered(const store::RemoteArtifactsPrefs& p, const std::string& device);
// The JSON array of the kind names ("[]" for none).
std::string ArtifactKindsJSON(const std::vector<std::string>& kinds);
// The warning sent before recordings are switched on for the first time.
std::string RecordingsWarning();

// The enabled kinds, or why the device is refused ("disabled", "device",
// "verify").
struct ArtifactCheck {
  std::vector<std::string> kinds;
  std::string refusal;
};

class ArtifactConsent : public std::enable_shared_from_this<ArtifactConsent> {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
  ArtifactConsent(ControlHub& hub, std::shared_ptr<Settings> settings,
                  std::shared_ptr<artifacts::AuditLog> audit, MonoClock mono = {});

  void SetVerifier(std::shared_ptr<const ArtifactVerifier> v);
  std::shared_ptr<const ArtifactVerifier> Verifier() const;
  void SetKeyer(ArtifactKeyer keyer);
  void SetSockets(std::shared_ptr<ArtifactSockets> sockets);

  // Any thread: reads prefs.json afresh (unreadable counts as empty).
  ArtifactCheck Check(const std::string& device, int origin, std::string_view key) const;
  // Records a refusal (one log line per device and reason in 10 s, one desk
  // notice a minute).
  void Denied(const std::string& device, const std::string& name, const std::string& reason);
  // loop: every relay window whose availability changed is told.
  void Announce();
  // A notice to every window on this machine.
  void NoticeDesk(std::string_view text, bool error);

  // The command handlers.
  void SetRemoteArtifacts(const std::shared_ptr<ControlClient>& w, const Command& c);
  void RevokeDevice(const std::shared_ptr<ControlClient>& w, const Command& c);
  void StopAll(const std::shared_ptr<ControlClient>& w, const Command& c);
  // /remote/artifacts/stop; token_ok: the request's t is the server's token.
  void HandleStop(const net::Request& req, net::Reply reply, bool relay, bool token_ok);

  // Remembered refusal keys (bounded).
  static constexpr size_t kMaxDeniedKeys = 4096;

 private:
  bool refusedThroughRelay(ControlClient& w, std::string_view cmd);
  void setKind(const std::shared_ptr<ControlClient>& w, const std::string& kind, bool on,
               bool confirmed);
  void allowDevice(const std::shared_ptr<ControlClient>& w, const std::string& device);
  void audit(artifacts::AuditEvent e);
  int closeAll(std::string_view reason);
  int closeDevice(const std::string& device, std::string_view reason);

  ControlHub& hub_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<artifacts::AuditLog> audit_;
  MonoClock mono_;

  mutable std::mutex mu_;  // the three below
  std::shared_ptr<const ArtifactVerifier> verifier_;
  ArtifactKeyer keyer_;
  std::shared_ptr<ArtifactSockets> sockets_;

  struct Thinned {
    std::chrono::steady_clock::time_point logged{}, told{};
    bool ever_logged = false, ever_told = false;
    int held = 0;
  };
  std::mutex denied_mu_;
  std::map<std::string, Thinned> denied_;
};

// The commands setRemoteArtifacts, revokeArtifactDevice, stopRemoteArtifacts.
std::vector<CommandEntry> ArtifactConsentCommands(std::shared_ptr<ArtifactConsent> consent);

// Asks the running instance at base to close its artifacts sockets and take
// up prefs.json again (what "remote artifacts off" does after saving).
base::Status RequestArtifactsStop(const std::string& base, const std::string& token);

}  // namespace quillmoor::server
