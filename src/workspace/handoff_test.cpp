// Whether a baton stays with its company: the change wording, the settings a
// branch's commit holds (real git), .claude links inside a commit, and the
// last check Spawn makes before a helper with a baton starts.

#include "workspace/handoff.h"

#include <unistd.h>

#include <cstdlib>

#include "workspace/provider.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

// An empty want means the baton stays and nobody is asked. One unknown provider is enough for a
// reason, and "anthropic via api.example.com" counts as a change from plain "anthropic", though
// the sentence leaves the host out.
TEST(ProviderChangeTest, Wording) {
  struct {
    std::string srcAgent, srcProv, dstAgent, dstProv, want;
  } cases[] = {
      {"claude", "anthropic", "codex", "openai", "it would go from anthropic to openai"},
      {"claude", "anthropic", "claude-opus", "anthropic", ""},
      {"claude", "anthropic", "claude", "openai", ""},  // the same agent: the folder test's job
      {"api", "anthropic via api.example.com", "claude", "anthropic",
       "it would go from anthropic through a custom endpoint to anthropic"},
      {"claude", "", "codex", "openai", "the company of one of the two agents is not known"},
      {"", "", "codex", "openai", "the company of one of the two agents is not known"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(providerChange(c.srcAgent, c.srcProv, c.dstAgent, c.dstProv), c.want)
        << c.srcAgent << " -> " << c.dstAgent;
  }
  EXPECT_EQ(shownProvider(""), "a company that is not known");
  // Both paths are cleaned before they are compared, so "/a/b/" and "/a/b" are one folder and add
  // nothing. Only a folder that really differs comes back.
  EXPECT_EQ(alsoFrom("/a/b/", "/a/b"), std::vector<std::string>{});
  EXPECT_EQ(alsoFrom("", "/a/b"), std::vector<std::string>{});
  EXPECT_EQ(alsoFrom("/a/b", "/a/wt"), std::vector<std::string>{"/a/b"});
}

// Each test gets its own repository under a temporary root. It has no commit until commit() is
// called, so a test first shapes the folder with write() and then fixes that state as what
// BranchSettings will read.
class BranchSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = state_.root() + "/repo";
    ASSERT_TRUE(base::MkdirAll(repo_, 0700).has_value());
    // The branch name is given here because the tests check out main and expect refs/heads/main,
    // whatever default the machine's git has.
    git({"init", "-q", "-b", "main"});
    // git refuses to commit without an identity, and the machine running the tests may have none
    // configured.
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
  }
  // The arguments are joined with spaces and run by the shell with only the repository path
  // quoted, so an argument holding a space would be split. A failed ASSERT leaves this helper
  // only; the calling test goes on.
  void git(const std::vector<std::string>& args) {
    std::string cmd = "git -C '" + repo_ + "' " + base::Join(args, " ") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void write(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(repo_ + "/" + rel), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(repo_ + "/" + rel, data, 0600).has_value());
  }
  // git commit fails when nothing is staged, so each call needs a change in the folder since the
  // last one. Adding with -A also records deletions and symbolic links.
  void commit() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
  testsupport::TempState state_;
  std::string repo_;
};

TEST_F(BranchSettingsTest, NewBranchReadsHeadAndAnExistingOneItsOwnCommit) {
  write(".claude/settings.json", R"({"env":{"A":"head"}})");
  // A third file in the same folder shows that only the two settings names are picked up: one
  // entry is expected below, not two.
  write(".claude/other.json", "{}");
  commit();
  // The branch feature does not exist at this point, so HEAD's commit answers for it.
  auto [files, problem] = BranchSettings(repo_, "feature");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(files, std::vector<std::string>{R"({"env":{"A":"head"}})"});

  git({"checkout", "-q", "-b", "feature"});
  write(".claude/settings.local.json", R"({"env":{"B":"branch"}})");
  commit();
  // Going back to main takes settings.local.json out of the folder again, so the second file found
  // below can only come from the commit of feature.
  git({"checkout", "-q", "main"});
  std::tie(files, problem) = BranchSettings(repo_, "feature");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(files.size(), 2u);

  // The root above the repository is in no repository itself; that is an ordinary answer with no
  // files, not a problem to report.
  auto outside = BranchSettings(state_.root(), "feature");
  EXPECT_TRUE(outside.first.empty());
  EXPECT_EQ(outside.second, "");
}

TEST_F(BranchSettingsTest, LinksInTheCommit) {
  write("conf/claude/settings.json", R"({"env":{}})");
  // git stores a link as its target text, so the settings are found only if conf/claude is looked
  // up inside the same commit.
  ASSERT_EQ(::symlink("conf/claude", (repo_ + "/.claude").c_str()), 0);
  commit();
  auto [files, problem] = BranchSettings(repo_, "none-yet");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(files, std::vector<std::string>{R"({"env":{}})"});

  // These targets go straight to resolveClaudeLink, so no link has to be made for them. The last
  // two rows pass the checks on the text and fail only on the lookup: one name is absent from the
  // commit, the other is a file where a folder is needed.
  struct {
    std::string target, reason;
  } refused[] = {
      {"../outside", "it has an empty, . or .. part"},
      {"/etc/claude", "it is absolute"},
      {"conf//claude", "it has an empty, . or .. part"},
      {"c:claude", "it holds a character that is read differently by different systems"},
      {" conf", "it starts with a space"},
      {"", "empty or not text"},
      {"conf/missing", "missing is not in the commit"},
      {"conf/claude/settings.json", "settings.json is not a folder in the commit"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(resolveClaudeLink(repo_, "HEAD", r.target).second,
              ".claude is a link whose target is not followed (" + r.reason + ")")
        << r.target;
  }
  // A path through another link is refused.
  ASSERT_EQ(::symlink("conf", (repo_ + "/alias").c_str()), 0);
  commit();
  // The target ends in a folder that exists, but its first part, alias, is a link in the commit,
  // and that alone refuses it.
  EXPECT_EQ(resolveClaudeLink(repo_, "HEAD", "alias/claude\n").second,
            ".claude is a link whose target is not followed (alias is itself a link)");
  // A closing slash and a line end are accepted, unlike the empty part in the middle of
  // "conf//claude" above.
  EXPECT_FALSE(resolveClaudeLink(repo_, "HEAD", "conf/claude/\n").first.empty());
}

TEST_F(BranchSettingsTest, ATooLargeSettingsFileIsAProblem) {
  // 2 << 20 is 2,097,152 bytes, which is over the limit; the test does not pin down where the
  // limit lies.
  write(".claude/settings.json", std::string(2 << 20, ' '));
  commit();
  auto [files, problem] = BranchSettings(repo_, "main");
  EXPECT_TRUE(files.empty());
  // Only the start and the end of the message are compared. The branch appears under its full ref
  // name because it exists.
  EXPECT_TRUE(problem.starts_with("the settings the commit refs/heads/main holds could not be read: "))
      << problem;
  EXPECT_TRUE(problem.ends_with("settings.json: it is too large")) << problem;
}

// A branch that does not exist yet is judged by the settings of HEAD, as its
// worktree will hold them; without a branch, by the folder alone.
TEST_F(BranchSettingsTest, TargetProviderReadsTheBranchsSettings) {
  agent::Spec claude;
  claude.ID = "claude";
  claude.Name = "Claude Code";
  claude.Exe = "claude";
  // The first commit holds no settings, so that HEAD exists and fix-auth can be judged by it
  // before any gateway is configured.
  write("README", "x");
  commit();
  EXPECT_EQ(targetProvider(repo_, "", claude), ProviderAnswer("anthropic", ""));
  EXPECT_EQ(targetProvider(repo_, "fix-auth", claude), ProviderAnswer("anthropic", ""));
  write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example:8443"}})");
  commit();
  // The deletion is not committed, so from here on the folder and HEAD disagree and the two calls
  // below must differ.
  ASSERT_EQ(std::system(("rm -rf '" + repo_ + "/.claude'").c_str()), 0);
  // The folder as it stands no longer says so; the branch's commit does.
  EXPECT_EQ(targetProvider(repo_, "", claude), ProviderAnswer("anthropic", ""));
  // With a gateway the provider is left empty and the second value says why, naming the host
  // without its scheme or port 8443.
  EXPECT_EQ(targetProvider(repo_, "fix-auth", claude),
            ProviderAnswer("", "through a gateway or proxy (gw.example)"));
}

class CheckApprovedTest : public WorkspaceTest {};

TEST_F(CheckApprovedTest, AgentAndCompanyMustStillBeWhatWasDecided) {
  auto& ws = make();
  auto spec = ws.AgentSpecByID("talker");
  ASSERT_TRUE(spec.has_value());
  // The provider is worked out rather than written down, so the rows hold for whatever the talker
  // agent resolves to. It must not be empty, because an empty provider stands for an unknown
  // company in the rows.
  const std::string provider = BatonProviderWith(project_, *spec, {}, {}, "").first;
  ASSERT_FALSE(provider.empty());

  // Without a decision to compare with, the check passes.
  EXPECT_TRUE(ws.checkApproved(nullptr, "talker", project_).has_value());
  // The first two rows pass: the company stays the same, or the user allowed the change from
  // openai. The fifth shows that an approval covers only the company it was given for, and the
  // last that an unknown source is refused without one, even when agent and provider still match.
  struct {
    ApprovedTarget t;
    std::string agent, error;
  } cases[] = {
      {{"talker", provider, provider, false, {}}, "talker", ""},
      {{"talker", provider, "openai", true, {}}, "talker", ""},
      {{"talker", provider, provider, false, {}}, "gone",
       "there is no agent called \"gone\" any more, so the baton that was approved for "
       "\"talker\" was not sent"},
      {{"plain", provider, provider, false, {}}, "talker",
       "the helper would now run Talker, not the agent the baton was approved for (plain): the "
       "settings changed while it was being decided. Nothing was started; ask again"},
      {{"talker", "openai", "", true, {}}, "talker",
       "the helper would now run for " + ProviderHost(provider) +
           ", not the company the baton was approved for (openai): the settings changed while it "
           "was being decided. Nothing was started; ask again"},
      {{"talker", provider, "", false, {}}, "talker",
       "the helper would run for " + ProviderHost(provider) +
           ", and the baton came from a company that is not known, with nothing approved for "
           "that: the folder it works in holds settings that change it. Nothing was started"},
  };
  for (const auto& c : cases) {
    auto st = ws.checkApproved(&c.t, c.agent, project_);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.t.Agent << " " << c.agent;
  }

  // Spawn makes the same check before anything starts.
  SpawnOptions o;
  o.Task = "go on";
  o.Agent = "talker";
  // This is the last row of the table again: a source that is not known and nothing approved. No
  // pane may be left behind by the refusal.
  o.Approved = ApprovedTarget{"talker", provider, "", false, {}};
  auto refused = ws.Spawn("", o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("the helper would run for "));
  EXPECT_TRUE(ws.PaneIDs().empty());
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
