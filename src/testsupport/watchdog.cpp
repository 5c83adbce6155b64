// A test that is still running long after any test should have ended prints
// where every thread of its program stands, then aborts. A hang on a build
// machine then shows its place in the log instead of only a timeout.
//
// Every test program links this file (see CMakeLists.txt); the limit is per
// test, so a whole program run at once (as under ThreadSanitizer) is not cut
// short. QM_TEST_WATCHDOG_SECONDS sets the limit; 0 turns the watchdog off.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

extern "C" {
int qm_test_watchdog_anchor = 0;
}

namespace {

using Clock = std::chrono::steady_clock;

struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  Clock::time_point deadline;
  std::string name;
  bool started = false;
};

// Left to the end of the process on purpose: the watching thread may still be
// waiting on it while static objects are destroyed.
WatchState* const g_watchdog_state = new WatchState;

void PrintEveryThreadsStack() {
  std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb",  "-p",  pid.c_str(), "-batch", "-nx", "-ex",
                        "thread apply all bt 30", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "watchdog: gdb could not be started, no stacks to show\n");
    return;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void WatchdogLoop(long seconds) {
  std::unique_lock<std::mutex> lk(g_watchdog_state->mu);
  for (;;) {
    if (!g_watchdog_state->running) {
      g_watchdog_state->cv.wait(lk);
      continue;
    }
    if (g_watchdog_state->cv.wait_until(lk, g_watchdog_state->deadline) == std::cv_status::no_timeout) continue;
    if (!g_watchdog_state->running || Clock::now() < g_watchdog_state->deadline) continue;
    std::string name = g_watchdog_state->name;
    lk.unlock();  // the stacks should show where the test stands, not this lock
    std::fprintf(stderr, "\nwatchdog: %s has run for %ld s; the stacks of every thread follow\n",
                 name.c_str(), seconds);
    std::fflush(stderr);
    PrintEveryThreadsStack();
    std::abort();
  }
}

class WatchdogListener : public testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(long seconds) : seconds_(seconds) {}

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lk(g_watchdog_state->mu);
    if (!g_watchdog_state->started) {
      g_watchdog_state->started = true;
      std::thread(WatchdogLoop, seconds_).detach();
    }
    g_watchdog_state->running = true;
    g_watchdog_state->deadline = Clock::now() + std::chrono::seconds(seconds_);
    g_watchdog_state->name = std::string(info.test_suite_name()) + "." + info.name();
    g_watchdog_state->cv.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lk(g_watchdog_state->mu);
    g_watchdog_state->running = false;
    g_watchdog_state->cv.notify_all();
  }

 private:
  long seconds_;
};

long WatchdogSeconds() {
  const char* env = std::getenv("QM_TEST_WATCHDOG_SECONDS");
  if (env == nullptr || *env == '\0') return 480;  // below ctest's per-test limit
  return std::atol(env);
}

const bool g_watchdog_registered = [] {
  long seconds = WatchdogSeconds();
  if (seconds > 0) {
    testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(seconds));
  }
  return true;
}();

}  // namespace
