// The user's preferences for the whole instance (prefs.json): appearance,
// notifications, feature switches, web-push timing, the roles of paired
// devices, what paired devices may see of recordings, per-project knowledge
// notes, the typed-wake switches and the hints sent away.
//
// Prefs is a plain value: copies are independent and every change operation
// works on one copy. Keys the program does not know are kept and written
// back. A damaged file is set aside and the instance goes on with defaults;
// it also holds typed wake off everywhere (a marker file outlives the
// process) until the user sets the global wake switch again.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillmoor::store {

// A paired device's role: "full" or "viewer".
using Role = std::string;
inline constexpr std::string_view kRoleFull = "full";
inline constexpr std::string_view kRoleViewer = "viewer";

struct SpendPrefs {
  std::string statusLine;  // "", "on" or "off"
  bool operator==(const SpendPrefs&) const = default;
};

struct PushPrefs {
  bool off = false;
  bool anonymous = false;
  int delaySeconds = 0;  // 0 = the default of 30 s
  bool operator==(const PushPrefs&) const = default;
};

struct ArtifactAck {
  int v = 0;      // version of the notice acknowledged
  base::Time at;  // when
  bool operator==(const ArtifactAck&) const = default;
};

// What paired devices may view of recordings.
struct RemoteArtifactsPrefs {
  std::map<std::string, bool> kinds;  // only kinds that are on
  std::map<std::string, ArtifactAck> ack;
  std::vector<std::string> devices;

  bool KindOn(const std::string& kind) const;
  bool Acked(const std::string& kind, int version) const;
  bool HasDevice(const std::string& device) const;
  bool SetKind(const std::string& kind, bool on);
  void SetAck(const std::string& kind, ArtifactAck ack);
  bool AddDevice(const std::string& device);
  bool RemoveDevice(const std::string& device);
  bool AllOff();
  bool operator==(const RemoteArtifactsPrefs&) const = default;
};

struct DeviceAccess {
  Role role;
  bool watchPanes = false;  // viewers only

  // "full" only for exactly "full"; anything else is a viewer.
  Role EffectiveRole() const;
  bool operator==(const DeviceAccess&) const = default;
};

struct WakePrefs {
  bool off = false;
  std::vector<std::string> agents;      // wake off for these agents
  std::vector<std::string> panes;       // wake off for these panes
  std::vector<std::string> textAgents;  // the text form of wake on for these
  bool operator==(const WakePrefs&) const = default;
};

struct Prefs {
  bool helpSeen = false;
  std::vector<std::string> dismissedTips;
  int fontSize = 0;
  bool notificationsOff = false;
  int scrollback = 0;
  bool updatesOff = false;
  bool cursorSteady = false;
  bool screenReader = false;
  std::string cursorStyle;
  std::string fontFamily;
  bool railExpanded = false;
  int railWidth = 0;
  bool structuredPanes = false;
  SpendPrefs spend;
  PushPrefs push;
  std::string theme;
  std::string accentColor;
  bool autoReviewDefault = false;
  bool dudStatus = false;
  bool conflictRadar = false;
  bool recordingAcknowledged = false;
  RemoteArtifactsPrefs remoteArtifacts;
  std::map<std::string, DeviceAccess> devices;
  std::map<std::string, std::string> knowledge;  // cleaned directory -> "on" / "off"
  WakePrefs wake;

  // Never members of their own in the file: the unknown top-level keys with
  // their raw JSON text, and whether the device roles were lost to a damaged
  // or unreadable file.
  std::map<std::string, std::string> extra;
  bool accessLost = false;

  bool Dismissed(const std::string& tip) const;
  bool Dismiss(const std::string& tip);
  std::string KnowledgeSetting(const std::string& directory) const;
  bool SetKnowledge(const std::string& directory, const std::string& setting);
  bool WakeEnabled(const std::string& agent, const std::string& pane) const;
  bool WakeText(const std::string& agent) const;
  // scope: "pane", "agent", "text" or "global".
  bool SetWake(std::string_view scope, const std::string& id, bool on);
  DeviceAccess AccessFor(const std::string& device) const;
  bool AccessUnknown() const { return accessLost; }
  void KeepAccessUnknown() { accessLost = true; }
  void AdoptAccess(const Prefs& other);
  std::pair<Prefs, bool> WithAccess(const std::string& device, const DeviceAccess& access) const;
  std::pair<Prefs, bool> WithoutDevicesNotIn(const std::vector<std::string>& ids) const;
  // A copy for a window: no device roles and no knowledge settings.
  Prefs ForWindow() const;

  bool operator==(const Prefs&) const = default;
};

base::Result<Prefs> ReadPrefs();
// ReadPrefs's answer also when it fails (defaults, with accessLost when the
// file exists but could not be read).
Prefs ReadPrefsOrDefaults(base::Error* err);
base::Status SavePrefs(const Prefs& p);
// Reads, changes and saves under one process-wide mutex; change answers
// whether it changed anything, and nothing is written when it did not.
base::Status UpdatePrefs(const std::function<bool(Prefs&)>& change);

// The wake switches alone, read carefully: any doubt about the file (damaged,
// several wake members, or a damaged file set aside earlier) is an error, and
// callers then hold wake off everywhere. With that failure, readable (when
// given) receives the switches that could still be read, for showing them.
base::Result<Prefs> ReadWake(Prefs* readable = nullptr);
// Called once the user has set the global wake switch.
void ClearWakeDamaged();

// The recent project whose root holds path (the longest such root), as stored.
std::optional<std::string> ProjectContaining(const std::string& path);

// --- Internal, shared with tests -----------------------------------------

inline constexpr int kMaxWakeIds = 500;
inline constexpr size_t kMaxWakeIdBytes = 128;
inline constexpr size_t kMaxRestrictedDevices = 256;
inline constexpr std::string_view kWakeDamagedText = "a damaged preferences file was moved aside";

// The known top-level keys, in the file's order.
const std::vector<std::string>& knownPrefsKeys();
std::optional<Prefs> decodePrefs(std::string_view bytes);
std::string encodePrefs(const Prefs& p);
std::vector<std::string> withWakeOff(const std::vector<std::string>& list, const std::string& id,
                                     bool remove, bool* changed);
void markWakeDamaged();
bool wakeIsDamaged();
std::optional<std::string> resolveLinks(const std::string& path);

}  // namespace quillmoor::store
