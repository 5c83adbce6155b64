#include "store/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "base/fs.h"
#include "store/prefs.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { resetForTest(); }
  void TearDown() override {
    SetWriteFault({});
    SetStateReader({});
    resetForTest();
  }

  static mode_t modeOf(const std::string& path) {
    auto st = base::Stat(path);
    EXPECT_TRUE(st.has_value()) << path;
    return st ? (st->st_mode & 0777) : 0;
  }
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<" + r.error().Text() + ">";
  }
  static std::vector<std::string> names(const std::string& dir) {
    auto n = base::ReadDirNames(dir);
    return n ? *n : std::vector<std::string>{};
  }

  testsupport::TempState state_;
};

TEST_F(StoreTest, DirIsCreatedPrivateUnderTheConfigDir) {
  auto dir = Dir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, state_.StateDir());
  EXPECT_EQ(modeOf(*dir), 0700u);

  ASSERT_TRUE(base::Chmod(*dir, 0755));
  ASSERT_TRUE(Dir());
  EXPECT_EQ(modeOf(*dir), 0700u);

  auto sessions = SessionsDir();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, *dir + "/sessions");
  EXPECT_EQ(modeOf(*sessions), 0700u);
}

TEST_F(StoreTest, DirFallsBackToHomeConfig) {
  unsetenv("XDG_CONFIG_HOME");
  auto dir = Dir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, state_.home() + "/.config/quillmoor");
  EXPECT_EQ(modeOf(*dir), 0700u);
}

TEST_F(StoreTest, DirRefusesARelativeConfigDir) {
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  auto dir = Dir();
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Text(), HasSubstr("locate config dir: "));
}

TEST_F(StoreTest, FormerFolderIsTakenOver) {
  state_.WriteFile("config/vesko/prefs.json", "{}");
  auto dir = Dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(read(*dir + "/prefs.json"), "{}");
  EXPECT_FALSE(base::IsDir(state_.config() + "/vesko"));
}

TEST_F(StoreTest, FormerFolderIsKeptInUseWhenItCannotBeRenamed) {
  state_.WriteFile("config/vesko/prefs.json", "{}");
  SetWriteFault([](std::string_view step, const std::string&) -> base::Status {
    if (step == "adopt") return base::Unexpected(base::Error::Sys("rename", EXDEV));
    return base::Ok();
  });
  auto dir = Dir();
  SetWriteFault({});
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, state_.config() + "/vesko");
  EXPECT_FALSE(base::IsDir(state_.config() + "/quillmoor"));
  // The answer holds for the rest of the process, now that renaming would work.
  EXPECT_EQ(Dir().value_or(""), state_.config() + "/vesko");
  EXPECT_FALSE(base::IsDir(state_.config() + "/quillmoor"));
}

TEST_F(StoreTest, FormerFolderIsLeftAloneWhenBothExist) {
  state_.WriteFile("config/vesko/prefs.json", "old");
  state_.WriteFile("config/quillmoor/prefs.json", "new");
  auto dir = Dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(read(*dir + "/prefs.json"), "new");
  EXPECT_EQ(read(state_.config() + "/vesko/prefs.json"), "old");
}

TEST_F(StoreTest, WriteAtomicWritesPrivateFiles) {
  std::string path = state_.WriteFile("f.json", "old");
  ASSERT_EQ(modeOf(path), 0644u);
  ASSERT_TRUE(WriteAtomic(path, "new content"));
  EXPECT_EQ(read(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);

  std::string fresh = state_.root() + "/fresh.json";
  ASSERT_TRUE(WriteAtomic(fresh, "x"));
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST_F(StoreTest, IdenticalBytesAreNotWrittenAgain) {
  std::string path = state_.root() + "/same.json";
  ASSERT_TRUE(WriteAtomic(path, "abc"));
  // Move the modification time into the past so that a rewrite would show.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::atomic<int> temp_files{0};
  SetWriteFault([&](std::string_view, const std::string&) {
    ++temp_files;
    return base::Ok();
  });

  ASSERT_TRUE(WriteAtomic(path, "abc"));
  EXPECT_EQ(temp_files.load(), 0);
  EXPECT_EQ(base::Stat(path)->st_mtim.tv_sec, 1000);

  // Same length, other bytes: replaced.
  ASSERT_TRUE(WriteAtomic(path, "abd"));
  EXPECT_EQ(read(path), "abd");
  EXPECT_GT(temp_files.load(), 0);
  EXPECT_NE(base::Stat(path)->st_mtim.tv_sec, 1000);
}

TEST_F(StoreTest, FailedWriteLeavesOldFileWholeAndNoTemporaryFile) {
  for (std::string_view step : {"write", "rename"}) {
    SCOPED_TRACE(step);
    std::string dir = state_.root() + "/w";
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    std::string path = dir + "/file.json";
    ASSERT_TRUE(WriteAtomic(path, "old"));
    SetWriteFault([&](std::string_view s, const std::string&) -> base::Status {
      if (s == step) return base::Unexpected(base::Error::New("no space left on device"));
      return base::Ok();
    });
    auto w = WriteAtomic(path, "new bytes");
    SetWriteFault({});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "no space left on device");
    EXPECT_EQ(read(path), "old");
    EXPECT_THAT(names(dir), ElementsAre("file.json"));
  }
}

// The process writeInChild starts: writes QM_WRITE_DATA to QM_WRITE_PATH
// atomically and stops at the rename, killed there (QM_WRITE_KILL) or, after
// a byte on descriptor 3, waiting there until descriptor 4 closes.
TEST_F(StoreTest, WriteStoppedAtItsRename) {
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by writeInChild";
  (void)base::RemoveAll(state_.root());  // not used, and a kill would leave it
  const bool kill = !base::Getenv("QM_WRITE_KILL").empty();
  SetWriteFault([&](std::string_view step, const std::string&) -> base::Status {
    if (step != "rename") return base::Ok();
    if (kill) ::raise(SIGKILL);
    char c = 1;
    (void)!::write(3, &c, 1);
    (void)!::read(4, &c, 1);  // until the parent closes its end
    return base::Ok();
  });
  EXPECT_TRUE(WriteAtomic(base::Getenv("QM_WRITE_PATH"), base::Getenv("QM_WRITE_DATA")));
}

// Starts a process that writes data to path atomically and stops at the
// rename: killed there (kill) or waiting there until the returned pipe
// closes. Answers the child's pid and the pipe's write end (-1 for kill).
struct ChildWriter {
  pid_t pid = -1;
  int release = -1;
};
ChildWriter writeInChild(const std::string& path, const std::string& data, bool kill) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return {};
  pid_t pid = testsupport::SpawnTest(
      "StoreTest.WriteStoppedAtItsRename",
      {"QM_WRITE_PATH=" + path, "QM_WRITE_DATA=" + data, kill ? "QM_WRITE_KILL=1" : "QM_WRITE_KILL="},
      {{ready[1], 3}, {hold[0], 4}});
  ::close(ready[1]);
  ::close(hold[0]);
  if (pid < 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    return {};
  }
  char c;
  // Ends with the child's byte, or with its end when it failed before.
  if (!kill) (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (kill) {
    const int status = testsupport::WaitSpawned(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer " << testsupport::HowItEnded(status);
    ::close(hold[1]);
    return {pid, -1};
  }
  return {pid, hold[1]};
}

// Sets a file's modification time back by age.
void ageFile(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.time_since_epoch().count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> tempsOf(const std::vector<std::string>& names, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.rfind(base + ".tmp", 0) == 0) out.push_back(n);
  }
  return out;
}

TEST_F(StoreTest, KilledWritesLeaveNoTemporaryFileBehindTheNextWrite) {
  const std::string dir = *Dir();
  const std::string path = dir + "/prefs.json";
  ChildWriter killed = writeInChild(path, "killed", true);
  ASSERT_GT(killed.pid, 0);
  auto left = tempsOf(names(dir), "prefs.json");
  ASSERT_EQ(left.size(), 1u);  // the kill left its temporary file
  ageFile(dir + "/" + left[0], 2 * kLiveWriteBound);
  // Names that are not this file's temporary files stay, and so does a young
  // one that a live write of an older program might still be using.
  ASSERT_TRUE(base::WriteFile(dir + "/prefs.json.tmpx", "x", 0600));
  ASSERT_TRUE(base::WriteFile(dir + "/prefs.json.tmp12", "x", 0600));
  ASSERT_TRUE(base::WriteFile(dir + "/other.json.tmp5", "x", 0600));
  for (const char* n : {"/prefs.json.tmpx", "/other.json.tmp5"}) {
    ageFile(dir + n, 2 * kLiveWriteBound);
  }

  ASSERT_TRUE(WriteAtomic(path, "next"));
  EXPECT_EQ(read(path), "next");
  EXPECT_THAT(tempsOf(names(dir), "prefs.json"),
              ElementsAre("prefs.json.tmp12", "prefs.json.tmpx"));
  EXPECT_TRUE(base::Stat(dir + "/other.json.tmp5"));
}

TEST_F(StoreTest, ALiveWriteOfAnotherProcessKeepsItsTemporaryFile) {
  const std::string dir = *Dir();
  const std::string path = dir + "/layout-x.json";
  ChildWriter live = writeInChild(path, "theirs", false);
  ASSERT_GT(live.pid, 0);
  auto theirs = tempsOf(names(dir), "layout-x.json");
  ASSERT_EQ(theirs.size(), 1u);
  ageFile(dir + "/" + theirs[0], 2 * kLiveWriteBound);  // a slow write: only its lock tells

  ASSERT_TRUE(WriteAtomic(path, "ours"));
  EXPECT_EQ(RemoveStaleTemps(path, std::chrono::seconds(0)), 0);
  EXPECT_TRUE(base::Stat(dir + "/" + theirs[0]));

  ::close(live.release);  // their rename goes ahead
  EXPECT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(live.pid)));
  EXPECT_EQ(read(path), "theirs");
  EXPECT_TRUE(tempsOf(names(dir), "layout-x.json").empty());
}

TEST_F(StoreTest, ReadStateReportsMissingFiles) {
  auto r = ReadState(state_.root() + "/absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error()));
}

// A named pipe at a state file's name is an error at once: waiting for a
// writer would hold the start of the instance. The next save moves it aside
// like any file that could not be read.
TEST_F(StoreTest, APipeAtAStateFileIsUnreadableNotAWait) {
  auto dir = Dir();
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/prefs.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read_prefs = std::async(std::launch::async, [] { return ReadPrefs(); });
  if (read_prefs.wait_for(10s) != std::future_status::ready) {
    // A writer that comes and goes lets the stuck read end, so that the
    // test ends.
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    read_prefs.wait();
    FAIL() << "reading the preferences waited on the pipe";
  }
  auto r = read_prefs.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("not a regular file"));
  ASSERT_TRUE(SavePrefs(Prefs{}));
  EXPECT_EQ(read(path), "{}");
  auto aside = base::Lstat(path + ".unread");
  ASSERT_TRUE(aside);
  EXPECT_TRUE(S_ISFIFO(aside->st_mode));
}

TEST_F(StoreTest, AsideNamesRunFromPlainToNinetyNine) {
  std::string path = state_.root() + "/x.json";
  EXPECT_EQ(*asideName(path, ".damaged"), path + ".damaged");
  state_.WriteFile("x.json.damaged", "");
  EXPECT_EQ(*asideName(path, ".damaged"), path + ".damaged.1");
  for (int i = 1; i <= 98; ++i) state_.WriteFile("x.json.damaged." + std::to_string(i), "");
  EXPECT_EQ(*asideName(path, ".damaged"), path + ".damaged.99");
  state_.WriteFile("x.json.damaged.99", "");
  auto full = asideName(path, ".damaged");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "100 copies of it are already kept beside it");
  EXPECT_EQ(*asideName(path, ".unread"), path + ".unread");
}

// The whole set-aside rule through the preferences file: damaged copies
// fill .damaged to .damaged.99, then the file counts as unread and goes to
// .unread before the next save, and with those names full too the save is
// refused and the file left as it was.
TEST_F(StoreTest, DamagedFilesAreSetAsideUntilNoNameIsLeft) {
  auto dir = Dir();
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/prefs.json";
  ASSERT_TRUE(base::WriteFile(path, "{not json", 0600));
  ASSERT_TRUE(ReadPrefs());
  EXPECT_EQ(read(path + ".damaged"), "{not json");
  EXPECT_THAT(TakeKept(), ElementsAre(Kept{"the preferences", path + ".damaged", KeptDamaged}));
  EXPECT_TRUE(TakeKept().empty());

  ASSERT_TRUE(base::WriteFile(path, "[", 0600));
  ASSERT_TRUE(ReadPrefs());
  EXPECT_EQ(read(path + ".damaged.1"), "[");
  TakeKept();

  for (int i = 2; i <= 99; ++i) {
    ASSERT_TRUE(base::WriteFile(path + ".damaged." + std::to_string(i), "", 0600));
  }
  ASSERT_TRUE(base::WriteFile(path, "{\"fontSize\": \"big\"}", 0600));
  auto p = ReadPrefs();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->accessLost);
  EXPECT_EQ(read(path), "{\"fontSize\": \"big\"}");  // nowhere to go: left in place
  EXPECT_TRUE(TakeKept().empty());

  Prefs fresh;
  fresh.fontSize = 14;
  ASSERT_TRUE(SavePrefs(fresh));
  EXPECT_EQ(read(path + ".unread"), "{\"fontSize\": \"big\"}");
  EXPECT_EQ(read(path), "{\n  \"fontSize\": 14\n}");
  EXPECT_THAT(TakeKept(), ElementsAre(Kept{"the preferences", path + ".unread", KeptUnread}));

  // Once more, with every .unread name taken as well.
  ASSERT_TRUE(base::WriteFile(path, "nonsense", 0600));
  for (int i = 1; i <= 99; ++i) {
    ASSERT_TRUE(base::WriteFile(path + ".unread." + std::to_string(i), "", 0600));
  }
  ASSERT_TRUE(ReadPrefs());
  auto saved = SavePrefs(fresh);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(),
            "write prefs: what was saved there before could not be read, and could not be moved "
            "aside either, so it has been left as it was rather than written over: 100 copies of "
            "it are already kept beside it");
  EXPECT_EQ(read(path), "nonsense");
}

TEST_F(StoreTest, UnreadableFileIsMovedAsideBeforeTheNextSave) {
  auto dir = Dir();
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/prefs.json";
  ASSERT_TRUE(base::WriteFile(path, "{\"theme\": \"light\"}", 0600));
  SetStateReader([&](const std::string& p) -> base::Result<std::string> {
    if (p == path) return base::Unexpected(base::Error::Sys("open", p, EACCES));
    return base::ReadFile(p);
  });
  auto r = ReadPrefs();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("read prefs: "));
  EXPECT_EQ(read(path), "{\"theme\": \"light\"}");  // reading touches nothing
  auto upd = UpdatePrefs([](Prefs&) { return true; });
  ASSERT_FALSE(upd);
  EXPECT_THAT(upd.error().Text(),
              HasSubstr("the preferences could not be read, so nothing was changed: read prefs: "));
  SetStateReader({});

  ASSERT_TRUE(SavePrefs(Prefs{}));
  EXPECT_EQ(read(path + ".unread"), "{\"theme\": \"light\"}");
  EXPECT_EQ(read(path), "{}");
  EXPECT_THAT(TakeKept(), ElementsAre(Kept{"the preferences", path + ".unread", KeptUnread}));
  // Written once, the file is no longer in the unread set.
  ASSERT_TRUE(SavePrefs(Prefs{}));
  EXPECT_FALSE(base::Stat(path + ".unread.1"));
}

TEST_F(StoreTest, Sentences) {
  struct Case {
    KeptWhy why;
    std::string want;
  } cases[] = {
      {KeptDamaged,
       "the list of open projects could not be used, because its file is damaged; the file has "
       "been set aside rather than saved over, and is kept as /x/session.json.damaged"},
      {KeptNewer,
       "the list of open projects could not be used, because it was saved by a newer version of "
       "Quillmoor; the file has been set aside rather than saved over, and is kept as "
       "/x/session.json.damaged"},
      {KeptUnread,
       "the list of open projects could not be read, so it was moved aside rather than saved "
       "over; it is kept as /x/session.json.damaged"},
      {static_cast<KeptWhy>(7),
       "the list of open projects could not be read, so it was moved aside rather than saved "
       "over; it is kept as /x/session.json.damaged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Kept{"the list of open projects", "/x/session.json.damaged", c.why}.Sentence()),
              c.want);
  }
}

TEST_F(StoreTest, RootsAreComparedLexically) {
  EXPECT_TRUE(sameRoot("/a/b/", "/a//b"));
  EXPECT_TRUE(sameRoot("/a/./c/../b", "/a/b"));
  EXPECT_FALSE(sameRoot("/a/B", "/a/b"));
  EXPECT_EQ(normalizeRoot(""), ".");
  EXPECT_EQ(normalizeRoot("/../x"), "/x");
  EXPECT_EQ(normalizeRoot("/"), "/");
}

}  // namespace
}  // namespace quillmoor::store
