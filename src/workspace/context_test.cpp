// Briefings: the text helpers, the context of real panes in a real
// workspace, the opening prompt's wrapping, and the knowledge pointer with a
// stand-in for GitHub's command line on the PATH.

#include "workspace/context.h"

#include <condition_variable>
#include <mutex>

#include "store/prefs.h"
#include "workspace/internal.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

using ::testing::Not;

// Pins which quoting each input gets. A space alone takes double quotes; a dollar sign takes
// single quotes, since the shell still expands `$HOME` inside double ones. A single quote within
// single quotes is written as close, escaped quote, reopen, so `it's` becomes `it'\''s`. Single
// backslashes stay bare, but the row with two in a row is quoted, because a shell could merge
// them.
TEST(ShellWordTest, QuotesOnlyWhereTheShellNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr/local/bin/quillmoor", "/usr/local/bin/quillmoor"},
      {"/opt/my tools/quillmoor", "\"/opt/my tools/quillmoor\""},
      {"/opt/$HOME/quillmoor", "'/opt/$HOME/quillmoor'"},
      {"/opt/it's $x/q", "'/opt/it'\\''s $x/q'"},
      {"C:\\\\tools\\q", "'C:\\\\tools\\q'"},
      {"C:\\tools\\q", "C:\\tools\\q"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shellWord(c.in), c.want) << c.in;
  // A context with no SpawnCommand falls back to the bare program name; one that is set goes
  // through the same quoting as shellWord.
  PaneContext ctx;
  EXPECT_EQ(ctx.command(), "quillmoor");
  ctx.SpawnCommand = "/opt/my tools/quillmoor";
  EXPECT_EQ(ctx.command(), "\"/opt/my tools/quillmoor\"");
}

TEST(OneLineTest, FoldsWhiteSpaceAndCutsByCharacters) {
  EXPECT_EQ(oneLine("fix  the\n   parser", 160), "fix the parser");
  std::string long_text = std::string(150, 'a') + "  bb " + std::string(45, 'c');
  std::string got = oneLine(long_text, 160);
  // The limit applies to the folded text, not the raw input: 150 a's, a blank, `bb` and a blank
  // make 154 characters, so 6 of the 45 c's fit into 160. The mark comes on top of the limit.
  EXPECT_EQ(got, std::string(150, 'a') + " bb " + std::string(6, 'c') + "…");
  // The cut never leaves a blank before the mark, and counts characters.
  EXPECT_EQ(oneLine(std::string(159, 'x') + " yz", 160), std::string(159, 'x') + "…");
  // In UTF-8 each é takes two bytes, so a cut by bytes at 3 would split the second letter. Three
  // whole letters must remain.
  EXPECT_EQ(oneLine("ééééé", 3), "ééé…");
}

TEST(HowTest, NamesActionsWithTheirBuiltInKeys) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"toggleBroadcast", "Toggle broadcast (Ctrl+Shift+B)"},
      {"promptAll", "Prompt all panes (Ctrl+Shift+P)"},
      {"changes", "Review changes, commit and push (Ctrl+Shift+S)"},
      {"worktrees", "Worktrees (Ctrl+Shift+G)"},
      {"restartPane", "Restart pane (command palette)"},
      {"closePane", "Close pane (Ctrl+Shift+W)"},
      {"detach", "Detach (command palette)"},
      {"history", "Resume (Ctrl+Shift+R)"},
      {"projects", "Projects (Ctrl+Shift+O)"},
      {"agents", "All agents across projects (Ctrl+Shift+A)"},
      {"palette", "Command palette (Ctrl+Shift+K)"},
      {"help", "Help (F1)"},
      {"noSuchAction", "noSuchAction"},
  };
  // An action without a built-in key is described by the command palette instead, and an unknown
  // id comes back unchanged, so a wrong id shows up in the text rather than failing.
  for (const auto& c : cases) EXPECT_EQ(how(c.id), c.want);
}

TEST(SiblingTest, DescribesEachKindOfPane) {
  // The tab `LOGS` differs from the pane's name only in case and the description leaves it out,
  // while the agent below, whose tab is called something else, has its tab named. The idle status
  // of a shell is not mentioned either.
  Sibling shell{.Name = "logs", .Tab = "LOGS", .Cwd = "/p", .Branch = "main", .Status = "idle",
                .Shell = true};
  EXPECT_EQ(shell.describe(), "\"logs\" (a shell, not an agent) on branch `main` in `/p`");
  Sibling agent{.Name = "api", .Tab = "work", .Cwd = "/p", .Status = "working",
                .Task = "fix\n the   parser", .Agent = "claude", .Model = "opus",
                .SameCheckout = true};
  // The task's line break and repeated blanks are folded, which keeps a sibling on one line of the
  // roster. SameCheckout replaces the branch and path with a phrase relative to the reader.
  EXPECT_EQ(agent.describe(),
            "\"api\" in the tab \"work\" running claude · opus in the same directory as you — "
            "working; working on: fix the parser");
  Sibling other{.Name = "web", .Cwd = "/q/web", .Status = "waiting", .Model = "opus",
                .Repo = "web"};
  // Without an Agent the Model is dropped, so there is no `running` part. Repo adds the
  // repository's name ahead of the path, and the empty Tab adds nothing.
  EXPECT_EQ(other.describe(), "\"web\" in web, in `/q/web` — waiting");
}

// A workspace whose panes run the fixture agent, with briefing modes set per
// agent.
constexpr char kBriefAgents[] = R"({
  "defaults": {"agent": "fixture"},
  "roles": [
    {"id": "manager", "name": "Manager", "briefing": "  Plan the work.  ",
     "spawns": ["reviewer", "worker", "tester"]},
    {"id": "worker", "name": "Worker", "worktree": "own"}
  ],
  "agents": [
    {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "caps": {"hooks": true},
     "args": [{"value": "{{prompt}}", "if": "prompt"}]},
    {"id": "prompted", "name": "Prompted", "exe": "fakeagent", "caps": {"context": "prompt"},
     "args": [{"value": "{{prompt}}", "if": "prompt"}]},
    {"id": "tasked", "name": "Tasked", "exe": "fakeagent", "caps": {"context": "task"},
     "args": [{"value": "{{prompt}}", "if": "prompt"}]}
  ]
})";

// Writes the agent catalog before a test calls make(). The three agents share one executable and
// differ in their caps, so a difference in what they receive comes from the briefing mode.
class ContextTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    writeAgents(kBriefAgents);
  }
  // Replaces the visibility lookup with one that fails at once, so the tests using it neither
  // start `gh` nor depend on what is installed.
  Options noGitHub() {
    Options o;
    o.visibility = [](const std::string&, std::stop_token) -> base::Result<std::string> {
      return base::Unexpected(base::Error::New("no gh here"));
    };
    return o;
  }
};

TEST_F(ContextTest, OpeningPromptWrapsTheBriefingAsTheModeSays) {
  auto& ws = make(noGitHub());
  auto p = newPane(session::KindAgent);
  const std::string open = "<quillmoor-context>\n# Where you are running\n";
  const std::string close = "\n</quillmoor-context>\n";
  // "hook" and an unknown mode leave the prompt alone; "task" wraps only a
  // prompt that holds something.
  EXPECT_EQ(ws.OpeningPrompt(p->ID, "do it", "hook"), "do it");
  EXPECT_EQ(ws.OpeningPrompt(p->ID, "do it", ""), "do it");
  // A prompt of nothing but white space comes back byte for byte in this mode, not trimmed to an
  // empty string.
  EXPECT_EQ(ws.OpeningPrompt(p->ID, "  \n", "task"), "  \n");
  // An unknown pane has no context to describe, so even the mode that wraps everything returns the
  // prompt as it was.
  EXPECT_EQ(ws.OpeningPrompt("no-such-pane", "do it", "prompt"), "do it");

  // Unlike "task", the "prompt" mode briefs an agent that was given no task. The blank prompt is
  // dropped, so the text ends with the closing tag and its line break.
  std::string blank = ws.OpeningPrompt(p->ID, " \n ", "prompt");
  EXPECT_TRUE(blank.starts_with(open)) << blank;
  EXPECT_TRUE(blank.ends_with(close)) << blank;
  EXPECT_THAT(blank, Not(HasSubstr("\n\n</quillmoor-context>")));

  std::string task = ws.OpeningPrompt(p->ID, "  fix the parser \n", "task");
  EXPECT_TRUE(task.starts_with(open));
  // The task is trimmed, set off from the closing tag by one blank line and ended with a single
  // line break.
  EXPECT_TRUE(task.ends_with(close + "\nfix the parser\n")) << task;
  // The opening form says when it was taken and never repeats the task inside.
  EXPECT_THAT(task, HasSubstr("Everything below was true when this pane started, at "));
  EXPECT_THAT(task, Not(HasSubstr("You were started with this task")));
}

// Follows a briefing through a real start: Spawn wraps the task by the agent's context mode, the
// catalog passes it as `{{prompt}}`, and the fake agent writes its arguments to a file that is
// read back here.
TEST_F(ContextTest, PaneStartPutsTheWrappedBriefingInTheFirstPrompt) {
  auto& ws = make(noGitHub());
  auto lead = newPane(session::KindAgent);  // a team of two: the roster is in the briefing
  SpawnOptions so;
  so.Task = "count the lines";
  so.Agent = "prompted";
  auto id = ws.Spawn("", so);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto p = ws.Pane(*id);
  // The process starts on its own time, so the file must exist before it is read.
  ASSERT_TRUE(waitForFile(file(p, "argv")));
  auto argv = base::ReadFile(file(p, "argv"));
  ASSERT_TRUE(argv.has_value());
  // One argument; the fixture adds a line break after it.
  EXPECT_TRUE(argv->starts_with("<quillmoor-context>\n# Where you are running")) << *argv;
  // Of the two final line breaks one belongs to the wrapped prompt and one to the fixture.
  EXPECT_TRUE(argv->ends_with("</quillmoor-context>\n\ncount the lines\n\n")) << *argv;
  // Briefed while it starts, the pane is starting, not exited.
  EXPECT_THAT(*argv, HasSubstr("prompted, starting, pane " + *id + " (you)")) << *argv;
  // Placed before it started, it is told the tab it opened in.
  EXPECT_THAT(*argv, HasSubstr(", in the tab \"")) << *argv;

  // Split beside the lead, it hears that its tab is shared.
  SpawnOptions beside = so;
  beside.Split = true;
  // The first argument names the pane to split beside; the spawns with an empty one are not tied
  // to the lead's tab.
  auto split = ws.Spawn(lead->ID, beside);
  ASSERT_TRUE(split.has_value()) << split.error().Text();
  auto s2 = ws.Pane(*split);
  ASSERT_TRUE(waitForFile(file(s2, "argv")));
  EXPECT_THAT(base::ReadFile(file(s2, "argv")).value_or(""),
              HasSubstr("- Your tab is split across 2 panes"));

  // An agent that takes its briefing from the hook gets the task alone.
  so.Agent = "fixture";
  auto plain = ws.Spawn("", so);
  ASSERT_TRUE(plain.has_value());
  auto q = ws.Pane(*plain);
  ASSERT_TRUE(waitForFile(file(q, "argv")));
  // Comparing the complete list of lines proves that no wrapper was added, which a substring check
  // would miss.
  EXPECT_THAT(readLines(file(q, "argv")), ElementsAre("count the lines"));
}

TEST_F(ContextTest, SiblingsAreCappedAtTenAndExitedPanesAreLeftOut) {
  auto& ws = make(noGitHub());
  auto me = newPane(session::KindAgent);
  // Eleven shells beside the asking pane, which is not its own sibling: ten are listed and one is
  // counted as omitted.
  for (int i = 0; i < 11; ++i) newPane(session::KindShell);
  auto [c, found] = ws.ContextOf(me->ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(c.Siblings.size(), 10u);
  EXPECT_EQ(c.SiblingsOmitted, 1);
  std::string text = c.Render();
  EXPECT_THAT(text, HasSubstr("- …and 1 more, not listed.\n"));

  // One shell ends: eleven minus one leaves ten, none omitted.
  auto victim = ws.Pane(ws.Tabs().back()->Focus);
  ASSERT_TRUE(ws.SessionOf(victim));
  ws.SessionOf(victim)->Close();
  // The exit is noticed some time after Close(), so poll for up to 500 × 20 ms, or ten seconds.
  // Asking for the context earlier could still count the shell as running.
  for (int i = 0; i < 500 && ws.PaneStatus(victim).first != session::Status::kExited; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto [after, ok] = ws.ContextOf(me->ID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(after.Siblings.size(), 10u);
  EXPECT_EQ(after.SiblingsOmitted, 0);
}

TEST_F(ContextTest, ShellPanesGetNoTeamBoardOrSpawnSections) {
  auto& ws = make(noGitHub());
  auto sh = newPane(session::KindShell);
  auto [c, found] = ws.ContextOf(sh->ID);
  ASSERT_TRUE(found);
  // Spawning must be possible here; otherwise the missing sections below could be due to that
  // rather than to the pane being a shell.
  ASSERT_TRUE(c.CanSpawn);
  std::string text = c.Render();
  for (const char* absent : {"## Messages", "## Task board", "## Starting agents",
                             "## Quillmoor from the shell", "## Your team"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
  }
  for (const char* present : {"# Where you are running", "## The other agents",
                              "## What Quillmoor can do", "## The user's view"}) {
    EXPECT_THAT(text, HasSubstr(present)) << present;
  }
  EXPECT_THAT(text, HasSubstr("Your status is watched"));
}

// Render() works from the fields of the context alone, so the test sets the role fields by hand
// and renders the same struct again instead of starting a pane for each role.
TEST_F(ContextTest, RolesShapeTheStartingAgentsSection) {
  auto& ws = make(noGitHub());
  auto p = newPane(session::KindAgent);
  auto [c, found] = ws.ContextOf(p->ID);
  ASSERT_TRUE(found);
  c.Role = "manager";
  c.RoleKnown = true;
  c.RoleName = "Manager";
  c.RoleBriefing = "  Plan the work.  ";
  c.RoleSpawns = {"reviewer", "worker", "tester"};
  c.Roles = {"manager", "worker"};
  // Cleared so that the command lines start with plain `quillmoor` and not with the path the
  // fixture runs.
  c.SpawnCommand.clear();
  std::string text = c.Render();
  EXPECT_THAT(text, HasSubstr("You were started as the role \"manager\" (Manager).\n\nPlan the "
                              "work.\n\n"));
  EXPECT_THAT(text, HasSubstr("quillmoor spawn -role worker -worktree <branch> \"<task>\"\n"));
  EXPECT_THAT(text, HasSubstr("quillmoor spawn -role reviewer -split \"<task>\"\n"));
  EXPECT_THAT(text, HasSubstr("- The roles in this project's catalog: manager, worker.\n"));
  EXPECT_THAT(text, HasSubstr("task assign <id>"));

  c.Role = "worker";
  c.RoleName = "Worker";
  c.RoleBriefing.clear();
  c.RoleWorktree = "own";
  // With nothing it may spawn, the role loses the section on starting agents and the `task assign`
  // hint, but keeps the one on using the shell.
  c.RoleSpawns.clear();
  text = c.Render();
  EXPECT_THAT(text, HasSubstr("You were started as the role \"worker\" (Worker).\n"));
  EXPECT_THAT(text, HasSubstr("- You may not start agents without a role; `quillmoor spawn` "
                              "needs `-role`.\n"));
  EXPECT_THAT(text, Not(HasSubstr("## Starting agents")));
  EXPECT_THAT(text, HasSubstr("## Quillmoor from the shell"));
  EXPECT_THAT(text, Not(HasSubstr("task assign")));

  // A pane can outlive its role's definition. The text then says that the role is gone and leaves
  // out the catalog line.
  c.RoleKnown = false;
  text = c.Render();
  EXPECT_THAT(text, HasSubstr("which is no longer defined in this installation's agents.json"));
  EXPECT_THAT(text, Not(HasSubstr("The roles in this project's catalog")));
}

TEST_F(ContextTest, WithoutTheAgentApiTheBatonLineNamesThePlainProgram) {
  with_api_ = false;
  auto& ws = make(noGitHub());
  auto p = newPane(session::KindAgent);
  auto [c, found] = ws.ContextOf(p->ID);
  ASSERT_TRUE(found);
  EXPECT_FALSE(c.CanSpawn);
  c.Baton = "20260314-090500-abcdef";
  // Set to a full path on purpose: the baton line must still name the plain program when the agent
  // API is off.
  c.SpawnCommand = "/opt/q/quillmoor";
  // Longer than the 1200 characters the briefing quotes of a task, so the expected line holds 1200
  // x's and the mark.
  c.Task = std::string(1300, 'x');
  std::string text = c.Render();
  EXPECT_THAT(text, HasSubstr("read it again with `quillmoor baton show 20260314-090500-abcdef`"));
  EXPECT_THAT(text, Not(HasSubstr("peer-name")));
  EXPECT_THAT(text, HasSubstr("- You were started with this task: " + std::string(1200, 'x') +
                              "…\n"));
}

// A stand-in for GitHub's command line: answers the visibility query with
// the word in GH_ANSWER, or fails when it is "fail".
constexpr char kFakeGh[] = R"sh(#!/bin/sh
echo "$*" >> "$FIXTURE_OUT/gh.calls"
if [ "$GH_ANSWER" = fail ]; then echo "not a repository" >&2; exit 1; fi
printf '{"visibility":"%s"}\n' "$GH_ANSWER"
)sh";

// The parameter pairs the answer of the fake `gh` with whether the pointer is expected. The plain
// TEST_F cases share this class and have no parameter, so SetUp and the helpers must not call
// GetParam().
class KnowledgeTest : public ContextTest,
                      public ::testing::WithParamInterface<std::pair<const char*, bool>> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ASSERT_TRUE(base::WriteFile(bin_ + "/gh", kFakeGh, 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(project_ + "/.quillmoor/knowledge", 0700).has_value());
    ASSERT_TRUE(base::WriteFile(project_ + "/.quillmoor/knowledge/index.md", "# notes\n", 0600)
                    .has_value());
  }
  // The pointer of the pane's context once the one lookup has answered.
  std::string settled(Workspace& ws, const std::string& pane) {
    std::string dir;
    // The script logs its call before it answers, so the log file proves that the lookup began,
    // not that it finished. Hence the second loop.
    for (int i = 0; i < 500; ++i) {
      dir = ws.ContextOf(pane).first.KnowledgeDir;
      if (!dir.empty() || ::access((out_ + "/gh.calls").c_str(), F_OK) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lookup may have been asked but not answered yet: ask again until
    // the notice or the pointer shows it is done.
    for (int i = 0; i < 500 && dir.empty() && notices_.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      dir = ws.ContextOf(pane).first.KnowledgeDir;
    }
    // Empty means either that the pointer was withheld or that the wait ran out; the caller tells
    // them apart by the count of notices.
    return dir;
  }
  std::atomic<int> notices_{0};
};

TEST_P(KnowledgeTest, OnlyAPrivateRepositoryGetsThePointerAndOthersAskOnce) {
  auto [answer, pointed] = GetParam();
  agent::ScopedEnv gh_answer("GH_ANSWER", answer);
  // Made without a visibility function, so the lookup goes through the fake `gh` on the PATH,
  // which inherits GH_ANSWER.
  auto& ws = make();
  std::string text;
  ws.SetRecordingNoticeHook([this, &text](const std::string&, const std::string& t) {
    text = t;
    ++notices_;
  });
  auto a = newPane(session::KindAgent);
  auto b = newPane(session::KindAgent);
  // The briefing that starts the lookup gets no pointer.
  EXPECT_EQ(ws.ContextOf(a->ID).first.KnowledgeDir, "");
  // Asks through the second pane: both share one project root, so the answer to the first pane's
  // lookup has to serve this one too.
  std::string dir = settled(ws, b->ID);
  EXPECT_EQ(dir.empty(), !pointed) << dir;
  if (pointed) {
    EXPECT_EQ(dir, project_ + "/.quillmoor/knowledge");
    EXPECT_THAT(ws.ContextOf(a->ID).first.Render(),
                HasSubstr("- Notes on this codebase are in `" + dir + "` (start at index.md)."));
  }
  // Closed before counting, so that a late lookup or notice cannot slip in after the checks.
  ws.Close();
  EXPECT_EQ(readLines(out_ + "/gh.calls").size(), 1u) << "one lookup per project root";
  EXPECT_EQ(notices_.load(), pointed ? 0 : 1);
  if (!pointed) {
    EXPECT_THAT(text, HasSubstr("Run `quillmoor knowledge on` in the project"));
    auto prefs = store::ReadPrefs();
    ASSERT_TRUE(prefs.has_value());
    // The question is recorded as dismissed under the project's path, which lets a later run see
    // that it was already asked.
    EXPECT_TRUE(prefs->Dismissed("knowledge-ask:" + project_));
  }
}

// A failed lookup is treated like a public repository: no pointer, and one notice.
INSTANTIATE_TEST_SUITE_P(Visibility, KnowledgeTest,
                         ::testing::Values(std::pair<const char*, bool>{"PRIVATE", true},
                                           std::pair<const char*, bool>{"PUBLIC", false},
                                           std::pair<const char*, bool>{"fail", false}));

TEST_F(KnowledgeTest, TheUsersSettingWinsWithoutALookup) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  ASSERT_TRUE(store::UpdatePrefs([&](store::Prefs& pr) { return pr.SetKnowledge(project_, "on"); })
                  .has_value());
  EXPECT_EQ(ws.ContextOf(p->ID).first.KnowledgeDir, project_ + "/.quillmoor/knowledge");
  // Changed while the workspace runs: the next context must follow the new setting without a
  // restart.
  ASSERT_TRUE(store::UpdatePrefs([&](store::Prefs& pr) { return pr.SetKnowledge(project_, "off"); })
                  .has_value());
  EXPECT_EQ(ws.ContextOf(p->ID).first.KnowledgeDir, "");
  ws.Close();
  EXPECT_NE(::access((out_ + "/gh.calls").c_str(), F_OK), 0) << "gh was asked";
}

// A lookup that GitHub leaves unanswered does not hold the workspace's close
// (and with it the quit): the close asks it to stop, and no question about
// the notes follows.
TEST_F(KnowledgeTest, ClosingStopsALookupThatHasNotAnswered) {
  std::mutex mu;
  // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  bool asked = false, stopped = false;
  Options o;
  o.visibility = [&](const std::string&, std::stop_token stop) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    asked = true;
    // The predicate below never holds, so the wait ends by the stop request or after 60 seconds,
    // and wait_for itself returns false both times. It is stop_requested() that decides `stopped`.
    cv.notify_all();
    // Bounded, so that a close that never asks fails the test instead of
    // hanging it.
    stopped = cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) ||
              stop.stop_requested();
    // An answer that would normally raise the question about the notes; arriving after the stop,
    // it must be ignored.
    return "public";
  };
  auto& ws = make(std::move(o));
  ws.SetRecordingNoticeHook([this](const std::string&, const std::string&) { ++notices_; });
  auto p = newPane(session::KindAgent);
  EXPECT_EQ(ws.ContextOf(p->ID).first.KnowledgeDir, "");
  {
    std::unique_lock lock(mu);
    // Close() must meet a lookup that is already waiting, or the test would prove nothing about
    // stopping one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  // Called with `mu` released, because the lookup has to take the mutex again to wake from its
  // wait and return.
  ws.Close();
  std::lock_guard lock(mu);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(notices_.load(), 0);
}

TEST(BundleInsideTest, OnlyARegularIndexInsideTheFolderCounts) {
  testsupport::TempState state;
  std::string cwd = state.root() + "/work";
  std::string k = cwd + "/.quillmoor/knowledge";
  ASSERT_TRUE(base::MkdirAll(k, 0700).has_value());
  EXPECT_FALSE(bundleInside(cwd, k)) << "no index.md";
  ASSERT_TRUE(base::MkdirAll(k + "/index.md", 0700).has_value());
  EXPECT_FALSE(bundleInside(cwd, k)) << "a folder";
  ASSERT_EQ(::rmdir((k + "/index.md").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(state.root() + "/outside.md", "x", 0600).has_value());
  // The target is an existing regular file, so the refusal can only come from where the link
  // leads.
  ASSERT_EQ(::symlink((state.root() + "/outside.md").c_str(), (k + "/index.md").c_str()), 0);
  EXPECT_FALSE(bundleInside(cwd, k)) << "a link out of the folder";
  ASSERT_EQ(::unlink((k + "/index.md").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(k + "/index.md", "x", 0600).has_value());
  EXPECT_TRUE(bundleInside(cwd, k));
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
