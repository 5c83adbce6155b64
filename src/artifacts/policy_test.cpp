/*
 * Checks the verdicts of forbiddenRoot and the parsing of password files against surroundings made
 * up for each test. The fixture keeps a temporary home, a map of variables and a password file; a
 * test changes these and calls env(), which packs them into the GuardEnv handed to the judgement.
 * Verdicts are compared as whole sentences, an empty one meaning that the folder may be served.
 * The password parser is tested apart, on text alone.
 */
#include "artifacts/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::artifacts {
namespace {

// gtest builds a new fixture for each test, so a variable set or erased in one does not reach the
// next.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = state_.home();
    // The capital makes the table's ALICE and alice folders under /mnt/c/Users match only when
    // case is ignored.
    vars_["USER"] = "Alice";
    // No line for this user: the home is HOME alone.
    passwd_ = state_.WriteFile("passwd", "daemon:x:99998:1:daemon:/usr/sbin:/bin/sh\n");
  }
  // The lookup reads vars_ through this, so later changes to the map still show, but passwd_ is
  // copied here: a test that swaps the password file must do so before calling env().
  GuardEnv env() {
    GuardEnv g;
    g.lookup = [this](std::string_view name, std::string* v) {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return false;
      *v = it->second;
      return true;
    };
    g.uid = static_cast<int>(::getuid());
    g.passwd = passwd_;
    g.profile = [] { return std::string(); };
    return g;
  }
  std::string mk(const std::string& rel) {
    std::string p = state_.home() + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(p, 0700));
    return p;
  }

  testsupport::TempState state_;
  std::map<std::string, std::string> vars_;
  // The path of the password file, not its text.
  std::string passwd_;
};

// Several rows mark a border: .config is refused but .config/nvim allowed, /opt is refused but
// /opt/some-project-qm allowed. Most rows name folders that the test does not make.
TEST_F(PolicyTest, VerdictTable) {
  std::string home = state_.home();
  mk(".config/nvim");
  mk("Documents");
  mk("proj/src");
  struct Case {
    std::string root, verdict;
  } cases[] = {
      {"/", "a filesystem or drive root"},
      {"/home", "a folder that holds homes or drives"},
      {"/mnt", "a folder that holds homes or drives"},
      {"/Users", "a folder that holds homes or drives"},
      {"/mnt/c", "a mounted drive"},
      {"/mnt/c/Users", "a folder that holds homes"},
      {"/home/somebody-else-qm/proj",
       "another user's home directory, or one this process does not know as its own"},
      {"/mnt/c/Users/bob/proj",
       "another user's home directory, or one this process does not know as its own"},
      {"/mnt/c/Users/ALICE", "the home directory itself"},
      {"/mnt/c/Users/alice/work", ""},
      {"/mnt/c/Users/alice/.config", "a folder that holds every program's settings (.config)"},
      {"/mnt/c/Users/alice/documents", "a folder that holds every program's settings (Documents)"},
      {"/mnt/c/Users/alice/.config/nvim", ""},
      {"/mnt/c/Users/alice/OneDrive - Work", "a cloud folder that holds the user's folders"},
      {"/mnt/c/Users/alice/OneDrive/Documents",
       "a folder that holds every program's settings (Documents)"},
      {"/mnt/c/Users/alice/OneDrive/proj", ""},
      {home, "the home directory or a folder above it"},
      {base::DirName(home), "the home directory or a folder above it"},
      {home + "/.config", "a folder that holds every program's settings (.config)"},
      {home + "/Documents", "a folder that holds every program's settings (Documents)"},
      {home + "/.config/nvim", ""},
      {home + "/proj", ""},
      {home + "/proj/src", ""},
      {home + "/proj/secrets", "a folder that is itself named as a secret (secrets)"},
      {home + "/proj/.ssh/keys", "a folder that is itself named as a secret (.ssh)"},
      {home + "/.config/gh", "a folder that keeps secrets (.config/gh)"},
      {"/opt", "a system folder"},
      {"/srv", "a system folder"},
      {"/var", "a system folder"},
      {"/var/tmp", "a system folder"},
      // The test's home lies under /tmp, which is above a home here.
      {"/tmp", "the home directory or a folder above it"},
      {"/usr/local", "a system folder"},
      {"/opt/some-project-qm", ""},
      {"/tmp/some-project-qm", ""},
      {"/etc", "a system folder"},
      {"/etc/ssl", "a system folder"},
      {"/usr/share/doc", "a system folder"},
      {"/proc/self", "a system folder"},
      {"/root", "a system folder"},
  };
  auto g = env();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(forbiddenRoot(c.root, g), c.verdict);
  }
}

// The two kinds of variable reach differently: the folder XDG_STATE_HOME names is refused while a
// folder inside it is allowed, but SystemRoot refuses what lies inside it too.
TEST_F(PolicyTest, SettingsVariableAndSystemVariable) {
  std::string state = mk("state-folder");
  std::string sys = mk("windows");
  vars_["XDG_STATE_HOME"] = state;
  vars_["SystemRoot"] = sys;
  // A relative value names no fixed folder, so the verdicts below must come out as if it were
  // unset.
  vars_["ProgramData"] = "relative/ignored";
  auto g = env();
  EXPECT_EQ(forbiddenRoot(state, g), "a folder that holds every program's settings");
  EXPECT_EQ(forbiddenRoot(sys + "/inside", g), "a system folder");
  EXPECT_EQ(forbiddenRoot(state + "/inside", g), "");
}

TEST_F(PolicyTest, SecretReachedThroughALinkInTheHome) {
  // ~/.aws is a link to a folder whose names say nothing; the walk of the
  // home still finds that the root lies inside ~/.aws/credentials.
  std::string away = state_.root() + "/plain";
  ASSERT_TRUE(base::MkdirAll(away + "/credentials/sub", 0700));
  ASSERT_EQ(::symlink(away.c_str(), (state_.home() + "/.aws").c_str()), 0);
  auto g = env();
  // The verdict names the place in the home that leads there, not the folder's own path.
  EXPECT_EQ(forbiddenRoot(away + "/credentials/sub", g), "a folder that keeps secrets (.aws)");
  // A folder on the way to secrets is walked into: ~/.config/gh is a link.
  std::string away2 = state_.root() + "/plain2";
  ASSERT_TRUE(base::MkdirAll(away2 + "/sub", 0700));
  mk(".config");
  ASSERT_EQ(::symlink(away2.c_str(), (state_.home() + "/.config/gh").c_str()), 0);
  EXPECT_EQ(forbiddenRoot(away2 + "/sub", g), "a folder that keeps secrets (.config/gh)");
  // No link in the home leads here, so the walk must not refuse it.
  EXPECT_EQ(forbiddenRoot(state_.root() + "/elsewhere", g), "");
}

// The home holds at least four entries, .config and its a, b and c, so a budget of 2 runs out. The
// root is then refused, because a walk cut short cannot show that no secret place leads to it.
TEST_F(PolicyTest, HomeTooLargeToWalk) {
  mk(".config/a");
  mk(".config/b");
  mk(".config/c");
  auto g = env();
  std::string root = state_.root() + "/proj";
  EXPECT_EQ(forbiddenRootWithBudget(root, g, 2),
            "a home folder with too many entries to look through for secrets");
  EXPECT_EQ(forbiddenRootWithBudget(root, g, 200'000), "");
}

// With HOME erased and no password line for this user, no home is known and ordinary folders are
// refused. The file-system root keeps its own verdict, which needs no home.
TEST_F(PolicyTest, NoHomeRefusesEverything) {
  vars_.erase("HOME");
  auto g = env();
  for (std::string root : {state_.root() + "/proj", std::string("/opt/x")}) {
    EXPECT_EQ(forbiddenRoot(root, g),
              "no home directory could be found, so a root cannot be judged");
  }
  EXPECT_EQ(forbiddenRoot("/", g), "a filesystem or drive root");
}

TEST_F(PolicyTest, HomeFromThePasswordFileAndOwnership) {
  vars_.erase("HOME");
  int uid = static_cast<int>(::getuid());
  // The home is the sixth and last field here, so the spaces and carriage return after it must be
  // trimmed before it can match.
  std::string line = "me:x:" + std::to_string(uid) + ":0:Me:" + state_.home() + "  \r";
  // The first line has too few fields and the second belongs to another uid; both must be passed
  // over to reach the third.
  passwd_ =
      state_.WriteFile("passwd2", "broken\nother:x:99999:0::/nowhere:/bin/sh\n" + line + "\n");
  auto g = env();
  EXPECT_EQ(forbiddenRoot(state_.home(), g), "the home directory or a folder above it");
  EXPECT_EQ(forbiddenRoot(state_.home() + "/proj", g), "");
  // A home another user owns is not taken as this user's.
  g.uid = uid + 12345;
  EXPECT_EQ(forbiddenRoot(state_.home() + "/proj", g),
            "no home directory could be found, so a root cannot be judged");
}

// In the second row a's home is empty, so the search goes on to b, who has the same uid. The row
// with uid 10000 shows that the whole field is compared, not just its first digits.
TEST(Passwd, Parse) {
  struct Case {
    std::string text;
    int uid;
    std::string home;
  } cases[] = {
      {"a:x:1000:1000:A:/home/a:/bin/sh\n", 1000, "/home/a"},
      {"a:x:1000:1000:A::/bin/sh\nb:x:1000:1:B:/home/b:/bin/sh", 1000, "/home/b"},
      {"a:x:1000:1000:A:/home/a\r\n", 1000, "/home/a"},
      {"a:x:1000:1000:/home/a\n", 1000, ""},  // five fields only
      {"a:x:10000:1000:A:/home/a:/bin/sh\n", 1000, ""},
      {"a:x:1000:1000:A: /home/a :/bin/sh \t\r\n", 1000, "/home/a"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePasswd(c.text, c.uid), c.home) << c.text;
}

}  // namespace
}  // namespace quillmoor::artifacts
