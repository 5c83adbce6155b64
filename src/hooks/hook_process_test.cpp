// The hook and status-line commands as Claude Code runs them: the built
// executable, its standard streams and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "hooks/api.h"
#include "net/http.h"
#include "proctree/process.h"
#include "testsupport/temp_state.h"

namespace quillmoor::hooks {
namespace {

// The status stays -1 when the pipes or the spawn fail or when a signal ended the process, so a
// comparison with an expected exit status fails in those cases too.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Empty when QM_BUILD_DIR is unset; SetUp turns that into a skipped test instead of a failed one.
std::string exe() {
  const char* dir = std::getenv("QM_BUILD_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/quillmoor";
}

// Runs the executable with input on standard input and collects both output
// streams (each read on its own thread, so neither pipe fills up).
Ran run(const std::vector<std::string>& args, const std::string& input) {
  Ran r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the executed program. If it inherited in[1], it
  // would hold its own input open and never see the end of it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return r;
  }
  std::vector<std::string> argv = {exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  proctree::Command cmd{.path = exe(), .args = argv};
  cmd.stdin_fd = in[0];
  cmd.stdout_fd = out[1];
  cmd.stderr_fd = err[1];
  // The closes after the spawn drop this process's copies of the child's ends. While out[1] or
  // err[1] stayed open here, read would not return 0 and the drain threads would not finish.
  auto proc = proctree::Spawn(cmd);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  {
    // Each thread fills its own string, and both are joined at the end of this block, so r is
    // complete before it is returned.
    std::jthread a(drain, out[0], &r.out);
    std::jthread b(drain, err[0], &r.err);
    (void)::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // The wait comes after in[1] is closed, because a command that reads its input to the end
    // would otherwise not exit.
    if (proc) {
      auto st = proc->Wait();
      if (st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
    }
  }
  return r;
}

class HookProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (exe().empty() || ::access(exe().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the built quillmoor is not at $QM_BUILD_DIR";
    }
  }
  testsupport::TempState state_;
  net::IoPool pool_{2};
};

TEST_F(HookProcessTest, DeadEndpointGivesExitZeroAndNoOutput) {
  // The server is started only to get a well-formed endpoint and is closed before the run, so the
  // command finds nobody behind the address.
  auto srv = Server::Serve(pool_, nullptr);
  ASSERT_TRUE(srv.has_value());
  std::string endpoint = (*srv)->Endpoint();
  ASSERT_TRUE((*srv)->Close().has_value());
  srv->reset();
  Ran r = run({"hook", "--endpoint", endpoint, "--session", "p1", "--event", "PreToolUse"},
              R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quillmoor hook: ")) << r.err;
}

TEST_F(HookProcessTest, AllowedToolCallPrintsTheDecision) {
  auto srv = Server::Serve(pool_, nullptr);
  ASSERT_TRUE(srv.has_value());
  // The handler may run on another thread than the test body, so both sides take the lock around
  // seenLaunch.
  std::mutex mu;
  std::string seenLaunch;
  (*srv)->SetHookHandler([&](const Event& ev) {
    std::lock_guard lock(mu);
    seenLaunch = ev.Launch;
  });
  (*srv)->SetReviewHandler([](const std::string&, const Event& ev) {
    // The answer depends on the tool, so "allow" in the output also shows that the tool name
    // reached the handler.
    return ReviewDecision{ev.Tool == "Read", "reading is safe"};
  });
  ::setenv("QUILLMOOR_TOKEN", (*srv)->Token().c_str(), 1);
  ::setenv("QUILLMOOR_LAUNCH", "L3", 1);
  // The child inherits the token and launch from this process's environment. Both are unset right
  // after the run so that later tests do not see them.
  Ran r =
      run({"hook", "--endpoint", (*srv)->Endpoint(), "--session", "p1", "--event", "PreToolUse"},
          R"({"tool_name":"Read","tool_input":{"file_path":"/a"}})");
  ::unsetenv("QUILLMOOR_TOKEN");
  ::unsetenv("QUILLMOOR_LAUNCH");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The output is compared as exact text, so the key order and the missing final newline are part
  // of what is expected.
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"reading is safe"}})");
  std::lock_guard lock(mu);
  EXPECT_EQ(seenLaunch, "L3");
}

// Claude Code may stop reading before the answer is written: the command
// still ends with status 0, not by the broken pipe's signal (which a child
// of Node starts with at its default).
TEST_F(HookProcessTest, AReaderThatWentAwayStillGivesExitZero) {
  auto srv = Server::Serve(pool_, nullptr);
  ASSERT_TRUE(srv.has_value());
  (*srv)->SetReviewHandler([](const std::string&, const Event&) {
    return ReviewDecision{true, "reading is safe"};
  });
  // The pipes are built by hand because run() keeps a reader on the output until the command ends.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody reads the answer
  ::setenv("QUILLMOOR_TOKEN", (*srv)->Token().c_str(), 1);
  proctree::Command cmd{.path = exe(),
                        .args = {exe(), "hook", "--endpoint", (*srv)->Endpoint(), "--session", "p1",
                                 "--event", "PreToolUse"}};
  cmd.stdin_fd = in[0];
  cmd.stdout_fd = out[1];
  auto proc = proctree::Spawn(cmd);
  ::unsetenv("QUILLMOOR_TOKEN");
  ::close(in[0]);
  ::close(out[1]);
  const std::string input = R"({"tool_name":"Read","tool_input":{"file_path":"/a"}})";
  (void)::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ASSERT_TRUE(proc.has_value());
  auto st = proc->Wait();
  ASSERT_TRUE(st.has_value());
  // A death by SIGPIPE would make WIFEXITED false, and the message then names the signal.
  EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// Status 7 is none of the command's own codes (0, 1, 2, 255), so it can only come from the user's
// command.
TEST_F(HookProcessTest, StatuslinePassesTheUserCommandsStatusOn) {
  // "printf hi; exit 7" in URL-safe base64 without padding.
  Ran r = run({"statusline", "-then", "cHJpbnRmIGhpOyBleGl0IDc"}, "{}");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "hi");
  r = run({"statusline", "-h"}, "");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace quillmoor::hooks
