/*
 * Exercises the recents, the session and the groups through their public calls against a temporary
 * state folder, and the writer both through those calls and on its own. A touch returns before its
 * list is on disk, so checks of the stored recents flush first; otherwise Recents would answer the
 * waiting list. The clock and the write fault are process-wide, so the fixture installs a fake
 * clock before a test and takes both back afterwards. Tests steer the writer through the fault
 * hook, which is called with the name of a write's step and can block there or fail it.
 */
#include "store/projects.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "store/store.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the list, so ElementsAre on the answer checks positions as well as
// membership.
std::vector<std::string> roots(const std::vector<Project>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Root);
  return out;
}

class ProjectsTest : public ::testing::Test {
 protected:
  // The fixture's members exist before SetUp runs, so the temporary state is in place when Dir()
  // is asked for the folder.
  void SetUp() override {
    resetForTest();
    SetClock(&clock_);
    path_ = *Dir() + "/projects.json";
  }
  // Flushing comes first so that pending lists are written while the test's clock and folder still
  // exist. The clock pointer must be taken back here because clock_ dies with the fixture.
  void TearDown() override {
    FlushRecents();
    SetWriteFault({});
    SetClock(nullptr);
    resetForTest();
  }
  std::vector<std::string> onDisk() {
    // With nothing pending, Recents answers what the file holds.
    FlushRecents();
    auto list = Recents();
    EXPECT_TRUE(list);
    return roots(*list);
  }
  // Like onDisk, but hands over whole entries for tests that look at LastUsed, Order or Name.
  base::Result<std::vector<Project>> fileList() {
    FlushRecents();
    return Recents();
  }

  testsupport::TempState state_;
  base::FakeClock clock_;
  std::string path_;
};

TEST_F(ProjectsTest, TouchingPutsRootsFirstAndSkipsNoOps) {
  ASSERT_TRUE(TouchRecent("/a"));
  // Each touch needs its own second, so that the order by LastUsed comes from the clock here and
  // not from the rule for equal times.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(TouchRecent("/b"));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(TouchRecent("/a"));
  EXPECT_THAT(onDisk(), ElementsAre("/a", "/b"));

  auto before = fileList();
  // Backdates the file to second 1000. A later write would give it a current time, so finding 1000
  // again proves that nothing was written. fileList below flushes before the Stat, so a queued
  // write would have shown.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  clock_.Advance(std::chrono::seconds(1));
  // Both spellings mean the root that is already first, so the touch changes nothing: LastUsed
  // stays as it was although the clock moved on a second.
  ASSERT_TRUE(TouchRecents({"/a", "/a/"}));
  EXPECT_EQ(fileList()->front().LastUsed, before->front().LastUsed);
  EXPECT_EQ(base::Stat(path_)->st_mtim.tv_sec, 1000);

  // One blank root refuses the whole call, so the valid "/c" beside it is not added either.
  auto blank = TouchRecents({"/c", "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "recent project: empty path");
  EXPECT_THAT(onDisk(), ElementsAre("/a", "/b"));
}

// A touch must end up first even when the clock reads earlier than the newest entry. The new entry
// is then stamped just past that entry, here by two nanoseconds, instead of with the clock's time.
TEST_F(ProjectsTest, TouchedRootIsNewestEvenWhenTheClockGoesBack) {
  ASSERT_TRUE(TouchRecent("/a"));
  auto newest = fileList()->front().LastUsed;
  // A clock an hour behind the newest entry.
  base::FakeClock behind(clock_.Now() - std::chrono::hours(1));
  SetClock(&behind);
  ASSERT_TRUE(TouchRecent("/b"));
  auto list = fileList();
  ASSERT_EQ(list->front().Root, "/b");
  base::Time want = newest;
  want.nsec += 2;
  EXPECT_EQ(list->front().LastUsed, want);
  // The local clock is destroyed when the test body ends, before TearDown runs, so the fixture's
  // clock has to be back by then.
  SetClock(&clock_);
}

TEST_F(ProjectsTest, ListIsCappedAtForty) {
  // Makes 41 touches, "/p0" to "/p40", one more than kMaxRecents. The oldest, "/p0", drops out,
  // which leaves "/p1" at the end.
  for (int i = 0; i <= 40; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(TouchRecent("/p" + std::to_string(i)));
  }
  auto list = fileList();
  ASSERT_EQ(list->size(), 40u);
  EXPECT_EQ(list->front().Root, "/p40");
  EXPECT_EQ(list->back().Root, "/p1");
}

TEST_F(ProjectsTest, UserOrderComesFirst) {
  for (const char* r : {"/a", "/b", "/c", "/d"}) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(TouchRecent(r));
  }
  // The listed roots get positions 1 and 2. The others have none and follow newest first, so "/d"
  // comes before "/c".
  ASSERT_TRUE(ReorderProjects({"/b", "/a/"}));
  EXPECT_THAT(onDisk(), ElementsAre("/b", "/a", "/d", "/c"));
  auto list = fileList();
  EXPECT_EQ((*list)[0].Order, 1);
  EXPECT_EQ((*list)[1].Order, 2);

  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  // The same order again is no change, so the backdated file keeps its time.
  ASSERT_TRUE(ReorderProjects({"/b", "/a"}));
  EXPECT_EQ(base::Stat(path_)->st_mtim.tv_sec, 1000);

  auto meta = AllProjectMeta();
  ASSERT_TRUE(meta);
  // "/c" and "/d" are left out because they have no name, archive mark or position.
  EXPECT_EQ(meta->size(), 2u);
  EXPECT_EQ(meta->at("/b").Order, 1);
}

TEST_F(ProjectsTest, NamesArchiveMarksAndForgetting) {
  // Naming a root that is not in the list adds it, with the current time as LastUsed. Slashes at
  // the end of the root and spaces around the name are dropped.
  ASSERT_TRUE(SetProjectName("/new/", "  My app "));
  auto list = fileList();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Root, "/new");
  EXPECT_EQ((*list)[0].Name, "My app");
  EXPECT_EQ((*list)[0].LastUsed, base::Time::FromSys(clock_.Now()));
  ASSERT_TRUE(SetProjectArchived("/new", true));
  // A blank name takes the name away, key included, and leaves the archive mark alone.
  // SetProjectName answers after its write, so the file can be read at once.
  ASSERT_TRUE(SetProjectName("/new", "   "));
  EXPECT_EQ(base::ReadFile(path_).value_or("").find("\"name\""), std::string::npos);
  EXPECT_TRUE(fileList()->front().Archived);
  EXPECT_EQ(SetProjectName(" ", "x").error().Text(), "project: empty path");
  ASSERT_TRUE(ForgetRecent("/new//"));
  EXPECT_TRUE(fileList()->empty());
  // Forgetting the last project leaves an empty list in the file; the file is not removed.
  EXPECT_EQ(base::ReadFile(path_).value_or(""), "[]");
}

TEST_F(ProjectsTest, RootsThatAreNotBoundedFullPathsAreRefusedBeforeAnythingIsWritten) {
  // One slash and 4094 letters make exactly 4095 bytes, the longest root taken; too_long has one
  // byte more. Forgetting the root again leaves "[]" on disk for the last check.
  const std::string longest = "/" + std::string(kMaxRootBytes - 1, 'x');
  ASSERT_TRUE(SetProjectName(longest, "kept"));
  ASSERT_TRUE(ForgetRecent(longest));
  const std::string too_long = longest + "y";
  struct Case {
    std::string root;
    std::string refusal;
  };
  // The explicit length of 4 keeps the zero byte and the "b" after it; built from the literal
  // alone, the string would end at "/a". A leading space is not trimmed, so " /lead" counts as not
  // full.
  for (const Case& c : std::vector<Case>{
           {too_long, "a path of 4096 bytes is longer than the 4095 the system allows"},
           {"relative/dir", "\"relative/dir\" is not a full path"},
           {" /lead", "\" /lead\" is not a full path"},
           {std::string("/a\0b", 4), "\"/a\\x00b\" is not a full path"}}) {
    auto named = SetProjectName(c.root, "x");
    ASSERT_FALSE(named) << c.root.size();
    EXPECT_EQ(named.error().Text(), "project: " + c.refusal);
    EXPECT_FALSE(SetProjectArchived(c.root, true));
    // The good "/a" beside the bad root must not be stored, which the empty list at the end
    // confirms.
    EXPECT_FALSE(ReorderProjects({"/a", c.root}));
    auto touched = TouchRecents({"/a", c.root});
    ASSERT_FALSE(touched);
    EXPECT_EQ(touched.error().Text(), "recent project: " + c.refusal);
  }
  EXPECT_TRUE(fileList()->empty());
  EXPECT_EQ(base::ReadFile(path_).value_or(""), "[]");
}

// A relative root written into the file by hand is still the entry the
// window shows: its section can be ordered and the entry named.
TEST_F(ProjectsTest, AHandWrittenRelativeRootCanStillBeOrderedAndNamed) {
  // Written straight to the file because the calls that change the list refuse to add a relative
  // root.
  ASSERT_TRUE(base::WriteFile(path_,
                              R"([{"root":"/p/a","lastUsed":"2024-01-01T00:00:00Z"},
                                  {"root":"src/b","lastUsed":"2024-02-01T00:00:00Z"}])",
                              0600));
  ASSERT_TRUE(ReorderProjects({"src/b", "/p/a"}));
  ASSERT_TRUE(SetProjectName("src/b", "B"));
  auto meta = AllProjectMeta();
  ASSERT_TRUE(meta);
  // Indexing adds a default entry for a missing key, so a lost root would show here as Order 0 and
  // fail.
  EXPECT_EQ((*meta)[MetaKey("src/b")].Order, 1);
  EXPECT_EQ((*meta)[MetaKey("src/b")].Name, "B");
  EXPECT_EQ((*meta)[MetaKey("/p/a")].Order, 2);
  // One that the file does not hold is refused as before.
  EXPECT_FALSE(ReorderProjects({"src/c", "/p/a"}));
}

TEST_F(ProjectsTest, HandEditedDuplicatesAndDamage) {
  // "/a" and "/a/" are one root, and the entry that stays is the second, which was also used more
  // recently. The blank root is dropped.
  ASSERT_TRUE(base::WriteFile(path_,
                              R"([{"root":"/a","lastUsed":"2024-01-01T00:00:00Z"},
                                  {"root":"/a/","lastUsed":"2024-02-01T00:00:00Z","name":"late"},
                                  {"root":" ","lastUsed":"2024-03-01T00:00:00Z"}])",
                              0600));
  auto list = Recents();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "late");

  // Valid JSON, but an object where a list belongs, so it counts as damaged: the answer is an
  // empty list, and the old content is kept under ".damaged" and reported once through TakeKept.
  ASSERT_TRUE(base::WriteFile(path_, "{}", 0600));
  list = Recents();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_THAT(TakeKept(),
              ElementsAre(Kept{"the list of recent projects", path_ + ".damaged", KeptDamaged}));
}

// A burst of touches while a write is held up ends in one further write of
// the newest list.
TEST_F(ProjectsTest, BurstsAreCoalesced) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int writes = 0;
  // Runs on the writer's thread. It counts the writes of projects.json and holds each until
  // release is set; other files pass, so they can neither block nor be counted.
  SetWriteFault([&](std::string_view step, const std::string& tmp) {
    if (step != "write" || tmp.find("projects.json") == std::string::npos) return base::Ok();
    std::unique_lock lock(mu);
    ++writes;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Ok();
  });
  ASSERT_TRUE(TouchRecent("/first"));
  {
    // The first list must have reached the hook before the burst starts. Were it still pending,
    // the burst would replace it and one write would do for everything.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writes == 1; });
  }
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(TouchRecent("/p" + std::to_string(i)));
  }
  // The waiting list is answered before it reaches the disk.
  EXPECT_EQ(Recents()->front().Root, "/p4");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  FlushRecents();
  // One write for "/first" and one for the newest of the five waiting lists. The writer is idle
  // after the flush, so writes can be read without the lock.
  EXPECT_EQ(writes, 2);
  EXPECT_THAT(onDisk(), ElementsAre("/p4", "/p3", "/p2", "/p1", "/p0", "/first"));
}

TEST_F(ProjectsTest, FailedWriteReachesWaitersAndIsDropped) {
  // The entry has to be on disk before the fault is set, since the test ends by checking that this
  // older state is what remains.
  ASSERT_TRUE(TouchRecent("/kept"));
  FlushRecents();
  SetWriteFault([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") return base::Unexpected(base::Error::New("disk full"));
    return base::Ok();
  });
  auto r = SetProjectName("/kept", "name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write projects: disk full");
  SetWriteFault({});
  // The failed list no longer counts as pending, so Recents goes back to the file, which still has
  // no name for the project.
  auto list = Recents();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().Name, "");
}

TEST_F(ProjectsTest, AFailedTouchIsLogged) {
  SetWriteFault([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") return base::Unexpected(base::Error::New("disk full"));
    return base::Ok();
  });
  ASSERT_TRUE(TouchRecent("/lost"));  // does not wait, so cannot answer the failure
  // The write must have failed before the fault is cleared, or it could succeed and leave nothing
  // to log.
  FlushRecents();
  SetWriteFault({});
  auto log = base::ReadFile(*Dir() + "/error.log");
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_THAT(*log, HasSubstr(" recent projects: write projects: disk full\n"));
}

TEST_F(ProjectsTest, ClosingTheWriterWritesWhatIsPendingAndAnswersWaiters) {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false;
  SetWriteFault([&](std::string_view step, const std::string&) {
    if (step != "write") return base::Ok();
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Ok();
  });
  const std::string path = state_.root() + "/recents.json";
  auto project = [](const char* root) {
    Project p;
    p.Root = root;
    return std::vector<Project>{p};
  };
  // A writer of its own, since closing the process's one would affect other tests. Declared after
  // the mutex and the flags, it is destroyed before them, and its destructor may still write
  // through the hook.
  RecentsWriter writer;
  writer.enqueue(path, project("/first"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
  const uint64_t gen = writer.enqueue(path, project("/second"));
  // Starts as an error, so the test passes only if wait really answers success.
  base::Status waited = base::Unexpected(base::Error::New("not answered"));
  // Neither thread is known to have begun when release is set, so waiting before, during and after
  // the close must all be answered.
  std::jthread waiter([&] { waited = writer.wait(path, gen); });
  std::jthread closer([&] { writer.close(); });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  closer.join();
  waiter.join();
  EXPECT_TRUE(waited);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("/second"));
}

// The process of PendingTouchesReachTheDiskWhenTheProcessExits: touches and
// leaves at once, asking for no flush. Its own temporary folder is not used,
// and exit skips its removal.
TEST_F(ProjectsTest, PendingTouchesReachTheDiskWhenTheProcessExitsChild) {
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by PendingTouchesReachTheDisk...";
  (void)base::RemoveAll(state_.root());
  ::setenv("XDG_CONFIG_HOME", base::Getenv("QM_TOUCH_CONFIG").c_str(), 1);
  (void)TouchRecent("/a");
  (void)TouchRecent("/b");
  // Runs the exit handlers but neither TearDown nor the fixture's destructor, so no FlushRecents
  // helps: the closing of the writer at exit has to bring the touches to disk.
  std::exit(0);
}

TEST_F(ProjectsTest, PendingTouchesReachTheDiskWhenTheProcessExits) {
  pid_t pid = testsupport::SpawnTest(
      "ProjectsTest.PendingTouchesReachTheDiskWhenTheProcessExitsChild",
      {"QM_TOUCH_CONFIG=" + state_.config()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(pid)));
  // The child's clock never moves between its touches, yet "/b" comes first, because a touch is
  // stamped past the newest entry.
  EXPECT_THAT(onDisk(), ElementsAre("/b", "/a"));
}

TEST_F(ProjectsTest, ForgottenResultsAreReportedAsUnknown) {
  RecentsWriter writer;
  std::string path = state_.root() + "/recents.json";
  uint64_t gen = 0;
  // Makes 4097 writes, one more than the results remembered. Waiting for each keeps the lists from
  // being merged, so generation 1 is the one pushed out while the last is still known.
  for (size_t i = 0; i <= RecentsWriter::kMaxResults; ++i) {
    gen = writer.enqueue(path, {});
    ASSERT_TRUE(writer.wait(path, gen));
  }
  auto late = writer.wait(path, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "how the change to the recent projects was written is no longer known");
  EXPECT_TRUE(writer.wait(path, gen));
}

TEST_F(ProjectsTest, OpenProjectsAreTidied) {
  Session s;
  // "/a/" repeats "/a" and the blank is dropped. "/b" is not open, so Active becomes empty; the
  // count for "/a/" moves to "/a", and the one for "/c" goes because it is not open.
  s.Open = {"/a", "/a/", " "};
  s.Active = "/b";
  s.Away = {{"/a/", 3}, {"/c", 2}};
  ASSERT_TRUE(SaveSession(s));
  auto loaded = LoadSession();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (Session{{"/a"}, "", {{"/a", 3}}}));
  EXPECT_EQ(
      base::ReadFile(*Dir() + "/session.json").value_or(""),
      "{\n  \"open\": [\n    \"/a\"\n  ],\n  \"active\": \"\",\n  \"away\": {\n    \"/a\": 3\n  "
      "}\n}");

  std::string app = state_.root() + "/app";
  ASSERT_TRUE(base::MkdirAll(app, 0700));
  // Neither the active root nor the first open one exists, so the second open one is the landing
  // place.
  EXPECT_EQ(Landing(Session{{"/gone", app}, "/gone/too", {}}), app);
  EXPECT_EQ(Landing(std::nullopt), "");

  ASSERT_TRUE(base::WriteFile(*Dir() + "/session.json", "[]", 0600));
  loaded = LoadSession();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(TakeKept().size(), 1u);
}

TEST_F(ProjectsTest, Groups) {
  ASSERT_TRUE(SaveGroups({}));
  EXPECT_EQ(base::ReadFile(*Dir() + "/groups.json").value_or(""), "[]");
  // Only g1 survives: the second group has a blank ID and the third has no roots. An empty name is
  // no reason to drop a group.
  ASSERT_TRUE(
      SaveGroups({{"g1", "", {"/a", "/b"}, "/a"}, {" ", "x", {"/c"}, "/c"}, {"g3", "", {}, ""}}));
  auto groups = LoadGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0], (ProjectGroup{"g1", "", {"/a", "/b"}, "/a"}));
}

}  // namespace
}  // namespace quillmoor::store
