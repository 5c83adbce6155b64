/*
 * Follows a baton through a workspace: the source record of a pane, the draft made from it, the
 * saved and framed prompt, and the restart that gives this prompt to another pane's agent. The
 * tests build a workspace with make(), open panes with newPane() and compare many refusals word
 * for word, so rewording an error means changing it here too. The agent is a script, fakeagent,
 * and the argv file of its pane shows how a conversation was started. The last tests cover which
 * files and panes an agent may take a baton from, and where log lines go.
 */
#include "workspace/baton.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "baton/frame.h"
#include "baton/store.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace {
namespace {

using fixture::readLines;
using fixture::waitForFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class BatonWorkspaceTest : public fixture::WorkspaceTest {
 protected:
  // The restart's outcome; this fixture ends the old program in place, so
  // it is told before the call returns.
  base::Status restart(const std::string& pane, const BatonPrompt& prompt, const std::string& task) {
    std::optional<base::Status> got;
    // The callback writes to a local, so this helper only suits restarts that answer within the
    // call. The test that runs the loop itself passes its own callback.
    ws_->RestartWithBaton(pane, prompt, task, [&got](base::Status st) { got = std::move(st); });
    EXPECT_TRUE(got.has_value());
    // With no answer the caller gets an ordinary error to report, where reading the empty optional
    // would be undefined.
    return got ? *got : base::Status(base::Unexpected(base::Error::New("no answer")));
  }
  // Makes a baton with no pane behind it. Each call takes a new id, so two samples are stored as
  // two batons, and the returned value lets a test chain further Set calls.
  baton::Baton sample(const std::string& title, const std::string& goal) {
    baton::Baton b;
    b.ID = baton::NewID(base::Time::FromSysUTC(std::chrono::system_clock::now()));
    b.Title = title;
    b.Created = base::Time::FromSysUTC(std::chrono::system_clock::now());
    return b.Set(baton::kGoal, goal);
  }
  // The folder goes to the shell in single quotes, so it must not contain one. A failed ASSERT
  // ends this helper only; the calling test is marked failed but runs on.
  void git(const std::string& dir, const std::string& args) {
    std::string cmd = "git -C '" + dir + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

TEST_F(BatonWorkspaceTest, SourceOfAPane) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  auto shell = newPane(session::KindShell);

  auto src = ws.BatonSourceOf(p->ID);
  ASSERT_TRUE(src.has_value()) << src.error().Text();
  // No recorded agent or conversation: the project's default, the pane's id.
  EXPECT_EQ(src->Pane.ID, p->ID);
  EXPECT_EQ(src->Pane.Agent, "fixture");
  EXPECT_EQ(src->Pane.Model, "m1");
  EXPECT_EQ(src->Pane.Cwd, p->Cwd);
  EXPECT_EQ(src->Spec.ID, "fixture");
  EXPECT_EQ(src->Conversation, p->ID);
  EXPECT_THAT(src->Env, ::testing::Contains("FIXTURE_FLAG=1"));
  // The same token is expected under two variable names, so dropping either one fails here.
  EXPECT_THAT(src->Env, ::testing::Contains(std::string("QUILLMOOR_TOKEN=") + fixture::kToken));
  EXPECT_THAT(src->Env, ::testing::Contains(std::string("VESKO_TOKEN=") + fixture::kToken));
  // The fixture agent keeps no readable conversation.
  EXPECT_FALSE(src->Readable());

  EXPECT_EQ(ws.BatonSourceOf("nope").error().Text(), "that pane is gone");
  EXPECT_EQ(ws.BatonSourceOf(shell->ID).error().Text(),
            "a baton is made from an agent's conversation, and a shell has none");
  // An agent recorded on the pane wins over the project's default. When the catalog lacks it the
  // source is refused, with no fallback to the default "fixture".
  p->Agent = "retired";
  EXPECT_EQ(ws.BatonSourceOf(p->ID).error().Text(),
            "no agent named \"retired\" is configured on this machine");
}

// The two secrets come by different ways, one from the .env file in the pane's folder and one from
// the process environment, and a single scrubber has to know both.
TEST_F(BatonWorkspaceTest, SourceScrubsThePanesSecrets) {
  state_.WriteFile("project/.env", "SERVICE_PASSWORD=correct-horse-battery-staple\n");
  agent::ScopedEnv secret("MY_API_TOKEN", "tok_0123456789abcdefXYZ");
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  auto src = ws.BatonSourceOf(p->ID);
  ASSERT_TRUE(src.has_value());
  std::string text =
      src->Scrubber().Scrub("a correct-horse-battery-staple b tok_0123456789abcdefXYZ c").Text;
  // Only the leading part of the password is looked for, so a mask that left half of the value
  // standing would fail as well.
  EXPECT_EQ(text.find("correct-horse"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok_0123456789abcdefXYZ"), std::string::npos) << text;

  // Even for an agent whose conversation cannot be read, Make gives a baton with a valid id and
  // its origin filled in.
  baton::Baton made = src->Make(false);
  EXPECT_TRUE(baton::ValidID(made.ID));
  EXPECT_EQ(made.FromPane, p->ID);
  EXPECT_EQ(made.FromAgent, "fixture");
}

// The folder the program was started in (PWD, which the name test would read
// as a password) and a .env line naming the checkout are where the work is,
// not secrets: the baton keeps its folder.
TEST_F(BatonWorkspaceTest, ThePanesFolderIsNoSecret) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  // Written before the source is taken, as its values are to reach the scrubber. APP_ROOT ends in
  // a slash, so it differs from the pane's folder as text and must still be recognised as that
  // folder.
  state_.WriteFile("project/.env", "APP_ROOT=" + p->Cwd + "/\nAPP_SECRET=zq81-vv03-plk2-xx9a\n");
  const std::string sub = p->Cwd + "/sub";
  agent::ScopedEnv started("PWD", p->Cwd.c_str());
  agent::ScopedEnv before("OLDPWD", sub.c_str());
  auto src = ws.BatonSourceOf(p->ID);
  ASSERT_TRUE(src.has_value());
  // Shows that PWD does reach the environment; otherwise the checks below could pass merely
  // because it was absent.
  EXPECT_THAT(src->Env, ::testing::Contains("PWD=" + p->Cwd));
  const std::string text = src->Scrubber()
                               .Scrub("in " + p->Cwd + " and " + p->Cwd +
                                      "/sub with zq81-vv03-plk2-xx9a")
                               .Text;
  // Comparing the whole text proves both sides: the folder and the path below it stay, and the
  // real secret from the same .env file is masked.
  EXPECT_EQ(text, "in " + p->Cwd + " and " + p->Cwd + "/sub with [REDACTED: known-secret]");
  baton::Baton made = src->Make(false);
  EXPECT_EQ(made.Cwd, p->Cwd);
  EXPECT_THAT(baton::Render(made), HasSubstr(p->Cwd));
  EXPECT_THAT(baton::Render(made), ::testing::Not(HasSubstr("known-secret")));
}

TEST_F(BatonWorkspaceTest, PrepareSavesFramesAndChecksTheTask) {
  auto& ws = make();
  baton::Baton b = sample("Fix the parser", "Make the parser accept tabs");
  auto sc = scrub::NewScrubber({"abcdefgh"});

  auto prepared = ws.PrepareBaton(project_, "  carry on  ", &sc, b);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  EXPECT_EQ(prepared->ID, b.ID);
  EXPECT_EQ(prepared->Title, "Fix the parser");
  EXPECT_THAT(prepared->Prompt, HasSubstr("<baton id=\"" + b.ID + "\">"));
  EXPECT_THAT(prepared->Prompt, HasSubstr("Make the parser accept tabs"));
  // The task is trimmed and follows the closing tag after one blank line, with a single line break
  // at the end.
  EXPECT_TRUE(base::HasSuffix(prepared->Prompt, "</baton>\n\ncarry on\n")) << prepared->Prompt;
  std::string path = batonPath(b.ID);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  // Saved again: counted as a use, not a failure.
  EXPECT_TRUE(ws.PrepareBaton(project_, "again", &sc, b).has_value());
  EXPECT_TRUE(SaveBaton(b).has_value());

  // The task limit counts bytes and tells characters.
  EXPECT_TRUE(ws.PrepareBaton(project_, std::string(kMaxBatonTask, 'x'), &sc, b).has_value());
  std::string accents;
  // The character takes two bytes in UTF-8, so 8192 of them would be exactly 16384 bytes and fit.
  // 8193 is the first count over the limit, and the message must give that number, not the bytes.
  for (int i = 0; i < 8193; ++i) accents += "\u00e9";  // 16386 bytes
  EXPECT_EQ(ws.PrepareBaton(project_, accents, &sc, b).error().Text(),
            "the task is 8193 characters, too long to start an agent with; save the detail to a "
            "file in the checkout and give the agent a task that points at it");
  // Grown past the limit by its secret marks only.
  std::string grows = "abcdefgh " + std::string(kMaxBatonTask - 9, 'x');
  ASSERT_EQ(grows.size(), kMaxBatonTask);
  auto refused = ws.PrepareBaton(project_, grows, &sc, b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("too long to start an agent with"));
}

TEST_F(BatonWorkspaceTest, LongBatonsGetAnOverflowCopyOnlyInACheckout) {
  auto& ws = make();
  std::string big;
  // About 115,000 bytes, and the baton carries them in two sections. A prompt shorter than one
  // copy has therefore certainly been cut.
  for (int i = 0; i < 4000; ++i) big += "- step " + std::to_string(i) + " of the long plan\n";
  baton::Baton b = sample("Long", big).Set(baton::kWhereThingsStand, big);
  auto sc = scrub::NewScrubber({});

  // Not a checkout: the cut prompt stands and nothing is written.
  auto plain = ws.PrepareBaton(project_, "go", &sc, b);
  ASSERT_TRUE(plain.has_value());
  EXPECT_LT(plain->Prompt.size(), big.size());
  EXPECT_EQ(baton::OverflowPath(project_, b.ID), "");

  std::string repo = state_.root() + "/repo";
  ASSERT_TRUE(base::MkdirAll(repo, 0700).has_value());
  // This is what turns the folder into a checkout, and so what makes OverflowPath give a path
  // instead of "".
  git(repo, "init -q");
  baton::Baton b2 = sample("Long", big).Set(baton::kWhereThingsStand, big);
  auto cut = ws.PrepareBaton(repo, "go", &sc, b2);
  ASSERT_TRUE(cut.has_value());
  std::string copy = baton::OverflowPath(repo, b2.ID);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(::access(copy.c_str(), F_OK), 0);
  // The cut prompt has to name the copy, or the agent could not find the rest of the baton.
  EXPECT_THAT(cut->Prompt, HasSubstr(copy));

  // A short baton writes no copy.
  baton::Baton b3 = sample("Short", "a goal");
  ASSERT_TRUE(ws.PrepareBaton(repo, "go", &sc, b3).has_value());
  // The path is worked out from the folder and the id whether or not a file exists, so the test
  // must ask the file system.
  EXPECT_NE(::access(baton::OverflowPath(repo, b3.ID).c_str(), F_OK), 0);
}

// One agent's work handed to another pane: its baton is made, prepared and
// becomes the first prompt of the other pane's new conversation.
TEST_F(BatonWorkspaceTest, RestartHandsAPaneABatonAndFallsBack) {
  auto& ws = make();
  auto from = newPane(session::KindAgent);
  auto to = newPane(session::KindAgent);
  ASSERT_TRUE(waitForFile(file(to, "argv")));
  const std::string oldConversation = ws.ConversationOf(to->ID);

  auto src = ws.BatonSourceOf(from->ID);
  ASSERT_TRUE(src.has_value());
  baton::Baton made = src->Make(true).Set(baton::kGoal, "Finish the port");
  auto sc = src->Scrubber();
  // An empty task is allowed here. The pane's task is given to the restart separately and is
  // recorded trimmed.
  auto prompt = ws.PrepareBaton(to->Cwd, "", &sc, made);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Text();

  // Removes the file left by the first start, so the wait below can only be met by the restarted
  // program.
  ASSERT_EQ(::unlink(file(to, "argv").c_str()), 0);
  auto restarted = restart(to->ID, *prompt, "  check the tests  ");
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Text();
  ASSERT_TRUE(waitForFile(file(to, "argv")));
  auto argv = readLines(file(to, "argv"));
  const std::string fresh = ws.ConversationOf(to->ID);
  EXPECT_NE(fresh, oldConversation);
  EXPECT_THAT(argv, ::testing::Contains(fresh));
  std::string all = base::Join(argv, "\n");
  EXPECT_THAT(all, HasSubstr("<baton id=\"" + made.ID + "\">"));
  EXPECT_THAT(all, HasSubstr("Finish the port"));
  EXPECT_EQ(to->BatonID, made.ID);
  EXPECT_EQ(to->Task, "check the tests");
  EXPECT_EQ(to->batonPrompt, prompt->Prompt);

  // The agent's program is gone: the pane goes back to where it was.
  ASSERT_EQ(::unlink((bin_ + "/fakeagent").c_str()), 0);
  baton::Baton other = sample("Other", "Another goal");
  auto second = ws.PrepareBaton(to->Cwd, "", &sc, other);
  ASSERT_TRUE(second.has_value());
  auto failed = restart(to->ID, *second, "new task");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "the new conversation could not start (the `fakeagent` CLI was not found on PATH); "
            "the pane is back on its previous conversation, and restarting it resumes that one");
  // The pane returns to its state just before the failed restart, that is the first baton's
  // conversation, task and prompt, not the conversation it was opened with. The error stays on the
  // pane all the same.
  EXPECT_EQ(ws.ConversationOf(to->ID), fresh);
  EXPECT_EQ(to->BatonID, made.ID);
  EXPECT_EQ(to->Task, "check the tests");
  EXPECT_EQ(to->batonPrompt, prompt->Prompt);
  EXPECT_FALSE(ws.ErrOf(to).ok());

  auto shell = newPane(session::KindShell);
  EXPECT_EQ(restart(shell->ID, *prompt, "").error().Text(),
            "a baton starts an agent, and this pane is a shell");
  EXPECT_EQ(restart("gone", *prompt, "").error().Text(), "that pane is gone");
  EXPECT_THAT(
      restart(to->ID, *prompt, std::string(kMaxBatonTask + 1, 'y')).error().Text(),
      HasSubstr("too long to start an agent with"));
}

// The old program's end holds no thread of the loop: one that ignores the
// hang-up still runs when the restart returns, and the new conversation
// starts, and is told, on the loop once it is gone.
TEST_F(BatonWorkspaceTest, ARestartFromABatonEndsTheOldProgramOffTheLoop) {
  std::string stubborn = fixture::kAgentScript;
  const std::string tail = "exec sleep 600";
  // Guards the edit below: were the line missing from the script, replace would be given npos and
  // throw.
  ASSERT_NE(stubborn.find(tail), std::string::npos);
  // A signal ignored by the shell stays ignored across exec, so the sleep survives the hang-up
  // too. The script is changed before the panes open, so that they run this version.
  stubborn.replace(stubborn.find(tail), tail.size(), "trap '' HUP; exec sleep 600");
  ASSERT_TRUE(base::WriteFile(bin_ + "/fakeagent", stubborn, 0755).has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;  // the loop's closures, run by the test
  Options o;
  onWorkers(o);
  o.post = [&](std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      posted.push_back(std::move(fn));
    }
    cv.notify_all();
  };
  auto& ws = make(std::move(o));
  auto from = newPane(session::KindAgent);
  auto to = newPane(session::KindAgent);
  ASSERT_TRUE(waitForFile(file(to, "argv")));
  // Keeps hold of the old session, because after the restart the pane no longer leads to it.
  auto old = ws.SessionOf(to);
  ASSERT_NE(old, nullptr);
  auto src = ws.BatonSourceOf(from->ID);
  ASSERT_TRUE(src.has_value());
  baton::Baton made = src->Make(true).Set(baton::kGoal, "Finish the port");
  auto sc = src->Scrubber();
  auto prompt = ws.PrepareBaton(to->Cwd, "", &sc, made);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Text();
  ASSERT_EQ(::unlink(file(to, "argv").c_str()), 0);

  std::optional<base::Status> got;
  ws.RestartWithBaton(to->ID, *prompt, "", [&got](base::Status st) { got = std::move(st); });
  // Nothing posted has been run yet, so no answer can have come. The callback runs from the
  // closures this test calls below, which is why got needs no lock.
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(old->Exited()) << "the restart waited for the old program";
  while (!got) {
    std::vector<std::function<void()>> now;
    {
      std::unique_lock lk(mu);
      // The time limit turns a restart that never answers into a failure instead of a hang.
      ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !posted.empty(); }));
      // The batch is taken out under the lock and run after it is released: a closure may post
      // another one, and post takes the same mutex.
      now = std::move(posted);
      posted.clear();
    }
    for (auto& fn : now) fn();
  }
  ASSERT_TRUE(got->has_value()) << got->error().Text();
  EXPECT_TRUE(old->Exited());
  ASSERT_TRUE(waitForFile(file(to, "argv")));
  EXPECT_EQ(to->BatonID, made.ID);
}

TEST_F(BatonWorkspaceTest, NotesFilesAndPanesInScope) {
  std::string repo = state_.root() + "/repo";
  std::string proj = repo + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj, 0700).has_value());
  git(repo, "init -q");
  // The project is a folder below the checkout's root, so being in the project and being in the
  // checkout are different things here. It is set before the workspace is made.
  project_ = proj;
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  auto q = newPane(session::KindAgent);

  std::string inside = state_.WriteFile("repo/proj/notes.md", "n");
  std::string beside = state_.WriteFile("repo/top.md", "t");
  std::string outside = state_.WriteFile("elsewhere/secret.md", "s");
  // The link lies inside the project but leads out of it. Scope is judged by the resolved target,
  // while the refusal names the path that was asked for.
  ASSERT_EQ(::symlink(outside.c_str(), (proj + "/link.md").c_str()), 0);

  // The answer is the resolved path, as the state folder may itself be reached through a link. A
  // refusal becomes "?" and shows up as a plain mismatch.
  EXPECT_EQ(ws.BatonPathInScope(p->ID, inside).value_or("?"), *base::RealPath(inside));
  EXPECT_EQ(ws.BatonPathInScope(p->ID, beside).value_or("?"), *base::RealPath(beside));
  EXPECT_EQ(ws.BatonPathInScope(p->ID, proj + "/link.md").error().Text(),
            proj +
                "/link.md is outside this pane's project and checkout. Copy it into the "
                "project, or name a pane or a baton id");
  EXPECT_THAT(ws.BatonPathInScope(p->ID, proj + "/missing.md").error().Text(),
              HasSubstr("cannot resolve " + proj + "/missing.md: "));
  EXPECT_EQ(ws.BatonPathInScope("gone", inside).error().Text(),
            "a notes file is read only for a pane that is open, and the pane is gone");

  EXPECT_TRUE(ws.BatonPaneInScope(p->ID, q->ID));
  EXPECT_TRUE(ws.BatonPaneInScope(p->ID, p->ID));
  EXPECT_FALSE(ws.BatonPaneInScope(p->ID, "gone"));
  std::string other = state_.root() + "/other";
  ASSERT_TRUE(base::MkdirAll(other, 0700).has_value());
  ASSERT_TRUE(ws.OpenProject(other).has_value());
  auto far = newPane(session::KindAgent);
  ASSERT_EQ(far->Root, other);
  EXPECT_FALSE(ws.BatonPaneInScope(p->ID, far->ID));
  // A pane without a project root is reached only through the other's root.
  q->Root.clear();
  EXPECT_TRUE(ws.BatonPaneInScope(p->ID, q->ID));
  EXPECT_TRUE(ws.BatonPaneInScope(q->ID, p->ID));
  EXPECT_FALSE(ws.BatonPaneInScope(q->ID, far->ID));
  // With both roots empty there is nothing to match on; two empty roots must not count as the same
  // project.
  far->Root.clear();
  EXPECT_FALSE(ws.BatonPaneInScope(q->ID, far->ID));
}

TEST(BatonLogTest, LinesReachTheInstalledFunctionAndTheStoresToo) {
  std::vector<std::string> lines;
  SetBatonLogf([&lines](const std::string& line) { lines.push_back(line); });
  BatonLogf("baton: pruning old batons: {}", "no room");
  baton::logBaton("baton: from the store");
  // The installed function refers to the local vector, so it has to be removed before the test
  // ends, or a later log line would write to a destroyed object.
  SetBatonLogf(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"baton: pruning old batons: no room",
                                             "baton: from the store"}));
}

}  // namespace
}  // namespace quillmoor::workspace
