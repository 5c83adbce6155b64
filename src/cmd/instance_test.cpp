#include "cmd/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "cmd/detach.h"
#include "cmd/window_step.h"
#include "session/wait_test.h"
#include "store/instance.h"
#include "testsupport/due_timers.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

using ::testing::ElementsAre;

class LaunchTest : public ::testing::Test {
 protected:
  // The lambdas hold copies of the arguments, so the returned environment stays valid after the
  // call. The default program makes /opt/qm/bin the program's own folder, which one case below
  // relies on.
  LaunchEnv env(std::string wd, std::optional<store::Session> session = std::nullopt,
                std::string program = "/opt/qm/bin/quillmoor") {
    LaunchEnv e;
    e.program = std::move(program);
    e.working_dir = [wd] { return base::Result<std::string>(wd); };
    e.load_session = [session] { return base::Result<std::optional<store::Session>>(session); };
    return e;
  }
  testsupport::TempState state_;
};

TEST_F(LaunchTest, GivenDirectoriesAreExpandedAndMadeAbsolute) {
  struct Case {
    std::string dir;
    std::string want;
  };
  // Relative folders are taken from the working directory and then cleaned: with /srv,
  // proj/../other becomes /srv/proj/../other and so /srv/other. The tilde goes to the temporary
  // state's home, and a trailing slash is dropped.
  const std::vector<Case> cases = {
      {"~/work", state_.home() + "/work"},
      {"~", state_.home()},
      {"proj/../other", "/srv/other"},
      {"/abs/./x/", "/abs/x"},
  };
  for (const auto& c : cases) {
    Options o;
    o.dir = c.dir;
    o.dirGiven = true;
    auto l = LaunchRoot(o, env("/srv"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->dir, c.want) << c.dir;
    EXPECT_TRUE(l->given);
  }
}

TEST_F(LaunchTest, StartedNowhereLandsOnTheSavedProjectAndHandsNothingOver) {
  std::string proj = state_.root() + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj, 0755));
  // The active project is missing on disk on purpose: the choice must pass over /gone, although it
  // is both active and first in the list, and land on proj.
  store::Session saved{.Open = {"/gone", proj}, .Active = "/gone", .Away = {}};
  struct Case {
    std::string wd;
    std::optional<store::Session> session;
    std::string want;
    bool given;
  };
  // With no folder named, an ordinary working directory counts as given. The root, the home folder
  // and the program's own folder do not, even where the result is that same folder, so given is
  // false for them.
  const std::vector<Case> cases = {
      {state_.root(), std::nullopt, state_.root(), true},  // an ordinary folder
      {"/", saved, proj, false},                           // the first existing saved project
      {"/", std::nullopt, state_.home(), false},           // from the root: home
      {state_.home(), std::nullopt, state_.home(), false},
      {"/opt/qm/bin", std::nullopt, "/opt/qm/bin", false},  // the program's own folder
  };
  for (const auto& c : cases) {
    Options o;
    auto l = LaunchRoot(o, env(c.wd, c.session));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->dir, c.want) << c.wd;
    EXPECT_EQ(l->given, c.given) << c.wd;
  }
}

TEST(DetachedCopyEnv, MarksTheCopyOnceWhateverTheMarkWas) {
  for (const char* was : {"QUILLMOOR_DETACHED=", "QUILLMOOR_DETACHED=0"}) {
    std::string mark = was, other = "PATH=/bin";
    // Laid out like environ: mutable strings ended by a null pointer. The old mark comes first
    // here and the new one last in the result, so the old entry is dropped and a fresh one
    // appended, not edited in place.
    char* from[] = {mark.data(), other.data(), nullptr};
    EXPECT_THAT(DetachedCopyEnv(from), ::testing::ElementsAre("PATH=/bin", "QUILLMOOR_DETACHED=1"))
        << was;
  }
}

// The last local window gone: the quit begins 3 s later, unless a window
// came back or the server detached; another going restarts the wait.
TEST(LastWindowRule, QuitsThreeSecondsAfterTheLastWindowWentUnlessOneCameBack) {
  using namespace std::chrono_literals;
  // Declared before the rule, so the clock is destroyed after the rule that holds a reference to
  // it.
  base::FakeClock clock;
  std::atomic<int> clients{0}, quits{0};
  std::atomic<bool> detached{false};
  ServingView view;
  view.local_clients = [&] { return clients.load(); };
  view.detached = [&] { return detached.load(); };
  LastWindowRule rule(
      view, [&] { ++quits; }, clock);
  // Waiting for the due timers after the move makes the counts below settled values, so a check
  // that nothing happened means something.
  auto after = [&](base::Clock::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(testsupport::WaitForDueTimers(clock));
  };
  // Traced from zero: gone at 0 s, gone again at 2 s, still no quit at 4 s because the second call
  // moved the end to 5 s, and the quit at 5 s.
  rule.Fire();
  after(2s);
  rule.Fire();  // a reload: gone again
  after(2s);
  EXPECT_EQ(quits.load(), 0);
  after(1s);
  EXPECT_EQ(quits.load(), 1);

  // Both remaining cases, a window present and a detached server, are judged by the one check at
  // the end: the count must stay at the 1 reached above.
  clients = 1;  // a window came back in time
  rule.Fire();
  after(3s);
  detached = true;
  clients = 0;
  rule.Fire();
  after(3s);
  EXPECT_EQ(quits.load(), 1);
}

TEST(MergeOpenProjects, KeepsEarlierProjectsNotClosedDuringTheRun) {
  store::Session before{.Open = {"/a", "/b", "/c"}, .Active = "/a", .Away = {{"/c", 2}, {"/b", 1}}};
  store::Session now{.Open = {"/d", "/b"}, .Active = "/d", .Away = {{"/b", 3}}};
  // The present run's projects come first, then the earlier ones less those closed. The closed
  // root is written /c/ and still matches /c, so the trailing slash does not count.
  auto m = MergeOpenProjects(before, now, {"/c/"});
  EXPECT_THAT(m.Open, ElementsAre("/d", "/b", "/a", "/b"));  // SaveSession drops the repeat
  EXPECT_EQ(m.Active, "/d");
  // For /b the present run's 3 wins over the earlier 1. The entry for /c stays although that
  // project was closed: closing takes it out of the open list, not out of this map.
  EXPECT_EQ(m.Away, (std::map<std::string, int>{{"/b", 3}, {"/c", 2}}));
}

TEST(QuitControl, ForcesTenSecondsAfterTheQuitBegan) {
  base::FakeClock clock;
  std::atomic<int> forced{0};
  QuitControl q([&] { ++forced; }, clock);
  q.Begin();
  q.Begin();  // once only
  // The timer sleeps on a thread of its own. Moving the clock before it sleeps would let the ten
  // seconds pass unseen, and its wait would then start from the later time.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  clock.Advance(std::chrono::milliseconds(1));
  // The forced end runs on the timer's thread, so the test has to wait for it in real time.
  EXPECT_TRUE(session::WaitUntil([&] { return forced.load() == 1; }));
}

TEST(QuitControl, ASaveInProgressIsLetFinish) {
  base::FakeClock clock;
  std::atomic<int> forced{0};
  QuitControl q([&] { ++forced; }, clock);
  q.Begin();
  q.SavingStarted();
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(10));
  // The timer now waits for the save (it sleeps again); nothing forced yet.
  ASSERT_TRUE(session::WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(forced.load(), 0);
  // The ten seconds are already over, so the end of the save is enough to release the forced end;
  // the clock is not moved again.
  q.SavingDone();
  EXPECT_TRUE(session::WaitUntil([&] { return forced.load() == 1; }));
}

TEST(QuitControl, ASaveThatHangsIsCutAfterTheGrace) {
  base::FakeClock clock;
  std::atomic<int> forced{0};
  QuitControl q([&] { ++forced; }, clock);
  q.Begin();
  q.SavingStarted();
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(10));
  // The grace wait starts once the timer has woken; move time on in steps
  // until the save is given up on.
  for (int i = 0; i < 60 && forced.load() == 0; ++i) {
    // The real pause gives the timer's thread a chance to wake and start its next wait before the
    // fake time moves on. The loop stops once the end is forced, or after 60 steps of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(session::WaitUntil([&] { return forced.load() == 1; }));
}

TEST(QuitControl, AnOrderlyEndTurnsTheForcedEndOff) {
  base::FakeClock clock;
  std::atomic<int> forced{0};
  QuitControl q([&] { ++forced; }, clock);
  q.Begin();
  clock.WaitForSleepers(1);
  q.Finished();  // joins the timer
  clock.Advance(std::chrono::seconds(60));
  // No wait is needed before this check: the timer's thread has been joined, so nothing is left
  // that could still raise the count.
  EXPECT_EQ(forced.load(), 0);
}

// The shutdown may end, and the control go, as soon as the quit is announced,
// while the thread that began it is still inside Begin. Run many times so the
// sanitizers see the interleavings.
TEST(QuitControl, GoneAsSoonAsTheQuitIsAnnounced) {
  for (int i = 0; i < 200; ++i) {
    // Declared outside the inner block so that it is joined only after the control and the clock
    // are gone. Inside the block, the join would come first and hide the very overlap this test is
    // after.
    std::jthread quitter;
    {
      base::FakeClock clock;
      QuitControl q([] { ADD_FAILURE() << "forced"; }, clock);
      quitter = std::jthread([&q] { q.Begin(); });
      // Returns once the quit is announced, which may be before Begin has returned on the other
      // thread. The block then ends and destroys the control.
      q.Wait();
    }
  }
}

// Parts that record the order in which the start-up and shutdown use them.
class FakeParts : public InstanceParts {
 public:
  std::vector<std::string> calls;
  // Guards calls, quit and restart, which Run's thread writes while a test's second thread polls
  // them. The plain settings below are filled in before Run starts.
  std::mutex mu;
  std::function<void()> quit;
  std::function<void()> restart;
  std::string active;
  // Stays empty unless Relaunch was called, which tells no relaunch from one with no arguments.
  std::optional<std::vector<std::string>> relaunched;
  bool restored = false;
  bool default_ok = true;
  base::Status save_result;
  bool loop_busy = false;  // the loop has not ended by the save's deadline

  void note(const std::string& s) {
    std::lock_guard lk(mu);
    calls.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Layouts are the one optional part reported as present. The order expected in the first full
  // run has no sweep, helpers or remote entry, though those methods would note themselves.
  bool Has(Optional o) const override { return o == Optional::kLayouts; }
  void SweepUpdateLeftovers(const std::string&) override { note("sweep"); }
  base::Status NewWorkspace(const std::string& root) override {
    note("workspace " + base::BaseName(root));
    return {};
  }
  void UseAgent(const std::string& id) override { note("agent " + id); }
  // False with the error left untouched means there was nothing to restore; the start then goes on
  // to FirstTab.
  bool Restore(base::Error*) override {
    note("restore");
    return restored;
  }
  bool DefaultAgentStartable() override { return default_ok; }
  void FirstTab(bool shell) override { note(shell ? "first shell" : "first agent"); }
  base::Status NewServer() override {
    note("server");
    return {};
  }
  void InstallCallbacks() override { note("callbacks"); }
  void StartHelpers() override { note("helpers"); }
  void ReopenOtherProjects(std::function<void(const base::Error&)>) override { note("reopen"); }
  void StartRemote(std::function<void(const base::Error&)>) override { note("remote"); }
  // Not noted in calls, so its place in the order is not checked. The tests' threads look for the
  // stored functions under the same lock.
  void InstallQuit(std::function<void()> q, std::function<void()> r) override {
    std::lock_guard lk(mu);
    quit = std::move(q);
    restart = std::move(r);
  }
  // The address without the token, as it goes into the instance record; View gives the one with
  // the token, which is printed for the user.
  std::string BaseURL() override { return "http://127.0.0.1:9"; }
  std::string Token() override { return "secret-token"; }
  std::function<std::string()> WindowLinks() override {
    return [] { return "http://x/?w=1"; };
  }
  void Detach() override { note("detach"); }
  bool Detached() override { return false; }
  ServingView View() override {
    ServingView v;
    v.url = [] { return std::string("http://127.0.0.1:9/?t=secret-token"); };
    return v;
  }
  // The returned closer notes itself through this object, so it must run while the parts are
  // alive. The channel entry is also the sign the tests wait for before they quit or restart.
  std::function<void()> StartChannel(std::chrono::system_clock::time_point) override {
    note("channel");
    return [this] { note("channel closed"); };
  }
  void StartUpdateWatcher() override {}
  void StopHelpers() override {}
  void CloseRemote() override {}
  // False reports that the loop had not ended by the deadline; Run must then leave SaveAll out.
  bool CloseServer(std::chrono::steady_clock::time_point) override {
    note("close server");
    return !loop_busy;
  }
  base::Status SaveAll() override {
    note("save");
    return save_result;
  }
  store::Session CurrentSession() override { return {}; }
  std::vector<std::string> ClosedRoots() override { return {}; }
  std::string ActiveRoot() override { return active; }
  void WaitHelpers() override {}
  void StopUpdateWatcher() override {}
  void CloseWorkspace() override { note("close workspace"); }
  void ApplyStagedUpdate() override {}
  base::Status Relaunch(const std::vector<std::string>& args) override {
    relaunched = args;
    return {};
  }
};

TEST(InstanceRun, BuildsInOrderRecordsItselfAndTakesItselfDownInReverse) {
  testsupport::TempState state;
  std::string proj = state.root() + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj, 0755));
  FakeParts parts;
  parts.default_ok = false;  // no agent can start here: the first pane is a shell
  Options o;
  o.dir = proj;
  o.dirGiven = true;
  o.noWindow = true;
  o.agent = "codex";
  std::optional<store::Instance> seen;
  // Reads the record from inside the run, between the channel's start and the quit, since the
  // shutdown removes it. Both conditions are needed: quit must be installed before it can be
  // called.
  std::jthread quitter([&] {
    ASSERT_TRUE(session::WaitUntil([&] {
      std::lock_guard lk(parts.mu);
      return parts.quit != nullptr && std::ranges::count(parts.calls, "channel") == 1;
    }));
    auto rec = store::LoadInstance();
    if (rec && *rec) seen = **rec;
    parts.quit();
  });
  ::testing::internal::CaptureStdout();
  auto st = cmd::Run(o, parts);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Joined before seen is read, so the write on the other thread is complete and visible here.
  quitter.join();
  ASSERT_TRUE(st) << st.error().Text();
  // Nothing was restored, so a first pane is opened, and it is a shell although codex was chosen.
  // On the way down the server closes before the save, and the channel only after it.
  EXPECT_THAT(parts.Calls(), ElementsAre("workspace proj", "agent codex", "restore", "first shell",
                                         "server", "callbacks", "reopen", "channel", "close server",
                                         "save", "channel closed", "close workspace"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->PID, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(seen->URL, "http://127.0.0.1:9");
  EXPECT_EQ(seen->Token, "secret-token");
  auto after = store::LoadInstance();
  ASSERT_TRUE(after);
  // Loading succeeds but finds no record: the instance has removed its own.
  EXPECT_FALSE(*after);
  EXPECT_EQ(out,
            "quillmoor serving at:\n  http://127.0.0.1:9/?t=secret-token\n"
            "Press Ctrl+C, or run `quillmoor -quit`, to stop.\n");
}

TEST(InstanceRun, ALoopStillBusyAtTheDeadlineKeepsTheSavedLayoutsAndSaysSo) {
  testsupport::TempState state;
  FakeParts parts;
  // With something restored, the run needs no first pane.
  parts.restored = true;
  parts.loop_busy = true;
  Options o;
  o.dir = state.root();
  o.dirGiven = true;
  o.noWindow = true;
  o.fresh = false;
  std::jthread quitter([&] {
    ASSERT_TRUE(session::WaitUntil([&] {
      std::lock_guard lk(parts.mu);
      return parts.quit != nullptr && std::ranges::count(parts.calls, "channel") == 1;
    }));
    parts.quit();
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto st = cmd::Run(o, parts);
  (void)::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st);
  auto calls = parts.Calls();
  // Skipping the save leaves the layouts already on disk as they were; the workspace is closed all
  // the same.
  EXPECT_EQ(std::ranges::count(calls, "save"), 0);
  EXPECT_EQ(calls.back(), "close workspace");
  auto log = base::ReadFile(state.StateDir() + "/error.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("the command loop was still busy"));
}

TEST(InstanceRun, AFailedSaveIsToldAndTheShutdownGoesOn) {
  testsupport::TempState state;
  FakeParts parts;
  parts.restored = true;
  parts.save_result = base::Unexpected(base::Error::New("disk full"));
  Options o;
  o.dir = state.root();
  o.dirGiven = true;
  o.noWindow = true;
  o.fresh = false;
  std::jthread quitter([&] {
    ASSERT_TRUE(session::WaitUntil([&] {
      std::lock_guard lk(parts.mu);
      return parts.quit != nullptr && std::ranges::count(parts.calls, "channel") == 1;
    }));
    parts.quit();
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto st = cmd::Run(o, parts);
  (void)::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st);
  // Compared whole, so any further message on the error stream would fail the test. The log is
  // searched instead, since its line has other text before the message.
  EXPECT_EQ(err, "quillmoor: could not save layout: disk full\n");
  auto calls = parts.Calls();
  EXPECT_EQ(calls.back(), "close workspace");
  auto log = base::ReadFile(state.StateDir() + "/error.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr(" could not save layout: disk full\n"));
}

}  // namespace
}  // namespace quillmoor::cmd

namespace quillmoor::cmd {
namespace {

TEST(InstanceRun, ARestartComesBackInTheStartsWindowModeOnTheActiveProject) {
  testsupport::TempState state;
  std::string proj = state.root() + "/proj";
  ASSERT_TRUE(base::MkdirAll(proj, 0755));
  FakeParts parts;
  parts.active = proj;
  Options o;
  o.dir = proj;
  o.dirGiven = true;
  o.noWindow = true;
  o.fresh = true;  // a restart never starts afresh: it comes back to what it saved
  o.solo = true;
  o.agent = "codex";
  std::jthread restarter([&] {
    ASSERT_TRUE(session::WaitUntil([&] {
      std::lock_guard lk(parts.mu);
      return parts.restart != nullptr && std::ranges::count(parts.calls, "channel") == 1;
    }));
    parts.restart();
  });
  ::testing::internal::CaptureStdout();
  auto st = cmd::Run(o, parts);
  (void)::testing::internal::GetCapturedStdout();
  restarter.join();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(parts.relaunched);
  // The window mode, solo and the agent are carried over, fresh is not, and the folder comes last.
  EXPECT_THAT(*parts.relaunched, ElementsAre("-no-window", "-solo", "-agent=codex", "-C", proj));
}

// The relaunch inherits the environment, so a switch turned on there but off
// for this start has to be turned off again on the new command line.
TEST(RelaunchArgs, KeepsWhatThisStartChoseOverTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    Options opts;
    std::vector<std::string> want;
  };
  Options detached;
  detached.detach = true;
  detached.shell = true;
  Options plain;
  Options agent;
  agent.agent = "claude";
  // An argument is written where the choice differs from what the environment would give. With the
  // agent variable at claude, a start that chose claude needs none, while one without an agent
  // needs an empty -agent= to undo it.
  for (const Case& c :
       std::vector<Case>{{{}, plain, {"-C", "/p"}},
                         {{}, detached, {"-detach", "-shell", "-C", "/p"}},
                         {{{"QUILLMOOR_NO_WINDOW", "1"}, {"QUILLMOOR_FRESH", "true"}},
                          plain,
                          {"-no-window=false", "-new=false", "-C", "/p"}},
                         {{{"QUILLMOOR_START_AGENT", "claude"}}, agent, {"-C", "/p"}},
                         {{{"QUILLMOOR_START_AGENT", "claude"}}, plain, {"-agent=", "-C", "/p"}}}) {
    // The variables belong to the whole process, so they are taken away again before the next
    // case. The check between is an EXPECT, which does not return early and skip that.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    EXPECT_EQ(RelaunchArgs(c.opts, "/p"), c.want);
    for (const auto& [k, v] : c.env) ::unsetenv(k);
  }
  // An empty folder leaves out -C altogether, so it is not passed with an empty value.
  EXPECT_EQ(RelaunchArgs(plain, ""), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmoor::cmd
