/*
 * Looks up, checks and stores chord overrides for the actions in the help table. A change finds
 * the action first, then under one process-wide mutex loads the record, alters it and writes it
 * back whole. The lower-case load and save do not lock, and the mutex is not recursive, so code
 * already holding it must call load and not Load or How. Clashes are judged by chord signature,
 * while the file keeps the trimmed text.
 */
#include "keybindings/keybindings.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "store/store.h"

namespace quillmoor::keybindings {

namespace {

// Held across each whole read-change-write, and each read.
std::mutex& mu() {
  // Allocated once and never freed, so the mutex stays usable even while other static objects are
  // being destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

base::Result<std::string> filePath() {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return base::JoinPath(*dir, kFileName);
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A file that does not parse as the record counts as no overrides.
File decode(std::string_view bytes) {
  File f;
  if (blank(bytes)) return f;
  auto v = base::Parse(bytes);
  if (!v || !v->is_object()) return File{};
  File out;
  if (const base::Json* ver = base::Find(*v, "version")) {
    if (!ver->is_number_integer()) return File{};
    out.version = ver->get<int>();
  } else {
    // Zero stands for a record without a version; save raises it to 1 on the next write.
    out.version = 0;
  }
  if (const base::Json* o = base::Find(*v, "overrides"); o && !o->is_null()) {
    if (!o->is_object()) return File{};
    for (const auto& [id, chord] : o->items()) {
      // One value that is not a string discards the whole record, not just its entry, so callers
      // get all the overrides or none.
      if (!chord.is_string()) return File{};
      out.overrides[id] = chord.get<std::string>();
    }
  }
  return out;
}

// The caller holds mu(). A missing file is an empty record, but any other read failure is
// returned, which stops a change from being saved over overrides that could not be read.
base::Result<File> load() {
  auto path = filePath();
  if (!path) return base::Unexpected(base::Errorf("read {}: {}", kFileName, path.error()));
  auto bytes = store::ReadState(*path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return File{};
    return base::Unexpected(base::Errorf("read {}: {}", kFileName, bytes.error()));
  }
  return decode(*bytes);
}

// The caller holds mu(). Takes the record by reference because the version may be raised, so the
// File handed back to the user matches what was written.
base::Status save(File& f) {
  if (f.version == 0) f.version = 1;
  std::string text;
  try {
    base::Json doc = base::Json::object();
    doc["version"] = f.version;
    if (!f.overrides.empty()) {
      base::Json o = base::Json::object();
      for (const auto& [id, chord] : f.overrides) o[id] = chord;  // std::map: sorted
      doc["overrides"] = std::move(o);
    }
    // Encoding finishes before the file is touched, so an exception here leaves the stored record
    // as it was.
    text = base::Marshal(doc);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("encode {}: {}", kFileName, e.what()));
  }
  auto path = filePath();
  if (!path) return base::Unexpected(base::Errorf("write {}: {}", kFileName, path.error()));
  if (base::Status st = store::WriteAtomic(*path, text); !st) {
    return base::Unexpected(base::Errorf("write {}: {}", kFileName, st.error()));
  }
  return {};
}

bool isRange(std::string_view chord) { return chord.find("…") != std::string_view::npos; }

}  // namespace

std::string ConflictError::Message() const {
  return fmt::format("{} is already {}", keys, with.Name());
}

// Splits at each plus, takes the last part as the key and the rest as modifiers in any order or
// letter case. "shift + Ctrl+D" gives the parts "shift", "Ctrl", "D" and so "cs:d"; a bare "F5"
// gives ":f5". "Ctrl+" ends in an empty part and gives nothing.
std::string signatureOf(std::string_view chord) {
  if (chord.empty() || isRange(chord)) return {};
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t plus = chord.find('+', pos);
    parts.push_back(
        base::TrimSpace(chord.substr(pos, plus == std::string_view::npos ? plus : plus - pos)));
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  std::string key = parts.back();
  if (key.empty()) return {};
  bool ctrl = false, shift = false, alt = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = base::ToLowerASCII(parts[i]);
    if (m == "ctrl") {
      ctrl = true;
    } else if (m == "shift") {
      shift = true;
    } else if (m == "alt") {
      alt = true;
    } else {
      return {};
    }
  }
  // Arrow glyphs and spelled names must meet in one form: "Ctrl+←" and "Ctrl+ArrowLeft" both
  // become "c:arrowleft".
  if (key == "←") {
    key = "arrowleft";
  } else if (key == "→") {
    key = "arrowright";
  } else if (key == "↑") {
    key = "arrowup";
  } else if (key == "↓") {
    key = "arrowdown";
  } else {
    key = base::ToLowerASCII(key);
  }
  std::string sig;
  if (ctrl) sig += 'c';
  if (shift) sig += 's';
  if (alt) sig += 'a';
  return sig + ":" + key;
}

base::Result<File> Load() {
  std::lock_guard lk(mu());
  return load();
}

base::Result<File> SetBinding(std::string_view id, std::string_view chord,
                              std::optional<ConflictError>* conflict) {
  const help::Key* action = help::FindAction(id);
  if (!action) return base::Unexpected(base::Errorf("no such action: {}", id));
  if (isRange(action->keys)) {
    return base::Unexpected(base::Errorf(
        "{} has no single binding to give it: it names a range, not a chord", action->Name()));
  }
  std::string trimmed = base::TrimSpace(chord);
  if (isRange(trimmed)) {
    return base::Unexpected(base::Errorf("{} has no single binding to give", action->Name()));
  }
  std::lock_guard lk(mu());
  auto f = load();
  if (!f) return f;
  if (!trimmed.empty()) {
    std::string sig = signatureOf(trimmed);
    if (!sig.empty()) {
      for (const help::Key& other : help::Actions()) {
        // An action never clashes with itself, so giving it the chord it already has succeeds.
        if (other.id == action->id) continue;
        auto it = f->overrides.find(other.id);
        // An override hides the default even when empty. If an action moved from Ctrl+D to Ctrl+E,
        // others may take Ctrl+D but not Ctrl+E.
        const std::string& held = it != f->overrides.end() ? it->second : other.keys;
        if (!held.empty() && signatureOf(held) == sig) {
          ConflictError clash{trimmed, other};
          // Only a clash writes to conflict; other failures leave it untouched, so the caller can
          // tell them apart.
          if (conflict) *conflict = clash;
          return base::Unexpected(base::Error::New(clash.Message()));
        }
      }
    }
  }
  // Asking for the default text drops the entry, keeping the file to real departures. An empty
  // chord is stored as an entry unless the default is empty too, since a missing entry would bring
  // the default back.
  if (trimmed == action->keys) {
    f->overrides.erase(action->id);
  } else {
    f->overrides[action->id] = trimmed;
  }
  if (base::Status st = save(*f); !st) return base::Unexpected(st.error());
  return f;
}

base::Result<File> ResetBinding(std::string_view id) {
  const help::Key* action = help::FindAction(id);
  if (!action) return base::Unexpected(base::Errorf("no such action: {}", id));
  std::lock_guard lk(mu());
  auto f = load();
  if (!f) return f;
  // Nothing is written when the action had no override, so a needless reset does not create the
  // file.
  if (f->overrides.erase(action->id) > 0) {
    if (base::Status st = save(*f); !st) return base::Unexpected(st.error());
  }
  return f;
}

base::Result<File> ResetAll() {
  std::lock_guard lk(mu());
  auto f = load();
  if (!f) return f;
  if (!f->overrides.empty()) {
    // Clearing the map instead of starting a new File keeps the version that was read.
    f->overrides.clear();
    if (base::Status st = save(*f); !st) return base::Unexpected(st.error());
  }
  return f;
}

std::string How(std::string_view id) {
  const help::Key* k = help::FindAction(id);
  if (k == nullptr) return std::string(id);
  std::string keys = k->keys;
  // An unreadable bindings file leaves the defaults, as the windows show them.
  if (auto f = Load()) {
    // An empty override replaces the default as well, so an unbound action is shown with the
    // command palette and not with its old keys.
    if (auto over = f->overrides.find(k->id); over != f->overrides.end()) keys = over->second;
  }
  return k->Name() + (keys.empty() ? std::string(" (command palette)") : " (" + keys + ")");
}

}  // namespace quillmoor::keybindings
