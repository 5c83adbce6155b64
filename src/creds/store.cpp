// keys.json: reading, writing and the operations that change it.

#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "creds/creds.h"

namespace quillmoor::creds {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;

std::mutex& mu() {
  static std::mutex m;
  return m;
}

Result<std::string> path() {
  auto dir = store::Dir();
  if (!dir) return Unexpected(dir.error());
  return base::JoinPath(*dir, kKeysFile);
}

bool reserved(std::string_view id) {
  const std::string t = base::TrimSpace(id);
  return !t.empty() && t[0] == '@';
}

Result<KeyMap> load() {
  auto file = path();
  if (!file) return Unexpected(file.error());
  auto bytes = store::ReadState(*file);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return KeyMap{};
    return Unexpected(Errorf("read {}: {}", kKeysFile, bytes.error()));
  }
  std::string_view text = *bytes;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The decode error would quote the file's bytes, which hold keys, so only
  // the file's name is given.
  const Error invalid = Errorf("{} is not valid JSON", *file);
  auto doc = base::Parse(text);
  if (!doc) return Unexpected(invalid);
  KeyMap keys;
  if (doc->is_null()) return keys;
  if (!doc->is_object()) return Unexpected(invalid);
  for (const auto& [id, value] : doc->items()) {
    if (!value.is_string()) return Unexpected(invalid);
    keys[id] = value.get<std::string>();
  }
  return keys;
}

base::Status save(const KeyMap& keys) {
  auto file = path();
  if (!file) return Unexpected(file.error());
  base::Json doc = base::Json::object();
  for (const auto& [id, key] : keys) doc[id] = key;
  base::MarshalOptions opts;
  opts.trailing_newline = true;
  const std::string data = base::Marshal(doc, opts);

  // The store's atomic write: a private temporary file, fsync, rename under
  // the file's write mutex, then the folder synced.
  if (auto st = store::WriteAtomic(*file, data); !st) {
    return Unexpected(Errorf("write {}: {}", kKeysFile, st.error()));
  }
  // An unchanged file is not written again; it may still have been left
  // readable by others, and it holds secrets.
  if (::chmod(file->c_str(), 0600) != 0) {
    return Unexpected(Errorf("write {}: {}", kKeysFile, base::Error::Sys("chmod", errno)));
  }
  return {};
}

// Removes every temporary copy of keys.json that killed writes left behind,
// whatever its age: each holds every key stored at the time. A live write in
// another process keeps its own (it becomes keys.json by its rename).
void dropKeyCopies() {
  if (auto file = path()) (void)store::RemoveStaleTemps(*file, std::chrono::seconds(0));
}

std::string storedRaw(std::string_view id) {
  if (id.empty()) return "";
  std::lock_guard lock(mu());
  auto keys = load();
  if (!keys) return "";
  auto it = keys->find(std::string(id));
  return it == keys->end() ? "" : base::TrimSpace(it->second);
}

std::string stored(std::string_view id) { return reserved(id) ? "" : storedRaw(id); }

Result<std::vector<std::string>> Names() {
  std::lock_guard lock(mu());
  auto keys = load();
  if (!keys) return Unexpected(keys.error());
  std::vector<std::string> ids;  // the map's order is byte order
  for (const auto& [id, key] : *keys) {
    if (!base::TrimSpace(key).empty() && !reserved(id)) ids.push_back(id);
  }
  return ids;
}

base::Status Set(std::string_view id, std::string_view key) {
  const std::string agent = base::TrimSpace(id);
  const std::string value = base::TrimSpace(key);
  if (agent.empty()) return Unexpected(Error::New("which agent the key is for is missing"));
  if (reserved(agent)) return Unexpected(Error::New("that is not an agent"));
  if (value.empty()) return Unexpected(Error::New("the key is empty"));
  std::lock_guard lock(mu());
  auto keys = load();
  if (!keys) return Unexpected(keys.error());
  (*keys)[agent] = value;
  return save(*keys);
}

Result<bool> Clear(std::string_view id) {
  if (reserved(id)) return false;
  std::lock_guard lock(mu());
  // Even when the file no longer holds the key, a copy of an interrupted
  // write may.
  dropKeyCopies();
  auto keys = load();
  if (!keys) return Unexpected(keys.error());
  if (keys->erase(std::string(id)) == 0) return false;
  if (auto st = save(*keys); !st) return Unexpected(st.error());
  return true;
}

}  // namespace quillmoor::creds
