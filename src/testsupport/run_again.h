// Running one test of this test program as a fresh process, for tests that
// need a second process. A fork of the test program would copy the locks its
// other threads (gtest's, the sanitizers', the program's own) hold at that
// moment, and the copy could wait on one of them for good; a fresh program
// starts with none.
//
//   TEST(Writer, Child) {
//     if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "run by Writer.Race";
//     ... act on base::Getenv("QM_WRITER_DIR") ...
//   }
//   TEST(Writer, Race) {
//     pid_t pid = testsupport::SpawnTest("Writer.Child", {"QM_WRITER_DIR=" + dir});
//     ...
//     EXPECT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(pid)));
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmoor::testsupport {

// A descriptor handed to the child: this process's `parent` is the child's
// `child` (3 and up; 0 to 2 are the child's standard ones).
struct ChildFd {
  int parent;
  int child;
};

// Starts this test program again running only the test `test` ("Suite.Name"),
// with this process's environment, `env` ("NAME=value") added, and `fds`
// handed over. Answers the child's pid, or -1 (and a test failure) when it
// could not be started. The caller waits for it (WaitSpawned).
pid_t SpawnTest(const std::string& test, const std::vector<std::string>& env = {},
                const std::vector<ChildFd>& fds = {});

// True only in the test a SpawnTest started; that test acts only then, and
// skips itself in an ordinary run of the program.
bool InSpawnedTest();

// Waits for the child's end and answers its wait status. A child still
// running after `bound` is killed, and the test fails saying so.
int WaitSpawned(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(150));

// How a child ended, from its wait status: "exited with 1", "killed by signal 9".
std::string HowItEnded(int status);

// Whether a wait status is a clean exit, and if not, how the child ended.
::testing::AssertionResult ExitedCleanly(int status);

}  // namespace quillmoor::testsupport
