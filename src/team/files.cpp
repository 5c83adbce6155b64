/*
 * Moves the message store and the event log between memory and their files in the state directory.
 * Loading passes through one read helper, which reports the outcome to the store layer before
 * telling a missing file from a failed read. Saving first lets that layer put an unread file aside
 * and then replaces the file atomically, so the order of the two calls protects the old contents.
 * Once both files are loaded, the log can be compared with the store to find messages that were
 * lost.
 */
#include "team/files.h"

#include <algorithm>

#include "store/store.h"

namespace quillmoor::team {

namespace {

constexpr std::string_view kMessagesWhat = "the team's messages";
constexpr std::string_view kEventsWhat = "the team's message log";

base::Result<std::string> inState(std::string_view name) {
  auto dir = store::Dir();
  if (!dir) return base::Unexpected(dir.error());
  return *dir + "/" + std::string(name);
}

// The file's bytes; nullopt-like empty result with ok status when missing.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  auto bytes = store::ReadState(path);
  // Noted for success and failure alike, and before the missing-file case is split off, so the
  // store layer hears of each read.
  store::noteRead(path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    // A missing file becomes an empty optional with an ok status. Callers must test the result
    // first and the optional second.
    if (base::IsNotExist(bytes.error())) return std::optional<std::string>();
    return base::Unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

base::Result<std::string> MessagesPath() { return inState(kMessagesFile); }
base::Result<std::string> EventsPath() { return inState(kEventsFile); }

base::Status LoadMessages(Store& s, const std::string& path, bool* unreadable) {
  // Cleared up front, so a flag left over from an earlier call can't survive a successful load.
  if (unreadable != nullptr) *unreadable = false;
  auto bytes = readFile(path);
  if (!bytes) {
    if (unreadable != nullptr) *unreadable = true;
    return base::Unexpected(base::Errorf("read messages: {}", bytes.error()));
  }
  if (!*bytes) return base::Ok();
  auto loaded = s.Load(**bytes);
  if (!loaded) {
    store::quarantine(path, kMessagesWhat, store::KeptDamaged);
    return base::Unexpected(base::Errorf("load messages: {}", loaded.error()));
  }
  return base::Ok();
}

base::Status SaveMessages(const Store& s, const std::string& path) {
  // Taken before the disk is touched: if the snapshot fails, the old file stays where it is.
  auto bytes = s.Snapshot();
  if (!bytes) return base::Unexpected(bytes.error());
  // Must come before the write, which would otherwise replace contents that were never loaded. If
  // the move fails, nothing is written.
  if (auto kept = store::keepUnread(path, kMessagesWhat); !kept) {
    return base::Unexpected(base::Errorf("write messages: {}", kept.error()));
  }
  if (auto w = store::WriteAtomic(path, *bytes); !w) {
    return base::Unexpected(base::Errorf("write messages: {}", w.error()));
  }
  return base::Ok();
}

base::Status LoadEvents(EventLog& log, const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return base::Unexpected(base::Errorf("read team events: {}", bytes.error()));
  if (*bytes) log.Load(**bytes);
  return base::Ok();
}

base::Status SaveEvents(const EventLog& log, const std::string& path) {
  if (auto kept = store::keepUnread(path, kEventsWhat); !kept) {
    return base::Unexpected(base::Errorf("write team events: {}", kept.error()));
  }
  if (auto w = store::WriteAtomic(path, log.Encode()); !w) {
    return base::Unexpected(base::Errorf("write team events: {}", w.error()));
  }
  return base::Ok();
}

// Counts "message" lines at or above the store's next id and moves that id past the highest. With
// next at 5 and logged ids 4, 5 and 7, two are lost and the next id becomes 8. The unlogged 6 is
// not counted but is skipped as well.
int SkipLostMessages(Store& s, const EventLog& log) {
  const int64_t next = s.Next();
  int64_t past = next;
  int lost = 0;
  for (const auto& e : log.Events()) {
    if (e.Kind != "message" || e.ID < next) continue;
    ++lost;
    past = std::max(past, e.ID + 1);
  }
  s.Skip(past);
  return lost;
}

}  // namespace quillmoor::team
