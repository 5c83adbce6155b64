// The hello, prefs and keyTable messages, the server's copy of the
// preferences and the one update step every setting goes through.
#include <fmt/format.h>

#include <map>

#include "base/json.h"
#include "help/actions.h"
#include "keybindings/keybindings.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "server/server.h"
#include "server/settings.h"

namespace quillmoor::server {

namespace {

// Ends in a colon and a space because the error's own text is appended before the window is
// notified.
constexpr std::string_view kReadRefusal =
    "Could not save the setting, because the settings saved before could not be read and saving "
    "now would write over them; it will not be kept after Quillmoor restarts: ";
constexpr std::string_view kSaveRefusal =
    "Could not save the setting, so it will not be kept after Quillmoor restarts: ";

// Rows a window reached through the relay never gets: what only the desk does.
bool deskOnlyRow(std::string_view id) { return id == "quit" || id == "detach" || id == "helpers"; }

// Builds the rows from the built-in actions, laying the saved overrides over them. The overrides
// are loaded anew on each call, and a failed load leaves the built-in keys standing, so the table
// is still complete. Optional fields are left out rather than sent empty.
base::Json keyViews(bool remote) {
  std::map<std::string, std::string> overrides;
  if (auto f = keybindings::Load()) overrides = std::move(f->overrides);
  base::Json rows = base::Json::array();
  for (const help::Key& k : help::Actions()) {
    if (remote && deskOnlyRow(k.id)) continue;
    auto over = overrides.find(k.id);
    base::Json row = base::Json::object();
    row["id"] = k.id;
    // An override counts by being present, not by having text: one saved as an empty string still
    // replaces the built-in keys and marks the row as overridden.
    row["keys"] = over != overrides.end() ? over->second : k.keys;
    row["label"] = k.label;
    if (!k.short_.empty()) row["short"] = k.short_;
    row["section"] = k.section;
    if (!k.page.empty()) row["page"] = k.page;
    if (k.no_palette) row["noPalette"] = true;
    if (!k.confirm.empty()) row["confirm"] = k.confirm;
    if (over != overrides.end()) row["overridden"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The preferences a window may see: no device roles, no knowledge settings,
// no keys the program does not know, and for a relay window nothing of what
// devices may view of recordings.
base::Json windowPrefs(const store::Prefs& p, bool remote) {
  store::Prefs copy = p.ForWindow();
  copy.extra.clear();
  if (remote) copy.remoteArtifacts = {};
  auto v = base::Parse(store::encodePrefs(copy));
  // A document that does not parse to an object becomes an empty object, so the window gets an
  // object under "prefs" either way.
  return v && v->is_object() ? *v : base::Json::object();
}

}  // namespace

Settings::Settings(Loop& loop, SettingsOptions opts) : loop_(loop), opts_(std::move(opts)) {
  if (opts_.prefs) {
    prefs_ = *opts_.prefs;
  } else {
    prefs_ = store::ReadPrefsOrDefaults(nullptr);
  }
  // Without this first copy, AccessOf would judge devices by an empty table until the first
  // change.
  publishAccess();
}

// Until this is called, the broadcasts and SendPrefs return without sending. Only the pointer is
// kept, so the hub has to outlive its use here.
void Settings::Attach(ControlHub& hub) { hub_ = &hub; }

// AccessOf reads these copies under access_mu_ and does not touch prefs_, which is replaced
// without a lock. Code that changes prefs_ must therefore call this afterwards, or devices keep
// being judged by their old roles.
void Settings::publishAccess() {
  std::lock_guard lk(access_mu_);
  devices_ = prefs_.devices;
  access_lost_ = prefs_.accessLost;
}

DeviceAccess Settings::AccessOf(const std::string& device) const {
  std::lock_guard lk(access_mu_);
  // This has to come before the lookup: a device missing from the table counts as full, so with
  // the table lost every device would otherwise get full access. Lost access or an unnamed device
  // means viewer, without watching.
  if (device.empty() || access_lost_) return {std::string(store::kRoleViewer), false};
  auto it = devices_.find(device);
  if (it == devices_.end()) return {std::string(store::kRoleFull), false};
  std::string role = it->second.EffectiveRole();
  // Watching is reported for viewers only: a viewer with watchPanes set gives {viewer, true}, a
  // full device with the same flag {full, false}.
  return {role, role == store::kRoleViewer && it->second.watchPanes};
}

// Any role other than full is treated as viewer: such a window gets the key table but an empty
// prefs object. A desk window is not looked up and counts as full. The result is empty when the
// message cannot be encoded.
std::string Settings::Hello(ControlClient& c) {
  bool remote = c.remote();
  base::Json m = base::Json::object();
  m["type"] = "hello";
  m["keys"] = keyViews(remote);
  DeviceAccess access{std::string(store::kRoleFull), false};
  if (remote) access = AccessOf(c.device());
  bool viewer = access.role != store::kRoleFull;
  m["prefs"] = viewer ? base::Json::object() : windowPrefs(prefs_, remote);
  if (remote) m["remote"] = true;
  if (opts_.radar) {
    RadarSupport r = opts_.radar();
    // A check still under way takes precedence over a reason for being unavailable; when neither
    // applies, no radar field is sent.
    if (r.checking) {
      m["radarChecking"] = true;
    } else if (!r.unavailable.empty()) {
      m["radarUnavailable"] = r.unavailable;
    }
  }
  if (remote) {
    if (opts_.e2e_public_key) {
      if (std::string key = opts_.e2e_public_key(); !key.empty()) m["e2ePublicKey"] = key;
    }
    bool offered = opts_.artifacts_offered && opts_.artifacts_offered(prefs_, c.device());
    if (offered) m["artifacts"] = base::Json{{"v", 1}};
    // Keeps on the client what this hello said: 1 for offered, 2 for not offered.
    c.artifacts_told() = offered ? 1 : 2;
  }
  if (viewer) {
    m["role"] = std::string(store::kRoleViewer);
    if (access.watch) m["watchPanes"] = true;
  }
  try {
    return base::MarshalCompact(m);
  } catch (const std::exception&) {
    return {};
  }
}

std::string Settings::KeyTableFrame(bool remote) {
  base::Json m = base::Json::object();
  m["type"] = "keyTable";
  m["keys"] = keyViews(remote);
  try {
    return base::MarshalCompact(m);
  } catch (const std::exception&) {
    return {};
  }
}

void Settings::BroadcastKeys() {
  if (!hub_) return;
  for (const auto& c : hub_->ListClients(false)) {
    // Built per window, because relay windows get fewer rows than the desk.
    std::string frame = KeyTableFrame(c->remote());
    if (frame.empty()) return;
    hub_->Send(*c, std::move(frame));
  }
}

void Settings::TakeUpSaved() {
  auto read = store::ReadPrefs();
  // An unreadable store leaves the preferences in memory as they are, and nothing is broadcast.
  if (!read) return;
  store::Prefs next = std::move(*read);
  // Has to run before the assignment below, while prefs_ still holds the access settings in force.
  next.AdoptAccess(prefs_);
  prefs_ = std::move(next);
  publishAccess();
  BroadcastPrefs();
}

std::string Settings::prefsFrame(const ControlClient& c) const {
  base::Json m = base::Json::object();
  m["type"] = "prefs";
  m["prefs"] = windowPrefs(prefs_, c.remote());
  try {
    return base::MarshalCompact(m);
  } catch (const std::exception&) {
    return {};
  }
}

void Settings::BroadcastPrefs() {
  if (!hub_) return;
  for (const auto& c : hub_->ListClients(false)) {
    std::string frame = prefsFrame(*c);
    if (frame.empty()) return;
    hub_->Send(*c, std::move(frame));
  }
  // Runs after the windows have been sent their frames; it is not reached without a hub.
  if (opts_.after_broadcast) opts_.after_broadcast();
}

void Settings::SendPrefs(ControlClient& c) {
  if (!hub_) return;
  if (std::string frame = prefsFrame(c); !frame.empty()) hub_->Send(c, std::move(frame));
}

// Reads, changes, saves and publishes in one task on the loop, so the caller gets the outcome
// through then and not on return. Both c and then may be empty. prefs_ is replaced only after the
// save succeeded, so a failure leaves memory and windows at the old values.
void Settings::UpdatePrefsThen(std::shared_ptr<ControlClient> c, Change change,
                               std::function<void(Outcome)> then) {
  // Holding self keeps this object alive until the task has run, which requires it to be owned by
  // a shared_ptr.
  loop_.Post([this, self = shared_from_this(), c = std::move(c), change = std::move(change),
              then = std::move(then)] {
    auto finish = [&](Outcome o) {
      if (then) then(o);
    };
    auto read = store::ReadPrefs();
    if (!read) {
      if (hub_ && c) hub_->Notify(*c, std::string(kReadRefusal) + read.error().Text(), true);
      return finish(kFailed);
    }
    store::Prefs next = std::move(*read);
    next.AdoptAccess(prefs_);
    // A change that returns false ends here: nothing is saved or broadcast, and the outcome is
    // kUnchanged.
    if (!change(next)) return finish(kUnchanged);
    if (base::Status st = store::SavePrefs(next); !st) {
      if (hub_ && c) hub_->Notify(*c, std::string(kSaveRefusal) + st.error().Text(), true);
      return finish(kFailed);
    }
    prefs_ = std::move(next);
    publishAccess();
    BroadcastPrefs();
    finish(kSaved);
  });
}

// Unlike UpdatePrefsThen, a change of access takes effect in memory even when the store cannot be
// read or written, and then receives the error. When change returns false, then is not called at
// all.
void Settings::UpdateAccess(Change change, std::function<void(const base::Error&)> then) {
  loop_.Post([this, self = shared_from_this(), change = std::move(change), then = std::move(then)] {
    base::Error err;
    auto read = store::ReadPrefs();
    store::Prefs next;
    if (read) {
      next = std::move(*read);
      next.AdoptAccess(prefs_);
    } else {
      err = read.error();
      // With the store unreadable, the change is applied to the preferences in memory instead.
      next = prefs_;
    }
    if (!change(next)) return;
    // Saved only after a successful read; otherwise the write would replace settings that could
    // not be read.
    if (read) {
      if (base::Status st = store::SavePrefs(next); !st) err = st.error();
    }
    if (err) {
      // After an error only the access settings are taken over from next, not the whole of it.
      prefs_.AdoptAccess(next);
    } else {
      prefs_ = std::move(next);
    }
    publishAccess();
    BroadcastPrefs();
    if (then) then(err);
  });
}

void Settings::SetCheckForUpdates(std::function<std::pair<std::string, bool>()> fn) {
  std::lock_guard lk(updates_mu_);
  check_for_updates_ = std::move(fn);
}

std::function<std::pair<std::string, bool>()> Settings::CheckForUpdates() const {
  std::lock_guard lk(updates_mu_);
  // Returns a copy, so the caller runs the function without holding updates_mu_.
  return check_for_updates_;
}

std::shared_ptr<Settings> SettingsOf(const ControlHub& hub) { return hub.parts().Of<Settings>(); }

void UninstallSettings(ControlHub& hub) { hub.parts().Erase<Settings>(); }

void SetOnCheckForUpdates(Server& server, std::function<std::pair<std::string, bool>()> fn) {
  // Without installed settings the function is dropped silently.
  if (auto s = SettingsOf(server.hub())) s->SetCheckForUpdates(std::move(fn));
}

// The settings go in before the commands, so they can be found as soon as a command runs. Attach
// is not called here and remains for the caller to do.
void InstallSettings(ControlHub& hub, std::shared_ptr<Settings> settings) {
  hub.parts().Set<Settings>(std::move(settings));
  hub.AddCommands(prefsCommands());
  hub.AddCommands(keyCommands());
  hub.AddCommands(dudKeyCommand());
}

}  // namespace quillmoor::server
