/*
 * Checks how the configuration folder is picked, first from the process environment alone and then
 * from an agent's own env list. Each test sets up a temporary home and a guard object that changes
 * CLAUDE_CONFIG_DIR. The environment belongs to the whole process, so the guard puts the old value
 * back when its scope ends.
 */
#include "session/transcript/claude_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

// Sets or clears CLAUDE_CONFIG_DIR for one test.
class ConfigVar {
 public:
  explicit ConfigVar(const char* value) {
    // The value is copied, since the pointer from getenv may not survive the setenv below; had_
    // tells a variable set to nothing from one that was unset.
    if (const char* old = std::getenv("CLAUDE_CONFIG_DIR")) old_ = old, had_ = true;
    if (value) {
      setenv("CLAUDE_CONFIG_DIR", value, 1);
    } else {
      unsetenv("CLAUDE_CONFIG_DIR");
    }
  }
  ~ConfigVar() {
    if (had_) {
      setenv("CLAUDE_CONFIG_DIR", old_.c_str(), 1);
    } else {
      unsetenv("CLAUDE_CONFIG_DIR");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(ClaudeHome, FromEnvironment) {
  testsupport::TempState state;
  {
    ConfigVar v(nullptr);
    EXPECT_EQ(claudeHome(), state.home() + "/.claude");
  }
  {
    ConfigVar v("");
    EXPECT_EQ(claudeHome(), state.home() + "/.claude");
  }
  {
    ConfigVar v("/elsewhere/claude");
    EXPECT_EQ(claudeHome(), "/elsewhere/claude");
  }
  {
    ConfigVar v(nullptr);
    // HOME is put back by hand before the expanded state goes out of scope.
    std::string home = state.home();
    unsetenv("HOME");
    EXPECT_EQ(claudeHome(), "");
    setenv("HOME", home.c_str(), 1);
  }
}

TEST(ClaudeHomeFor, LastSettingEntryDecides) {
  testsupport::TempState state;
  ConfigVar v("/from/env");
  const std::string home = state.home() + "/.claude";
  // Names must match whole and in case. A last entry with an empty value gives the home folder,
  // not /from/env.
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, "/from/env"},
      {{"OTHER=1", "CLAUDE_CONFIG_DIRX=/no"}, "/from/env"},
      {{"CLAUDE_CONFIG_DIR=/a"}, "/a"},
      {{"CLAUDE_CONFIG_DIR=/a", "X=1", "CLAUDE_CONFIG_DIR=/b"}, "/b"},
      {{"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR="}, home},
      {{"claude_config_dir=/lower"}, "/from/env"},
  };
  for (const auto& c : cases) {
    agent::Spec spec;
    spec.Env = c.env;
    EXPECT_EQ(ClaudeHomeFor(spec), c.want) << testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace quillmoor::session::transcript
