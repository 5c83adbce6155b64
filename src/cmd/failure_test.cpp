/*
 * Checks that tokens and registered secrets do not survive into text or the log, and which values
 * switch an environment variable on.
 */
#include "cmd/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MaskToken, EveryFormOfTheTokenBecomesAnEllipsis) {
  EXPECT_EQ(MaskToken("GET http://h/health?t=abc123: refused abc123", "abc123"),
            "GET http://h/health?t=…: refused …");
  // Raw, query-escaped and path-escaped, in that order: the blank becomes `+` or `%20`, and the
  // plus sign becomes `%2B` or stays.
  EXPECT_EQ(MaskToken("a b+c a+b%2Bc a%20b+c", "a b+c"), "… … …");
  // With no token there is nothing to look for, so the text comes back as it was.
  EXPECT_EQ(MaskToken("nothing to hide", ""), "nothing to hide");
}

TEST(LogError, NeverWritesARegisteredSecret) {
  testsupport::TempState state;
  RegisterSecret("0123456789abcdef0123456789abcdef0123456789abcdef");
  std::string path = LogError(
      "the quillmoor already running would not give a window a way in (boom); open this URL "
      "manually:\n  http://127.0.0.1:1/?t=0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_EQ(path, state.StateDir() + "/error.log");
  auto log = base::ReadFile(path);
  ASSERT_TRUE(log);
  // Looks for 32 of the secret's 48 characters, so a leftover piece of that length is caught too.
  EXPECT_THAT(*log, Not(HasSubstr("0123456789abcdef0123456789abcdef")));
  EXPECT_THAT(*log, HasSubstr("manually:\n  http://127.0.0.1:1/?t=…\n"));
}

TEST(EnvBool, OnlyOneAndTrueInAnyCase) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {" TRUE ", true},
                                         {"True", true},
                                         {"yes", false},
                                         {"0", false},
                                         {"", false}}) {
    ::setenv("QM_TEST_SWITCH", c.value, 1);
    EXPECT_EQ(EnvBool("QM_TEST_SWITCH"), c.want) << c.value;
  }
  ::unsetenv("QM_TEST_SWITCH");
  // An unset variable counts as off, just like the empty value above.
  EXPECT_FALSE(EnvBool("QM_TEST_SWITCH"));
}

}  // namespace
}  // namespace quillmoor::cmd
