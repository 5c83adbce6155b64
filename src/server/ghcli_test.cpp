// The GitHub panel's commands against a stand-in gh, through a real hub and a
// window double.
#include "server/ghcli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "server/control_fixture_test.h"
#include "session/wait_test.h"

namespace quillmoor::server::testing {
namespace {

using ::testing::HasSubstr;

// A window of a hub with the GitHub commands, answering through a stand-in gh
// written per test.
class GitHubPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = f_.temp.root() + "/bin";
    work_ = f_.temp.root() + "/work";
    managers_ = f_.temp.root() + "/managers";
    for (const auto& d : {bin_, work_, managers_}) std::filesystem::create_directories(d);
  }
  void TearDown() override { UninstallGitHubCommands(*f_.hub); }

  std::string script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\nlog=" << bin_ << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Installs the commands with gh answering by body (missing: no gh at all).
  void Start(const std::string& body, bool missing = false) {
    GitHubDeps d;
    d.gh.program = missing ? bin_ + "/absent-gh" : script(bin_ + "/gh", body);
    d.gh.install_path = managers_;
    d.default_dir = [this] { return work_; };
    if (started_) f_.NewHub();
    started_ = true;
    InstallGitHubCommands(*f_.hub, std::move(d));
    ws_ = f_.Connect();
    next_ = 0;
  }
  void Send(const std::string& cmd) { ws_->Peer(cmd); }
  // The next frame of one of the types (others are skipped).
  base::Json Next(std::initializer_list<std::string_view> types) {
    for (;;) {
      std::string frame = ws_->Frame(next_++);
      if (frame == "<no frame>") return base::Json();
      std::string t = typeOf(frame);
      for (auto want : types) {
        if (t == want) return parse(frame);
      }
    }
  }
  base::Json Next(std::string_view type) { return Next({type}); }
  std::string Read(const std::string& name) {
    std::ifstream in(bin_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Fixture f_;
  std::shared_ptr<FakeWs> ws_;
  bool started_ = false;
  size_t next_ = 0;
  std::string bin_, work_, managers_;
};

TEST_F(GitHubPanel, StatusSignedInAndMissing) {
  Start(R"(echo '  ✓ Logged in to github.com account octo (keyring)')");
  Send(R"({"cmd":"ghStatus"})");
  base::Json st = Next("ghStatus");
  EXPECT_EQ(st.value("cwd", ""), work_);
  EXPECT_TRUE(st.value("installed", false));
  EXPECT_TRUE(st.value("loggedIn", false));
  EXPECT_EQ(st.value("account", ""), "octo");
  EXPECT_EQ(st.value("host", ""), "github.com");
  EXPECT_FALSE(st.value("busy", true));
  EXPECT_FALSE(st.contains("error"));
  EXPECT_FALSE(st.contains("installUrl"));
  UninstallGitHubCommands(*f_.hub);

  script(managers_ + "/dnf", "exit 0");
  Start("", /*missing=*/true);
  Send(R"({"cmd":"ghStatus","path":")" + work_ + R"("})");
  st = Next("ghStatus");
  EXPECT_FALSE(st.value("installed", true));
  EXPECT_FALSE(st.value("loggedIn", true));
  EXPECT_EQ(st.value("installManager", ""), "dnf");
  EXPECT_EQ(st.value("installUrl", ""), "https://cli.github.com/");
}

TEST_F(GitHubPanel, ListsFiltersCreatesAndComments) {
  Start(R"(printf '%s\n' "$@" >> "$log/calls"; echo >> "$log/calls"
case "$1 $2" in
  "pr list") echo '[{"number":1,"title":"One","state":"OPEN","author":{"login":"a"},"isDraft":false}]';;
  "pr create") cat > "$log/body"; echo 'https://github.com/o/r/pull/5';;
  "pr view") echo '{"number":5,"title":"-new","state":"OPEN","comments":[]}';;
  "issue comment") echo 'HTTP 403: no' >&2; exit 1;;
esac)");
  Send(R"({"cmd":"ghPRs","ghState":"merged"})");
  base::Json list = Next("ghPRs");
  EXPECT_EQ(list.value("cwd", ""), work_);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0].value("title", ""), "One");
  EXPECT_THAT(Read("calls"), HasSubstr("--state\nmerged\n"));

  // Titles are checked for length zero only.
  Send(R"({"cmd":"ghPRCreate","ghTitle":""})");
  base::Json n = Next("notice");
  EXPECT_EQ(n.value("text", ""), "A pull request needs a title");
  EXPECT_TRUE(n.value("error", false));
  Send(R"({"cmd":"ghIssueCreate"})");
  EXPECT_EQ(Next("notice").value("text", ""), "An issue needs a title");

  std::filesystem::remove(bin_ + "/calls");
  Send(R"({"cmd":"ghPRCreate","ghTitle":"-new","ghBody":"why\n","ghBase":"main","ghDraft":true})");
  base::Json pr = Next("ghPR");
  EXPECT_EQ(pr["item"].value("number", 0), 5);
  EXPECT_FALSE(pr.contains("error"));
  EXPECT_TRUE(pr.value("created", false)) << "a create's answer is told from a view's";
  base::Json fresh = Next("ghPRs");
  EXPECT_EQ(fresh["items"].size(), 1u);
  EXPECT_EQ(Read("body"), "why\n");
  const std::string calls = Read("calls");
  EXPECT_THAT(calls,
              HasSubstr("pr\ncreate\n--title\n-new\n--body-file\n-\n--base\nmain\n--draft\n"));
  // The fresh list is of the open ones: no state flag after the create.
  EXPECT_THAT(calls.substr(calls.rfind("pr\nlist")), ::testing::Not(HasSubstr("--state")));

  // An empty comment gets no answer at all; a failed one a notice.
  Send(R"({"cmd":"ghIssueComment","ghNumber":3,"ghBody":""})");
  Send(R"({"cmd":"ghIssueComment","ghNumber":3,"ghBody":"x"})");
  n = Next({"notice", "ghIssue"});
  EXPECT_EQ(n.value("type", ""), "notice");
  EXPECT_EQ(n.value("text", ""), "gh issue comment: HTTP 403: no");

  // A path from a window is a folder or nothing.
  Send(R"({"cmd":"ghPRs","path":"relative/dir"})");
  list = Next("ghPRs");
  EXPECT_EQ(list.value("error", ""), "gh: relative/dir is not a folder");
  EXPECT_TRUE(list["items"].empty());
}

TEST_F(GitHubPanel, OneInstallOrSignInAtATime) {
  // The install waits until the test lets it finish.
  script(managers_ + "/apt-get",
         "while [ ! -f " + bin_ + "/go ]; do sleep 0.05; done; printf '50%%\\r100%%\\nDone\\n'");
  Start(R"(case "$1 $2" in
  "auth status") echo 'You are not logged into any GitHub hosts.' >&2; exit 1;;
  "auth login") printf '! First copy your one-time code: WXYZ-9876\n' >&2; exec sleep 30;;
esac)");
  Send(R"({"cmd":"ghInstall"})");
  Send(R"({"cmd":"ghLogin"})");
  base::Json busy = Next("notice");
  EXPECT_EQ(busy.value("text", ""), "An install or a sign-in is already running");
  EXPECT_TRUE(busy.value("error", false));
  // The refused sign-in ends for the window that asked, with no error of its
  // own: the notice says why.
  base::Json refused = Next("ghProgress");
  EXPECT_EQ(refused.value("kind", ""), "login");
  EXPECT_TRUE(refused.value("done", false));
  EXPECT_TRUE(refused.value("refused", false));
  EXPECT_FALSE(refused.contains("error"));
  // A cancel with no sign-in running does nothing.
  Send(R"({"cmd":"ghLoginCancel"})");
  std::ofstream(bin_ + "/go") << "";
  base::Json line = Next("ghProgress");
  EXPECT_EQ(line.value("kind", ""), "install");
  EXPECT_EQ(line.value("line", ""), "100%");
  EXPECT_EQ(Next("ghProgress").value("line", ""), "Done");
  base::Json done = Next("ghProgress");
  EXPECT_TRUE(done.value("done", false));
  EXPECT_FALSE(done.contains("error"));
  base::Json st = Next("ghStatus");
  EXPECT_TRUE(st.value("installed", false));
  EXPECT_FALSE(st.value("loggedIn", true));

  // The mark is released once the install's task has ended.
  base::Json code;
  for (int attempt = 0; attempt < 200; ++attempt) {
    Send(R"({"cmd":"ghLogin"})");
    code = Next({"ghProgress", "notice"});
    if (code.value("type", "") == "ghProgress") break;
    (void)Next("ghProgress");  // the refused run's end
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(code.value("kind", ""), "login");
  EXPECT_EQ(code.value("code", ""), "WXYZ-9876");
  EXPECT_EQ(code.value("line", ""), "! First copy your one-time code: WXYZ-9876");
  Send(R"({"cmd":"ghLoginCancel"})");
  base::Json failed = Next("ghProgress");  // the failure report: type and kind only
  EXPECT_EQ(failed.size(), 2u);
  base::Json end = Next("ghProgress");
  EXPECT_TRUE(end.value("done", false));
  EXPECT_EQ(end.value("error", ""), "gh auth login: signal: killed");
  EXPECT_EQ(Next("ghStatus").value("type", ""), "ghStatus");
}

// A sign-in cancelled while its task still waits for a thread never starts
// gh; a sign-out is not refused for a folder that is gone.
TEST_F(GitHubPanel, ASignInCancelledBeforeItRunsNeverStartsAndSignOutNeedsNoFolder) {
  Start(R"(echo "$1 $2" >> "$log/calls"
case "$1 $2" in
  "pr list") while [ ! -f "$log/go" ]; do sleep 0.05; done; echo '[]';;
  "auth status") echo 'You are not logged into any GitHub hosts.' >&2; exit 1;;
  "auth login") printf '! First copy your one-time code: WXYZ-9876\n' >&2; exec sleep 30;;
esac)");
  // Every task thread busy with a list that waits.
  constexpr int kBusy = 8;
  for (int i = 0; i < kBusy; ++i) Send(R"({"cmd":"ghPRs"})");
  ASSERT_TRUE(session::WaitUntil([&] {
    std::string calls = Read("calls");
    size_t n = 0;
    for (size_t at = 0; (at = calls.find("pr list", at)) != std::string::npos; ++at) ++n;
    return n == kBusy;
  }));
  Send(R"({"cmd":"ghLogin"})");
  Send(R"({"cmd":"ghLoginCancel"})");
  // A second sign-in is refused while the first is accepted; its answer says
  // the window's commands before it were handled.
  Send(R"({"cmd":"ghLogin"})");
  EXPECT_EQ(Next("notice").value("text", ""), "An install or a sign-in is already running");
  EXPECT_TRUE(Next("ghProgress").value("done", false));
  std::ofstream(bin_ + "/go") << "";
  base::Json end = Next("ghProgress");
  EXPECT_EQ(end.value("kind", ""), "login");
  EXPECT_TRUE(end.value("done", false));
  EXPECT_FALSE(end.contains("code"));
  EXPECT_EQ(Next("ghStatus").value("loggedIn", true), false);
  EXPECT_THAT(Read("calls"), ::testing::Not(HasSubstr("auth login")));

  Send(R"({"cmd":"ghLogout","path":")" + work_ + R"(/removed"})");
  EXPECT_EQ(Next({"ghStatus", "notice"}).value("type", ""), "ghStatus");
  EXPECT_THAT(Read("calls"), HasSubstr("auth logout"));
}

TEST_F(GitHubPanel, ChecksWithAndWithoutPullRequest) {
  ASSERT_EQ(std::system(("git -C " + work_ + " init -q -b topic && git -C " + work_ +
                         " -c user.name=t -c user.email=t@t commit -q --allow-empty -m x")
                            .c_str()),
            0);
  const std::string runs =
      R"(  "run list") printf '%s\n' "$@" > "$log/runs"; echo '[{"databaseId":9,"workflowName":"CI","conclusion":"timed_out"}]';;)";
  Start(R"(case "$1 $2" in
  "pr view") echo 'no pull requests found for branch "topic"' >&2; exit 1;;
)" + runs +
        "\nesac");
  Send(R"({"cmd":"ghChecks"})");
  base::Json m = Next("ghChecks");
  EXPECT_EQ(m.value("branch", ""), "topic");
  EXPECT_FALSE(m.contains("pr"));
  EXPECT_FALSE(m.contains("checks"));
  EXPECT_FALSE(m.contains("error"));
  EXPECT_EQ(m["summary"].value("pending", -1), 0);
  EXPECT_EQ(m["summary"].value("overall", "x"), "");
  ASSERT_EQ(m["runs"].size(), 1u);
  EXPECT_THAT(Read("runs"), HasSubstr("--limit\n10\n--branch\ntopic\n"));
  UninstallGitHubCommands(*f_.hub);

  Start(R"(case "$1 $2" in
  "pr view") echo 'HTTP 401: bad credentials' >&2; exit 1;;
)" + runs +
        "\nesac");
  Send(R"({"cmd":"ghChecks"})");
  m = Next("ghChecks");
  EXPECT_EQ(m.value("error", ""), "gh pr view: HTTP 401: bad credentials");
  EXPECT_EQ(m["runs"].size(), 1u);
  UninstallGitHubCommands(*f_.hub);

  Start(R"(case "$1 $2" in
  "pr view") echo '{"number":4,"title":"T"}';;
  "pr checks") echo '[{"name":"a","bucket":"pass"},{"name":"b","bucket":"pending"}]';;
)" + runs +
        "\nesac");
  Send(R"({"cmd":"ghChecks"})");
  m = Next("ghChecks");
  EXPECT_EQ(m["pr"].value("number", 0), 4);
  EXPECT_EQ(m["checks"].size(), 2u);
  EXPECT_EQ(m["summary"].value("overall", ""), "pending");
  EXPECT_EQ(m["summary"].value("passing", 0), 1);
}

}  // namespace
}  // namespace quillmoor::server::testing
