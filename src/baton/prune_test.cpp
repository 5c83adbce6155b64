/*
 * Runs a baton store in a temporary state folder and checks what pruning removes, keeps, records
 * and logs. The tests write batons whose ids and file times lie in the past, prune with a chosen
 * moment as now, then compare the returned ids, the files left and the captured log lines. Pruning
 * hands overflow copies to a cleaner thread, so the fixture's prune waits for that thread before
 * anything is checked. The log function, the clock and the removal hook are shared by the whole
 * process, so the fixture's destructor waits for cleaners first and resets them after. A derived
 * fixture adds overflow copies and also drives the cleaner directly, once past the exit of the
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "baton/store.h"
#include "baton/store_internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::baton {
namespace {

namespace si = storeinternal;
using std::chrono::hours;
// One day, used as a unit: kDays * 30 is 720 hours.
constexpr auto kDays = hours(24);
// The tests put ages on both sides of this limit, such as 29 and 31 days.
constexpr auto kRetention = kDays * 30;

// The machine's clock with the wall time moved by a settable offset.
class ShiftedClock : public base::Clock {
 public:
  // The offset is a plain field without a lock, so it is changed between prune calls, after the
  // cleaner thread has ended.
  WallTime Now() override { return std::chrono::system_clock::now() + offset; }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  // Returns at once, so nothing that sleeps on this clock really waits.
  bool Sleep(std::stop_token, Duration) override { return true; }
  Duration offset{};
};

// The order of the fields matters: store_ is built from state_, so state_ has to be declared
// before it.
class PruneTest : public ::testing::Test {
 protected:
  PruneTest() : store_(state_.StateDir() + "/batons") {
    // The function captures this and may be called from a cleaner thread, hence the lock. It has
    // to be taken out before mu_ and logs_ are destroyed, which the destructor does.
    SetLogFunc([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
    EXPECT_TRUE(base::MkdirAll(store_.Dir(), 0700));
  }
  ~PruneTest() override {
    // Waiting comes first, because a running cleaner may still log into this object or call the
    // removal hook.
    waitForCleaners();
    setOverflowRemove(nullptr);
    setWatchClock(nullptr);
    SetLogFunc(nullptr);
  }

  // Polls for up to 3000 * 10 ms, about 30 seconds. The assertion leaves this helper alone, so a
  // caller goes on after a failure.
  static void waitForCleaners() {
    for (int i = 0; i < 3000 && runningCleaners() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(runningCleaners(), 0);
  }
  // Returns a copy made under the lock, so a caller can walk it while a cleaner is still adding
  // lines.
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int logsWith(const std::string& part) {
    int n = 0;
    // The comparison counts as 0 or 1, so this is the number of lines holding the text, not of its
    // occurrences.
    for (const auto& l : logs()) n += l.find(part) != std::string::npos;
    return n;
  }
  static void setTime(const std::string& path, WallTime t) {
    // Fractions of a second are cut off, so the file time can be just under a second earlier than
    // t.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{s, 0}, {s, 0}};
    // Sets access and modification time alike; for a symbolic link it changes the link itself and
    // not its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // A saved baton made and last touched at t.
  std::string saved(WallTime t) {
    Baton b;
    b.ID = NewID(base::Time::FromSysUTC(t));
    b.Sections[Section(kGoal)] = "g";
    EXPECT_TRUE(store_.Save(b));
    // Has to follow Save, since writing the file gives it the present time.
    setTime(store_.Path(b.ID), t);
    return b.ID;
  }
  // Looks at the directory entry itself, so a dangling link would count as existing.
  bool exists(const std::string& id) { return base::Lstat(store_.Path(id)).has_value(); }
  PruneResult prune(WallTime now, const KeepFunc& keep = nullptr) {
    PruneResult r = store_.Prune(kRetention, now, keep);
    // Overflow copies are deleted in the background, so without this wait a check on them would
    // race with the cleaner.
    waitForCleaners();
    return r;
  }
  std::string stateFile(const std::string& name) { return state_.StateDir() + "/" + name; }

  testsupport::TempState state_;
  Store store_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  // Taken once per test, so ages computed at different points of a test relate to the same moment.
  const WallTime now_ = std::chrono::system_clock::now();
};

TEST_F(PruneTest, RemovesTheOldestHalfAtMost) {
  std::vector<std::string> old;
  // Ages of 40, 41 and 42 days: all are past retention, and old[2] is the oldest.
  for (int i = 0; i < 3; ++i) old.push_back(saved(now_ - kDays * (40 + i)));
  PruneResult r = prune(now_);
  EXPECT_FALSE(r.err);
  // Half of three rounds down to one, so the 42-day baton goes first and the 41-day one in the
  // next run.
  EXPECT_EQ(r.removed, (std::vector<std::string>{old[2]}));
  EXPECT_EQ(prune(now_).removed, (std::vector<std::string>{old[1]}));

  Store other(state_.root() + "/other/batons");
  // saved() and prune() work on store_, so swapping in a store on an empty folder lets the same
  // helpers start from a known count.
  std::swap(store_, other);
  ASSERT_TRUE(base::MkdirAll(store_.Dir(), 0700));
  std::vector<std::string> ids;
  // Ages run from 31 days for ids[0] to 38 days for ids[7].
  for (int i = 0; i < 8; ++i) ids.push_back(saved(now_ - kDays * (31 + i)));
  saved(now_ - kDays * 2);
  saved(now_);
  ASSERT_TRUE(store_.SetSource(ids[7], "x"));
  ASSERT_TRUE(store_.SetSource(ids[0], "y"));
  r = prune(now_);
  EXPECT_FALSE(r.err);
  // Ten batons allow five removals, so the ones aged 38 down to 34 days go, oldest first. ids[0]
  // to ids[2] are past retention too but have to wait for a later run.
  EXPECT_EQ(r.removed, (std::vector<std::string>{ids[7], ids[6], ids[5], ids[4], ids[3]}));
  // The source of a removed baton goes with it, while that of a surviving baton stays.
  EXPECT_EQ(store_.Source(ids[7]), "");
  EXPECT_EQ(store_.Source(ids[0]), "y");
}

// Each survivor has one sign of use of its own: the use record, the time in its id, the keep
// function or a mark. copiedBack has none, so it is the one that goes.
TEST_F(PruneTest, RecentUseKeepsABaton) {
  const std::string usedRecently = saved(now_ - kDays * 60);
  const std::string copiedBack = saved(now_ - kDays * 60);
  const std::string kept = saved(now_ - kDays * 60);
  const std::string marked = saved(now_ - kDays * 60);
  // 29 days is just inside the 30-day retention and outweighs the 60 days of the id and the file
  // time.
  ASSERT_TRUE(store_.writeJSON("used.json", std::map<std::string, std::string>{
                                                {usedRecently, si::timeText(now_ - kDays * 29)}}));
  // A copy moved the file time back, but the id says it is new.
  Baton fresh;
  fresh.ID = NewID(base::Time::FromSysUTC(now_ - kDays * 3));
  ASSERT_TRUE(store_.Save(fresh));
  setTime(store_.Path(fresh.ID), now_ - kDays * 300);
  store_.MarkInUse(marked);
  // Repeated so that the limit of half per run cannot be what spares a baton.
  for (int run = 0; run < 3; ++run) {
    prune(now_, [&](const std::string& id) { return id == kept; });
  }
  EXPECT_TRUE(exists(usedRecently));
  EXPECT_TRUE(exists(fresh.ID));
  EXPECT_TRUE(exists(kept));
  EXPECT_TRUE(exists(marked));
  EXPECT_FALSE(exists(copiedBack));
}

TEST_F(PruneTest, TouchRecordsAUse) {
  // Touch takes its time from the installed clock, and the checks below compare with the machine's
  // time.
  setWatchClock(nullptr);
  const std::string id = saved(now_ - kDays * 60);
  store_.Touch(id);
  auto [used, ok] = store_.readTimes("used.json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(used.count(id), 1u);
  // The touch happens after now_ was taken, so the difference is near zero or slightly negative;
  // the hour is ample margin.
  EXPECT_LE(now_ - *si::parseTimeText(used[id]), hours(1));
  // The use is written in two places, the record and the file's own time, so one can stand in when
  // the other is lost.
  EXPECT_LT(now_ - base::ModTime(*base::Stat(store_.Path(id))), hours(1));
  EXPECT_TRUE(prune(now_).removed.empty());

  // A baton that is gone records nothing.
  store_.Touch("20200101-000000-000000");
  EXPECT_EQ(store_.readTimes("used.json").first.size(), 1u);
}

TEST_F(PruneTest, SavedLayoutsNameBatons) {
  const std::string named = saved(now_ - kDays * 60);
  const std::string other = saved(now_ - kDays * 50);
  // The id lies across the boundary of the first 1 MiB chunk.
  const std::string layout =
      std::string(1'048'576 - 10 - 11, ' ') + "{\"baton\": \"" + named + "\"}";
  // The 1,048,555 spaces and 11 characters of JSON put the id at offset 1,048,566, so its first 10
  // characters end the first chunk and the rest open the second. A search that looked at chunks
  // separately would miss it.
  ASSERT_TRUE(base::WriteFile(stateFile("layout-abc.json"), layout));
  // The 50-day baton goes although the 60-day one is older, because the layout names the older
  // one.
  EXPECT_EQ(prune(now_).removed, (std::vector<std::string>{other}));
  EXPECT_TRUE(prune(now_).removed.empty());
  EXPECT_TRUE(exists(named));

  // An unreadable layout stops pruning for 30 days.
  ASSERT_TRUE(base::Remove(stateFile("layout-abc.json")));
  // A link to a missing target is listed in the folder but cannot be opened.
  ASSERT_EQ(::symlink("/nonexistent/layout", stateFile("layout-gone.json").c_str()), 0);
  for (auto at : {now_, now_ + kDays * 29}) {
    PruneResult r = prune(at);
    EXPECT_EQ(r.err.Text(), "a saved layout could not be read, so no baton was removed");
    EXPECT_TRUE(r.removed.empty());
  }
  // Each of the two refused runs logs the line once.
  EXPECT_EQ(logsWith("a saved layout could not be read, so no baton was removed (pruning goes "
                     "on without it after 30 days)"),
            2);
  PruneResult late = prune(now_ + kDays * 31);
  EXPECT_FALSE(late.err);
  // 31 days after the first failed read the layout no longer holds pruning back. The single baton
  // left is removed, so the limit of half does not round down to zero here.
  EXPECT_EQ(late.removed, (std::vector<std::string>{named}));
  EXPECT_EQ(logsWith("1 saved layouts have been unreadable for over 30 days"), 1);
}

TEST_F(PruneTest, ClockChecks) {
  const std::string old = saved(now_ - kDays * 60);
  const std::string future = saved(now_ - kDays * 60);
  // One file dated two days ahead is enough to stop the run, even though the other baton is
  // plainly due.
  setTime(store_.Path(future), now_ + kDays * 2);
  PruneResult r = prune(now_);
  EXPECT_EQ(r.err.Text(), "the clock does not look right, so no baton was removed");
  EXPECT_TRUE(exists(old));
  // Taken away so that the next refusals can come from the "seen" time alone.
  ASSERT_TRUE(base::Remove(store_.Path(future)));

  // "seen" an hour and more ahead stops; more than a day ahead is disregarded.
  ASSERT_TRUE(store_.writeJSON(
      "prune.json", std::map<std::string, std::string>{{"seen", si::timeText(now_ + hours(2))}}));
  EXPECT_EQ(prune(now_).err.Text(), "the clock does not look right, so no baton was removed");
  ASSERT_TRUE(store_.writeJSON(
      "prune.json", std::map<std::string, std::string>{{"seen", si::timeText(now_ + kDays * 2)}}));
  // Two days ahead is beyond the one-day bound, so the stored time is ignored, the run goes on and
  // "seen" is set back to now.
  EXPECT_EQ(prune(now_).removed, (std::vector<std::string>{old}));
  EXPECT_EQ(store_.pruneKey("seen"), si::timeText(now_));

  // The newest file of the state folder more than a year behind now.
  EXPECT_EQ(prune(now_ + kDays * 400).err.Text(),
            "the clock does not look right, so no baton was removed");
}

// Every call passes the same now_, so a refusal here comes from the installed clock: its wall time
// falls by two hours while its steady time runs on.
TEST_F(PruneTest, WallClockSetBack) {
  ShiftedClock clock;
  setWatchClock(&clock);
  saved(now_ - kDays * 60);
  prune(now_);  // takes the baseline
  clock.offset = -hours(2);
  EXPECT_EQ(prune(now_).err.Text(), "the clock does not look right, so no baton was removed");
  // The next run compares with the new reading.
  EXPECT_FALSE(prune(now_).err);
  // Has to happen before clock goes out of scope, since the setter stores a bare pointer and the
  // fixture's destructor runs later than that.
  setWatchClock(nullptr);
  prune(now_);  // a baseline on the machine's clock for later tests
}

TEST_F(PruneTest, AbsurdAges) {
  const std::string ancient = "20100101-000000-abcdef";
  Baton b;
  b.ID = ancient;
  ASSERT_TRUE(store_.Save(b));
  // 3000 days is over eight years, so the file time is as far out of range as the 2010 id.
  setTime(store_.Path(ancient), now_ - kDays * 3000);
  const std::string young = saved(now_);
  const std::string young2 = saved(now_);
  // Two runs but one log line expected: the notice is not repeated for the same batons.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(prune(now_).removed.empty());
  EXPECT_TRUE(exists(ancient));
  EXPECT_EQ(logsWith("baton: 1 batons look more than five years old and were left alone"), 1);
  // "seen" was written, which shows that the run finished and was not stopped by the clock check.
  EXPECT_EQ(store_.pruneKey("seen"), si::timeText(now_));  // 3 unnamed, 1 absurd
  (void)young;
  (void)young2;
}

TEST_F(PruneTest, DamagedUseRecordHolds) {
  const std::string id = saved(now_ - kDays * 60);
  // The older, untouched baton is the one expected to go once the hold ends.
  saved(now_ - kDays * 61);
  ASSERT_TRUE(base::WriteFile(store_.Dir() + "/used.json", "{damaged", 0600));
  // Touch has to write the damaged record, so it sets the old bytes aside and starts a new record
  // holding just this use.
  store_.Touch(id);
  EXPECT_EQ(*base::ReadFile(store_.Dir() + "/used.json.bad"), "{damaged");
  auto [used, ok] = store_.readTimes("used.json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(logsWith("baton: the record used.json could not be read; it was kept aside as "
                     "used.json.bad and started again"),
            1);
  // The uses in the damaged record are lost, so pruning holds off for about a day: 23 hours later
  // nothing goes, 25 hours later the untouched baton does.
  EXPECT_TRUE(prune(now_ + hours(23)).removed.empty());
  EXPECT_EQ(prune(now_ + hours(25)).removed.size(), 1u);
}

TEST_F(PruneTest, DamagedRecordFoundByPrune) {
  saved(now_ - kDays * 60);
  // Valid JSON but not an object, so it counts as damaged.
  ASSERT_TRUE(base::WriteFile(store_.Dir() + "/overflow.json", "[]", 0600));
  EXPECT_TRUE(prune(now_).removed.empty());
  EXPECT_EQ(*base::ReadFile(store_.Dir() + "/overflow.json.bad"), "[]");
  EXPECT_FALSE(store_.pruneKey("hold_until").empty());
  // The record is merely absent by now, so it is the stored hold that keeps the baton.
  EXPECT_TRUE(prune(now_).removed.empty());
  EXPECT_EQ(prune(now_ + hours(25)).removed.size(), 1u);
}

TEST_F(PruneTest, UnreadableUseRecordIsWaitedOut) {
  saved(now_ - kDays * 90);
  // A folder in place of the file makes reading fail with something other than "not found". That
  // is unreadable, not damaged, so it is not set aside.
  ASSERT_TRUE(base::MkdirAll(store_.Dir() + "/used.json", 0700));
  for (auto at : {now_, now_ + kDays * 29}) EXPECT_TRUE(prune(at).removed.empty());
  EXPECT_EQ(logsWith("a record could not be read, so no baton was removed (pruning goes on "
                     "without it after 30 days)"),
            2);
  // The wait is counted from the first failed run, so one hour past 30 days is enough.
  EXPECT_EQ(prune(now_ + kDays * 30 + hours(1)).removed.size(), 1u);
  EXPECT_EQ(logsWith("a record has been unreadable for over 30 days"), 1);

  // A use while the record is unreadable lives in the file time alone.
  const std::string id = saved(now_ - kDays * 90);
  // Two touches but one log line expected.
  store_.Touch(id);
  store_.Touch(id);
  EXPECT_EQ(logsWith("baton: the record used.json could not be read, so a use of a baton is kept "
                     "on the file's time only"),
            1);
  EXPECT_TRUE(base::IsDir(store_.Dir() + "/used.json"));
}

TEST_F(PruneTest, DamagedPruneRecordStartsAgain) {
  saved(now_ - kDays * 60);
  // "x" does not hold a time, which makes the whole record damaged although hold_until can still
  // be read.
  ASSERT_TRUE(base::WriteFile(
      store_.Dir() + "/prune.json",
      "{\"hold_until\": \"" + si::timeText(now_ + hours(5)) + "\", \"x\": \"?\"}", 0600));
  // The run that finds the damage removes nothing and just rebuilds the record.
  EXPECT_TRUE(prune(now_).removed.empty());
  EXPECT_EQ(logsWith("baton: pruning goes on from the next run"), 1);
  // The hold was carried over.
  EXPECT_EQ(store_.pruneKey("hold_until"), si::timeText(now_ + hours(5)));
  EXPECT_EQ(store_.pruneKey("seen"), si::timeText(now_));
  EXPECT_TRUE(prune(now_).removed.empty());
  // Six hours is past the carried-over hold of five.
  EXPECT_EQ(prune(now_ + hours(6)).removed.size(), 1u);
}

TEST_F(PruneTest, Marks) {
  const std::string id = saved(now_ - kDays * 60);
  store_.MarkInUse(id);
  EXPECT_TRUE(store_.leased(id, now_));
  // A mark counts for a limited time: it holds now but no longer two hours later.
  EXPECT_FALSE(store_.leased(id, now_ + hours(2)));
  EXPECT_EQ(prune(now_ + hours(2)).removed, (std::vector<std::string>{id}));
  EXPECT_FALSE(base::Lstat(store_.Dir() + "/inuse/" + id));  // an old mark is swept
  // The mark of a baton that is gone goes with the next run, however young.
  store_.MarkInUse(id);
  EXPECT_TRUE(base::Lstat(store_.Dir() + "/inuse/" + id));
  prune(now_ + hours(2));
  EXPECT_FALSE(base::Lstat(store_.Dir() + "/inuse/" + id));

  // A folder where marks cannot be made is told once.
  ASSERT_TRUE(base::RemoveAll(store_.Dir() + "/inuse"));
  // A plain file under the folder's name makes it impossible to create marks inside it.
  ASSERT_TRUE(base::WriteFile(store_.Dir() + "/inuse", "not a folder"));
  store_.MarkInUse(id);
  store_.MarkInUse(id);
  EXPECT_EQ(logsWith("baton: could not mark a baton as just started from, so pruning may not see "
                     "it as in use: "),
            1);
}

// ---- Overflow copies ----

class OverflowStoreTest : public PruneTest {
 protected:
  std::string copy(const std::string& id, WallTime t) {
    // Folder and file name follow the pattern that overflowName accepts; a file named otherwise
    // would not be deleted.
    const std::string path = state_.root() + "/repo/.git/quillmoor/baton-" + id + ".md";
    EXPECT_TRUE(base::MkdirAll(base::DirName(path), 0700));
    EXPECT_TRUE(base::WriteFile(path, "full text"));
    setTime(path, t);
    EXPECT_TRUE(store_.NoteOverflow(id, path));
    return path;
  }
  // Drops the success flag, so an unreadable record looks empty here.
  std::map<std::string, std::vector<std::string>> record() { return store_.readOverflows().first; }
};

TEST_F(OverflowStoreTest, CopiesFollowTheirBatons) {
  const std::string removedNow = saved(now_ - kDays * 60);
  const std::string alive = saved(now_ - kDays * 90);
  // Keeps the 90-day baton alive, so its 400-day-old copy has to stay as well: a copy's age counts
  // only once its baton is gone.
  store_.MarkInUse(alive);
  const std::string freshCopy = copy(removedNow, now_);
  const std::string aliveCopy = copy(alive, now_ - kDays * 400);
  const std::string goneOld = "20240101-000000-000001";
  const std::string goneNew = "20240101-000000-000002";
  // The two gone batons differ in the age of their copies: 40 days is past the 30-day cutoff, 2
  // days is not.
  const std::string goneOldCopy = copy(goneOld, now_ - kDays * 40);
  const std::string goneNewCopy = copy(goneNew, now_ - kDays * 2);
  PruneResult r = prune(now_);
  EXPECT_EQ(r.removed, (std::vector<std::string>{removedNow}));
  EXPECT_FALSE(base::Lstat(freshCopy));  // removed with its baton, whatever its age
  EXPECT_FALSE(base::Lstat(goneOldCopy));
  EXPECT_TRUE(base::Lstat(goneNewCopy));  // young: waits for the cutoff
  EXPECT_TRUE(base::Lstat(aliveCopy));
  // Entries of deleted copies leave the record, and the young copy stays listed so that a later
  // run can find it.
  EXPECT_EQ(record(), (std::map<std::string, std::vector<std::string>>{{alive, {aliveCopy}},
                                                                       {goneNew, {goneNewCopy}}}));
}

TEST_F(OverflowStoreTest, OnlyExactCopiesAreTouched) {
  const std::string id = "20240101-000000-000003";
  const std::string dir = state_.root() + "/repo/.git/quillmoor";
  // Wrong folder and wrong name, though the file name contains the id.
  const std::string misnamed = state_.root() + "/repo/notes-" + id + ".md";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(misnamed, "x"));
  ASSERT_TRUE(store_.NoteOverflow(id, misnamed));
  const std::string link = dir + "/baton-" + id + ".md";
  const std::string target = state_.WriteFile("target", "keep");
  // This one has the right name but is a link, so deleting or following it could touch something
  // that is not a copy.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(store_.NoteOverflow(id, link));
  ASSERT_TRUE(store_.NoteOverflow(id, link));  // noted once
  // Three notes give two entries, because the same path is not listed twice.
  EXPECT_EQ(record()[id].size(), 2u);
  // Both entries are newer than the cutoff. Naming the id in the first argument makes them due at
  // once, as for a baton just removed.
  store_.cleanOverflow({id}, {}, now_ - kRetention, now_, nullptr);
  EXPECT_TRUE(record().empty());
  // A record that becomes empty is deleted instead of being written as an empty object.
  EXPECT_FALSE(base::Lstat(store_.Dir() + "/overflow.json"));
  EXPECT_TRUE(base::Lstat(misnamed));
  EXPECT_TRUE(base::Lstat(link));
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

TEST_F(OverflowStoreTest, GivesUpAfterFiveTries) {
  const std::string id = "20240101-000000-000004";
  const std::string path = copy(id, now_ - kDays * 90);
  std::atomic<int> tries{0};
  // Takes the place of unlink and keeps its contract: -1 with errno set.
  setOverflowRemove([&](const char*) {
    ++tries;
    errno = EBUSY;
    return -1;
  });
  for (int i = 1; i <= 4; ++i) {
    store_.cleanOverflow({}, {}, now_ - kRetention, now_, nullptr);
    // A missing entry would read as 0, so a count from 1 on shows that each failure was stored.
    EXPECT_EQ(store_.readRetries()[path], i);
  }
  store_.cleanOverflow({}, {}, now_ - kRetention, now_, nullptr);
  EXPECT_EQ(tries.load(), 5);
  EXPECT_TRUE(store_.readRetries().empty());
  EXPECT_FALSE(base::Lstat(store_.Dir() + "/overflow-retries.json"));
  // The entry is dropped together with its retry count, so no sixth try follows, while the file
  // itself stays.
  EXPECT_TRUE(record().empty());
  EXPECT_TRUE(base::Lstat(path));
  EXPECT_EQ(logsWith("baton: giving up on the overflow file " + path +
                     " after 5 tries; it is "
                     "left where it is"),
            1);
}

TEST_F(OverflowStoreTest, OneCleanerAtATimeAndNotesDuringItSurvive) {
  const std::string id = "20240101-000000-000005";
  const std::string path = copy(id, now_ - kDays * 90);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Parks the cleaner inside its keep question. It refers to locals of this test, so the cleaner
  // has to end before the test returns.
  KeepFunc blockingKeep = [&](const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return false;
  };
  store_.cleanOverflowSoon({}, {}, now_ - kRetention, now_, blockingKeep);
  {
    std::unique_lock lock(mu);
    // The predicate covers a cleaner that got there before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  EXPECT_EQ(runningCleaners(), 1);
  int secondCalls = 0;
  // A cleaner is already at work, so this call starts none and its keep function is never asked.
  store_.cleanOverflowSoon({}, {}, now_ - kRetention, now_, [&](const std::string&) {
    ++secondCalls;
    return false;
  });
  EXPECT_EQ(runningCleaners(), 1);
  const std::string later = "20240101-000000-000006";
  // Noted while the cleaner is halfway through, so the cleaner's own write must not put back the
  // list it read earlier.
  const std::string laterPath = copy(later, now_);
  {
    // Set under the mutex the cleaner waits with; otherwise it could test the flag and then miss
    // the wake-up.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  waitForCleaners();
  EXPECT_EQ(secondCalls, 0);
  EXPECT_FALSE(base::Lstat(path));
  EXPECT_EQ(record(), (std::map<std::string, std::vector<std::string>>{{later, {laterPath}}}));
}

// A cleaner held at exit, let go only once every static object that was
// made after this one is destroyed: it then goes on with its work.
struct HeldAtExit {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, release = false;
};
HeldAtExit* heldAtExit = new HeldAtExit;  // never destroyed
struct ReleaseAtExit {
  ~ReleaseAtExit() {
    // False in a process that never ran the exit test, so an ordinary exit does not wait here.
    if (!heldAtExit->armed) return;
    {
      std::lock_guard lock(heldAtExit->mu);
      heldAtExit->release = true;
    }
    heldAtExit->cv.notify_all();
    // Keeps the process alive for up to about 30 seconds, so that the released cleaner does its
    // remaining work during shutdown.
    for (int i = 0; i < 3000 && runningCleaners() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};
ReleaseAtExit releaseAtExit;  // made before main: destroyed after the store's statics

TEST_F(OverflowStoreTest, ACleanerStillRunningAtExitMeetsNoDestroyedObject) {
#if defined(__SANITIZE_THREAD__)
  // The cleaner let go at exit is a thread this sanitizer reports as leaked;
  // the address sanitizer of the main test build is what this test needs.
  GTEST_SKIP() << "needs the address sanitizer";
#endif
  // This style runs the test binary afresh for the child, which avoids forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        copy("20240101-000000-000011", now_ - kDays * 90);
        copy("20240101-000000-000012", now_ - kDays * 90);
        heldAtExit->armed = true;
        KeepFunc held = [](const std::string&) {
          // Uses the heap object and captures nothing, so it stays valid while the process is
          // being torn down.
          std::unique_lock lock(heldAtExit->mu);
          heldAtExit->entered = true;
          heldAtExit->cv.notify_all();
          heldAtExit->cv.wait(lock, [] { return heldAtExit->release; });
          return false;
        };
        store_.cleanOverflowSoon({}, {}, now_ - kRetention, now_, held);
        {
          std::unique_lock lock(heldAtExit->mu);
          heldAtExit->cv.wait(lock, [] { return heldAtExit->entered; });
        }
        std::exit(0);  // the cleaner is still asking about the first copy
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OverflowStoreTest, NoteOverflowOnDamagedAndUnreadableRecords) {
  EXPECT_EQ(store_.NoteOverflow("bad", "/x").error().Text(), "not a baton id or an empty path");
  EXPECT_EQ(store_.NoteOverflow("20240101-000000-000007", "").error().Text(),
            "not a baton id or an empty path");
  // A JSON object, but its value is not a list, so the record is damaged and gets set aside.
  ASSERT_TRUE(base::WriteFile(store_.Dir() + "/overflow.json", "{\"a\": 1}", 0600));
  ASSERT_TRUE(store_.NoteOverflow("20240101-000000-000007", "/x"));
  EXPECT_EQ(*base::ReadFile(store_.Dir() + "/overflow.json.bad"), "{\"a\": 1}");
  // Fixes the exact bytes on disk: two-space indent and no newline at the end.
  EXPECT_EQ(*base::ReadFile(store_.Dir() + "/overflow.json"),
            "{\n  \"20240101-000000-000007\": [\n    \"/x\"\n  ]\n}");
  ASSERT_TRUE(base::Remove(store_.Dir() + "/overflow.json"));
  // Unreadable this time, so the note is refused and the entry left alone, unlike the damaged case
  // above.
  ASSERT_TRUE(base::MkdirAll(store_.Dir() + "/overflow.json", 0700));
  auto err = store_.NoteOverflow("20240101-000000-000007", "/y");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Text().starts_with(
      "the overflow record cannot be read, so it is left as it is: "));
  store_.cleanOverflow({}, {}, now_ - kRetention, now_, nullptr);
  EXPECT_EQ(logsWith("baton: the overflow record cannot be read, so its files were left"), 1);
}

TEST(IDs, TimesAndScans) {
  EXPECT_EQ(si::timeText(idTime("20260102-030405-abcdef")), "2026-01-02T03:04:05Z");
  // Text that is no id gives the zero time instead of an error.
  EXPECT_EQ(idTime("short"), WallTime{});
  // The folder, the fixed parts of the name and the id all have to match.
  EXPECT_TRUE(overflowName("/r/.git/quillmoor/baton-x.md", "x"));
  EXPECT_FALSE(overflowName("/r/.git/other/baton-x.md", "x"));
  EXPECT_FALSE(overflowName("/r/.git/quillmoor/baton-y.md", "x"));
}

}  // namespace
}  // namespace quillmoor::baton
