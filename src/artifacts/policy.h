// Which folders may never be served to a paired device as an artifact root:
// the file-system root, homes and what lies above them, other users' homes,
// the folders that hold every program's settings, system folders, cloud
// folders over the user's own, and anything named as, or lying inside, a
// place that keeps secrets. The judgement reads the environment, the user id
// and the password file only through GuardEnv, so tests give their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmoor::artifacts {

struct GuardEnv {
  // The variable's value; false when it is unset.
  std::function<bool(std::string_view name, std::string* value)> lookup;
  int uid = -1;  // negative: no known user, the ownership test is skipped
  std::string passwd;
  std::function<std::string()> profile;  // the platform's profile folder (none here)
};

// The process environment, the real user id and /etc/passwd.
GuardEnv osGuardEnv();

// Empty when root (absolute, links resolved) may be served; otherwise a short
// sentence saying what the folder is.
std::string forbiddenRoot(const std::string& root, const GuardEnv& env);

// The same with the walk of each home held to budget entries (for tests of
// the bound; forbiddenRoot uses 200,000).
std::string forbiddenRootWithBudget(const std::string& root, const GuardEnv& env, long budget);

// The home of uid in a password file's text (the first line with more than
// five fields whose third is uid and whose sixth is not empty); empty if none.
std::string parsePasswd(std::string_view text, int uid);

}  // namespace quillmoor::artifacts
