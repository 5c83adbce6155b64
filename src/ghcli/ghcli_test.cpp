// The gh runner, queries, sign-in and installation against a stand-in gh
// script answering from fixtures, and the real gh where it needs no network.
#include "ghcli/ghcli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::ghcli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A stand-in gh: records its arguments (one a line), standard input, folder
// and environment beside itself, then runs body.
class FakeGh : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = state_.root() + "/bin";
    work_ = state_.root() + "/work";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(work_);
  }
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = bin_ + "/" + name;
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "log=" << bin_ << "\n"
      << "printf '%s\\n' \"$@\" > \"$log/args\"\n"
      << "pwd > \"$log/cwd\"\n"
      << "env > \"$log/env\"\n"
      << "cat > \"$log/stdin\"\n"
      << body << "\n";
    f.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }
  Runner Gh(const std::string& body, Limits limits = {}) {
    return Runner(Options{.program = Write("gh", body), .limits = limits});
  }
  std::vector<std::string> Args() const {
    auto lines = base::Split(readAll(bin_ + "/args"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::string Stdin() const { return readAll(bin_ + "/stdin"); }
  bool Ran() const { return std::filesystem::exists(bin_ + "/args"); }

  testsupport::TempState state_;
  std::string bin_, work_;
};

TEST_F(FakeGh, RunnerFailuresAreSentencesNamingTheCommand) {
  // A blank working tree runs nothing.
  auto gh = Gh("exit 0");
  auto blank = gh.ListPRs("  ", "", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "gh pr list: no working tree was named");
  EXPECT_FALSE(Ran());

  // Nine lines on standard error: the first six and an ellipsis line.
  auto nine = Gh("for i in 1 2 3 4 5 6 7 8 9; do echo \"line $i\" >&2; echo >&2; done; exit 1")
                  .ViewPR(work_, 7);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().Text(), "gh pr view: line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n…");

  // Nothing on either output: the exit status.
  auto silent = Gh("exit 3").ListIssues(work_, "", 0);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "gh issue list: exit status 3");

  // Slower than the limit: killed, and the limit named.
  Limits quick;
  quick.query = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto slow = Gh("exec sleep 30", quick).ListPRs(work_, "", 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "gh pr list: gave up after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Not JSON.
  auto garbled = Gh("echo 'not json'").ListRuns(work_, "", 0);
  ASSERT_FALSE(garbled);
  EXPECT_THAT(garbled.error().Text(), HasSubstr("gh run list: could not read its answer: "));

  // No gh at all.
  Runner missing(Options{.program = state_.root() + "/nowhere/gh"});
  EXPECT_FALSE(missing.Installed());
  auto none = missing.ListPRs(work_, "", 0);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), ::testing::StartsWith("gh pr list: "));
}

TEST_F(FakeGh, ArgumentsEnvironmentAndFolder) {
  struct Case {
    std::string name;
    std::function<void(const Runner&)> call;
    std::vector<std::string> args;
  };
  const std::string pr_fields =
      "number,title,state,author,url,createdAt,updatedAt,isDraft,headRefName,baseRefName";
  std::vector<Case> cases = {
      {"default limit, no state",
       [&](const Runner& g) { (void)g.ListPRs(work_, "", 0); },
       {"pr", "list", "--json", pr_fields, "--limit", "30"}},
      {"merged",
       [&](const Runner& g) { (void)g.ListPRs(work_, "merged", 5); },
       {"pr", "list", "--json", pr_fields, "--limit", "5", "--state", "merged"}},
      {"runs of a branch",
       [&](const Runner& g) { (void)g.ListRuns(work_, "main", 10); },
       {"run", "list", "--json",
        "databaseId,workflowName,displayTitle,status,conclusion,event,headBranch,url,createdAt,"
        "updatedAt",
        "--limit", "10", "--branch", "main"}},
      {"issues closed",
       [&](const Runner& g) { (void)g.ListIssues(work_, "closed", -1); },
       {"issue", "list", "--json", "number,title,state,author,url,createdAt,updatedAt", "--limit",
        "30", "--state", "closed"}},
      {"checks",
       [&](const Runner& g) { (void)g.PRChecks(work_, 12); },
       {"pr", "checks", "12", "--json", "name,state,bucket,link,workflow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(Gh("echo '[]'"));
    EXPECT_EQ(Args(), c.args);
  }
  const std::string env = readAll(bin_ + "/env");
  for (const char* want :
       {"GH_PROMPT_DISABLED=1\n", "GH_NO_UPDATE_NOTIFIER=1\n", "GH_PAGER=\n", "PAGER=\n"}) {
    EXPECT_THAT(env, HasSubstr(want));
  }
  EXPECT_EQ(base::TrimSpace(readAll(bin_ + "/cwd")), std::filesystem::canonical(work_).string());
}

TEST_F(FakeGh, CreateSendsTitleAsValueAndBodyOnInputThenReadsBack) {
  // Created: prints the address; viewed: answers the item.
  auto gh = Gh(
      R"(if [ "$1 $2" = "pr create" ]; then echo 'https://github.com/o/r/pull/42'; cp "$log/args" "$log/create-args"; cp "$log/stdin" "$log/create-stdin"; exit 0; fi
echo '{"number":42,"title":"-rm","state":"OPEN","isDraft":true,"author":{"login":"octo"},"comments":[{"author":{"login":"ann"},"body":"hi","createdAt":"2024-01-02T03:04:05Z","url":"u"}],"extra":1}')");
  auto pr = gh.CreatePR(work_, "-rm", "line one\n$(touch x)\n", "main", true);
  ASSERT_TRUE(pr) << pr.error().Text();
  EXPECT_EQ(pr->number, 42);
  EXPECT_EQ(pr->title, "-rm");
  EXPECT_TRUE(pr->isDraft);
  ASSERT_EQ(pr->comments.size(), 1u);
  EXPECT_EQ(pr->comments[0].author.login, "ann");
  auto created = base::Split(readAll(bin_ + "/create-args"), "\n");
  created.pop_back();
  EXPECT_EQ(created, (std::vector<std::string>{"pr", "create", "--title", "-rm", "--body-file", "-",
                                               "--base", "main", "--draft"}));
  EXPECT_EQ(readAll(bin_ + "/create-stdin"), "line one\n$(touch x)\n");
  EXPECT_EQ(Args()[0], "pr");
  EXPECT_EQ(Args()[2], "42");
  EXPECT_FALSE(std::filesystem::exists(work_ + "/x"));

  // An address without a number reads item 0 back and gives that read's error.
  auto odd = Gh(R"(if [ "$2" = create ]; then echo 'https://github.com/o/r/issues/new'; exit 0; fi
echo "could not find issue $3" >&2; exit 1)");
  auto issue = odd.CreateIssue(work_, "t", "");
  ASSERT_FALSE(issue);
  EXPECT_EQ(issue.error().Text(), "gh issue view: could not find issue 0");

  // A comment sends its body on standard input and gives it back.
  auto c = Gh("exit 0").CommentIssue(work_, 9, "looks good");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "looks good");
  EXPECT_EQ(Args(), (std::vector<std::string>{"issue", "comment", "9", "--body-file", "-"}));
  EXPECT_EQ(Stdin(), "looks good");
}

TEST_F(FakeGh, NoneFoundIsNoItem) {
  auto current = Gh("echo 'no pull requests found for branch \"x\"' >&2; exit 1").CurrentPR(work_);
  ASSERT_TRUE(current) << current.error().Text();
  EXPECT_FALSE(current->has_value());
  EXPECT_EQ(Args(), (std::vector<std::string>{
                        "pr", "view", "--json",
                        "number,title,state,author,url,createdAt,updatedAt,isDraft,headRefName,"
                        "baseRefName,body,comments"}));

  auto checks = Gh("echo 'no checks reported on the x branch' >&2; exit 1").PRChecks(work_, 3);
  ASSERT_TRUE(checks);
  EXPECT_TRUE(checks->empty());

  auto other = Gh("echo 'HTTP 502' >&2; exit 1").PRChecks(work_, 3);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "gh pr checks: HTTP 502");

  auto vis = Gh(R"(echo '{"visibility":" PRIVATE "}')").Visibility(work_);
  ASSERT_TRUE(vis);
  EXPECT_EQ(*vis, "private");
  auto bad = Gh("echo '['").Visibility(work_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              ::testing::StartsWith("gh repo view: could not read its answer: "));
}

TEST(Summarize, CountsByBucket) {
  struct Case {
    std::vector<std::string> buckets;
    int64_t pending, passing, failing;
    std::string overall;
  };
  std::vector<Case> cases = {
      {{}, 0, 0, 0, "none"},
      {{"pending", "fail"}, 1, 0, 1, "pending"},
      {{"skipping", "skipping"}, 0, 0, 0, "none"},
      {{"pass", "cancel"}, 0, 1, 1, "failing"},
      {{"pass", ""}, 1, 1, 0, "pending"},
      {{"pass", "pass"}, 0, 2, 0, "passing"},
  };
  for (const Case& c : cases) {
    std::vector<Check> checks;
    for (const auto& b : c.buckets) {
      Check ch;
      ch.bucket = b;
      checks.push_back(ch);
    }
    Summary s = Summarize(checks);
    EXPECT_EQ(s.pending, c.pending);
    EXPECT_EQ(s.passing, c.passing);
    EXPECT_EQ(s.failing, c.failing);
    EXPECT_EQ(s.overall, c.overall);
  }
}

TEST(Label, LeadingWordsAndNumbers) {
  EXPECT_EQ(Label({"pr", "view", "7", "--json", "x"}), "pr view");
  EXPECT_EQ(Label({"auth", "status", "--hostname", "github.com"}), "auth status");
  EXPECT_EQ(Label({"repo", "--json"}), "repo");
  EXPECT_EQ(NumberFromURL(" https://github.com/o/r/pull/17\n"), 17);
  EXPECT_EQ(NumberFromURL("17"), 0);
  EXPECT_EQ(NumberFromURL("https://x/y/new"), 0);
  EXPECT_EQ(LimitOrDefault(0), 30);
  EXPECT_EQ(LimitOrDefault(10), 10);
}

TEST_F(FakeGh, AuthStatus) {
  struct Case {
    std::string name, body;
    bool logged_in;
    std::string host, account;
  };
  std::vector<Case> cases = {
      {"signed out", "echo 'You are not logged into any GitHub hosts.' >&2; exit 1", false, "", ""},
      {"account form",
       "echo 'github.com'; echo '  ✓ Logged in to github.com account octo (keyring)'", true,
       "github.com", "octo"},
      {"older as form on error output",
       "echo '  ✓ Logged in to github.com as octo (/home/x/.config/gh/hosts.yml)' >&2", true,
       "github.com", "octo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Gh(c.body).GetAuthStatus("");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->LoggedIn, c.logged_in);
    EXPECT_EQ(st->Host, c.host);
    EXPECT_EQ(st->Account, c.account);
  }
  EXPECT_EQ(Args(), (std::vector<std::string>{"auth", "status", "--hostname", "github.com"}));

  // Another failure is an error, and a token in it never comes through.
  const std::string token = "gho_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4";
  auto st = Gh("echo 'token " + token + " was refused' >&2; exit 1").GetAuthStatus(work_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("gh auth status: token "));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr(token)));

  ASSERT_TRUE(Gh("exit 0").Logout(""));
  EXPECT_EQ(Args(),
            (std::vector<std::string>{"auth", "logout", "--hostname", "github.com", "--yes"}));
}

TEST_F(FakeGh, LoginReportsLinesCodeAndEnd) {
  const std::string token = "gho_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4";
  auto gh =
      Gh("printf '! First copy your one-time code: ABCD-1234\\r\\n\\n' >&2\n"
         "printf 'Press Enter to open github.com in your browser... \\n' >&2\n"
         "printf 'Token: " +
         token +
         "\\n' >&2\n"
         "printf 'no code here one-time code: \\n' >&2\n"
         "printf '✓ Logged in as octo' >&2");
  std::vector<LoginEvent> got;
  auto st = gh.Login({}, [&](const LoginEvent& e) { got.push_back(e); });
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Line, "! First copy your one-time code: ABCD-1234");
  EXPECT_EQ(got[0].Code, "ABCD-1234");
  EXPECT_EQ(got[1].Line, "Press Enter to open github.com in your browser... ");
  EXPECT_EQ(got[1].Code, "");
  EXPECT_THAT(got[2].Line, Not(HasSubstr(token)));
  EXPECT_EQ(got[3].Code, "");
  EXPECT_EQ(got[4].Line, "✓ Logged in as octo");
  EXPECT_TRUE(got[5].Done);
  EXPECT_EQ(Stdin(), "\n");
  EXPECT_EQ(Args(), (std::vector<std::string>{"auth", "login", "--hostname", "github.com",
                                              "--git-protocol", "https", "--web"}));
  const std::string env = readAll(bin_ + "/env");
  EXPECT_THAT(env, HasSubstr("GH_PROMPT_DISABLED=\n"));
  EXPECT_THAT(env, HasSubstr("GH_NO_UPDATE_NOTIFIER=1\n"));
}

TEST_F(FakeGh, LoginFailsTimesOutAndIsCancelled) {
  std::vector<LoginEvent> got;
  auto report = [&](const LoginEvent& e) { got.push_back(e); };
  auto failed = Gh("echo 'oops' >&2; exit 2").Login({}, report);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "gh auth login: exit status 2");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Err, "gh auth login: exit status 2");

  Limits quick;
  quick.login = 200ms;
  auto late = Gh("exec sleep 30", quick).Login({}, report);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "gh auth login: gave up after 200ms -- the code may have expired; try again");

  std::stop_source cancel;
  cancel.request_stop();
  auto cancelled = Gh("exec sleep 30").Login(cancel.get_token(), report);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "gh auth login: signal: killed");
}

TEST_F(FakeGh, InstallerChoiceAndOutput) {
  const std::string managers = state_.root() + "/managers";
  std::filesystem::create_directories(managers);
  auto put = [&](const std::string& name, const std::string& body) {
    std::string p = managers + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  };
  Runner none(Options{.install_path = managers});
  Installer nothing = none.DetectInstaller();
  EXPECT_EQ(nothing.Manager, "");
  EXPECT_TRUE(nothing.Command.empty());
  EXPECT_EQ(nothing.URL, "https://cli.github.com/");
  auto refused = none.TryInstall({}, nothing.Manager, nothing.Command, nothing.URL, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "no package manager was found to install gh with; get it from https://cli.github.com/");

  put("apt-get", "printf '10%%\\r50%%\\r100%%\\nDone\\n'; echo \"$*\" >&2");
  put("brew", "printf 'brewed\\n'; exit 1");
  Runner both(Options{.install_path = managers});
  Installer in = both.DetectInstaller();
  EXPECT_EQ(in.Manager, "brew");
  EXPECT_EQ(in.Command, (std::vector<std::string>{"brew", "install", "gh"}));
  std::vector<std::string> lines;
  auto failed = both.TryInstall({}, in.Manager, in.Command, in.URL,
                                [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "brew: exit status 1");
  EXPECT_THAT(lines, ElementsAre("brewed"));

  std::filesystem::remove(managers + "/brew");
  Installer apt = both.DetectInstaller();
  EXPECT_EQ(apt.Manager, "apt-get");
  lines.clear();
  auto ok = both.TryInstall({}, apt.Manager, apt.Command, apt.URL,
                            [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_THAT(lines, ElementsAre("100%", "Done", "install -y gh"));
}

// Debian's gh, offline: its version, and the status of a fresh home.
TEST(RealGh, VersionAndSignedOutStatus) {
  Runner gh;
  if (!gh.Installed()) GTEST_SKIP() << "gh is not installed (scripts/deps installs it)";
  testsupport::TempState state;
  ::setenv("GH_CONFIG_DIR", (state.root() + "/gh").c_str(), 1);
  ::unsetenv("GH_TOKEN");
  ::unsetenv("GITHUB_TOKEN");
  auto v = gh.RunCapture({}, 30s, state.root(), std::nullopt, {"--version"});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_THAT(v->out, ::testing::StartsWith("gh version "));
  auto st = gh.GetAuthStatus(state.root());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->LoggedIn);
  ::unsetenv("GH_CONFIG_DIR");
}

}  // namespace
}  // namespace quillmoor::ghcli
