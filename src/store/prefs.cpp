/*
 * Keeps the user's preferences as a JSON file in the state directory and answers questions about
 * the loaded record, such as what a device may do or whether a pane may be woken. Changes go
 * through UpdatePrefs, which holds a lock while it reads the file, lets the caller alter the
 * record and saves it; unknown keys travel along as raw text. A record from a failed read or
 * damaged file carries accessLost, which lowers each device to viewer. Damage also leaves a marker
 * that ReadWake honours until ClearWakeDamaged. The last part finds the recent project that holds
 * a folder.
 */
#include "store/prefs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/json_form.h"
#include "store/projects.h"
#include "store/store.h"

namespace quillmoor::store {
namespace {

using base::Json;

constexpr std::string_view kPrefsWhat = "the preferences";
constexpr std::string_view kPrefsFile = "prefs.json";
constexpr std::string_view kWakeMarkerFile = "prefs.wake-damaged";
// ReadWake gives this text for damage, while a failed read passes on its own error, so callers can
// tell the two apart.
constexpr std::string_view kWakeDamaged = "the preferences file is damaged";

// Set when the marker file could not be written; good for the process.
std::atomic<bool> wake_damaged_flag{false};

// The mutex is allocated once and not freed, so it still exists while static objects are destroyed
// at exit. It orders the threads of this process, not other processes.
std::mutex& updateMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool decodeSpend(const Json& v, SpendPrefs& out) {
  return form::decodeObject(v, {{"statusLine", form::field(out.statusLine)}});
}

bool decodePush(const Json& v, PushPrefs& out) {
  return form::decodeObject(v, {{"off", form::field(out.off)},
                                {"anonymous", form::field(out.anonymous)},
                                {"delaySeconds", form::field(out.delaySeconds)}});
}

bool decodeAck(const Json& v, ArtifactAck& out) {
  return form::decodeObject(v, {{"v", form::field(out.v)}, {"at", form::field(out.at)}});
}

bool decodeArtifacts(const Json& v, RemoteArtifactsPrefs& out) {
  return form::decodeObject(
      v, {{"kinds", form::fieldWith([&out](const Json& val) {
             return form::decodeMap(val, out.kinds,
                                    [](const Json& e, bool& b) { return form::decodeBool(e, b); });
           })},
          {"ack", form::fieldWith([&out](const Json& val) {
             return form::decodeMap(val, out.ack, decodeAck);
           })},
          {"devices", form::field(out.devices)}});
}

bool decodeAccess(const Json& v, DeviceAccess& out) {
  return form::decodeObject(
      v, {{"role", form::field(out.role)}, {"watchPanes", form::field(out.watchPanes)}});
}

// Used for the whole file by decodePrefs and for single members by ReadWake.
bool decodeWake(const Json& v, WakePrefs& out) {
  return form::decodeObject(v, {{"off", form::field(out.off)},
                                {"agents", form::field(out.agents)},
                                {"panes", form::field(out.panes)},
                                {"textAgents", form::field(out.textAgents)}});
}

// Go's json.Compact followed by Indent, as raw values are re-encoded inside a
// rewritten file: white space between tokens dropped, < > & and the two line
// separators escaped inside strings, members one per line at the given depth.
std::string indentRaw(std::string_view raw, int depth) {
  // The text has to be valid JSON already, since nesting is counted here and not checked. At depth
  // 1, {"a":[1],"b":{}} puts "a" and "b" at four spaces, the 1 at six, the closing bracket of the
  // list at four and the last brace at two, while the empty {} stays together.
  std::string out;
  out.reserve(raw.size() + 16);
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += "  ";
  };
  // Gives the index of the next character that is not white space, or raw.size() when there is
  // none.
  auto nextToken = [&](size_t i) {
    while (i < raw.size() &&
           (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) {
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        out += c;
        for (++i; i < raw.size(); ++i) {
          char s = raw[i];
          if (s == '\\' && i + 1 < raw.size()) {
            out += s;
            out += raw[++i];
          } else if (s == '<' || s == '>' || s == '&') {
            out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(s));
          } else if (static_cast<unsigned char>(s) == 0xE2 && i + 2 < raw.size() &&
                     static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
            // The separators are the bytes E2 80 A8 and E2 80 A9, and masking the lowest bit lets
            // one test catch both. Two bytes are skipped here and the loop's own step passes the
            // third.
            out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out += s;
            // This leaves the inner loop with i on the closing quote, and the outer loop then
            // steps past it.
            if (s == '"') break;
          }
        }
        break;
      }
      case '{':
      case '[': {
        out += c;
        size_t j = nextToken(i + 1);
        // An empty object or list is finished here, with i moved onto its closing character.
        // Otherwise the closing case would run and lower a depth that was not raised.
        if (j < raw.size() && (raw[j] == '}' || raw[j] == ']')) {
          out += raw[j];
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Numbers and literals are copied character by character, so a number keeps its spelling,
        // such as 1.50.
        out += c;
    }
  }
  return out;
}

// Settings at their defaults are left out, so a default record gives an empty object. accessLost
// has no key here: it lasts as long as the record in memory and is not saved.
Json prefsObject(const Prefs& p) {
  Json o = Json::object();
  if (p.helpSeen) o["helpSeen"] = true;
  if (!p.dismissedTips.empty()) o["dismissedTips"] = form::encodeStrings(p.dismissedTips);
  if (p.fontSize != 0) o["fontSize"] = p.fontSize;
  if (p.notificationsOff) o["notificationsOff"] = true;
  if (p.scrollback != 0) o["scrollback"] = p.scrollback;
  if (p.updatesOff) o["updatesOff"] = true;
  if (p.cursorSteady) o["cursorSteady"] = true;
  if (p.screenReader) o["screenReader"] = true;
  if (!p.cursorStyle.empty()) o["cursorStyle"] = p.cursorStyle;
  if (!p.fontFamily.empty()) o["fontFamily"] = p.fontFamily;
  if (p.railExpanded) o["railExpanded"] = true;
  if (p.railWidth != 0) o["railWidth"] = p.railWidth;
  if (p.structuredPanes) o["structuredPanes"] = true;
  if (!p.spend.statusLine.empty()) o["spend"] = Json{{"statusLine", p.spend.statusLine}};
  if (p.push != PushPrefs{}) {
    Json push = Json::object();
    if (p.push.off) push["off"] = true;
    if (p.push.anonymous) push["anonymous"] = true;
    if (p.push.delaySeconds != 0) push["delaySeconds"] = p.push.delaySeconds;
    o["push"] = std::move(push);
  }
  if (!p.theme.empty()) o["theme"] = p.theme;
  if (!p.accentColor.empty()) o["accentColor"] = p.accentColor;
  if (p.autoReviewDefault) o["autoReviewDefault"] = true;
  if (p.dudStatus) o["dudStatus"] = true;
  if (p.conflictRadar) o["conflictRadar"] = true;
  if (p.recordingAcknowledged) o["recordingAcknowledged"] = true;
  const auto& ra = p.remoteArtifacts;
  if (!ra.kinds.empty() || !ra.ack.empty() || !ra.devices.empty()) {
    Json r = Json::object();
    if (!ra.kinds.empty()) {
      Json kinds = Json::object();
      // A false that came from the file is written back as it is, though SetKind itself erases an
      // entry instead of storing false.
      for (const auto& [k, on] : ra.kinds) kinds[k] = on;
      r["kinds"] = std::move(kinds);
    }
    if (!ra.ack.empty()) {
      Json ack = Json::object();
      for (const auto& [k, a] : ra.ack) ack[k] = Json{{"v", a.v}, {"at", form::encodeTime(a.at)}};
      r["ack"] = std::move(ack);
    }
    if (!ra.devices.empty()) r["devices"] = form::encodeStrings(ra.devices);
    o["remoteArtifacts"] = std::move(r);
  }
  if (!p.devices.empty()) {
    Json devices = Json::object();
    for (const auto& [id, a] : p.devices) {
      Json e = Json::object();
      // The role is written as stored, even an unknown one, so a rewrite does not alter what
      // EffectiveRole has to judge.
      e["role"] = a.role;
      if (a.watchPanes) e["watchPanes"] = true;
      devices[id] = std::move(e);
    }
    o["devices"] = std::move(devices);
  }
  if (!p.knowledge.empty()) {
    Json k = Json::object();
    for (const auto& [dir, setting] : p.knowledge) k[dir] = setting;
    o["knowledge"] = std::move(k);
  }
  if (p.wake != WakePrefs{}) {
    Json w = Json::object();
    if (p.wake.off) w["off"] = true;
    if (!p.wake.agents.empty()) w["agents"] = form::encodeStrings(p.wake.agents);
    if (!p.wake.panes.empty()) w["panes"] = form::encodeStrings(p.wake.panes);
    if (!p.wake.textAgents.empty()) w["textAgents"] = form::encodeStrings(p.wake.textAgents);
    o["wake"] = std::move(w);
  }
  return o;
}

// The match is exact, so "Theme" counts as unknown and goes into extra. When the record is
// written, shadowsKnownKey drops it in favour of "theme".
bool isKnownKey(std::string_view key) {
  const auto& known = knownPrefsKeys();
  return std::find(known.begin(), known.end(), key) != known.end();
}

// A key the reader would take for a known one. Writing it back beside the
// known key would leave two members for one setting, and for "wake" make the
// careful wake read call the file damaged on every read from then on.
bool shadowsKnownKey(std::string_view key) {
  for (const auto& k : knownPrefsKeys()) {
    if (base::utf8::EqualFold(k, key)) return true;
  }
  return false;
}

base::Result<std::string> stateFile(std::string_view name) {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/" + std::string(name);
}

}  // namespace

const std::vector<std::string>& knownPrefsKeys() {
  // A key that prefsObject writes has to be listed here as well. Without it, decodePrefs would
  // also store the key's old text in extra, and encodePrefs would let that text overwrite the new
  // value.
  static const auto* keys = new std::vector<std::string>{"helpSeen",
                                                         "dismissedTips",
                                                         "fontSize",
                                                         "notificationsOff",
                                                         "scrollback",
                                                         "updatesOff",
                                                         "cursorSteady",
                                                         "screenReader",
                                                         "cursorStyle",
                                                         "fontFamily",
                                                         "railExpanded",
                                                         "railWidth",
                                                         "structuredPanes",
                                                         "spend",
                                                         "push",
                                                         "theme",
                                                         "accentColor",
                                                         "autoReviewDefault",
                                                         "dudStatus",
                                                         "conflictRadar",
                                                         "recordingAcknowledged",
                                                         "remoteArtifacts",
                                                         "devices",
                                                         "knowledge",
                                                         "wake"};
  return *keys;
}

// All or nothing: text that does not parse, or fields that do not decode, give no record at all
// rather than a partly filled one.
std::optional<Prefs> decodePrefs(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  Prefs p;
  using form::field;
  using form::fieldWith;
  // The names are those of knownPrefsKeys, which tells the unknown keys apart.
  bool ok = form::decodeObject(
      *v, {
              {"helpSeen", field(p.helpSeen)},
              {"dismissedTips", field(p.dismissedTips)},
              {"fontSize", field(p.fontSize)},
              {"notificationsOff", field(p.notificationsOff)},
              {"scrollback", field(p.scrollback)},
              {"updatesOff", field(p.updatesOff)},
              {"cursorSteady", field(p.cursorSteady)},
              {"screenReader", field(p.screenReader)},
              {"cursorStyle", field(p.cursorStyle)},
              {"fontFamily", field(p.fontFamily)},
              {"railExpanded", field(p.railExpanded)},
              {"railWidth", field(p.railWidth)},
              {"structuredPanes", field(p.structuredPanes)},
              {"spend", fieldWith([&p](const Json& val) { return decodeSpend(val, p.spend); })},
              {"push", fieldWith([&p](const Json& val) { return decodePush(val, p.push); })},
              {"theme", field(p.theme)},
              {"accentColor", field(p.accentColor)},
              {"autoReviewDefault", field(p.autoReviewDefault)},
              {"dudStatus", field(p.dudStatus)},
              {"conflictRadar", field(p.conflictRadar)},
              {"recordingAcknowledged", field(p.recordingAcknowledged)},
              {"remoteArtifacts", fieldWith([&p](const Json& val) {
                 return decodeArtifacts(val, p.remoteArtifacts);
               })},
              {"devices", fieldWith([&p](const Json& val) {
                 return form::decodeMap(val, p.devices, decodeAccess);
               })},
              {"knowledge", fieldWith([&p](const Json& val) {
                 return form::decodeMap(val, p.knowledge, [](const Json& e, std::string& s) {
                   return form::decodeString(e, s);
                 });
               })},
              {"wake", fieldWith([&p](const Json& val) { return decodeWake(val, p.wake); })},
          });
  if (!ok) return std::nullopt;
  // The unknown keys, with their text as written (a later duplicate wins).
  if (v->is_object()) {
    // The members are scanned from the bytes because the parsed value no longer has the spelling
    // of what it holds.
    if (auto members = base::ScanObject(bytes)) {
      for (const auto& m : *members) {
        if (!isKnownKey(m.key)) p.extra[m.key] = std::string(m.raw);
      }
    }
  }
  return p;
}

std::string encodePrefs(const Prefs& p) {
  Json known = prefsObject(p);
  // Without unknown keys the plain encoder does the whole job. Otherwise the file is put together
  // by hand below, so that raw text can stand beside encoded values.
  if (p.extra.empty()) return base::Marshal(known);
  // With unknown keys the file lists every member in byte order of its key.
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : known.items()) {
    std::string text = base::Marshal(value);
    std::string shifted;
    shifted.reserve(text.size() + 16);
    // Each value was encoded as if it stood at the left margin, but here it sits one level in, so
    // the lines after its first get two more spaces. Strings are not affected, because JSON writes
    // a newline inside a string as an escape.
    for (char c : text) {
      shifted += c;
      if (c == '\n') shifted += "  ";
    }
    members[key] = std::move(shifted);
  }
  for (const auto& [key, raw] : p.extra) {
    if (shadowsKnownKey(key)) continue;
    members[key] = indentRaw(raw, 1);
  }
  // Reached when every setting is at its default and each unknown key was dropped as a shadow of a
  // known one.
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += base::Marshal(Json(key));
    out += ": ";
    out += text;
  }
  out += "\n}";
  return out;
}

// There are four ways to fall back to defaults. Without a state directory err is set; with no file
// yet nothing is reported; a failed read sets err and accessLost; a damaged file sets accessLost
// alone. err is written just on failure, so the caller has to pass it in empty.
Prefs ReadPrefsOrDefaults(base::Error* err) {
  auto fail = [&](base::Error e, bool lost) {
    if (err) *err = std::move(e);
    Prefs p;
    p.accessLost = lost;
    return p;
  };
  auto path = stateFile(kPrefsFile);
  if (!path) return fail(path.error(), false);
  auto bytes = readState(*path);
  // Success is reported too, as an empty error, and before the branches below, so either outcome
  // of the read is passed on.
  noteRead(*path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    // No file yet is the normal start: accessLost stays false, and AccessFor then gives full
    // access to devices that are not listed.
    if (base::IsNotExist(bytes.error())) return Prefs{};
    return fail(base::Errorf("read prefs: {}", bytes.error()), true);
  }
  auto p = decodePrefs(*bytes);
  if (!p) {
    // The marker comes before the move. Once the file is gone, ReadWake finds nothing to read and
    // would answer with defaults, which allow waking, unless the marker already tells it of the
    // damage.
    markWakeDamaged();
    quarantine(*path, kPrefsWhat, KeptDamaged);
    Prefs defaults;
    defaults.accessLost = true;
    return defaults;
  }
  return std::move(*p);
}

// A damaged file is not an error here: the caller gets defaults with accessLost set. Errors mean
// that the state directory or the file could not be read.
base::Result<Prefs> ReadPrefs() {
  base::Error err;
  Prefs p = ReadPrefsOrDefaults(&err);
  if (err) return base::Unexpected(err);
  return p;
}

// Takes no lock, so code that reads, changes and saves should go through UpdatePrefs, or two such
// changes could overwrite each other.
base::Status SavePrefs(const Prefs& p) {
  auto path = stateFile(kPrefsFile);
  if (!path) return base::Unexpected(path.error());
  std::string bytes = encodePrefs(p);
  // Has to come before the write. If an earlier file that could not be read cannot be kept, the
  // save stops here and nothing is replaced.
  if (auto kept = keepUnread(*path, kPrefsWhat); !kept) {
    return base::Unexpected(base::Errorf("write prefs: {}", kept.error()));
  }
  if (auto w = writeAtomic(*path, bytes); !w) {
    return base::Unexpected(base::Errorf("write prefs: {}", w.error()));
  }
  return base::Ok();
}

// The lock spans the read, the change and the save, so changes within the process follow one
// another. It is not recursive: change must not call UpdatePrefs itself.
base::Status UpdatePrefs(const std::function<bool(Prefs&)>& change) {
  std::lock_guard lock(updateMu());
  auto p = ReadPrefs();
  // Going on after a failed read would save near-default settings in place of the real ones.
  if (!p) {
    return base::Unexpected(
        base::Errorf("the preferences could not be read, so nothing was changed: {}", p.error()));
  }
  // A false from change means there is nothing to save, which counts as success. Dismiss, SetWake
  // and similar methods return exactly this kind of answer.
  if (!change(*p)) return base::Ok();
  return SavePrefs(*p);
}

// --- The careful wake read ----------------------------------------------------

void markWakeDamaged() {
  // A marker on disk outlasts a restart. The flag steps in when there is no path or the write
  // fails, and it ends with the process.
  auto path = stateFile(kWakeMarkerFile);
  if (path && base::WriteFile(*path, kWakeDamagedText, 0600)) return;
  wake_damaged_flag.store(true);
}

bool wakeIsDamaged() {
  // Either sign is enough. For the marker its presence counts, not its contents.
  if (wake_damaged_flag.load()) return true;
  auto path = stateFile(kWakeMarkerFile);
  return path && base::Stat(*path).has_value();
}

void ClearWakeDamaged() {
  // Both signs are taken back, since wakeIsDamaged needs just one of them.
  wake_damaged_flag.store(false);
  if (auto path = stateFile(kWakeMarkerFile)) (void)base::Remove(*path);
}

// Fills just the wake part of the record and leaves the rest at defaults, so a bad value in some
// other setting does not matter as long as the object can be scanned. On damage, readable receives
// whatever wake settings were decoded before the fault; in other outcomes it is not touched. The
// file itself is neither moved nor rewritten.
base::Result<Prefs> ReadWake(Prefs* readable) {
  auto path = stateFile(kPrefsFile);
  if (!path) return base::Unexpected(path.error());
  Prefs p;
  const auto damaged = [&readable, &p]() -> base::Result<Prefs> {
    // p is captured by reference, so this copies what has been gathered up to the moment of the
    // call.
    if (readable) *readable = p;
    return base::Unexpected(base::Error::New(std::string(kWakeDamaged)));
  };
  auto bytes = readState(*path);
  if (!bytes) {
    if (!base::IsNotExist(bytes.error())) return base::Unexpected(bytes.error());
    // A missing file together with a damage sign means that settings were lost, which is not the
    // same as none having been saved.
    if (wakeIsDamaged()) return damaged();
    return p;
  }
  auto members = base::ScanObject(*bytes);
  if (!members) return damaged();
  int found = 0;
  for (const auto& m : *members) {
    // Keys are compared without regard to case, so "Wake" counts as well as "wake".
    if (!base::utf8::EqualFold(m.key, "wake")) continue;
    ++found;
    // Decoded aside, so that a member that fails leaves what the earlier
    // ones gave.
    WakePrefs w = p.wake;
    auto v = base::Parse(m.raw);
    if (!v || !decodeWake(*v, w)) return damaged();
    p.wake = std::move(w);
  }
  // Two wake members leave it unclear which one holds, so they count as damage even if both
  // decode. An earlier damage sign also outweighs a file that now reads well, until
  // ClearWakeDamaged is called.
  if (found > 1 || wakeIsDamaged()) return damaged();
  return p;
}

// --- Operations on the record -----------------------------------------------

bool Prefs::Dismissed(const std::string& tip) const { return contains(dismissedTips, tip); }

// An empty tip or one already listed changes nothing and returns false.
bool Prefs::Dismiss(const std::string& tip) {
  if (tip.empty() || Dismissed(tip)) return false;
  dismissedTips.push_back(tip);
  return true;
}

std::string Prefs::KnowledgeSetting(const std::string& directory) const {
  // Both this lookup and SetKnowledge clean the path, so /w and /w/ share one entry. An empty
  // answer means that nothing is set for the folder.
  auto it = knowledge.find(base::CleanPath(directory));
  return it == knowledge.end() ? std::string() : it->second;
}

bool Prefs::SetKnowledge(const std::string& directory, const std::string& setting) {
  if (setting != "on" && setting != "off") return false;
  std::string key = base::CleanPath(directory);
  auto it = knowledge.find(key);
  if (it != knowledge.end() && it->second == setting) return false;
  // The new map is built aside and then moved in, so an exception during the copy leaves the old
  // one whole.
  auto next = knowledge;
  next[key] = setting;
  knowledge = std::move(next);
  return true;
}

// wake.agents and wake.panes list what is switched off. The global switch comes first, then the
// agent, then the pane, and one refusal is enough. With an empty pane the answer is for the agent
// as a whole.
bool Prefs::WakeEnabled(const std::string& agent, const std::string& pane) const {
  if (wake.off) return false;
  if (!agent.empty() && contains(wake.agents, agent)) return false;
  if (pane.empty()) return true;
  return !contains(wake.panes, pane);
}

// This list works the other way round: an agent has to be on it to get text, and an empty name
// gets none.
bool Prefs::WakeText(const std::string& agent) const {
  return !agent.empty() && contains(wake.textAgents, agent);
}

std::vector<std::string> withWakeOff(const std::vector<std::string>& list, const std::string& id,
                                     bool remove, bool* changed) {
  *changed = false;
  // An empty or overlong id returns the list unchanged, for removal as well as for adding.
  if (id.empty() || id.size() > kMaxWakeIdBytes) return list;
  bool present = contains(list, id);
  if (remove) {
    if (!present) return list;
    // Drops every copy of the id, as a list read from the file may hold it more than once.
    std::vector<std::string> next;
    for (const auto& e : list) {
      if (e != id) next.push_back(e);
    }
    *changed = true;
    return next;
  }
  // The size limit applies to adding alone, so a full list can still be shortened.
  if (present || list.size() >= static_cast<size_t>(kMaxWakeIds)) return list;
  auto next = list;
  next.push_back(id);
  *changed = true;
  return next;
}

// The pane and agent lists hold what is off, so switching on removes the id. The text list holds
// what is on, hence the negated flag. For example, SetWake("pane", "p1", false) adds p1 to
// wake.panes, and WakeEnabled then refuses it. An unknown scope changes nothing and returns false.
bool Prefs::SetWake(std::string_view scope, const std::string& id, bool on) {
  bool changed = false;
  if (scope == "pane") {
    wake.panes = withWakeOff(wake.panes, id, on, &changed);
  } else if (scope == "agent") {
    wake.agents = withWakeOff(wake.agents, id, on, &changed);
  } else if (scope == "text") {
    wake.textAgents = withWakeOff(wake.textAgents, id, !on, &changed);
  } else if (scope == "global") {
    if (wake.off != !on) {
      wake.off = !on;
      changed = true;
    }
  }
  return changed;
}

Role DeviceAccess::EffectiveRole() const {
  // Any role other than full counts as viewer, including an empty or misspelt one.
  return role == kRoleFull ? Role(kRoleFull) : Role(kRoleViewer);
}

// The map holds exceptions, and a device not in it has full access. An empty map after a failed
// read would therefore open everything, which is why accessLost is tested first and gives viewer
// even to listed devices.
DeviceAccess Prefs::AccessFor(const std::string& device) const {
  if (accessLost) return DeviceAccess{Role(kRoleViewer), false};
  auto it = devices.find(device);
  if (it != devices.end()) return it->second;
  return DeviceAccess{Role(kRoleFull), false};
}

void Prefs::AdoptAccess(const Prefs& other) {
  // The two fields have to travel together: the empty map of a failed read without its flag would
  // mean full access for all.
  devices = other.devices;
  accessLost = other.accessLost;
}

// Works on a copy and leaves this record alone. The flag says whether the access was accepted, not
// whether anything differs.
std::pair<Prefs, bool> Prefs::WithAccess(const std::string& device,
                                         const DeviceAccess& access) const {
  Prefs next = *this;
  if (access.EffectiveRole() == kRoleFull) {
    // Full access is expressed by having no entry, so watchPanes is dropped along with it.
    next.devices.erase(device);
    return {std::move(next), true};
  }
  // The limit stops new entries only; a device already listed can still be changed when the map is
  // full.
  if (!devices.contains(device) && devices.size() >= kMaxRestrictedDevices) return {*this, false};
  next.devices[device] = access;
  return {std::move(next), true};
}

std::pair<Prefs, bool> Prefs::WithoutDevicesNotIn(const std::vector<std::string>& ids) const {
  // An empty id list is not read as "no devices are left", since that would erase each
  // restriction. After a lost read there is nothing reliable to prune. Here the flag means that
  // something was removed.
  if (ids.empty() || accessLost || devices.empty()) return {*this, false};
  Prefs next = *this;
  bool changed = false;
  for (auto it = next.devices.begin(); it != next.devices.end();) {
    if (contains(ids, it->first)) {
      ++it;
    } else {
      // erase hands back the following iterator, so the loop header has no step of its own.
      it = next.devices.erase(it);
      changed = true;
    }
  }
  return {std::move(next), changed};
}

// With the devices cleared, AccessFor on the copy would answer full for a restricted device unless
// accessLost is set, so access has to be asked of the original record.
Prefs Prefs::ForWindow() const {
  Prefs copy = *this;
  copy.devices.clear();
  copy.knowledge.clear();
  return copy;
}

bool RemoteArtifactsPrefs::KindOn(const std::string& kind) const {
  // A missing kind is off, just like one stored as false.
  auto it = kinds.find(kind);
  return it != kinds.end() && it->second;
}

bool RemoteArtifactsPrefs::Acked(const std::string& kind, int version) const {
  auto it = ack.find(kind);
  // An acknowledgement covers its own version and earlier ones: v 3 satisfies 2 and 3 but not 4.
  return it != ack.end() && it->second.v >= version;
}

bool RemoteArtifactsPrefs::HasDevice(const std::string& device) const {
  return !device.empty() && contains(devices, device);
}

bool RemoteArtifactsPrefs::SetKind(const std::string& kind, bool on) {
  // Because missing and false are the same to KindOn, switching off a kind stored as false returns
  // false and leaves the entry in place.
  if (KindOn(kind) == on) return false;
  if (on) {
    kinds[kind] = true;
  } else {
    kinds.erase(kind);
  }
  return true;
}

void RemoteArtifactsPrefs::SetAck(const std::string& kind, ArtifactAck a) {
  ack[kind] = std::move(a);
}

bool RemoteArtifactsPrefs::AddDevice(const std::string& device) {
  if (device.empty() || contains(devices, device)) return false;
  devices.push_back(device);
  return true;
}

bool RemoteArtifactsPrefs::RemoveDevice(const std::string& device) {
  auto it = std::find(devices.begin(), devices.end(), device);
  if (it == devices.end()) return false;
  devices.erase(it);
  return true;
}

// Clears the kinds but keeps the acknowledgements and devices. If no kind was on it returns false,
// and entries stored as false stay.
bool RemoteArtifactsPrefs::AllOff() {
  bool any = std::any_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.second; });
  if (!any) return false;
  kinds.clear();
  return true;
}

// --- Which project holds a folder ---------------------------------------------

std::optional<std::string> resolveLinks(const std::string& path) {
  // Climbs until some ancestor resolves, then puts the remaining names back on. If /a/link points
  // to /b and "new" does not exist, /a/link/new/x fails twice while rest grows to "new/x", then
  // /a/link resolves and the result is /b/new/x.
  std::string p = path;
  std::string rest;
  for (;;) {
    if (auto real = base::RealPath(p)) return rest.empty() ? *real : base::JoinPath(*real, rest);
    std::string parent = base::DirName(p);
    // The top directory is its own parent, which ends the climb when nothing resolved.
    if (parent == p) return std::nullopt;
    std::string name = base::BaseName(p);
    rest = rest.empty() ? name : name + "/" + rest;
    p = parent;
  }
}

namespace {

// The index of the longest root holding path (cleaned), the first on a tie.
std::optional<size_t> longestRootContaining(const std::string& path,
                                            const std::vector<std::string>& roots) {
  std::string clean = base::CleanPath(path);
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    std::string root = base::CleanPath(roots[i]);
    // Ending the prefix in exactly one slash makes whole names match: /w/app holds /w/app/src but
    // not /w/apple. For the root "/" the prefix is again "/", which fits every absolute path.
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    bool match = clean == root || base::HasPrefix(clean, prefix);
    // The longest root wins, so with /w and /w/app in the list, /w/app/src belongs to the inner
    // project.
    if (match && (!best || root.size() > best_len)) {
      best = i;
      best_len = root.size();
    }
  }
  return best;
}

}  // namespace

// Compares the paths as written first, and resolves links when that finds nothing. Either way it
// returns the root as the recents list spells it, not its resolved form. No list, no working
// directory or no match all give an empty result.
std::optional<std::string> ProjectContaining(const std::string& path) {
  auto list = Recents();
  if (!list) return std::nullopt;
  std::string abs = path;
  // A relative path is taken from the working directory, and an empty one means that directory
  // itself.
  if (abs.empty() || abs[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
    abs = base::JoinPath(buf, abs);
  }
  abs = base::CleanPath(abs);
  std::vector<std::string> roots;
  for (const auto& p : *list) roots.push_back(p.Root);
  if (auto i = longestRootContaining(abs, roots)) return (*list)[*i].Root;
  auto real = resolveLinks(abs);
  if (!real) return std::nullopt;
  std::vector<std::string> real_roots;
  for (const auto& r : roots) {
    auto rr = resolveLinks(r);
    // A root that cannot be resolved keeps its written form instead of being skipped, so the
    // positions still match those in the recents list.
    real_roots.push_back(rr ? *rr : r);
  }
  if (auto i = longestRootContaining(*real, real_roots)) return (*list)[*i].Root;
  return std::nullopt;
}

}  // namespace quillmoor::store
