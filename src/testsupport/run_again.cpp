#include "testsupport/run_again.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/fs.h"

extern char** environ;

namespace quillmoor::testsupport {
namespace {

// Names the test a fresh run is for; the test acts only under its own name.
constexpr std::string_view kChildVar = "QM_TEST_CHILD";

// Inherited variables that would change what the child runs or where it
// reports (a sharded parent would have the child run a share of one test,
// possibly none, and a report file of the parent's would be overwritten),
// and the two SpawnTest sets afresh.
bool Dropped(std::string_view entry) {
  for (std::string_view name : {kChildVar, std::string_view("GTEST_TOTAL_SHARDS"),
                                std::string_view("GTEST_SHARD_INDEX"),
                                std::string_view("GTEST_SHARD_STATUS_FILE"),
                                std::string_view("GTEST_OUTPUT"),
                                std::string_view("QM_TEST_WATCHDOG_SECONDS")}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

std::string CurrentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

pid_t SpawnTest(const std::string& test, const std::vector<std::string>& env,
                const std::vector<ChildFd>& fds) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e)) vars.emplace_back(*e);
  }
  vars.push_back(std::string(kChildVar) + "=" + test);
  // The child's own watchdog shows its stacks before WaitSpawned gives up.
  vars.push_back("QM_TEST_WATCHDOG_SECONDS=120");
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};

  // Each descriptor first goes to a number above any the child is given, so
  // that placing one cannot overwrite another not yet placed. The copies are
  // close-on-exec; the child keeps only the placed ones.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> lifted;
  for (const ChildFd& fd : fds) {
    int high = ::fcntl(fd.parent, F_DUPFD_CLOEXEC, 1000);
    if (high < 0) {
      ADD_FAILURE() << "descriptor " << fd.parent << " for " << test
                    << " could not be copied: " << std::strerror(errno);
      for (int l : lifted) ::close(l);
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    lifted.push_back(high);
    posix_spawn_file_actions_adddup2(&actions, high, fd.child);
  }
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (int l : lifted) ::close(l);
  if (err != 0) {
    ADD_FAILURE() << "this test program could not be started again for " << test << ": "
                  << std::strerror(err);
    return -1;
  }
  return pid;
}

bool InSpawnedTest() {
  const std::string want = base::Getenv(kChildVar.data());
  return !want.empty() && want == CurrentTest();
}

int WaitSpawned(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waiting for child " << pid << ": " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "child " << pid << " (a fresh run of this test program) had not ended after "
                    << bound.count() << " s; it is killed";
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string HowItEnded(int status) {
  if (status == -1) return "not waited for";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

::testing::AssertionResult ExitedCleanly(int status) {
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the child " << HowItEnded(status);
}

}  // namespace quillmoor::testsupport
