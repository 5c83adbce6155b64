#include "baton/build.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "gitx/test_repo.h"

namespace quillmoor::baton {
namespace {

using session::transcript::Entry;
using session::transcript::ExportEvent;
using session::transcript::ExportKind;

ExportEvent prompt(const std::string& text) {
  ExportEvent e;
  e.Kind = ExportKind::ExportPrompt;
  e.Text = text;
  return e;
}
ExportEvent reply(const std::string& text) {
  ExportEvent e;
  e.Kind = ExportKind::ExportAssistant;
  e.Text = text;
  return e;
}
ExportEvent call(const std::string& id, const std::string& tool, const std::string& input) {
  ExportEvent e;
  e.Kind = ExportKind::ExportToolCall;
  e.ToolUseID = id;
  e.Tool = tool;
  e.Input = input;
  return e;
}
ExportEvent result(const std::string& id, bool error, const std::string& output,
                   bool interrupted = false) {
  ExportEvent e;
  e.Kind = ExportKind::ExportToolResult;
  e.ToolUseID = id;
  e.IsError = error;
  e.Output = output;
  e.Interrupted = interrupted;
  return e;
}

std::string readTestFile(const std::string& name) {
  std::ifstream in(std::string(QM_BATON_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The variable parts of a built baton (its id's random digits, the head
// commit) replaced by fixed words.
std::string stable(std::string text, const Baton& b, const std::string& head,
                   const std::string& repo) {
  for (const auto& [from, to] : {std::pair{b.ID, "ID"}, {head, "HEAD7"}, {repo, "REPO"}}) {
    if (from.empty()) continue;
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  }
  return text;
}

base::Time at(const char* t) { return base::ParseRFC3339(t).value(); }

TEST(Activity, BuilderBounds) {
  ActivityBuilder ab;
  ab.Add(prompt("  <baton id=\"20260101-000000-abcdef\">\nold notes</baton>"));
  for (int i = 1; i <= 6; ++i) ab.Add(prompt("prompt " + std::to_string(i)));
  ab.Add(prompt("<baton id=\"20260101-000000-abcdef\">again"));
  ab.Add(prompt("   "));
  ab.Add(prompt(std::string(3000, 'p')));
  ab.Add(reply("first"));
  ab.Add(reply("  "));
  ab.Add(reply(" newest \n"));
  const Activity& a = ab.activity();
  EXPECT_EQ(a.Prompts,
            (std::vector<std::string>{"prompt 1", "prompt 2", "prompt 3", "prompt 4", "prompt 5"}));
  EXPECT_EQ(a.Refs, (std::vector<std::string>{"20260101-000000-abcdef"}));
  EXPECT_EQ(a.LastReply, "newest");

  ActivityBuilder big;
  big.Add(prompt(std::string(2520, 'x') + "\u00e9\u00e9\u00e9"));
  EXPECT_EQ(big.activity().Prompts[0].size(), 2524u);  // 2520 + two whole é
  big.Add(reply(std::string(4023, 'r') + "\u00e9"));
  EXPECT_EQ(big.activity().LastReply.size(), 4023u);
}

TEST(Activity, CommandsAndResults) {
  ActivityBuilder ab;
  ab.Add(call("1", "Bash", R"({"command":"make test","description":"x"})"));
  ab.Add(call("2", "bash", R"({"command":"  "})"));
  ab.Add(call("3", "Read", R"({"command":"cat x"})"));
  ab.Add(call("4", "run_command", R"({"command":"npm ci"})"));
  ab.Add(call("5", "PowerShell", R"({"command":"dir"})"));
  ab.Add(call("6", "shell", R"(["not an object"])"));
  ab.Add(result("1", true, "\n\n  error: boom  \nmore"));
  ab.Add(result("4", false, "fine"));
  ab.Add(result("5", false, "", true));
  ab.Add(result("9", true, "unknown call"));
  const auto& c = ab.activity().Commands;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Text, "make test");
  EXPECT_EQ(c[0].Outcome, "failed");
  EXPECT_EQ(c[0].Detail, "error: boom");
  EXPECT_EQ(c[1].Outcome, "ok");
  EXPECT_EQ(c[2].Outcome, "interrupted");
  // A later result overwrites an earlier one.
  ab.Add(result("1", false, ""));
  EXPECT_EQ(ab.activity().Commands[0].Outcome, "ok");
}

TEST(Activity, CommandListIsCutToTheNewest) {
  ActivityBuilder ab;
  for (int i = 0; i < 4000; ++i) {
    ab.Add(call("id" + std::to_string(i), "Bash",
                R"({"command":"cmd )" + std::to_string(i) + R"("})"));
  }
  ASSERT_EQ(ab.activity().Commands.size(), 4000u);
  ab.Add(call("id4000", "Bash", R"({"command":"cmd 4000"})"));
  const auto& c = ab.activity().Commands;
  ASSERT_EQ(c.size(), 2001u);
  EXPECT_EQ(c.front().Text, "cmd 2000");
  EXPECT_EQ(c.back().Text, "cmd 4000");
  ab.Add(result("id10", true, "dropped"));  // its command is gone
  ab.Add(result("id2000", true, "kept"));
  ab.Add(result("id4000", false, ""));
  for (const auto& cmd : ab.activity().Commands) EXPECT_NE(cmd.Detail, "dropped");
  EXPECT_EQ(ab.activity().Commands.front().Detail, "kept");
  EXPECT_EQ(ab.activity().Commands.back().Outcome, "ok");
}

TEST(Activity, FromEntries) {
  std::vector<Entry> entries(6);
  entries[0].Kind = "prompt";
  entries[0].Text = " <baton id=\"20260101-000000-abcdef\">x ";
  entries[1].Kind = "prompt";
  entries[1].Text = "do it";
  entries[2].Kind = "reply";
  entries[2].Markdown = " done ";
  entries[3].Kind = "tool";
  entries[3].Name = "Bash";
  entries[3].Label = "Ran go test ./...";
  entries[3].Status = "error";
  entries[3].Summary = "FAIL x\nmore";
  entries[4].Kind = "tool";
  entries[4].Name = "Edit";
  entries[4].Label = "Edited a.go";
  entries[5].Kind = "tool";
  entries[5].Name = "bash";
  entries[5].Label = "ls";
  entries[5].Status = "running";
  Activity a = ActivityFromEntries(entries);
  EXPECT_EQ(a.Prompts,
            (std::vector<std::string>{"<baton id=\"20260101-000000-abcdef\">x", "do it"}));
  EXPECT_EQ(a.LastReply, "done");
  ASSERT_EQ(a.Commands.size(), 2u);
  EXPECT_EQ(a.Commands[0].Text, "go test ./...");
  EXPECT_EQ(a.Commands[0].Outcome, "failed");
  EXPECT_EQ(a.Commands[0].Detail, "FAIL x");
  EXPECT_EQ(a.Commands[1].Text, "ls");
  EXPECT_EQ(a.Commands[1].Outcome, "");
  EXPECT_TRUE(a.Refs.empty());

  // Only the first plain prompt can be the goal; the reference becomes a parent.
  Baton b = Build({.Pane = {.ID = "p"}, .Activity = a});
  EXPECT_EQ(b.section(kGoal), "do it");
  EXPECT_EQ(b.Derived, (std::vector<std::string>{"20260101-000000-abcdef"}));
}

TEST(Build, GoalAndTitle) {
  struct Case {
    std::string task, name;
    std::vector<std::string> prompts;
    std::string goal, title;
  };
  const std::string sixtyOne(61, 'g');
  const Case cases[] = {
      {"  the task  ", "pane", {"a prompt"}, "the task", "the task"},
      {"",
       "pane",
       {"first prompt\nsecond line", "second"},
       "first prompt\nsecond line",
       "first prompt"},
      {"", "worker", {}, "_Not filled in._", "worker"},
      {"", "", {}, "_Not filled in._", "Untitled handoff"},
      {sixtyOne, "", {}, sixtyOne, std::string(60, 'g') + "..."},
      {"\n\n  \u00e9t\u00e9 " + std::string(60, 'x'),
       "",
       {},
       "\u00e9t\u00e9 " + std::string(60, 'x'),
       "\u00e9t\u00e9 " + std::string(56, 'x') + "..."},
  };
  for (const auto& c : cases) {
    BuildInput in;
    in.Pane.Name = c.name;
    in.Pane.Task = c.task;
    in.Activity.Prompts = c.prompts;
    Baton b = Build(in);
    EXPECT_EQ(b.section(kGoal), c.goal) << c.task;
    EXPECT_EQ(b.Title, c.title) << c.task;
  }
  BuildInput longGoal;
  longGoal.Pane.Task = std::string(2000, 'y');
  EXPECT_EQ(Build(longGoal).section(kGoal), std::string(1500, 'y') + "…[clipped 500 bytes]");
}

TEST(Build, PastTheDeadlineNothingLeaks) {
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1'600'000'000));
  BuildInput in;
  in.Clock = &clock;
  in.Pane = {.ID = "p1", .Name = "worker", .Agent = "claude", .Cwd = "/w"};
  in.Pane.Task = "carry sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  in.Activity.LastReply = "reply words";
  in.Activity.Commands = {{"make", "ok", ""}};
  Baton b = Build(in);
  EXPECT_EQ(b.Title, "Baton from worker");
  EXPECT_EQ(b.FromPane, "p1");  // header fields are scrubbed in full
  EXPECT_EQ(b.Created, base::Time::FromSys(clock.Now()));
  for (const auto& [name, body] : b.Sections) {
    EXPECT_EQ(body, "[REDACTED: too-large-to-scrub]") << name;
  }
  ASSERT_EQ(b.Redactions.size(), 1u);
  EXPECT_EQ(b.Redactions[0].Kind, "too-large-to-scrub");
  EXPECT_EQ(Render(b).find("sk-ant"), std::string::npos);
  in.Pane.Name = "";
  EXPECT_EQ(Build(in).Title, "Baton from a pane");
}

TEST(Build, SecretFiles) {
  for (const char* secret : {".env.local", "conf/.ENV", "id_rsa.pub", "keys/server.pem",
                             "a/b/cert.p12", "store.JKS", "id_ed25519"}) {
    EXPECT_TRUE(secretFile(secret)) << secret;
  }
  for (const char* plain : {"server.keys", "env.txt", "main.go", "my_id_rsa_notes", "x.pemfile"}) {
    EXPECT_FALSE(secretFile(plain)) << plain;
  }
}

class BuildGitTest : public gitx::testing::RepoTest {
 protected:
  BuildGitTest() {
    ::setenv("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z", 1);
  }
};

// A feature branch two commits ahead of main, with uncommitted work: the
// golden document of a user's baton, and its strict twin's command list.
TEST_F(BuildGitTest, GoldenFromConversationAndCheckout) {
  const std::string repo = NewRepo();
  Write(repo + "/README.md", "hello\n");
  Commit(repo, "first");
  Git(repo, {"checkout", "-q", "-b", "feature"});
  Write(repo + "/login.go", "a\nb\nc\n");
  Commit(repo, "login");
  Write(repo + "/login_test.go", "t\n");
  Write(repo + "/README.md", "hello\nworld\n");
  Commit(repo, "tests");
  Write(repo + "/login.go", "a\nB\nc\nd\n");
  Write(repo + "/.env.local", "TOKEN=abc\n");
  Write(repo + "/we`ird.txt", "x\n");

  const std::string secret = "Zq7vLk2mNp9xWr4t";
  ActivityBuilder ab;
  for (const ExportEvent& e : std::vector<ExportEvent>{
           prompt("<baton id=\"20251230-101010-0a0b0c\">\nearlier work\n</baton>\nfix login"),
           prompt("Fix the login test; the staging password is " + secret),
           call("t1", "Bash", R"({"command":"go test ./... -run Login"})"),
           result("t1", true, "--- FAIL: TestLogin (0.01s)\n    want 200"),
           call("t2", "Bash", R"({"command":"git diff login.go"})"),
           result("t2", false, "diff"),
           call("t3", "Bash",
                R"({"command":"curl -u admin:)" + secret + R"( https://staging.example.com"})"),
           result("t3", false, "ok"),
           call("t4", "Bash", R"({"command":"go test ./... -run Login"})"),
           result("t4", false, "ok"),
           reply("I changed the check in login.go.\n\nNext: run  \nthe suite with " + secret),
       }) {
    ab.Add(e);
  }
  BuildInput in;
  in.Pane = {.ID = "pane-1",
             .Name = "login fixer",
             .Agent = "claude",
             .Model = "opus",
             .Cwd = repo,
             .Branch = "stale-branch"};
  in.Activity = ab.activity();
  in.Git = ReadGit(repo);
  in.Now = at("2026-01-02T03:04:05Z");
  in.Derived = {"20251201-000000-ffffff"};
  in.Scrubber = scrub::NewScrubber(scrub::EnvValues({"STAGING_PASSWORD=" + secret}));

  EXPECT_EQ(in.Git.Base, "main");
  EXPECT_EQ(in.Git.Ahead, 2);
  ASSERT_EQ(in.Git.Head.size(), 7u);

  Baton b = Build(in);
  const std::string text = Render(b);
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_TRUE(ValidID(b.ID));
  EXPECT_EQ(stable(text, b, in.Git.Head, repo), readTestFile("golden_user.md"))
      << stable(text, b, in.Git.Head, repo);

  in.Strict = true;
  Baton strict = Build(in);
  EXPECT_EQ(strict.section(kCommandsRun),
            "- `git diff ...`\n"
            "- `curl ...`\n"
            "- `go test ...` - run 2 times, last: ok");
  EXPECT_EQ(Render(strict).find(secret), std::string::npos);
  // Parsing the stored form gives the same document back.
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(Render(*back), text);
}

TEST_F(BuildGitTest, MainWithoutBaseAndManyFiles) {
  const std::string repo = NewRepo();
  Write(repo + "/a", "1\n");
  Commit(repo);
  for (int i = 0; i < 61; ++i) Write(repo + "/f" + std::to_string(100 + i), "x\n");
  GitFacts g = ReadGit(repo);
  EXPECT_EQ(g.Branch, "main");
  EXPECT_EQ(g.Base, "");
  EXPECT_EQ(g.Uncommitted.size(), 61u);
  Baton b = Build({.Git = g});
  const std::string files = b.section(kFilesTouched);
  EXPECT_TRUE(files.starts_with("Uncommitted:\n\n- `f100` (new, +1 -0)\n")) << files;
  EXPECT_TRUE(files.ends_with("- `f159` (new, +1 -0)\n- ... and 1 more")) << files;
  const std::string missing = b.section(kNotInCheckout);
  EXPECT_TRUE(missing.ends_with("- `f159`\n- ... and 1 more")) << missing;
  EXPECT_TRUE(b.section(kWhereThingsStand)
                  .starts_with("The checkout was at " + g.Head +
                               " (main), with 61 files uncommitted.\n\n"));

  // Clean: nothing differs, and nothing is missing from another checkout.
  Commit(repo);
  Baton clean = Build({.Git = ReadGit(repo)});
  EXPECT_EQ(clean.section(kFilesTouched), "No files differ from the base.");
  EXPECT_EQ(clean.Sections.count(Section(kNotInCheckout)), 0u);
}

TEST_F(BuildGitTest, NoGitOrNoRepository) {
  GitFacts outside = ReadGit(root());
  EXPECT_EQ(outside.Note,
            "the working directory is not a git repository, so no files or commits are listed");
  Baton b = Build({.Activity = {.LastReply = "said"}, .Git = outside});
  EXPECT_EQ(b.section(kFilesTouched),
            "Not available: the working directory is not a git repository, so no files or "
            "commits are listed.");
  EXPECT_EQ(b.BaseCommit, "");

  const std::string oldPath = base::Getenv("PATH");
  ::setenv("PATH", (root() + "/empty-bin").c_str(), 1);
  GitFacts none = ReadGit(root());
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(none.Note, "git is not installed, so no files or commits are listed");
  Baton nb = Build({.Activity = {.LastReply = "line one\n\n  line two  "}, .Git = none});
  EXPECT_EQ(nb.section(kFilesTouched),
            "Not available: git is not installed, so no files or commits are listed.");
  EXPECT_EQ(nb.section(kWhereThingsStand),
            "The last thing the agent said:\n\n> line one\n>\n>   line two");
  EXPECT_EQ(Build({.Git = none}).section(kWhereThingsStand),
            "The conversation had no reply from the agent to quote.");
}

}  // namespace
}  // namespace quillmoor::baton
