/*
 * Carries the desk's decisions from a command or the stop route into the saved preferences, the
 * audit log and the open sockets, and answers viewers from what is saved. A handler first turns
 * relay windows away; the two that change preferences then give Settings an edit that reports
 * whether it altered anything, and a callback that closes sockets, audits and notifies by outcome.
 * Check stands apart from that path: it reads the saved preferences afresh and asks the verifier.
 * The services under mu_ are copied out before use and the refusal table has its own lock, so
 * sockets, keyer and audit log are called with neither held.
 */
#include "server/artifacts_consent.h"

#include <algorithm>

#include "base/json.h"
#include "server/assets.h"
#include "server/control.h"
#include "server/settings.h"

namespace quillmoor::server {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordings = "recordings";
// Stored with a new acknowledgement. acked() accepts anything above 0, so raising this alone does
// not make people who acknowledged version 1 see the warning again.
constexpr int kAckVersion = 1;
// Measured separately for a device and reason: refusals once a second for a minute give six log
// lines, at 0, 10, 20, 30, 40 and 50 s, but one desk notice.
constexpr auto kLogEvery = 10s;
constexpr auto kTellEvery = 1min;
constexpr auto kKeyLimit = 10s;

constexpr std::string_view kDeskOnly =
    "What paired devices may view is changed on the machine Quillmoor runs on, not from a window "
    "reached through the relay";
constexpr std::string_view kPageOnly =
    "Remote artifacts can only be switched on, or a device allowed, from a Quillmoor window on "
    "this machine";
constexpr std::string_view kNotVerified =
    "That device's key has not been verified here. Compare its code with the one on the device, "
    "mark it verified, then allow it";
constexpr std::string_view kNotSaved = "preferences not saved";

// Wider than canSwitchOn: links and files are known, so switching them off reaches the
// preferences, while an invented name is refused outright.
bool known(std::string_view kind) {
  return std::find(std::begin(kArtifactKinds), std::end(kArtifactKinds), kind) !=
         std::end(kArtifactKinds);
}

// Asked when a kind is switched on and again when the saved preferences are evaluated, so links
// set to true by hand in prefs.json still enables nothing.
bool canSwitchOn(std::string_view kind) { return kind == kRecordings; }

// The entry alone is not enough: one with version 0 counts as not acknowledged.
bool acked(const store::RemoteArtifactsPrefs& p, const std::string& kind) {
  auto it = p.ack.find(kind);
  return it != p.ack.end() && it->second.v > 0;
}

// For events that concern no single device; "desk" fills the field that otherwise holds a device
// id.
artifacts::AuditEvent desk(std::string event) {
  artifacts::AuditEvent e;
  e.event = std::move(event);
  e.device = "desk";
  return e;
}

}  // namespace

// Walks the fixed array and not the saved map, which gives the order and drops unknown names. With
// recordings and links both on and acknowledged, the result is just recordings.
std::vector<std::string> EnabledArtifactKinds(const store::RemoteArtifactsPrefs& p) {
  std::vector<std::string> out;
  for (std::string_view k : kArtifactKinds) {
    std::string kind(k);
    auto on = p.kinds.find(kind);
    if (canSwitchOn(k) && on != p.kinds.end() && on->second && acked(p, kind)) out.push_back(kind);
  }
  return out;
}

// An empty id is refused even if the list were to contain one. A device offered artifacts here can
// still fail Check with "verify", as no key is involved.
bool ArtifactsOffered(const store::RemoteArtifactsPrefs& p, const std::string& device) {
  return !EnabledArtifactKinds(p).empty() && !device.empty() &&
         std::find(p.devices.begin(), p.devices.end(), device) != p.devices.end();
}

std::string ArtifactKindsJSON(const std::vector<std::string>& kinds) {
  base::Json a = base::Json::array();
  for (const auto& k : kinds) a.push_back(k);
  return base::MarshalCompact(a);
}

// setKind answers an unconfirmed first switch-on with this text and saves nothing; the window has
// to send the command again with confirmed set.
std::string RecordingsWarning() {
  return std::string(
             "Viewing recordings from another device shows what you and the agents said, "
             "including anything secret that redaction missed.") +
         " They are redacted again before they are sent, but that is pattern matching and it "
         "misses things. " +
         "Nothing is sent unencrypted, and a relay that only passes traffic cannot read it. A "
         "relay that alters the page or the keys it serves to your device could, so the check "
         "that a device's key is the one you verified matters. " +
         "The device can keep what it displays, and nothing stops it copying or photographing "
         "the screen. " +
         "A paired device that is allowed here can already open a shell on this machine until "
         "devices can be limited to viewing, so this is not a boundary against that device. " +
         "Turn it off in Settings, with Stop all remote viewing now, or with `quillmoor remote "
         "artifacts off`.";
}

// A missing clock or audit log is replaced, so later code calls both without a null test. settings
// has no such fallback and must be set, and the hub is held by reference and must outlive this
// object.
ArtifactConsent::ArtifactConsent(ControlHub& hub, std::shared_ptr<Settings> settings,
                                 std::shared_ptr<artifacts::AuditLog> audit, MonoClock mono)
    : hub_(hub), settings_(std::move(settings)), audit_(std::move(audit)), mono_(std::move(mono)) {
  if (!mono_) mono_ = [] { return std::chrono::steady_clock::now(); };
  if (!audit_) audit_ = std::make_shared<artifacts::AuditLog>();
}

void ArtifactConsent::SetVerifier(std::shared_ptr<const ArtifactVerifier> v) {
  std::lock_guard lock(mu_);
  verifier_ = std::move(v);
}

// Hands out a shared pointer, so the verifier stays alive for the caller even if SetVerifier
// replaces it meanwhile.
std::shared_ptr<const ArtifactVerifier> ArtifactConsent::Verifier() const {
  std::lock_guard lock(mu_);
  return verifier_;
}

void ArtifactConsent::SetKeyer(ArtifactKeyer keyer) {
  std::lock_guard lock(mu_);
  keyer_ = std::move(keyer);
}

void ArtifactConsent::SetSockets(std::shared_ptr<ArtifactSockets> sockets) {
  std::lock_guard lock(mu_);
  sockets_ = std::move(sockets);
}

// The copied pointer keeps the sockets object alive during the call. With none set the count is 0.
int ArtifactConsent::closeAll(std::string_view reason) {
  std::shared_ptr<ArtifactSockets> s;
  {
    std::lock_guard lock(mu_);
    s = sockets_;
  }
  return s ? s->CloseAll(reason) : 0;  // closed outside the lock
}

// Copies first, as closeAll does: mu_ is not recursive, so an implementation calling back into
// this class under the lock would deadlock.
int ArtifactConsent::closeDevice(const std::string& device, std::string_view reason) {
  std::shared_ptr<ArtifactSockets> s;
  {
    std::lock_guard lock(mu_);
    s = sockets_;
  }
  return s ? s->CloseDevice(device, reason) : 0;
}

// The result is dropped, so a line that cannot be written holds back neither the change nor its
// notice.
void ArtifactConsent::audit(artifacts::AuditEvent e) { (void)audit_->write(std::move(e)); }

// The tests run from general to specific and the first failure wins: a device off the allowlist
// with a wrong key gets "device", not "verify".
ArtifactCheck ArtifactConsent::Check(const std::string& device, int origin,
                                     std::string_view key) const {
  auto read = store::ReadPrefs();
  store::RemoteArtifactsPrefs p = read ? read->remoteArtifacts : store::RemoteArtifactsPrefs{};
  ArtifactCheck out;
  out.kinds = EnabledArtifactKinds(p);
  if (out.kinds.empty()) {
    out.refusal = "disabled";
  } else if (device.empty() ||
             std::find(p.devices.begin(), p.devices.end(), device) == p.devices.end()) {
    out.refusal = "device";
  } else if (auto v = Verifier(); !v || key.empty() || !v->DeviceVerified(device, origin, key)) {
    // A missing verifier, an empty key and an unverified key all end here; the order of the tests
    // keeps a null verifier from being called.
    out.refusal = "verify";
  }
  // A caller that looks only at kinds must find nothing to serve after a refusal.
  if (!out.refusal.empty()) out.kinds.clear();
  return out;
}

void ArtifactConsent::Denied(const std::string& device, const std::string& name,
                             const std::string& reason) {
  // The zero byte keeps device "ab" with reason "c" apart from device "a" with reason "bc".
  std::string key = device;
  key.push_back('\0');
  key += reason;
  bool log = false, tell = false;
  int held = 0;
  {
    std::lock_guard lock(denied_mu_);
    auto now = mono_();
    auto it = denied_.find(key);
    if (it == denied_.end()) {
      // Tested before the insert, so the map never grows past kMaxDeniedKeys. The full scan is
      // paid only when a new key meets a full table.
      if (denied_.size() >= kMaxDeniedKeys) {
        // The key refused longest ago makes room; an evicted key is only
        // written again sooner, never left out.
        auto oldest = denied_.begin();
        for (auto i = denied_.begin(); i != denied_.end(); ++i) {
          // An entry counts by the later of its two times. After refusals at 0, 55 and 60 s,
          // logged is 55 and told is 60, so 60 is compared.
          if (std::max(i->second.logged, i->second.told) <
              std::max(oldest->second.logged, oldest->second.told)) {
            oldest = i;
          }
        }
        denied_.erase(oldest);
      }
      it = denied_.emplace(key, Thinned{}).first;
    }
    Thinned& t = it->second;
    // The flag makes the first refusal count even when the clock is still within 10 s of its zero
    // point. The line written now carries the number held back since the last one, and the count
    // starts again.
    if (!t.ever_logged || now - t.logged >= kLogEvery) {
      log = true;
      held = t.held;
      t.held = 0;
      t.logged = now;
      t.ever_logged = true;
    } else {
      ++t.held;
    }
    if (!t.ever_told || now - t.told >= kTellEvery) {
      tell = true;
      t.told = now;
      t.ever_told = true;
    }
  }
  // Writing and notifying wait until denied_mu_ is released, so a slow log does not block other
  // refusals.
  if (log) {
    artifacts::AuditEvent e;
    e.event = "denied";
    e.device = device;
    e.deviceName = name;
    e.reason = reason;
    e.suppressed = held;
    audit(std::move(e));
  }
  if (tell) {
    // The name is tidied for the notice, and one that ends up empty gets a general wording.
    std::string who = artifacts::tidy(name);
    if (who.empty()) who = "A paired device";
    NoticeDesk(who + " was refused remote artifacts (" + artifacts::tidy(reason) +
                   "). That is not something Quillmoor's own window does",
               true);
  }
}

void ArtifactConsent::NoticeDesk(std::string_view text, bool error) {
  for (const auto& c : hub_.ListClients(false)) {
    if (!c->remote()) hub_.Notify(*c, text, error);
  }
}

// Works from the preferences in memory, so it has to run after a change has been taken up there.
void ArtifactConsent::Announce() {
  const store::RemoteArtifactsPrefs& p = settings_->prefs().remoteArtifacts;
  for (const auto& c : hub_.ListClients(true)) {
    if (!c->remote()) continue;
    bool offered = ArtifactsOffered(p, c->device());
    // Offered is 1 and not offered is 2, so a window holding neither value is told on the first
    // pass even when the answer is no.
    int32_t now = offered ? 1 : 2;
    // Storing and comparing in one atomic step keeps the same state from being sent twice.
    if (c->artifacts_told().exchange(now) == now) continue;
    base::Json m = {{"type", "artifacts"}, {"available", offered}};
    if (offered) m["v"] = 1;
    hub_.Send(*c, base::MarshalCompact(m));
  }
}

// True means the window has been answered and the caller must return at once. The command is part
// of the reason, so different commands are thinned separately.
bool ArtifactConsent::refusedThroughRelay(ControlClient& w, std::string_view cmd) {
  if (!w.remote()) return false;
  hub_.Notify(w, kDeskOnly, true);
  Denied(w.device(), "", "desk-only:" + std::string(cmd));
  return true;
}

// The fields of the command are easy to mix up: kind holds "on" or "off", text the artifact kind
// and id the device. Exactly one of text and id must be filled.
void ArtifactConsent::SetRemoteArtifacts(const std::shared_ptr<ControlClient>& w,
                                         const Command& c) {
  if (refusedThroughRelay(*w, "setRemoteArtifacts")) return;
  if (c.kind != "on" && c.kind != "off") {
    hub_.Notify(*w, "Remote artifacts: say on or off", true);
    return;
  }
  bool on = c.kind == "on";
  // Only switching on needs a page; any local client may switch off.
  if (on && !w->page()) {
    hub_.Notify(*w, kPageOnly, true);
    return;
  }
  if (!c.text.empty() && c.id.empty()) return setKind(w, c.text, on, c.confirmed);
  if (!c.id.empty() && c.text.empty()) {
    if (on) return allowDevice(w, c.id);
    return RevokeDevice(w, c);
  }
  hub_.Notify(*w, "Remote artifacts: name a kind or a device, not both", true);
}

void ArtifactConsent::setKind(const std::shared_ptr<ControlClient>& w, const std::string& kind,
                              bool on, bool confirmed) {
  if (!known(kind)) {
    hub_.Notify(*w, "Remote artifacts: there is no kind called " + artifacts::tidy(kind), true);
    return;
  }
  // Off is let through for such a kind, so a value left in the preferences can still be cleared.
  if (on && !canSwitchOn(kind)) {
    hub_.Notify(*w,
                "Viewing " + kind +
                    " remotely is not available yet: it waits for devices that can be limited to "
                    "viewing",
                true);
    return;
  }
  // Once acknowledged, a kind can be switched on again without confirmed. Preferences that cannot
  // be read count as not acknowledged, so the warning is repeated.
  if (on && !confirmed) {
    auto read = store::ReadPrefs();
    if (!read || !acked(read->remoteArtifacts, kind)) {
      hub_.Notify(*w, RecordingsWarning(), true);
      return;
    }
  }
  auto self = shared_from_this();
  // Captures by value because it may run after this method has returned. Its result says whether
  // the preferences were altered: a kind already on but lacking its acknowledgement still gives
  // true.
  auto change = [kind, on](store::Prefs& p) {
    bool added = false;
    if (on && !acked(p.remoteArtifacts, kind)) {
      p.remoteArtifacts.SetAck(
          kind, store::ArtifactAck{kAckVersion,
                                   base::Time::FromSysUTC(std::chrono::system_clock::now())});
      added = true;
    }
    if (p.remoteArtifacts.KindOn(kind) == on) return added;
    p.remoteArtifacts.SetKind(kind, on);
    return true;
  };
  settings_->UpdatePrefsThen(w, change, [self, w, kind, on](Settings::Outcome o) {
    // Comes before the outcome is looked at, so viewers are cut off even when nothing changed or
    // saving failed. It closes every socket, whatever kind was named.
    if (!on) self->closeAll("disabled");
    std::string event = on ? "kind-on" : "kind-off";
    switch (o) {
      case Settings::kUnchanged:
        self->hub_.Notify(
            *w, "Nothing changed: remote " + kind + " was already " + (on ? "on" : "off"), false);
        break;
      case Settings::kSaved: {
        auto e = desk(event);
        e.kind = kind;
        self->audit(std::move(e));
        self->hub_.Notify(*w,
                          on ? "Paired devices on the allowlist can now view " + kind +
                                   ". Allow a device once you have verified its key"
                             : "Paired devices can no longer view " + kind,
                          false);
        break;
      }
      case Settings::kFailed: {
        auto e = desk(event + "-failed");
        e.kind = kind;
        e.reason = kNotSaved;
        self->audit(std::move(e));
        break;
      }
    }
  });
}

// The key is fetched and verified before the preferences are touched. Fetching may take up to
// kKeyLimit, so the work is spawned instead of done in the handler.
void ArtifactConsent::allowDevice(const std::shared_ptr<ControlClient>& w,
                                  const std::string& device) {
  auto self = shared_from_this();
  hub_.SpawnFor(w.get(), [self, w, device](std::stop_token stop) {
    // Captures by reference, which relies on GuardFor running the function before it returns.
    self->hub_.GuardFor(w.get(), "allowing a device to view artifacts", [&] {
      ArtifactKeyer keyer;
      {
        std::lock_guard lock(self->mu_);
        keyer = self->keyer_;
      }
      std::optional<std::string> key;
      if (keyer) key = keyer(stop, device, kKeyOriginDesk, kKeyLimit);
      auto v = self->Verifier();
      // No keyer, no key in time, no verifier and an unverified key all get the same answer. The
      // key is checked for the same origin it was asked for.
      if (!key || key->empty() || !v || !v->DeviceVerified(device, kKeyOriginDesk, *key)) {
        self->hub_.Notify(*w, kNotVerified, true);
        return;
      }
      auto change = [device](store::Prefs& p) {
        if (device.empty()) return false;
        return p.remoteArtifacts.AddDevice(device);
      };
      self->settings_->UpdatePrefsThen(w, change, [self, w, device](Settings::Outcome o) {
        artifacts::AuditEvent e;
        e.device = device;
        switch (o) {
          case Settings::kUnchanged:
            self->hub_.Notify(*w, "That device was already allowed", false);
            break;
          case Settings::kSaved:
            e.event = "device-allow";
            self->audit(std::move(e));
            self->hub_.Notify(
                *w, "That device may now use remote artifacts, for the kinds that are switched on",
                false);
            break;
          case Settings::kFailed:
            e.event = "device-allow-failed";
            e.reason = kNotSaved;
            self->audit(std::move(e));
            break;
        }
      });
    });
  });
}

// Also reached from SetRemoteArtifacts with "off" and an id. Revoking needs neither a page nor a
// verified key.
void ArtifactConsent::RevokeDevice(const std::shared_ptr<ControlClient>& w, const Command& c) {
  if (refusedThroughRelay(*w, "revokeArtifactDevice")) return;
  if (c.id.empty()) {
    hub_.Notify(*w, "Remote artifacts: name a device", true);
    return;
  }
  auto self = shared_from_this();
  std::string device = c.id;
  auto change = [device](store::Prefs& p) { return p.remoteArtifacts.RemoveDevice(device); };
  settings_->UpdatePrefsThen(w, change, [self, w, device](Settings::Outcome o) {
    // As with kinds, sockets close whatever the outcome, even for a device that was not on the
    // list.
    self->closeDevice(device, "device");
    artifacts::AuditEvent e;
    e.device = device;
    switch (o) {
      case Settings::kUnchanged:
        self->hub_.Notify(*w, "That device was not on the allowlist", false);
        break;
      case Settings::kSaved:
        e.event = "device-revoke";
        self->audit(std::move(e));
        self->hub_.Notify(*w, "That device can no longer view artifacts", false);
        break;
      case Settings::kFailed:
        e.event = "device-revoke-failed";
        e.reason = kNotSaved;
        self->audit(std::move(e));
        break;
    }
  });
}

// Kinds and allowlist stay as they are, so a device that still passes Check is not barred from
// viewing again.
void ArtifactConsent::StopAll(const std::shared_ptr<ControlClient>& w, const Command&) {
  if (refusedThroughRelay(*w, "stopRemoteArtifacts")) return;
  int closed = closeAll("disabled");
  auto e = desk("stop");
  // In a "stop" event this field holds the number of sockets closed.
  e.bytes = closed;
  audit(std::move(e));
  hub_.Notify(*w, "Stopped all remote viewing", false);
}

// The order decides the answer: through the relay it is 403 whatever else holds, a GET with a good
// token gets 405, and a POST without one gets 403.
void ArtifactConsent::HandleStop(const net::Request& req, net::Reply reply, bool relay,
                                 bool token_ok) {
  if (relay) return reply(PlainError(403, "forbidden"));
  if (req.method != "POST") {
    net::Response r = PlainError(405, "use POST");
    r.Set("Allow", "POST");
    return reply(std::move(r));
  }
  if (!token_ok) return reply(PlainError(403, "forbidden"));
  closeAll("disabled");
  // Answered once the loop has taken up prefs.json, or when the loop ends
  // without running it (the server closing).
  struct Answer {
    std::shared_ptr<ArtifactConsent> self;
    net::Reply reply;
    // Replying in the destructor covers both endings with one piece of code; the audit line is
    // written before the reply goes out.
    ~Answer() {
      self->audit(desk("off"));
      net::Response r;
      r.status = 204;
      reply(std::move(r));
    }
  };
  // One shared object, so the destructor replies once. This local copy also counts: the answer
  // goes out when both it and the posted one are gone.
  std::shared_ptr<Answer> answer(new Answer{shared_from_this(), std::move(reply)});
  auto settings = settings_;
  hub_.Post([answer, settings]() mutable {
    settings->TakeUpSaved();
    answer.reset();
  });
}

std::vector<CommandEntry> ArtifactConsentCommands(std::shared_ptr<ArtifactConsent> consent) {
  auto on = [consent](void (ArtifactConsent::*fn)(const std::shared_ptr<ControlClient>&,
                                                  const Command&)) {
    return
        [consent, fn](CommandContext& ctx, const Command& c) { ((*consent).*fn)(ctx.window, c); };
  };
  // The entries name relay::kFullDevices, and the refusal of relay windows sits in the handlers,
  // so a command added here needs its own refusedThroughRelay call.
  return {
      {.name = "setRemoteArtifacts",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = on(&ArtifactConsent::SetRemoteArtifacts)},
      {.name = "revokeArtifactDevice",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = on(&ArtifactConsent::RevokeDevice)},
      {.name = "stopRemoteArtifacts",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler = on(&ArtifactConsent::StopAll)},
  };
}

}  // namespace quillmoor::server
