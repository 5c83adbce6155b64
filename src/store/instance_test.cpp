#include "store/instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "store/store.h"
#include "testsupport/temp_state.h"

namespace quillmoor::store {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetForTest();
    dir_ = *Dir();
  }
  void TearDown() override {
    SetPidAlive({});
    SetClock(nullptr);
    resetForTest();
  }
  void age(const std::string& path, std::chrono::seconds by) {
    auto t = std::chrono::system_clock::now() - by;
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testsupport::TempState state_;
  std::string dir_;
};

// A real second process (util-linux's flock running a shell) that holds the
// lock on path until told to go. It is started with posix_spawn, which execs
// at once: a plain fork of this multi-threaded test process could deadlock in
// the child on a lock some other thread held at the moment of the fork.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, go[0], 0);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
    std::string p = path;
    const char* argv[] = {"flock", "-n", p.c_str(), "sh", "-c", "echo y; read x", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", &fa, nullptr, const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(ready[1]);
    ::close(go[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    go_ = go[1];
  }
  ~LockHolder() {
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST_F(InstanceTest, StartLockHeldByAnotherProcess) {
  {
    // The file exists as this program makes it; the holder only locks it.
    ASSERT_TRUE(base::WriteFile(dir_ + "/start.lock", "", 0600));
    LockHolder holder(dir_ + "/start.lock");
    auto lock = TryLockStart();
    ASSERT_FALSE(lock);
    EXPECT_TRUE(base::Is(lock.error(), kErrAnotherStarting));
    EXPECT_EQ(lock.error().Text(), "another quillmoor is starting");
  }
  auto lock = TryLockStart();
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(base::Stat(dir_ + "/start.lock")->st_mode & 0777, 0600u);
  (*lock)();
  (*lock)();
  auto again = TryLockStart();
  ASSERT_TRUE(again);
  (*again)();
}

TEST_F(InstanceTest, StartLockIsNotInheritedByChildren) {
  auto lock = TryLockStart();
  ASSERT_TRUE(lock);
  // A program started while the lock is held must not keep it alive.
  // The pipe's write end closes when the child has exec'd (it is
  // close-on-exec), so the read below returns once the program runs.
  int execd[2];
  ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(execd[1]);
  char c;
  EXPECT_EQ(::read(execd[0], &c, 1), 0);
  ::close(execd[0]);
  (*lock)();
  auto again = TryLockStart();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)();
}

TEST_F(InstanceTest, RecordRoundTripAndClearing) {
  auto none = LoadInstance();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Instance inst{::getpid(), "http://127.0.0.1:4242", "tok<en>", base::Time{1700000000, 5, 0}};
  ASSERT_TRUE(SaveInstance(inst));
  EXPECT_EQ(base::Stat(dir_ + "/instance.json")->st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(dir_ + "/instance.json").value_or(""),
            "{\n  \"pid\": " + std::to_string(::getpid()) +
                ",\n  \"url\": \"http://127.0.0.1:4242\",\n  \"token\": \"tok\\u003cen\\u003e\",\n"
                "  \"started\": \"2023-11-14T22:13:20.000000005Z\"\n}");
  auto loaded = LoadInstance();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, inst);
  EXPECT_FALSE(rivalRunning());
  ASSERT_TRUE(ClearInstance());
  EXPECT_FALSE(base::Stat(dir_ + "/instance.json"));
  ASSERT_TRUE(ClearInstance());  // nothing to remove is fine

  // Another live process's record stays; a dead one's goes.
  inst.PID = ::getppid();
  ASSERT_TRUE(SaveInstance(inst));
  EXPECT_TRUE(rivalRunning());
  ASSERT_TRUE(ClearInstance());
  EXPECT_TRUE(base::Stat(dir_ + "/instance.json"));
  SetPidAlive([](int64_t) { return false; });
  ASSERT_TRUE(ClearInstance());
  EXPECT_FALSE(base::Stat(dir_ + "/instance.json"));

  for (const char* text : {"[]", "{nope", "{\"pid\": 1}"}) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/instance.json", text, 0600));
    auto r = LoadInstance();
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->has_value()) << text;
    EXPECT_TRUE(base::Stat(dir_ + "/instance.json")) << text;
  }
}

TEST_F(InstanceTest, StillRunningComparesStartTimes) {
  auto started = ProcessStartedAt(::getpid());
  ASSERT_TRUE(started);
  auto shifted = [&](int64_t sec) {
    base::Time t = *started;
    t.unix_sec += sec;
    return t;
  };
  Instance inst{::getpid(), "http://x", "t", {}};
  EXPECT_TRUE(StillRunning(inst));
  inst.Started = shifted(-1);
  EXPECT_TRUE(StillRunning(inst));
  inst.Started = shifted(-3);
  EXPECT_FALSE(StillRunning(inst));
  EXPECT_FALSE(StillRunning(std::nullopt));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_FALSE(ProcessAlive(int64_t{1} << 40));

  // Ended but not yet reaped: it answers a signal, yet runs nothing.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_FALSE(StillRunning(Instance{child, "http://x", "t", {}}));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(InstanceTest, ProcStatParsing) {
  std::string fields;
  for (int i = 3; i <= 30; ++i) fields += " " + std::to_string(i == 22 ? 4567 : i);
  EXPECT_EQ(startTicks("123 (a) b (c) d)" + fields).value_or(-1), 4567);
  EXPECT_FALSE(startTicks("123 (x) 1 2 3"));
  EXPECT_FALSE(startTicks("no parenthesis"));
  EXPECT_EQ(bootTimeFrom("cpu 1 2\nbtime  1700000000 \nprocesses 9\n").value_or(-1), 1700000000);
  EXPECT_FALSE(bootTimeFrom("cpu 1\n"));
  EXPECT_FALSE(bootTimeFrom("btime x\n"));
}

TEST_F(InstanceTest, SweepRemovesOldFilesOnly) {
  std::string sessions = *SessionsDir();
  auto put = [&](const std::string& path, std::chrono::seconds old) {
    ASSERT_TRUE(base::WriteFile(path, "x", 0600));
    age(path, old);
  };
  put(sessions + "/p1.settings.json", 25h);
  put(sessions + "/p2.settings.json", 1h);
  put(dir_ + "/layout-0123456789abcdef.json.tmp123", 25h);
  put(dir_ + "/prefs.json.tmp9", 1h);    // a killed atomic write's: no writer holds it
  put(dir_ + "/prefs.json.tmp10", 10s);  // unlocked for seconds: a killed write's too
  // Just made (dated ahead, so a slow machine cannot age it meanwhile): it
  // may be a live write's, not yet locked.
  put(dir_ + "/prefs.json.tmp11", -30s);
  put(dir_ + "/prefs.json.tmp12", 1h);   // a live write's: its lock is held
  base::UniqueFd held(::open((dir_ + "/prefs.json.tmp12").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  put(dir_ + "/notes.tmp", 1h);          // not an atomic write's name
  put(dir_ + "/prefs.json", 25h);
  ASSERT_TRUE(base::MkdirAll(dir_ + "/old.tmp.d", 0700));
  age(dir_ + "/old.tmp.d", 25h);

  // Another instance runs: its panes' settings stay.
  ASSERT_TRUE(SaveInstance(Instance{::getppid(), "http://x", "t", {}}));
  auto n = SweepSessions(24h);
  ASSERT_TRUE(n.error.ok()) << n.error.Text();
  EXPECT_EQ(n.removed, 3);
  EXPECT_TRUE(base::Stat(sessions + "/p1.settings.json"));
  EXPECT_FALSE(base::Stat(dir_ + "/layout-0123456789abcdef.json.tmp123"));
  EXPECT_FALSE(base::Stat(dir_ + "/prefs.json.tmp9"));
  EXPECT_FALSE(base::Stat(dir_ + "/prefs.json.tmp10"));
  EXPECT_TRUE(base::Stat(dir_ + "/prefs.json.tmp11"));
  EXPECT_TRUE(base::Stat(dir_ + "/prefs.json.tmp12"));

  ASSERT_TRUE(ClearInstance());
  SetPidAlive([](int64_t) { return false; });
  ASSERT_TRUE(ClearInstance());
  n = SweepSessions(24h);
  ASSERT_TRUE(n.error.ok()) << n.error.Text();
  EXPECT_EQ(n.removed, 1);
  EXPECT_FALSE(base::Stat(sessions + "/p1.settings.json"));
  EXPECT_TRUE(base::Stat(sessions + "/p2.settings.json"));
  EXPECT_TRUE(base::Stat(dir_ + "/notes.tmp"));
  EXPECT_TRUE(base::Stat(dir_ + "/prefs.json"));
  EXPECT_TRUE(base::IsDir(dir_ + "/old.tmp.d"));

  auto bad = SweepSessions(0s);
  EXPECT_EQ(bad.removed, 0);
  EXPECT_EQ(bad.error.Text(), "sweep sessions: maxAge must be positive, got 0s");
}

}  // namespace
}  // namespace quillmoor::store
