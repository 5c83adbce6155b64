// The record files of the batons folder: their shapes, the records lock and
// its settle pause, reading with a fallback to the newest sound temporary
// copy, writing by rename with a way back, setting damaged records aside, and
// sweeping stale temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "baton/store.h"
#include "baton/store_internal.h"

namespace quillmoor::baton {

namespace si = storeinternal;

namespace {

// Applies to temporary copies alone; the records themselves may be read up to 64 MiB.
constexpr size_t kTempCopyLimit = 8 * 1024 * 1024;

// Never destroyed: a cleaner still running at exit logs through them.
std::mutex& logMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<void(const std::string&)>& logFunc() {
  static auto* fn = new std::function<void(const std::string&)>;
  return *fn;
}

// The seams below are never destroyed either: a cleaner still running at
// exit renames and removes files through them.
std::mutex& seamMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Returns a reference so that the setter can assign through it; callers hold seamMutex(). Null
// stands for the machine's clock.
base::Clock*& installedClock() {
  static base::Clock* clock = nullptr;
  return clock;
}
std::function<int(const char*, const char*)>& renameFunc() {
  static auto* fn = new std::function<int(const char*, const char*)>;
  return *fn;
}

std::function<int(const char*)>& removeFunc() {
  static auto* fn = new std::function<int(const char*)>;
  return *fn;
}

// The hook is copied under the lock and called outside it, so a slow rename holds nobody up and a
// hook may itself call a setter.
int recordRename(const char* from, const char* to) {
  std::function<int(const char*, const char*)> fn;
  {
    std::lock_guard lock(seamMutex());
    fn = renameFunc();
  }
  return fn ? fn(from, to) : ::rename(from, to);
}

// A bare null counts as an empty record, while any other value that is not an object, such as [],
// is refused.
std::optional<base::Json> parseRecordJSON(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  if (v->is_null()) return base::Json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// A null value becomes an empty list. One wrong value, as in {"a": 1}, refuses the whole record,
// so callers never get part of it.
std::optional<std::map<std::string, std::vector<std::string>>> decodeLists(std::string_view bytes) {
  auto v = parseRecordJSON(bytes);
  if (!v) return std::nullopt;
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, val] : v->items()) {
    std::vector<std::string> list;
    if (!val.is_null()) {
      if (!val.is_array()) return std::nullopt;
      for (const auto& item : val) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
      }
    }
    m[k] = std::move(list);
  }
  return m;
}

std::optional<std::map<std::string, int64_t>> decodeCounts(std::string_view bytes) {
  auto v = parseRecordJSON(bytes);
  if (!v) return std::nullopt;
  std::map<std::string, int64_t> m;
  for (const auto& [k, val] : v->items()) {
    // Null counts as zero. Fractions are refused, and so is an unsigned number above INT64_MAX,
    // such as 9223372036854775808, which int64_t cannot hold.
    if (val.is_null()) {
      m[k] = 0;
    } else if (val.is_number_integer() &&
               !(val.is_number_unsigned() && val.get<uint64_t>() > uint64_t(INT64_MAX))) {
      m[k] = val.get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return m;
}

bool isTimeRecord(std::string_view name) { return name == si::kUsed || name == si::kPrune; }

// What reading a record gave: absent, failed, or the bytes that decoded (the
// file's own, or its newest sound temporary copy's).
struct recordRead {
  // At most one of the two flags is set, and bytes means something only when both are false.
  bool absent = false;
  bool failed = false;
  std::string bytes;
};

template <class Decode>
recordRead readRecordWith(const Store& s, std::string_view name, Decode decode) {
  // The decoder serves as the test of soundness here; the bytes are handed back and the caller
  // decodes them again.
  recordRead r;
  const std::string path = s.recordPath(name);
  auto data = si::readRecordFile(path);
  if (!data && base::IsNotExist(data.error())) {
    // Returns before any temporary copy is tried. An empty record is stored by deleting its file,
    // so a leftover copy must not bring the old entries back.
    r.absent = true;
    return r;
  }
  if (data && decode(*data)) {
    r.bytes = std::move(*data);
    return r;
  }
  std::string copy;
  // Reached when the file is damaged and also when it could not be read at all.
  if (s.tempCopy(name, &copy) && decode(copy)) {
    r.bytes = std::move(copy);
    return r;
  }
  r.failed = true;
  return r;
}

// For used.json this gives ".record-used.json-". Writing, the fallback search and the sweep all
// find temporary files by this prefix, so they have to keep using it.
std::string tempPrefix(std::string_view name) { return ".record-" + std::string(name) + "-"; }

// Creates a new temporary file prefix + random + ".tmp" in dir (mode 0600).
base::Result<base::TempFile> createTempIn(const std::string& dir, const std::string& prefix) {
  // O_EXCL makes a name clash fail instead of opening another writer's file. A clash is tried
  // again under a new random name, up to 101 attempts in all; any other error returns at once.
  for (int tries = 0;; ++tries) {
    std::string path = base::JoinPath(dir, prefix + base::RandomHex(6) + ".tmp");
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) return base::TempFile{std::move(*fd), path};
    if (!base::Is(fd.error(), base::kErrExist) || tries >= 100) return base::Unexpected(fd.error());
  }
}

base::Status writeAndClose(base::UniqueFd fd, std::string_view data, const std::string& path) {
  base::Status wrote = base::WriteAll(fd.get(), data);
  // Closes even after a failed write, and release() keeps the destructor from closing a second
  // time. The write error is reported first; a failed close counts too, because some file systems
  // report write errors only then.
  const int closed = ::close(fd.release());
  if (!wrote) return wrote;
  if (closed != 0) return base::Unexpected(base::Error::Sys("close", path, errno));
  return base::Ok();
}

// Writes data straight into path (created 0600 when missing).
base::Status writeInPlace(const std::string& path, std::string_view data) {
  // O_TRUNC empties the file before the new bytes arrive, so a failure here can leave it cut
  // short. writeBytes keeps its temporary copy until this has worked.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return base::Unexpected(fd.error());
  return writeAndClose(std::move(*fd), data, path);
}

// Sorted keys and a fixed indent give the same bytes for the same map.
std::string encodeRecord(const base::Json& v) {
  base::MarshalOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  return base::Marshal(v, opts);
}

}  // namespace

// ---- Shared pieces ----

namespace storeinternal {

// The typed decodings of the three record kinds; null is an empty map.
std::optional<std::map<std::string, std::string>> decodeTexts(std::string_view bytes) {
  auto v = parseRecordJSON(bytes);
  if (!v) return std::nullopt;
  std::map<std::string, std::string> m;
  for (const auto& [k, val] : v->items()) {
    if (val.is_null()) {
      m[k] = "";
    } else if (val.is_string()) {
      m[k] = val.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return m;
}

// Whole seconds only, so a time read back can be slightly earlier than the one stored.
std::string timeText(WallTime t) { return base::FormatRFC3339Seconds(base::Time::FromSysUTC(t)); }

std::optional<WallTime> parseTimeText(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return t->ToSys();
}

// The limit is 64 << 20, or 67,108,864 bytes, and the read may take at most ten seconds. A
// symbolic link as the last part of the path is followed.
base::Result<std::string> readRecordFile(const std::string& path) {
  return base::ReadRegularFile(path, {.maxBytes = int64_t{64} << 20,
                                      .within = std::chrono::seconds(10),
                                      .link = base::FinalLink::kFollow});
}

// A missing file, a link and a folder all give nullopt, because the entry itself is examined and
// not a link's target.
std::optional<struct stat> statRegular(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto st = base::Lstat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return *st;
}

// The reference outlives the lock, so an installed clock has to stay alive until no store call can
// still be using it.
base::Clock& storeClock() {
  std::lock_guard lock(seamMutex());
  base::Clock* c = installedClock();
  return c ? *c : base::RealClock();
}

processState& state() {
  static processState* s = new processState;  // outlives every store and thread
  return *s;
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::unique_lock<std::mutex> lockRecords(const Store& s,
                                         const std::vector<std::string_view>& names) {
  // Settling may sleep, so it is done before the lock is taken and other threads are not held up.
  // The mutex is shared by all stores of the process, and the lock lasts as long as the caller
  // keeps the returned object.
  if (!names.empty()) s.settle(names);
  return std::unique_lock<std::mutex>(state().records);
}

}  // namespace storeinternal

void setWatchClock(base::Clock* clock) {
  std::lock_guard lock(seamMutex());
  installedClock() = clock;
}

void setOverflowRemove(std::function<int(const char*)> fn) {
  std::lock_guard lock(seamMutex());
  removeFunc() = std::move(fn);
}

// True means the removal succeeded. An empty hook falls back to unlink, so passing nullptr to
// setOverflowRemove restores the normal behaviour.
bool si::removeFile(const std::string& path) {
  std::function<int(const char*)> fn;
  {
    std::lock_guard lock(seamMutex());
    fn = removeFunc();
  }
  return (fn ? fn(path.c_str()) : ::unlink(path.c_str())) == 0;
}

void setRecordRename(std::function<int(const char*, const char*)> fn) {
  std::lock_guard lock(seamMutex());
  renameFunc() = std::move(fn);
}

// Does not wait for a line being logged at that moment, since logBaton works on its own copy.
// Whatever the function captures has to outlive such a call.
void SetLogFunc(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(logMutex());
  logFunc() = std::move(fn);
}

void logBaton(const std::string& line) {
  // Copied so that the function runs without the lock and can take other locks or call SetLogFunc
  // itself.
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(logMutex());
    fn = logFunc();
  }
  if (fn) {
    fn(line);
    return;
  }
  std::fprintf(stderr, "quillmoor: %s\n", line.c_str());
}

// Decides whether bytes are sound for the named record. Names other than the list and count
// records are read as text maps, and in time records every value has to parse, so {"x": "?"} makes
// prune.json damaged.
bool recordShape(std::string_view name, std::string_view bytes) {
  if (name == si::kOverflow) return decodeLists(bytes).has_value();
  if (name == si::kRetries) return decodeCounts(bytes).has_value();
  auto m = si::decodeTexts(bytes);
  if (!m) return false;
  if (isTimeRecord(name)) {
    for (const auto& [k, v] : *m) {
      if (!si::parseTimeText(v)) return false;
    }
  }
  return true;
}

// ---- Records of a Store ----

std::string Store::recordPath(std::string_view name) const { return base::JoinPath(dir_, name); }

// Finds the newest temporary copy that is sound for this record. *bytes is left alone when the
// result is false.
bool Store::tempCopy(std::string_view name, std::string* bytes) const {
  auto names = base::ReadDirNames(dir_);
  if (!names) return false;
  const std::string prefix = tempPrefix(name);
  bool found = false;
  WallTime newest{};
  for (const std::string& entry : *names) {
    if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) continue;
    const std::string path = base::JoinPath(dir_, entry);
    auto st = base::Stat(path);
    // Checked before reading to avoid loading a huge file, and again afterwards because the file
    // may have grown in between.
    if (!st || !S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kTempCopyLimit) continue;
    auto data = si::readRecordFile(path);
    if (!data || data->size() > kTempCopyLimit || !recordShape(name, *data)) continue;
    const WallTime t = base::ModTime(*st);
    // On equal times the copy listed first stays.
    if (!found || t > newest) {
      found = true;
      newest = t;
      *bytes = std::move(*data);
    }
  }
  return found;
}

Store::RecordState Store::recordStateOnce(std::string_view name) const {
  auto data = si::readRecordFile(recordPath(name));
  // A missing file is sound, since it stands for an empty record. A failed read is reported
  // without trying the temporary copies, which are considered for damaged bytes only.
  if (!data) return base::IsNotExist(data.error()) ? RecordState::kSound : RecordState::kUnreadable;
  if (recordShape(name, *data)) return RecordState::kSound;
  std::string copy;
  return tempCopy(name, &copy) ? RecordState::kSound : RecordState::kDamaged;
}

Store::RecordState Store::recordState(std::string_view name) const {
  RecordState st = recordStateOnce(name);
  // Only an unreadable state is looked at again, as it may pass: up to three looks with 50 ms
  // between them. A damaged one is reported at once.
  for (int i = 0; i < 2 && st == RecordState::kUnreadable; ++i) {
    si::pause(std::chrono::milliseconds(50));
    st = recordStateOnce(name);
  }
  return st;
}

// Gives a record that looks wrong a moment to recover before the caller takes the lock. It decides
// nothing about the record; callers still have to check its state.
void Store::settle(const std::vector<std::string_view>& names) const {
  auto& ps = si::state();
  for (std::string_view name : names) {
    const std::string path = recordPath(name);
    if (recordStateOnce(name) == RecordState::kSound) {
      std::lock_guard lock(ps.mu);
      // Forgets the earlier trouble, so a new problem with this record gets a pause of its own.
      ps.settled.erase(path);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(ps.mu);
      auto it = ps.settled.find(path);
      // At most one pause per record in ten minutes, otherwise a lasting fault would slow down
      // every call.
      if (it != ps.settled.end() && now - it->second < std::chrono::minutes(10)) continue;
      ps.settled[path] = now;
    }
    si::pause(std::chrono::milliseconds(50));
    // One pause serves the whole call. With two damaged records, the first call pauses for the
    // first, the next call for the second, and a third within ten minutes does not pause.
    return;
  }
}

// The flag is false only when neither the file nor a temporary copy was usable; an absent record
// gives an empty map and true. The name has to be that of a text record, because the bytes are
// decoded as a text map without another check.
std::pair<std::map<std::string, std::string>, bool> Store::readTimes(std::string_view name) const {
  recordRead r =
      readRecordWith(*this, name, [name](std::string_view b) { return recordShape(name, b); });
  if (r.failed) return {{}, false};
  if (r.absent) return {{}, true};
  return {*si::decodeTexts(r.bytes), true};
}

std::map<std::string, std::string> Store::readSources() const {
  recordRead r = readRecordWith(*this, si::kSources,
                                [](std::string_view b) { return recordShape(si::kSources, b); });
  // Failure and absence look the same here, so a caller that has to tell them apart needs
  // recordState.
  if (r.failed || r.absent) return {};
  return *si::decodeTexts(r.bytes);
}

std::pair<std::map<std::string, std::vector<std::string>>, bool> Store::readOverflows() const {
  recordRead r = readRecordWith(*this, si::kOverflow,
                                [](std::string_view b) { return recordShape(si::kOverflow, b); });
  if (r.failed) return {{}, false};
  if (r.absent) return {{}, true};
  // Dereferencing is fine because recordShape accepted these bytes with the same decoder.
  return {*decodeLists(r.bytes), true};
}

std::map<std::string, int64_t> Store::readRetries() const {
  recordRead r = readRecordWith(*this, si::kRetries,
                                [](std::string_view b) { return recordShape(si::kRetries, b); });
  // A lost record reads as empty, which starts the counts again from zero.
  if (r.failed || r.absent) return {};
  return *decodeCounts(r.bytes);
}

// Replaces the whole record and merges nothing, so reading, changing and writing belong under one
// records lock or another thread's entry can be lost.
base::Status Store::writeJSON(std::string_view name,
                              const std::map<std::string, std::string>& m) const {
  base::Json v = base::Json::object();
  for (const auto& [k, val] : m) v[k] = val;
  return writeBytes(name, encodeRecord(v), m.empty());
}

base::Status Store::writeJSON(std::string_view name,
                              const std::map<std::string, std::vector<std::string>>& m) const {
  base::Json v = base::Json::object();
  for (const auto& [k, val] : m) v[k] = val;
  return writeBytes(name, encodeRecord(v), m.empty());
}

base::Status Store::writeJSON(std::string_view name,
                              const std::map<std::string, int64_t>& m) const {
  base::Json v = base::Json::object();
  for (const auto& [k, val] : m) v[k] = val;
  return writeBytes(name, encodeRecord(v), m.empty());
}

base::Status Store::writeBytes(std::string_view name, const std::string& bytes, bool empty) const {
  const std::string path = recordPath(name);
  if (empty) {
    auto gone = base::Remove(path);
    // Already being gone is success, so writing an empty record twice does no harm.
    if (!gone && !base::IsNotExist(gone.error())) return gone;
    return base::Ok();
  }
  // Made in the same folder as the record, so that the rename stays within one file system and
  // swaps the file in one step.
  auto tmp = createTempIn(dir_, tempPrefix(name));
  if (!tmp) return base::Unexpected(tmp.error());
  const std::string tmpPath = tmp->path;
  if (auto wrote = writeAndClose(std::move(tmp->fd), bytes, tmpPath); !wrote) {
    (void)base::Remove(tmpPath);
    return wrote;
  }
  base::Error renameErr;
  // Five tries with pauses of 20, 28, 36, 44 and 52 ms, about 180 ms in all, for a rename that
  // fails for a moment.
  for (int i = 0; i < 5; ++i) {
    if (recordRename(tmpPath.c_str(), path.c_str()) == 0) return base::Ok();
    // Built before the pause, while errno still belongs to the rename.
    renameErr = base::Error::Sys("rename", path, errno);
    si::pause(std::chrono::milliseconds(20 + 8 * i));
  }
  // Has to be read before the first write in place, which empties the file.
  auto oldBytes = si::readRecordFile(path);
  const std::string old = oldBytes ? *oldBytes : "";
  // Last resort when renaming keeps failing. The temporary file stays until a write succeeds, so a
  // reader that meets a half-written record can fall back to it.
  for (int j = 0; j < 3; ++j) {
    if (writeInPlace(path, bytes)) {
      (void)base::Remove(tmpPath);
      return base::Ok();
    }
    si::pause(std::chrono::milliseconds(20 + 20 * j));
  }
  if (!old.empty()) {
    // Puts the old contents back, so that a reported failure leaves the record as it was. If that
    // fails as well, the temporary copy is kept as the remaining sound version.
    if (writeInPlace(path, old)) (void)base::Remove(tmpPath);
  } else {
    // With no old bytes to restore, whatever was partly written is removed and the record reads as
    // absent.
    auto gone = base::Remove(path);
    if (gone || base::IsNotExist(gone.error())) (void)base::Remove(tmpPath);
  }
  // The caller sees the last rename error, not those of the writes in place.
  return base::Unexpected(renameErr);
}

base::Status Store::keepAside(std::string_view name) const {
  const std::string path = recordPath(name);
  // Tries .bad, then .bad.1 up to .bad.99, which makes 100 names. A dangling link also counts as a
  // taken name.
  for (int i = 0; i < 100; ++i) {
    const std::string aside = path + ".bad" + (i == 0 ? "" : "." + std::to_string(i));
    if (base::Lstat(aside)) continue;
    return base::Rename(path, aside);
  }
  // restartRecord compares this text to recognise the case, so both places have to change
  // together.
  return base::Unexpected(base::Error::New("100 copies of this record are already kept aside"));
}

// Clears the way for a new record; true means the old file is out of the way and the caller may
// write. On false it is still there and must not be written over.
bool Store::restartRecord(std::string_view name) const {
  auto kept = keepAside(name);
  if (!kept) {
    if (kept.error().Text() == "100 copies of this record are already kept aside") {
      bool first = false;
      {
        std::lock_guard lock(si::state().mu);
        // insert reports true only for a folder not seen before, so the line is logged once per
        // folder and process.
        first = si::state().noMoreKeptLogged.insert(dir_).second;
      }
      if (first) {
        logBaton("baton: 100 copies of unreadable records are kept aside and no more are kept");
      }
      // With all the names taken, the record is deleted instead of kept, as it would otherwise
      // block every later write.
      auto gone = base::Remove(recordPath(name));
      if (!gone && !base::IsNotExist(gone.error())) {
        logBaton(fmt::format("baton: the record {} could not be read and could not be removed: {}",
                             name, gone.error().Text()));
        return false;
      }
    } else {
      logBaton(fmt::format("baton: the record {} could not be read and could not be kept aside: {}",
                           name, kept.error().Text()));
      return false;
    }
  } else {
    logBaton(fmt::format(
        "baton: the record {} could not be read; it was kept aside as {}.bad and started again",
        name, name));
  }
  // Old temporary copies go too; otherwise a later fault in the new record could bring back
  // contents from before the restart.
  if (auto names = base::ReadDirNames(dir_)) {
    const std::string prefix = tempPrefix(name);
    for (const std::string& entry : *names) {
      if (entry.starts_with(prefix) && entry.ends_with(".tmp")) {
        (void)base::Remove(base::JoinPath(dir_, entry));
      }
    }
  }
  return true;
}

// True when the record itself cannot be used and this file holds the bytes that readers fall back
// to. Deleting it would then lose the record.
bool Store::isNeededCopy(std::string_view fileName) const {
  for (std::string_view name : si::kRecordTable) {
    if (!fileName.starts_with(tempPrefix(name))) continue;
    auto data = si::readRecordFile(recordPath(name));
    if (!data) {
      // An absent record counts as empty and never uses a copy. Any other read error goes on to
      // the comparison below.
      if (base::IsNotExist(data.error())) return false;
    } else if (recordShape(name, *data)) {
      return false;
    }
    std::string copy;
    if (!tempCopy(name, &copy)) return false;
    auto mine = si::readRecordFile(base::JoinPath(dir_, fileName));
    // Compared by content and not by name, so each of several identical copies is kept.
    return mine && *mine == copy;
  }
  return false;
}

void Store::sweepTemps(WallTime now) const {
  auto names = base::ReadDirNames(dir_);
  if (!names) return;
  for (const std::string& entry : *names) {
    // Three prefixes are swept, but isNeededCopy knows only the .record- names, so the other two
    // go by age alone.
    if (!entry.ends_with(".tmp")) continue;
    if (!entry.starts_with(".record-") && !entry.starts_with(".sources-") &&
        !entry.starts_with(".overflow-")) {
      continue;
    }
    const std::string path = base::JoinPath(dir_, entry);
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    // A young file may belong to a write still under way. A file dated ahead of now gives a
    // negative age and stays as well.
    if (now - base::ModTime(*st) <= std::chrono::hours(1)) continue;
    // Asked last because it reads the record and its copies, which the cheaper checks avoid for
    // most entries.
    if (isNeededCopy(entry)) continue;
    (void)base::Remove(path);
  }
}

}  // namespace quillmoor::baton
