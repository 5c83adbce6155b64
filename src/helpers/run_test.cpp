#include "helpers/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "proctree/pidfd.h"
#include "proctree/process.h"
#include "testsupport/chosen_pid.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

using namespace std::chrono_literals;

proctree::Process spawn(const std::string& script, bool newGroup = true) {
  proctree::Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", script};
  c.new_session = newGroup;
  auto p = proctree::Spawn(c);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : proctree::Process{};
}

// Waits until the process behind pidfd has ended (the test's own deadline
// is ctest's).
bool ended(int pidfd, std::chrono::milliseconds within) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

base::Time shifted(const base::Time& t, std::chrono::milliseconds d) {
  return base::Time::FromSys(t.ToSys() + d);
}

class RunRecords : public ::testing::Test {
 protected:
  void SetUp() override { s_ = std::make_unique<Store>(state_.StateDir() + "/apps"); }
  testsupport::TempState state_;
  std::unique_ptr<Store> s_;
};

TEST_F(RunRecords, SameProcessNeedsTheStartTime) {
  auto other = spawn("exec sleep 30");
  const int64_t pid = other.Pid();
  const base::Time started = processStarted(pid);
  ASSERT_FALSE(started.IsZero());
  struct Case {
    std::chrono::milliseconds shift;
    bool running;
  };
  for (const Case& c :
       std::vector<Case>{{0ms, true}, {-1500ms, true}, {3000ms, false}, {-3000ms, false}}) {
    // The record says the helper started at started - shift.
    ASSERT_TRUE(s_->writeRun("tarn", RunInfo{.PID = pid, .Started = shifted(started, -c.shift)}));
    EXPECT_EQ(s_->RunningPID("tarn").second, c.running) << c.shift.count();
  }
  ASSERT_TRUE(other.SendSignal(SIGKILL));
  ASSERT_TRUE(other.Wait());
  EXPECT_FALSE(s_->RunningPID("tarn").second);
}

// A leftover record whose process id now belongs to another program: the
// helper is not running, and nothing signals that program.
TEST_F(RunRecords, LeftoverPidOfAnotherProgramIsNeverSignalled) {
  auto other = spawn("exec sleep 30");
  const int64_t pid = other.Pid();
  // The helper the record speaks of started 10 s before this program did.
  const base::Time recorded = shifted(processStarted(pid), -10s);
  ASSERT_TRUE(s_->writeRun("tarn", RunInfo{.PID = pid, .Started = recorded, .Port = 4000}));
  EXPECT_FALSE(s_->RunningPID("tarn").second);
  auto br = CtrlBreakHelper(*s_, pid);
  ASSERT_FALSE(br);
  EXPECT_EQ(br.error().Text(), "process " + std::to_string(pid) +
                                   " is not a helper that Quillmoor started, so no signal was sent "
                                   "to it");
  auto st = terminateStale(pid, recorded, 100ms);
  ASSERT_FALSE(st);
  EXPECT_FALSE(terminateStale(pid, base::Time{}, 100ms));
  EXPECT_FALSE(ended(other.PidFd(), 200ms));
  EXPECT_TRUE(other.Exists());
  ASSERT_TRUE(other.SendSignal(SIGKILL));
  ASSERT_TRUE(other.Wait());
}

// The same with the number really reused: a helper ran under it, ended and
// was reaped, and an unrelated program was then given the number.
TEST_F(RunRecords, ReusedNumberIsNeverSignalled) {
  auto helper = spawn("exec sleep 30");
  const pid_t pid = helper.Pid();
  // The record is dated as a helper that ran a while: its start lies 3 s
  // before the newcomer's, past the 2 s the comparison forgives.
  const base::Time started = shifted(processStarted(pid), -3s);
  ASSERT_TRUE(helper.SendSignal(SIGKILL));
  ASSERT_TRUE(helper.Wait());
  pid_t other = testsupport::StartWithPid(pid, "exec sleep 30");
  if (other < 0) GTEST_SKIP() << "the kernel does not hand out chosen process numbers here";
  base::UniqueFd fd(proctree::openPidfd(other));
  ASSERT_TRUE(s_->writeRun("tarn", RunInfo{.PID = pid, .Started = started}));
  EXPECT_FALSE(s_->RunningPID("tarn").second);
  EXPECT_FALSE(terminateStale(pid, started, 100ms));
  EXPECT_FALSE(CtrlBreakHelper(*s_, pid));
  EXPECT_TRUE(proctree::pidfdAlive(fd.get()));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(RunRecords, StartingRecords) {
  auto owner = spawn("exec sleep 30");
  const int64_t me = ::getpid();
  bool active = false;
  s_->bindOwner(me, [&](std::string_view) { return active; });
  RunInfo mine{.Starting = true};
  mine.OwnerPID = me;
  mine.OwnerStarted = processStarted(me);
  ASSERT_TRUE(s_->writeRun("tarn", mine));
  EXPECT_FALSE(s_->RunningPID("tarn").second);
  active = true;
  EXPECT_EQ(s_->RunningPID("tarn"), (std::pair<int64_t, bool>{me, true}));
  RunInfo theirs{.Starting = true};
  theirs.OwnerPID = owner.Pid();
  theirs.OwnerStarted = processStarted(owner.Pid());
  ASSERT_TRUE(s_->writeRun("tarn", theirs));
  EXPECT_EQ(s_->RunningPID("tarn"), (std::pair<int64_t, bool>{owner.Pid(), true}));
  // Neither a process id nor a starting owner: no record.
  ASSERT_TRUE(s_->writeRun("tarn", RunInfo{.Port = 5000}));
  EXPECT_FALSE(s_->ReadRun("tarn").second);
  ASSERT_TRUE(s_->writeRun("tarn", RunInfo{.Starting = true}));
  EXPECT_FALSE(s_->ReadRun("tarn").second);
  // A member of the wrong type or a time that does not read: no record.
  for (const std::string& text :
       {std::string("{\"pid\":\"") + std::to_string(owner.Pid()) + "\"}",
        "{\"pid\":" + std::to_string(owner.Pid()) + ",\"started\":\"yesterday\"}",
        "{\"pid\":" + std::to_string(owner.Pid()) + ",\"starting\":1}", std::string("{\"pid\":")}) {
    ASSERT_TRUE(base::WriteFile(s_->runFile("tarn"), text, 0600));
    EXPECT_FALSE(s_->ReadRun("tarn").second) << text;
    EXPECT_FALSE(s_->RunningPID("tarn").second) << text;
  }
  ASSERT_TRUE(
      base::WriteFile(s_->runFile("tarn"), "{\"PID\":" + std::to_string(owner.Pid()) + "}", 0600));
  EXPECT_EQ(s_->RunningPID("tarn"), (std::pair<int64_t, bool>{owner.Pid(), true}));
  s_->clearRun("tarn");
  EXPECT_FALSE(base::Lstat(s_->runFile("tarn")));
  ASSERT_TRUE(owner.SendSignal(SIGKILL));
  ASSERT_TRUE(owner.Wait());
}

// A record that cannot be removed at once (here a folder stands in its
// place) is removed by the retries once it can be; they leave off when the
// helper is active again, whose record it then is.
TEST_F(RunRecords, RemovalIsRetriedUntilItWorksOrANewRunBegins) {
  std::atomic<bool> active{false};
  s_->bindOwner(::getpid(), [&](std::string_view) { return active.load(); });
  const std::string path = s_->runFile("tarn");
  auto blockWithFolder = [&] { ASSERT_TRUE(base::MkdirAll(path, 0700)); };
  auto turnIntoFile = [&] {
    ASSERT_TRUE(base::Remove(path));
    ASSERT_TRUE(base::WriteFile(path, "{}", 0600));
  };
  auto waitUntil = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  };

  blockWithFolder();
  s_->clearRun("tarn");
  EXPECT_TRUE(s_->clearRetrying("tarn"));
  turnIntoFile();
  EXPECT_TRUE(waitUntil([&] { return !base::Lstat(path).has_value(); }));
  EXPECT_TRUE(waitUntil([&] { return !s_->clearRetrying("tarn"); }));

  blockWithFolder();
  s_->clearRun("tarn");
  EXPECT_TRUE(s_->clearRetrying("tarn"));
  active = true;
  EXPECT_TRUE(waitUntil([&] { return !s_->clearRetrying("tarn"); }));
  turnIntoFile();
  // The retries are over: the new run's record stays.
  EXPECT_TRUE(base::Lstat(path).has_value());
}

TEST_F(RunRecords, GenuineLeftoverIsEnded) {
  auto helper = spawn("exec sleep 30");
  const base::Time started = processStarted(helper.Pid());
  ASSERT_TRUE(terminateStale(helper.Pid(), started, 10s));
  EXPECT_TRUE(ended(helper.PidFd(), 10s));
  ASSERT_TRUE(helper.Wait());
}

// What the helper left running in its group is ended while the exited
// leader still holds the group's number, and never after it was reaped.
TEST(ProcGroup, ReleaseOnlyBeforeTheReap) {
  for (bool reapFirst : {false, true}) {
    SCOPED_TRACE(reapFirst ? "reaped first" : "released first");
    testsupport::TempState state;
    const std::string file = state.root() + "/child";
    auto leader = spawn("sleep 30 & echo $! > " + file + "; exit 0");
    procGroup g(leader.Pid());
    g.waitExited();
    int64_t child = 0;
    ASSERT_TRUE(base::ParseInt(base::TrimSpace(*base::ReadFile(file)), &child));
    base::UniqueFd fd(proctree::openPidfd(static_cast<pid_t>(child)));
    ASSERT_TRUE(fd.valid());
    if (reapFirst) g.reap();
    g.release();
    g.release();
    if (!reapFirst) g.reap();
    EXPECT_EQ(ended(fd.get(), reapFirst ? 300ms : 10s), !reapFirst);
    (void)proctree::sendPidfdSignal(fd.get(), SIGKILL);
  }
}

TEST(Ports, ChoosePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin_port);
  for (int pref : {0, 80, busy}) {
    auto p = ChoosePort(pref);
    ASSERT_TRUE(p);
    EXPECT_NE(*p, busy);
    EXPECT_GE(*p, 1);
  }
  auto free = ChoosePort(0);
  ASSERT_TRUE(free);
  if (*free >= 1024) {
    auto again = ChoosePort(*free);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *free);
  }
  // The listener is this process's: its own group holds it, a child's
  // group does not.
  auto [mine, why] = portOwner(busy, ::getpgrp());
  EXPECT_EQ(mine, 1) << why;
  auto other = spawn("exec sleep 30");
  auto [theirs, why2] = portOwner(busy, other.Pid());
  EXPECT_EQ(theirs, 2) << why2;
  EXPECT_EQ(why2, "a socket on the port is held by a process outside the helper");
  ASSERT_TRUE(other.SendSignal(SIGKILL));
  ASSERT_TRUE(other.Wait());
  ::close(fd);
}

TEST(Ports, SocketTableRows) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 111\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 222\n"
      "   2: 0A00000F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333\n"
      "   3: 0100007F:1F90 00000000:0000 01 00000000:00000000 00:00000000 00000000  1000 0 444\n"
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 555\n"
      "   5: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 1000 0 666\n"
      "   6: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 1000 0 777\n";
  auto rows = parseProcNetTCP(table, 8080);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].cls, 1);
  EXPECT_EQ(rows[1].cls, 2);
  EXPECT_EQ(rows[2].cls, 0);
  EXPECT_EQ(rows[3].cls, 1);
  EXPECT_EQ(rows[3].holder, 666u);
  EXPECT_EQ(rows[4].cls, 0);  // the IPv6 loopback is not counted as loopback
  EXPECT_EQ(decide(rows, {111, 666}, {}), 1);
  EXPECT_EQ(decide(rows, {111}, {666}), 2);
  EXPECT_EQ(decide(rows, {111}, {}), 0);
  EXPECT_EQ(decide({{0, 1}}, {1}, {}), 0);
  EXPECT_EQ(decide({{2, 1}}, {}, {1}), 2);
}

}  // namespace
}  // namespace quillmoor::helpers
