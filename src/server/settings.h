// The window preferences as the window server holds and hands them out: the
// hello a window gets when its control connection opens (key table,
// preferences, relay role, conflict radar availability), the prefs and
// keyTable messages that keep windows in step, the setting commands, the
// API key commands and the key binding commands.
//
// The server's copy of the preferences is read once at start and replaced
// only on the command loop, by a setting that was saved; every setting is
// applied to prefs.json as it is on disk at that moment, so what another
// writer put there is kept.
//
//   auto settings = std::make_shared<server::Settings>(loop, server::SettingsOptions{...});
//   hooks.hello = [settings](server::ControlClient& c) { return settings->Hello(c); };
//   ...
//   settings->Attach(hub);
//   server::InstallSettings(hub, settings);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/spec.h"
#include "server/control.h"
#include "store/prefs.h"

namespace quillmoor::server {

class Loop;
class Server;

// What the git version probe says of the conflict radar.
struct RadarSupport {
  bool checking = false;    // the probe has not answered yet
  std::string unavailable;  // why the radar cannot run here; empty: it can
};

// What the settings need from the rest of the program; every member may stay
// empty, and then that part is left out.
struct SettingsOptions {
  // loop: the agents offered for choice, in catalog order.
  std::function<std::vector<agent::Spec>()> agents;
  // Any thread: the catalog entry of an agent as the workspace has it.
  std::function<std::optional<agent::Spec>(const std::string& id)> workspace_agent;
  // Any thread: the entry of an agent in a fresh load of the catalog.
  std::function<std::optional<agent::Spec>(const std::string& id)> fresh_agent;
  // loop: the stored keys changed; read the agents again.
  std::function<void()> agents_changed;
  // Tells the workspace's typed-wake cache to read the switches again.
  std::function<void()> reload_wake;
  // The conflict radar's support, as known now.
  std::function<RadarSupport()> radar;
  // Asks the git loop for a refresh now, without waiting.
  std::function<void()> git_now;
  // The desk's end-to-end public key for relay windows; empty: none.
  std::function<std::string()> e2e_public_key;
  // Whether a relay device may view recordings.
  std::function<bool(const store::Prefs& prefs, const std::string& device)> artifacts_offered;
  // loop: after every window got new preferences (the artifacts announcement).
  std::function<void()> after_broadcast;
  // The preferences read at start; nullopt: read prefs.json now.
  std::optional<store::Prefs> prefs;
};

class Settings : public std::enable_shared_from_this<Settings> {
 public:
  // The outcome handed to a setting's then: saved, nothing changed, failed.
  enum Outcome { kSaved = 0, kUnchanged = 1, kFailed = 2 };
  using Change = std::function<bool(store::Prefs&)>;

  Settings(Loop& loop, SettingsOptions opts);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The hub the messages go through; call once, before windows connect.
  void Attach(ControlHub& hub);

  // loop: the encoded hello for a window (empty when it cannot be encoded).
  std::string Hello(ControlClient& c);
  // Any thread: a relay device's access as the saved device table has it.
  DeviceAccess AccessOf(const std::string& device) const;

  // The key views for a window: the action table with the user's bindings.
  static std::string KeyTableFrame(bool remote);
  // Every window gets its key table. Any thread.
  void BroadcastKeys();
  // loop: every window gets its copy of the preferences.
  void BroadcastPrefs();
  // loop: one window gets its copy of the preferences.
  void SendPrefs(ControlClient& c);

  // Posts a setting to the loop: read prefs.json, carry the device table
  // over, change, save, then make it the server's copy and tell every window.
  void UpdatePrefsThen(std::shared_ptr<ControlClient> c, Change change,
                       std::function<void(Outcome)> then = {});
  // loop: takes up prefs.json as another process saved it, keeping the
  // device table held here, and tells every window; nothing when unreadable.
  void TakeUpSaved();
  // The same for the device table: takes effect in memory even when it cannot
  // be saved; then gets the read or save error.
  void UpdateAccess(Change change, std::function<void(const base::Error&)> then = {});

  // Start-up's update check: a notice text and whether it is an error.
  void SetCheckForUpdates(std::function<std::pair<std::string, bool>()> fn);
  std::function<std::pair<std::string, bool>()> CheckForUpdates() const;

  // loop: the server's copy.
  const store::Prefs& prefs() const { return prefs_; }
  ControlHub& hub() { return *hub_; }
  Loop& loop() { return loop_; }
  const SettingsOptions& options() const { return opts_; }

 private:
  std::string prefsFrame(const ControlClient& c) const;
  void publishAccess();

  Loop& loop_;
  ControlHub* hub_ = nullptr;
  SettingsOptions opts_;
  store::Prefs prefs_;  // loop only

  mutable std::mutex access_mu_;  // guards the two below
  std::map<std::string, store::DeviceAccess> devices_;
  bool access_lost_ = false;

  mutable std::mutex updates_mu_;
  std::function<std::pair<std::string, bool>()> check_for_updates_;
};

// Registers the setting, key and key binding commands for this hub's
// windows, served by settings.
void InstallSettings(ControlHub& hub, std::shared_ptr<Settings> settings);
void UninstallSettings(ControlHub& hub);
// The settings installed for this hub, or nullptr.
std::shared_ptr<Settings> SettingsOf(const ControlHub& hub);

// Start-up's update check for the server's windows (checkForUpdate).
void SetOnCheckForUpdates(Server& server, std::function<std::pair<std::string, bool>()> fn);

// --- Internal: the entries of the command files InstallSettings adds -------
std::vector<CommandEntry> prefsCommands();
std::vector<CommandEntry> keyCommands();
std::vector<CommandEntry> dudKeyCommand();
// The key store's one lock: the API key and TypeSafe key commands write the
// key file one at a time.
std::mutex& keysMu();

}  // namespace quillmoor::server
