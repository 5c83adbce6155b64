// Use records of batons and the pruning of old ones. Pruning removes nothing
// whenever its evidence looks unreliable: a clock that jumped, was set back or
// lies far ahead, a damaged or unreadable record, an unreadable saved layout.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "baton/store.h"
#include "baton/store_internal.h"

namespace quillmoor::baton {

namespace si = storeinternal;

namespace {

using std::chrono::hours;

constexpr auto kDay = hours(24);
// How long an unreadable record or layout holds pruning back before it goes on without it.
constexpr int kWaitDays = 30;
const char* const kClockError = "the clock does not look right, so no baton was removed";

// The wall and monotonic readings of the previous prune run in this process.
struct clockWatch {
  std::mutex mu;
  bool have = false;
  WallTime wall{};
  base::Clock::MonoTime mono{};

  // Whether the wall clock moved more than an hour unlike the monotonic one.
  bool jumped() {
    base::Clock& c = si::storeClock();
    const WallTime wallNow = c.Now();
    const base::Clock::MonoTime monoNow = c.Mono();
    std::lock_guard lock(mu);
    // The first run has nothing to compare with, so it only stores its readings.
    if (!have) {
      have = true;
      wall = wallNow;
      mono = monoNow;
      return false;
    }
    const auto wallAdvance = wallNow - wall;
    const auto monoAdvance = monoNow - mono;
    // Stored even after a jump, so one jump stops one run and the next is measured from the new
    // time.
    wall = wallNow;
    mono = monoNow;
    // If the wall clock moved three hours while the monotonic one moved one, the difference is two
    // hours and counts as a jump. A long pause between runs moves both alike and does not.
    const auto diff = wallAdvance - monoAdvance;
    return diff > hours(1) || diff < -hours(1);
  }
};

// One watch for the whole process, whichever store is pruned.
clockWatch& watch() {
  static clockWatch* w = new clockWatch;
  return *w;
}

// Sets access and modification time to the given time rather than the system's, so that file times
// follow the store's clock. A link at the path gets the times itself, not its target, and a
// failure is ignored.
void setTimesNow(const std::string& path, WallTime now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts[0].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ts[1] = ts[0];
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Never destroyed, as the cleaners that read ids may outlive static objects.
const re2::RE2& anyIDRe() {
  static const auto* re = new re2::RE2("([0-9]{8}-[0-9]{6}-[0-9a-f]{6})");
  return *re;
}

// Whether a time text is missing, not a time, or later than now.
std::optional<WallTime> sinceOrNone(const std::string& text, WallTime now) {
  auto t = si::parseTimeText(text);
  // A start later than now would make the wait negative, so it counts as none and the callers
  // begin a new wait.
  if (!t || *t > now) return std::nullopt;
  return t;
}

}  // namespace

// Reads the time an id begins with: "20260102-030405-a1b2c3" gives 2026-01-02T03:04:05Z. Text that
// is too short or no time gives the zero WallTime.
WallTime idTime(std::string_view id) {
  if (id.size() < 15) return WallTime{};
  const std::string s(id.substr(0, 15));
  const std::string text = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" +
                           s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2) + "Z";
  if (s[8] != '-') return WallTime{};
  return si::parseTimeText(text).value_or(WallTime{});
}

// Adds every id found in the file's bytes, whatever the format around them, reading a chunk at a
// time so that a large layout is not held in memory whole.
void scanIDs(int fd, std::set<std::string>& ids) {
  constexpr size_t kChunk = 1'048'576;
  std::string carry;
  std::string chunk(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string buf = carry + chunk.substr(0, static_cast<size_t>(n));
    re2::StringPiece input(buf);
    std::string id;
    while (re2::RE2::FindAndConsume(&input, anyIDRe(), &id)) ids.insert(id);
    // An id is 22 bytes long, so 32 carried over are enough to complete one split between two
    // chunks: with 10 bytes at the end of one and 12 at the start of the next, it is found in the
    // next round. An id seen twice this way is one entry in the set.
    carry = buf.size() > 32 ? buf.substr(buf.size() - 32) : buf;
  }
}

LayoutRefs layoutRefs(const std::string& stateDir) {
  LayoutRefs out;
  auto names = base::ReadDirNames(stateDir);
  if (!names) {
    out.err = names.error();
    return out;
  }
  for (const std::string& name : *names) {
    if (!name.starts_with("layout-")) continue;
    const std::string path = base::JoinPath(stateDir, name);
    auto st = base::Lstat(path);
    // When the lookup fails the file is still tried below, so that it ends up among the unreadable
    // ones instead of being passed over.
    if (st && S_ISDIR(st->st_mode)) continue;
    auto fd = openShared(path);
    if (!fd) {
      // Reported rather than skipped, because a baton named only in this file would otherwise look
      // unused.
      out.unreadable.push_back(path);
      continue;
    }
    scanIDs(fd->get(), out.ids);
  }
  return out;
}

// ---- Use records ----

void Store::Touch(std::string_view id) const {
  const std::string path = Path(id);
  if (path.empty()) return;
  const WallTime now = si::storeClock().Now();
  // The use is kept twice, in the file's time and in the record. Prune goes by the later of the
  // two, so either one is enough.
  setTimesNow(path, now);
  if (!base::Stat(path)) return;  // a missing baton is not recorded

  auto lock = si::lockRecords(*this, {si::kUsed});
  auto [used, ok] = readTimes(si::kUsed);
  if (ok) {
    used[std::string(id)] = si::timeText(now);
    (void)writeJSON(si::kUsed, used);
    return;
  }
  // An unreadable record may come back, so it is left alone and the file's time has to do. A
  // damaged one is started again further down.
  if (recordStateOnce(si::kUsed) == RecordState::kUnreadable) {
    bool due = false;
    {
      auto& ps = si::state();
      std::lock_guard g(ps.mu);
      auto it = ps.fileTimeOnlyLogged.find(dir_);
      // Logged once a day for each folder. A last time later than now means the clock was set
      // back, and it does not silence the message.
      due = it == ps.fileTimeOnlyLogged.end() || it->second > now || now - it->second >= kDay;
      if (due) ps.fileTimeOnlyLogged[dir_] = now;
    }
    if (due) {
      logBaton(
          "baton: the record used.json could not be read, so a use of a baton is kept on the "
          "file's time only");
    }
    return;
  }
  if (!restartRecord(si::kUsed)) return;
  // The uses noted in the damaged record are lost, so pruning is held for a day before it relies
  // on the new one.
  setPruneKeyHeld("hold_until", si::timeText(now + kDay));
  (void)writeJSON(si::kUsed,
                  std::map<std::string, std::string>{{std::string(id), si::timeText(now)}});
}

void Store::MarkInUse(std::string_view id) const {
  // The id becomes a file name below, so nothing but a valid one goes further.
  if (!ValidID(id)) return;
  const std::string folder = base::JoinPath(dir_, "inuse");
  const std::string mark = base::JoinPath(folder, id);
  base::Error last;
  // The second round makes the folder again in case it vanished between being made and the opening
  // of the mark. A folder that cannot be made ends the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto made = base::MkdirAll(folder, 0700); !made) {
      last = made.error();
      break;
    }
    auto fd = base::Open(mark, O_WRONLY | O_CREAT, 0600);
    if (!fd) {
      last = fd.error();
      continue;
    }
    fd->reset();
    // Opening a mark that already exists does not change its time, so it is set here to renew the
    // lease.
    setTimesNow(mark, si::storeClock().Now());
    return;
  }
  bool first = false;
  {
    std::lock_guard g(si::state().mu);
    // True for the first failure in this folder only, so the process logs it once.
    first = si::state().markFailureLogged.insert(dir_).second;
  }
  if (first) {
    logBaton(
        "baton: could not mark a baton as just started from, so pruning may not see it as in "
        "use: " +
        last.Text());
  }
}

// A mark counts for an hour: at 59 minutes the baton is in use, at 60 it is not. A mark dated
// later than now counts as well.
bool Store::leased(std::string_view id, WallTime now) const {
  auto st = base::Stat(base::JoinPath(base::JoinPath(dir_, "inuse"), id));
  return st && now - base::ModTime(*st) < hours(1);
}

void Store::sweepMarks(WallTime now) const {
  const std::string folder = base::JoinPath(dir_, "inuse");
  auto names = base::ReadDirNames(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(folder, name);
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    // Uses the same hour as leased, so a mark goes only once it no longer protects anything or its
    // baton is gone.
    if (!si::statRegular(Path(name)) || now - base::ModTime(*st) >= hours(1)) {
      (void)base::Remove(path);
    }
  }
}

// ---- The prune record ----

std::string Store::pruneKey(std::string_view key) const {
  // An absent key gives an empty text, which the callers take as never noted.
  auto lock = si::lockRecords(*this, {si::kPrune});
  auto [m, ok] = readTimes(si::kPrune);
  auto it = m.find(std::string(key));
  return it == m.end() ? "" : it->second;
}

void Store::setPruneKey(std::string_view key, const std::string& text) const {
  auto lock = si::lockRecords(*this, {si::kPrune});
  setPruneKeyHeld(key, text);
}

// For callers that already hold the lock on the records; setPruneKey takes it first. An empty text
// erases the key.
void Store::setPruneKeyHeld(std::string_view key, const std::string& text) const {
  auto [m, ok] = readTimes(si::kPrune);
  if (!ok) m.clear();
  if (text.empty()) {
    m.erase(std::string(key));
  } else {
    m[std::string(key)] = text;
  }
  if (key == "hold_until" && !text.empty()) {
    // A hold is also remembered in memory, where holdFrom finds it when the file no longer gives
    // it.
    std::lock_guard g(si::state().mu);
    si::state().lastHold[dir_] = text;
  }
  (void)writeJSON(si::kPrune, m);
}

void Store::noteSeen(WallTime now) const { setPruneKey("seen", si::timeText(now)); }

void Store::logDaily(std::string_view key, WallTime now, const std::string& line) const {
  auto last = si::parseTimeText(pruneKey(key));
  // The time of the last message is kept in the prune record, so the limit also holds between
  // processes. One that lies ahead of now does not suppress the line.
  if (last && now - *last <= kDay && *last <= now) return;
  logBaton(line);
  setPruneKey(key, si::timeText(now));
}

// Reads the file directly, as it is asked when the normal reading has failed, and falls back on
// the last hold this process set.
std::string Store::holdFrom() const {
  if (auto raw = si::readRecordFile(recordPath(si::kPrune))) {
    if (auto m = si::decodeTexts(*raw)) {
      if (auto it = m->find("hold_until"); it != m->end()) return it->second;
    }
  }
  std::lock_guard g(si::state().mu);
  auto it = si::state().lastHold.find(dir_);
  return it == si::state().lastHold.end() ? "" : it->second;
}

void Store::restartPruneRecord(WallTime now) const {
  // Taken before the restart, which would leave nothing to read it from.
  const std::string hold = holdFrom();
  if (!restartRecord(si::kPrune)) return;
  std::map<std::string, std::string> m = {{"seen", si::timeText(now)}};
  // Only a hold still ahead is carried over, so that damage to this record does not cut short the
  // wait ordered for another one.
  if (auto t = si::parseTimeText(hold); t && *t > now) {
    m["hold_until"] = hold;
    std::lock_guard g(si::state().mu);
    si::state().lastHold[dir_] = hold;
  }
  if (auto wrote = writeJSON(si::kPrune, m); wrote) {
    logBaton("baton: pruning goes on from the next run");
  } else {
    logBaton("baton: the prune record could not be started again: " + wrote.error().Text());
  }
}

// Looks for a jump within this process, then for a time earlier than the last run noted, then for
// files all far older than now. It also returns false, with err left empty, when the prune record
// had to be started again: that run removes nothing but is not an error.
bool Store::clockOK(WallTime now, base::Error* err) const {
  if (watch().jumped()) {
    *err = base::Error::New(kClockError);
    return false;
  }
  auto lock = si::lockRecords(*this, {si::kPrune});
  auto [m, ok] = readTimes(si::kPrune);
  // Whether the newest file in the state folder and the baton folder is over 366 days older than
  // now. If it dates from January 2026 and the clock says March 2027, the clock is doubted.
  // Without any file there is nothing to judge by, and the answer is no.
  auto farBehind = [&] {
    WallTime newest{};
    bool any = false;
    for (const std::string& folder : {base::DirName(dir_), dir_}) {
      auto names = base::ReadDirNames(folder);
      if (!names) continue;
      for (const std::string& name : *names) {
        auto st = base::Lstat(base::JoinPath(folder, name));
        if (!st || S_ISDIR(st->st_mode)) continue;
        const WallTime t = base::ModTime(*st);
        if (!any || t > newest) newest = t;
        any = true;
      }
    }
    return any && now - newest > kDay * 366;
  };
  if (ok) {
    auto seen = si::parseTimeText(m["seen"]);
    // A noted time more than a day ahead is taken as wrong itself; otherwise it would block
    // pruning until that day came.
    if (seen && *seen > now + kDay) seen.reset();
    // With 12:00 noted, a run at 11:30 passes and one at 10:30 is refused, so small corrections of
    // the clock do no harm.
    if ((seen && now < *seen - hours(1)) || farBehind()) {
      *err = base::Error::New(kClockError);
      return false;
    }
    return true;
  }
  if (farBehind()) {
    *err = base::Error::New(kClockError);
    return false;
  }
  restartPruneRecord(now);
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Store::damagedRecords() const {
  std::vector<std::string> damaged, unreadable;
  for (std::string_view name : si::kRecordTable) {
    // The prune record is left out because clockOK has dealt with it before this is called.
    if (name == si::kPrune) continue;
    switch (recordState(name)) {
      case RecordState::kDamaged:
        damaged.emplace_back(name);
        break;
      case RecordState::kUnreadable:
        unreadable.emplace_back(name);
        break;
      case RecordState::kSound:
        break;
    }
  }
  return {damaged, unreadable};
}

// Each record has its own start, and all of them must have waited the full time: one at 31 days
// and one at 2 still hold pruning back. The loop goes through every name even then, so that each
// start gets noted.
bool Store::unreadableLongEnough(const std::vector<std::string>& names, WallTime now) const {
  bool all = true;
  for (const std::string& name : names) {
    const std::string key = "unreadable_since_" + name;
    auto since = sinceOrNone(pruneKey(key), now);
    if (!since) {
      setPruneKey(key, si::timeText(now));
      since = now;
    }
    if (now - *since < kDay * kWaitDays) all = false;
  }
  if (all) {
    logDaily("unreadable_record_logged", now,
             fmt::format("baton: a record has been unreadable for over {} days; pruning goes on "
                         "with it taken as empty",
                         kWaitDays));
  } else {
    logDaily("unreadable_record_logged", now,
             fmt::format("baton: a record could not be read, so no baton was removed (pruning "
                         "goes on without it after {} days)",
                         kWaitDays));
  }
  return all;
}

// Forgets the wait of records that can be read again, so a later failure starts a new one of full
// length.
void Store::clearUnreadable(const std::vector<std::string>& names) const {
  for (std::string_view name : si::kRecordTable) {
    if (name == si::kPrune) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    const std::string key = "unreadable_since_" + std::string(name);
    // Looks first, so that the usual run, with nothing to forget, writes nothing.
    if (!pruneKey(key).empty()) setPruneKey(key, "");
  }
}

// An error returned here stops the run. A state folder that cannot be listed stops it however long
// that lasts, while unreadable layouts do so for 30 days.
base::Error Store::layoutsOK(std::set<std::string>& ids, const std::vector<std::string>& unreadable,
                             const base::Error& listErr, WallTime now) const {
  if (listErr) {
    logDaily(
        "readdir_logged", now,
        "baton: the state folder could not be listed, so no baton was removed: " + listErr.Text());
    return base::Errorf("the state folder could not be listed, so no baton was removed: {}",
                        listErr);
  }
  if (unreadable.empty()) {
    if (!pruneKey("unreadable_since").empty()) setPruneKey("unreadable_since", "");
    return {};
  }
  // All layouts share one start, which is dropped only when a run finds every one of them
  // readable.
  auto since = sinceOrNone(pruneKey("unreadable_since"), now);
  if (!since) {
    setPruneKey("unreadable_since", si::timeText(now));
    since = now;
  }
  if (now - *since < kDay * kWaitDays) {
    logBaton(fmt::format(
        "baton: a saved layout could not be read, so no baton was removed (pruning goes on "
        "without it after {} days)",
        kWaitDays));
    return base::Error::New("a saved layout could not be read, so no baton was removed");
  }
  for (const std::string& path : unreadable) {
    // One more try before going on: ids that can be read now still protect their batons.
    if (auto fd = openShared(path)) scanIDs(fd->get(), ids);
  }
  logDaily("unreadable_logged", now,
           fmt::format("baton: {} saved layouts have been unreadable for over {} days; pruning "
                       "goes on, and a baton only they name can now be removed",
                       unreadable.size(), kWaitDays));
  return {};
}

PruneResult Store::Prune(std::chrono::nanoseconds retention, WallTime now,
                         const KeepFunc& keep) const {
  PruneResult res;
  auto names = base::ReadDirNames(dir_);
  if (!names) {
    // A missing folder means there are no batons yet, which is no error.
    if (!base::IsNotExist(names.error())) res.err = names.error();
    return res;
  }
  if (!clockOK(now, &res.err)) return res;

  // Holds are set one day ahead, so one that lies two days or more ahead is not believed and does
  // not stop the run.
  if (auto hold = si::parseTimeText(pruneKey("hold_until"));
      hold && now < *hold && *hold < now + 2 * kDay) {
    return res;
  }

  auto [damaged, unreadable] = damagedRecords();
  if (!unreadable.empty() && !unreadableLongEnough(unreadable, now)) return res;
  clearUnreadable(unreadable);
  if (!damaged.empty()) {
    // The state is looked at again under the lock, as another process may have started the record
    // again since the first look.
    auto lock = si::lockRecords(*this, {});
    bool restarted = false;
    for (const std::string& name : damaged) {
      if (recordStateOnce(name) == RecordState::kDamaged && restartRecord(name)) restarted = true;
    }
    if (restarted) setPruneKeyHeld("hold_until", si::timeText(now + kDay));
    // A run that met a damaged record ends here, restarted or not, so nothing is removed on its
    // evidence.
    return res;
  }

  sweepMarks(now);
  sweepTemps(now);
  const WallTime cutoff = now - std::chrono::duration_cast<WallTime::duration>(retention);

  std::map<std::string, std::string> used;
  {
    auto lock = si::lockRecords(*this, {si::kUsed});
    used = readTimes(si::kUsed).first;
  }

  // The layouts lie in the parent of the baton folder. They are read before any baton is chosen,
  // since an id found in them keeps its baton.
  LayoutRefs refs = layoutRefs(base::DirName(dir_));
  if (base::Error err = layoutsOK(refs.ids, refs.unreadable, refs.err, now)) {
    res.err = err;
    return res;
  }

  struct candidate {
    std::string id;
    WallTime last;
  };
  std::vector<candidate> candidates;
  size_t total = 0, unnamed = 0, absurd = 0;
  for (const std::string& name : *names) {
    if (!name.ends_with(".md")) continue;
    const std::string id = name.substr(0, name.size() - 3);
    if (!ValidID(id)) continue;
    auto st = si::statRegular(base::JoinPath(dir_, name));
    if (!st) continue;
    const WallTime mtime = base::ModTime(*st);
    // One baton dated more than a day ahead puts the clock in doubt, so the whole run ends and not
    // just this baton's turn.
    if (mtime > now + kDay) {
      res.err = base::Error::New(kClockError);
      return res;
    }
    WallTime last = mtime;
    // The last use is the latest of the file's time, the time in the id and the use record. A file
    // copied back with an old date is thus no older than its id says. Times later than now in an
    // id are ignored.
    if (const WallTime t = idTime(id); t > last && t <= now) last = t;
    if (auto it = used.find(id); it != used.end()) {
      if (auto t = si::parseTimeText(it->second); t && *t > last) last = *t;
    }
    ++total;
    if (refs.ids.count(id)) continue;
    ++unnamed;
    // 1825 days are five years of 365. An age like that is more likely a wrong clock than a
    // forgotten baton, so the baton is counted and left.
    if (now - last > kDay * 1825) {
      ++absurd;
      continue;
    }
    if (last > cutoff || leased(id, now) || (keep && keep(id))) continue;
    candidates.push_back({id, last});
  }
  if (absurd > 0) {
    logDaily(
        "absurd_logged", now,
        fmt::format("baton: {} batons look more than five years old and were left alone", absurd));
  }
  // The time is noted as seen only if fewer than half of the batons no layout names look that old.
  // With 2 of 4 it is not noted, with 2 of 5 it is. A clock far ahead thus does not leave a mark
  // that makes the right time look set back later.
  if (unnamed == 0 || unnamed > 2 * absurd) noteSeen(now);

  // Oldest first, so that the limit below spares the most recently used.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) { return a.last < b.last; });
  // At most half of the batons go in one run: 4 of 9, and one when there are fewer than four. The
  // total includes those named in layouts, and a failed removal uses up a place too.
  const size_t limit = total >= 4 ? total / 2 : 1;
  bool removalFailed = false;
  for (size_t i = 0; i < candidates.size() && i < limit; ++i) {
    if (auto gone = base::Remove(Path(candidates[i].id)); !gone) {
      // The first failure is the one reported; the others are still tried.
      if (!removalFailed) res.err = gone.error();
      removalFailed = true;
      continue;
    }
    res.removed.push_back(candidates[i].id);
  }

  {
    // The records are read again under the lock instead of using the earlier copy, so uses noted
    // during the run are kept. Only the ids actually removed are taken out.
    auto lock = si::lockRecords(*this, {si::kSources, si::kUsed});
    if (!res.removed.empty()) {
      std::map<std::string, std::string> sources = readSources();
      size_t before = sources.size();
      for (const std::string& id : res.removed) sources.erase(id);
      if (sources.size() != before) {
        // A failed removal has already filled the error and is not overwritten by this one.
        if (auto wrote = writeJSON(si::kSources, sources); !wrote && !removalFailed) {
          res.err = wrote.error();
        }
      }
      auto [uses, ok] = readTimes(si::kUsed);
      if (ok && !uses.empty()) {
        for (const std::string& id : res.removed) uses.erase(id);
        (void)writeJSON(si::kUsed, uses);
      }
    }
  }

  // Left to a background thread because removing copies in other repositories may have to wait on
  // their disks. It gets the ids from the layouts, so copies of batons still named there are kept.
  cleanOverflowSoon(res.removed, refs.ids, cutoff, now, keep);
  return res;
}

}  // namespace quillmoor::baton
