// The Dud classifier's key, kept in keys.json under a reserved id so that it
// can never be mistaken for an agent's.

#include "base/text.h"
#include "creds/creds.h"

namespace quillmoor::creds {

using base::Error;
using base::Result;
using base::Unexpected;

std::string DudKey() { return storedRaw(kDudID); }

base::Status SetDudKey(std::string_view key) {
  const std::string value = base::TrimSpace(key);
  if (value.empty()) return Unexpected(Error::New("the key is empty"));
  std::lock_guard lock(mu());
  auto keys = load();
  if (!keys) return Unexpected(keys.error());
  (*keys)[std::string(kDudID)] = value;
  return save(*keys);
}

Result<bool> ClearDudKey() {
  std::lock_guard lock(mu());
  dropKeyCopies();
  auto keys = load();
  if (!keys) return Unexpected(keys.error());
  if (keys->erase(std::string(kDudID)) == 0) return false;
  if (auto st = save(*keys); !st) return Unexpected(st.error());
  return true;
}

}  // namespace quillmoor::creds
