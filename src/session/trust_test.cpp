/*
 * Checks the trust lookup against real folders, real git repositories and a configuration file in
 * a temporary home. A test builds its folders, writes the answers with Trust, then asks IsTrusted
 * or one of the helpers beneath it. The cases go from plain folders through repositories and
 * linked worktrees to network mounts and the reading of the configuration itself. The environment
 * and the working folder belong to the whole process, so a test that changes them has to put them
 * back.
 */
#include "session/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session {
namespace {

// Runs a shell line for fixture setup (real git in the temporary folder).
void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

// Identity and default branch are given on the command line, so commits work on a machine without
// git settings. Git's messages are discarded, but sh still notices a failure by the exit status.
std::string git(const std::string& args) {
  return "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -c "
         "advice.detachedHead=0 " +
         args + " >/dev/null 2>&1";
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // had_ is kept apart from saved_ so that TearDown can tell a variable set to an empty text
    // from one that was not set.
    if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) saved_ = v, had_ = true;
    // With the variable gone, configPath falls back to the home folder, where Trust writes. Left
    // set, it would lead the tests to the configuration of whoever runs them.
    unsetenv("CLAUDE_CONFIG_DIR");
    root_ = state_.root() + "/w";
    ASSERT_TRUE(base::MkdirAll(root_, 0755).has_value());
  }
  void TearDown() override {
    if (had_) {
      setenv("CLAUDE_CONFIG_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("CLAUDE_CONFIG_DIR");
    }
  }
  // Records the given folders' trust answers in ~/.claude.json.
  void Trust(const std::vector<std::pair<std::string, base::Json>>& answers) {
    // The whole file is rewritten, so a second call withdraws the answers of the first. Several
    // tests rely on this to move trust from one folder to another.
    base::Json projects = base::Json::object();
    for (const auto& [dir, v] : answers) projects[dir] = {{"hasTrustDialogAccepted", v}};
    base::Json cfg = {{"numStartups", 3}, {"projects", projects}};
    ASSERT_TRUE(base::WriteFile(state_.home() + "/.claude.json", base::Marshal(cfg)).has_value());
  }
  // A repository with one commit at root_/repo.
  std::string Repo() {
    std::string repo = root_ + "/repo";
    sh(git("init -q " + repo));
    // The empty commit gives "worktree add" and "clone" something to work from.
    sh(git("-C " + repo + " commit -q --allow-empty -m one"));
    return repo;
  }
  std::string Dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(p, 0755).has_value());
    return p;
  }

  testsupport::TempState state_;
  std::string root_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(TrustTest, AgentsThatAskNothingAreTrustedEverywhere) {
  agent::Spec asks, silent;
  asks.Caps.Trust = true;
  EXPECT_TRUE(TrustedFor(root_, silent));
  EXPECT_FALSE(TrustedFor(root_, asks));  // no configuration at all
  Trust({{root_, true}});
  EXPECT_TRUE(TrustedFor(root_, asks));
}

TEST_F(TrustTest, InsideARepositoryUpToItsRoot) {
  std::string repo = Repo();
  std::string deep = Dir("repo/a/b");
  Trust({{repo, true}});
  EXPECT_TRUE(IsTrusted(deep));
  Trust({{root_, true}});  // above the repository root
  EXPECT_FALSE(IsTrusted(deep));
  // Trust reaches down from repo/a to repo/a/b but not up, so the repository root stays untrusted.
  Trust({{repo + "/a", true}});
  EXPECT_TRUE(IsTrusted(deep));
  EXPECT_FALSE(IsTrusted(repo));
}

TEST_F(TrustTest, OutsideARepositoryAnyAncestor) {
  std::string deep = Dir("plain/x/y");
  Trust({{root_ + "/plain", true}});
  EXPECT_TRUE(IsTrusted(deep));
  // No repository root ends the climb here, so it goes on to the top of the file system.
  Trust({{"/", true}});
  EXPECT_TRUE(IsTrusted(deep));
  Trust({{root_ + "/other", true}});
  EXPECT_FALSE(IsTrusted(deep));
}

TEST_F(TrustTest, OnlyTheBooleanTrueCounts) {
  std::string dir = Dir("plain");
  // A text, a number, false and null: none of them may pass for true by conversion.
  for (const base::Json& v : {base::Json("true"), base::Json(1), base::Json(false), base::Json()}) {
    Trust({{dir, v}});
    EXPECT_FALSE(IsTrusted(dir)) << v.dump();
  }
  // Here the folder's entry is a text instead of an object, and further down projects is an array.
  // Both have to read as "not trusted" and not as a failure.
  ASSERT_TRUE(
      base::WriteFile(state_.home() + "/.claude.json", R"({"projects": {")" + dir + R"(": "yes"}})")
          .has_value());
  EXPECT_FALSE(IsTrusted(dir));
  ASSERT_TRUE(base::WriteFile(state_.home() + "/.claude.json", R"({"projects": []})").has_value());
  EXPECT_FALSE(IsTrusted(dir));
}

TEST_F(TrustTest, LinkedWorktreeOfATrustedCheckout) {
  std::string repo = Repo();
  std::string wt = root_ + "/wt";
  // Git writes two pointers: wt/.git names a folder under repo/.git/worktrees, and the gitdir file
  // in that folder names wt/.git.
  sh(git("-C " + repo + " worktree add -q " + wt));
  Trust({{repo, true}});
  EXPECT_TRUE(IsTrusted(wt));
  EXPECT_EQ(canonicalRoot(wt), repo);

  // When the worktree's git folder points back somewhere else, the link is
  // not believed, but the worktree's own record still counts.
  ASSERT_TRUE(
      base::WriteFile(repo + "/.git/worktrees/wt/gitdir", root_ + "/elsewhere/.git\n").has_value());
  EXPECT_FALSE(IsTrusted(wt));
  Trust({{repo, true}, {wt, true}});
  EXPECT_TRUE(IsTrusted(wt));
}

TEST_F(TrustTest, PointerFileThatIsALinkIsNotFollowed) {
  std::string repo = Repo();
  std::string wt = root_ + "/wt";
  sh(git("-C " + repo + " worktree add -q " + wt));
  ASSERT_EQ(::rename((wt + "/.git").c_str(), (root_ + "/pointer").c_str()), 0);
  // The pointer's text is unchanged and can still be reached; it differs just in being a symbolic
  // link, which readPointer refuses. The worktree then stands for itself, and the repository's
  // answer does not carry over.
  ASSERT_EQ(::symlink((root_ + "/pointer").c_str(), (wt + "/.git").c_str()), 0);
  EXPECT_EQ(canonicalRoot(wt), wt);
  Trust({{repo, true}});
  EXPECT_FALSE(IsTrusted(wt));
}

TEST_F(TrustTest, WorktreeOfABareRepository) {
  std::string repo = Repo();
  std::string bare = root_ + "/bare.git";
  // A bare repository has no .git folder inside, so its own folder is the key to record.
  sh(git("clone -q --bare " + repo + " " + bare));
  std::string wt = root_ + "/wtb";
  sh(git("-C " + bare + " worktree add -q " + wt));
  EXPECT_EQ(canonicalRoot(wt), bare);
  Trust({{bare, true}});
  EXPECT_TRUE(IsTrusted(wt));
}

// The whole first component is compared, so /netx does not match. Doubled leading slashes do not
// hide it, and a relative path does not match.
TEST(NetworkPath, FirstComponentOnly) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/net/host/x", true}, {"/Network/x", true}, {"/NET", true},
      {"//net/x", true},     {"/home/net", false}, {"net/x", false},
      {"", false},           {"/netx/y", false},   {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(networkPath(c.path), c.want) << c.path;
}

TEST_F(TrustTest, LinksToNetworkMountsAndLongChains) {
  std::string real = Dir("real");
  ASSERT_EQ(::symlink("/net/host/share", (root_ + "/tonet").c_str()), 0);
  EXPECT_FALSE(staysLocal(root_ + "/tonet/sub"));
  // Both spellings are recorded as trusted, so the refusal comes from the network rule and not
  // from a missing answer.
  Trust({{root_ + "/tonet/sub", true}, {"/net/host/share/sub", true}});
  EXPECT_FALSE(IsTrusted(root_ + "/tonet/sub"));

  // A chain of n links ending in the real folder: 39 are followed, 40 are not.
  auto chain = [&](const std::string& name, int n) {
    std::string next = real;
    // Built from the far end: link n points at the real folder, and link 1, which is returned, is
    // n links away from it.
    for (int i = n; i >= 1; --i) {
      std::string link = root_ + "/" + name + std::to_string(i);
      EXPECT_EQ(::symlink(next.c_str(), link.c_str()), 0);
      next = link;
    }
    return next;
  };
  EXPECT_TRUE(staysLocal(chain("a", 39)));
  EXPECT_FALSE(staysLocal(chain("b", 40)));
  EXPECT_TRUE(staysLocal(root_ + "/missing/deeper"));
  EXPECT_FALSE(staysLocal("relative/path"));
}

TEST_F(TrustTest, ReadingTheConfiguration) {
  EXPECT_TRUE(readClaudeConfig().value().empty());  // no file: an empty object
  std::string path = state_.home() + "/.claude.json";
  ASSERT_TRUE(base::WriteFile(path, "null").has_value());
  EXPECT_TRUE(readClaudeConfig().value().empty());
  ASSERT_TRUE(base::WriteFile(path, "{bad").has_value());
  auto bad = readClaudeConfig();
  ASSERT_FALSE(bad.has_value());
  // The text after the prefix depends on the parser, so just the start is compared.
  EXPECT_EQ(bad.error().Text().rfind("the Claude configuration could not be read: ", 0), 0u);

  // The file in the home folder still holds the broken text, so the trusted answer below has to
  // come from this folder's file.
  std::string cfg = Dir("cfg");
  setenv("CLAUDE_CONFIG_DIR", cfg.c_str(), 1);
  EXPECT_EQ(configPath(), cfg + "/.claude.json");
  std::string plain = Dir("plain");
  ASSERT_TRUE(base::WriteFile(cfg + "/.claude.json", R"({"projects":{")" + plain +
                                                         R"(":{"hasTrustDialogAccepted":true}}})")
                  .has_value());
  EXPECT_TRUE(IsTrusted(plain));

  unsetenv("CLAUDE_CONFIG_DIR");
  std::string home = state_.home();
  unsetenv("HOME");
  EXPECT_EQ(configPath(), "");
  auto none = readClaudeConfig();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "cannot locate the Claude Code configuration");
  // TearDown restores CLAUDE_CONFIG_DIR but not HOME, so HOME is put back here.
  setenv("HOME", home.c_str(), 1);
}

TEST_F(TrustTest, RelativeFolderIsTakenFromTheWorkingFolder) {
  std::string dir = Dir("plain/sub");
  Trust({{root_ + "/plain", true}});
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((root_ + "/plain").c_str()), 0);
  EXPECT_TRUE(IsTrusted("sub"));
  // The path is cleaned as well as made absolute: this one comes down to the same plain/sub.
  EXPECT_TRUE(IsTrusted("./sub/../sub"));
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(IsTrusted(""));
}

}  // namespace
}  // namespace quillmoor::session
