// The window commands of tabs, panes and layouts as a window sends them:
// decoded from JSON, checked against what a relay window may do, run on the
// command loop against a real workspace, and answered with notices.
#include "server/workspace_commands.h"

#include "base/clock.h"
#include "server/control_fixture_test.h"
#include "server/paneinfo.h"
#include "session/wait_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using ::testing::ElementsAre;
using testing::FakeWs;

// A marker command: it answers from the command loop, so its answer arrives
// after everything the window's earlier commands queued for it.
std::vector<CommandEntry> markerCommand() {
  return {
      {.name = "testMark",
       .runs = Runs::kLoop,
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext& ctx, const Command& c) {
             // The reply borrows the hello type and hands the sender's mark back. send stops at
             // the frame that has both, so a marker has to echo the mark unchanged.
             base::Json m = base::Json::object();
             m["type"] = "hello";
             m["mark"] = c.text;
             ctx.hub.Send(*ctx.window, base::MarshalCompact(m));
           }},
  };
}

// The part of a notice frame the tests compare: its text, and whether it reports an error or only
// a note. Other keys in the frame are dropped when send builds one.
struct Notice {
  std::string text;
  bool error = false;
  bool operator==(const Notice&) const = default;
};

// gtest prints a mismatch through this, for example "error: That tab is no longer open", so a
// wrong error flag shows as plainly as wrong words.
std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << (n.error ? "error: " : "note: ") << n.text;
}

// The window commands of tabs, panes, layouts and projects, all run on the
// command loop and none open to a viewer device.
constexpr const char* kWindowCommands[] = {
    "newTab",
    "closeTab",
    "selectTab",
    "nextTab",
    "prevTab",
    "renameTab",
    "moveTab",
    "mergeTab",
    "mergeAllTabs",
    "splitPane",
    "closePane",
    "closeFinishedPanes",
    "lockPane",
    "focusPane",
    "restartPane",
    "toggleZoom",
    "mutePane",
    "autoReview",
    "movePane",
    "swapPanes",
    "movePaneDir",
    "movePaneToTab",
    "movePaneToNewTab",
    "tilePanes",
    "setWeights",
    "resize",
    "toggleBroadcast",
    "toggleBroadcastMember",
    "sendPrompt",
    "openProject",
    "selectProject",
    "selectRepo",
    "closeProject",
    "addRepoToGroup",
    "removeRepoFromGroup",
    "renameGroup",
    "groupProjects",
    "save",
    "detach",
    "quit",
    "restart",
};
// Holds the size of the list only, so a name dropped by accident fails the build. It does not
// compare the list with what the hub has registered; the relay test looks each name up for that.
static_assert(std::size(kWindowCommands) == 41);

// Runs a real workspace, command loop and hub behind fake windows. The test thread sends frames
// and waits for answers, while the workspace is touched on the loop; send and onLoop are the two
// ways across. Counters stand in for the quit, restart and detach operations, so a test can see
// that one ran without anything stopping.
class WindowCommandsTest : public workspace::fixture::WorkspaceTest {
 protected:
  // The workspace is made first because the commands take its raw pointer, and the commands are
  // added before the first window connects, so no frame can arrive ahead of its handler.
  void SetUp() override {
    WorkspaceTest::SetUp();
    make();
    loop_ = std::make_unique<Loop>();
    ControlHooks hooks;
    // This hello has no mark, and send's marks start at "1", so it can't be taken for a marker's
    // answer.
    hooks.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
    hooks.log_dir = state_.root();
    hooks.clock = &clock_;
    hooks.print = [](std::string_view) {};
    // Relay windows get notices as they are: scrubbing is not under test.
    hooks.scrub = [](const ControlClient&, std::string_view, std::string frame) {
      return std::optional<std::string>(std::move(frame));
    };
    hub_ = std::make_unique<ControlHub>(*loop_, std::move(hooks));
    hub_->AddCommands(markerCommand());
    // save_all returns whatever save_result_ holds, which lets a test fail the save before a quit,
    // restart or detach. The fake clock is passed here too, so the time allowed for asking again
    // passes only when a test advances it.
    InstallWorkspaceCommands(*hub_, {.ws = ws_.get(),
                                     .save_all = [this] { return save_result_; },
                                     .save_layouts =
                                         [this] {
                                           ++layout_saves_;
                                           return base::Status{};
                                         },
                                     .quit = [this] { ++quits_; },
                                     .restart = [this] { ++restarts_; },
                                     .detach = [this] { ++detaches_; },
                                     .clock = &clock_});
    InstallPaneCommands(*hub_, WorkspacePaneDeps(*ws_));
    desk_ = connect({});
  }

  // The commands go while the hub still exists, then the loop is closed and waited for so that no
  // handler is left running, then the hub. The workspace comes last because the handlers point
  // into it. Some tests have closed the hub already, so Close has to bear a second call.
  void TearDown() override {
    UninstallPaneCommands(*hub_);
    UninstallWorkspaceCommands(*hub_);
    loop_->Close();
    loop_->Wait();
    hub_->Close();
    WorkspaceTest::TearDown();
  }

  // Opens a window of the given kind. A default WindowInfo is the desk window; the relay test
  // passes a device's id and role.
  std::shared_ptr<FakeWs> connect(WindowInfo info) {
    auto ws = std::make_shared<FakeWs>();
    net::Request req;
    hub_->Accept(ws, req, info);
    // Waiting here keeps the hello out of later reads. If it came late, send would file it in
    // frames_, and the relay test would read it in place of a refusal.
    ws->Frame(0);  // the hello
    return ws;
  }

  // Sends a frame from a window and gives back the notices it was answered
  // with, once the command has run.
  std::vector<Notice> send(const std::string& frame, std::shared_ptr<FakeWs> window = nullptr) {
    if (!window) window = desk_;
    // Counted before the frame goes out, since the answer may arrive from another thread before
    // Peer returns.
    size_t from = window->Count();
    window->Peer(frame);
    std::string mark = std::to_string(++marks_);
    // A command that does its work may send no notice, so silence alone can't show that it has
    // run. The marker queued behind it does: with marks_ at 4 this sends mark "5" and the loop
    // below reads until "5" comes back.
    window->Peer(R"({"cmd":"testMark","text":")" + mark + R"("})");
    std::vector<Notice> out;
    for (size_t i = from;; ++i) {
      std::string f = window->Frame(i);
      if (f == "<no frame>") {
        // ADD_FAILURE and not ASSERT, which can't be used in a function that returns a value. The
        // break ends a loop that has no other end when the marker's answer does not come.
        ADD_FAILURE() << "no answer to " << frame;
        break;
      }
      auto j = testing::parse(f);
      // The type alone isn't enough: the mark has to be this call's own.
      if (j.value("type", "") == "hello" && j.value("mark", "") == mark) break;
      if (j.value("type", "") == "notice") {
        out.push_back({j.value("text", ""), j.value("error", false)});
      } else {
        // Answers other than notices are kept for tests that look at them. They pile up over calls
        // and windows, so a test that counts them clears frames_ first.
        frames_.push_back(f);
      }
    }
    return out;
  }

  // Runs fn on the command loop, where the workspace may be read.
  template <class T>
  T onLoop(std::function<T()> fn) {
    // Blocks until the loop has run fn, and needs the loop still open because the result is
    // dereferenced unchecked. T is spelled out at each call: a lambda does not let the compiler
    // deduce std::function<T()>.
    return *loop_->Ask<T>(std::move(fn));
  }
  // The pointer may be held on the test thread, but what it points to is read through onLoop, and
  // only while the tab is open.
  workspace::Tab* current() {
    return onLoop<workspace::Tab*>([this] { return ws_->CurrentTab(); });
  }
  // Needs an open tab, because the current one is dereferenced. The tests call it right after
  // newTab or splitPane to learn the id of the new pane, which takes the focus.
  std::string focus() {
    return onLoop<std::string>([this] { return ws_->CurrentTab()->Focus; });
  }
  // The panes in tree order, which the move tests use to tell left from right.
  std::vector<std::string> panesOf(workspace::Tab* t) {
    return onLoop<std::vector<std::string>>([t] { return t->Tree->Panes(); });
  }
  // Puts rest into the object as raw JSON members, so the caller writes the quotes and any
  // escapes. cmd("closeTab", R"("id":"x")") gives {"cmd":"closeTab","id":"x"}, and without rest
  // the comma is left out.
  std::string cmd(const std::string& name, const std::string& rest = "") {
    return R"({"cmd":")" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
  }

  base::FakeClock clock_;
  // Declared before hub_, which is built on *loop_: members are destroyed in reverse, so the hub
  // goes first.
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ControlHub> hub_;
  std::shared_ptr<FakeWs> desk_;
  std::vector<std::string> frames_;
  // Read by save_all while a command runs, so tests change it between sends, once the marker has
  // come back. Its default is a successful save.
  base::Status save_result_;
  int layout_saves_ = 0, restarts_ = 0, detaches_ = 0, marks_ = 0;
  // Atomic because the quit operation runs on a hub task while a test polls the count. restarts_
  // is plain and is read only after hub_->Close().
  std::atomic<int> quits_{0};
};

// Repeats a whole string, which std::string(n, c) can't do for "é", two bytes long in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Forty characters stay whole; the cut starts at 41. In the row of 39 x's and " yyyy" the cut at
// 40 ends on the blank, which is trimmed, so 39 x's are left before the "…". The é row shows that
// characters are counted, not bytes. "ab " twenty times trims to 59 characters, and its first 40
// are thirteen "ab " and one "a".
TEST(TabTitleTest, FoldsAndCuts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a \t b\n c  ", "a b c"},
      {"", ""},
      {"   ", ""},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " yyyy", std::string(39, 'x') + "…"},
      {repeat("é", 45), repeat("é", 40) + "…"},
      {repeat("ab ", 20), repeat("ab ", 13) + "a…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TabTitle(c.in), c.out) << c.in;
}

// The arguments are panes closed, tabs closed and panes left locked. Each count picks its own
// singular or plural, and a zero count of tabs or locked panes drops its clause.
TEST(ClosedFinishedNoticeTest, Sentences) {
  EXPECT_EQ(ClosedFinishedNotice(3, 1, 2), "Closed 3 finished panes and 1 empty tab; 2 are locked");
  EXPECT_EQ(ClosedFinishedNotice(1, 2, 1), "Closed 1 finished pane and 2 empty tabs; 1 is locked");
  EXPECT_EQ(ClosedFinishedNotice(2, 0, 0), "Closed 2 finished panes");
  EXPECT_EQ(ClosedFinishedNotice(0, 0, 0), "No finished panes to close");
  // With nothing closed, locked panes are given as the reason, so the sentence differs from the
  // one for no finished panes at all.
  EXPECT_EQ(ClosedFinishedNotice(0, 0, 1), "No finished panes closed: 1 is locked");
  EXPECT_EQ(ClosedFinishedNotice(0, 0, 4), "No finished panes closed: 4 are locked");
}

TEST_F(WindowCommandsTest, SplitCloseLockAndZoomFromAWindow) {
  EXPECT_THAT(send(cmd("newTab", R"("kind":"agent","text":"  work   here ")")), ElementsAre());
  workspace::Tab* t = current();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(onLoop<std::string>([t] { return t->Title; }), "work here");
  std::string first = focus();

  EXPECT_THAT(send(cmd("splitPane", R"("dir":"v","kind":"shell")")), ElementsAre());
  std::string second = focus();
  // "v" stacks the panes, which the layout calls a column.
  EXPECT_EQ(onLoop<layout::Dir>([t] { return t->Tree->Dir; }), layout::Dir::kColumn);
  EXPECT_FALSE(onLoop<bool>([this, second] { return ws_->Pane(second)->IsAgent(); }));

  // Table: command, expected notices, panes left in the tab.
  struct Case {
    std::string frame;
    std::vector<Notice> notices;
    size_t panes;
  };
  // The rows run in order on one tab and build on each other. A command without an id acts on the
  // focused pane, here second, so the lock in row two is what refuses both closes after it, by
  // focus and by id. The last row can close the pane only because the row before unlocked it.
  std::vector<Case> cases = {
      {cmd("splitPane", R"("id":"gone","dir":"h")"), {{"That pane is no longer open", true}}, 2},
      {cmd("lockPane", R"("locked":true)"), {}, 2},
      {cmd("closePane"), {{"That pane is locked; unlock it to close it", true}}, 2},
      {cmd("closePane", R"("id":")" + second + "\""),
       {{"That pane is locked; unlock it to close it", true}},
       2},
      {cmd("lockPane", R"("id":"gone","locked":true)"), {{"That pane is no longer open", true}}, 2},
      {cmd("toggleZoom", R"("id":"gone")"), {{"That pane is no longer open", true}}, 2},
      {cmd("autoReview", R"("id":")" + second + R"(","autoReview":true)"),
       {{"Auto-approve read-only is for agent panes. A shell makes no tool calls to approve",
         true}},
       2},
      {cmd("lockPane", R"("locked":false)"), {}, 2},
      {cmd("closePane"), {}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.frame), c.notices) << c.frame;
    EXPECT_EQ(panesOf(t).size(), c.panes) << c.frame;
  }
  EXPECT_THAT(panesOf(t), ElementsAre(first));

  EXPECT_THAT(send(cmd("toggleZoom")), ElementsAre());
  EXPECT_TRUE(onLoop<bool>([t] { return t->Zoom; }));
  EXPECT_THAT(send(cmd("autoReview", R"("id":")" + first + R"(","autoReview":true)")),
              ElementsAre());
  // One save for two autoReview commands: the one refused for the shell changed nothing, so it
  // saved nothing. The splits, locks and zoom don't go through save_layouts.
  EXPECT_EQ(layout_saves_, 1);
}

TEST_F(WindowCommandsTest, LockedTabsAndRenames) {
  send(cmd("newTab"));
  send(cmd("splitPane"));
  send(cmd("splitPane"));
  workspace::Tab* t = current();
  std::string tab = onLoop<std::string>([t] { return t->ID; });
  // panesOf returns a copy, so the tab can change under the loop without harm to it.
  for (const auto& p : panesOf(t)) {
    send(cmd("lockPane", R"("id":")" + p + R"(","locked":true)"));
  }
  EXPECT_THAT(
      send(cmd("closeTab", R"("id":")" + tab + "\"")),
      ElementsAre(Notice{"That tab has 3 locked panes; unlock them to close the tab", true}));
  // Unlocking two of the three leaves one lock, which still holds the tab and brings the singular
  // wording.
  send(cmd("lockPane", R"("id":")" + panesOf(t)[0] + R"(","locked":false)"));
  send(cmd("lockPane", R"("id":")" + panesOf(t)[1] + R"(","locked":false)"));
  EXPECT_THAT(send(cmd("closeTab", R"("id":")" + tab + "\"")),
              ElementsAre(Notice{"That tab has a locked pane; unlock it to close the tab", true}));
  EXPECT_THAT(send(cmd("closeTab", R"("id":"gone")")),
              ElementsAre(Notice{"That tab is no longer open", true}));

  // The automatic title, kept to compare with after the rename is undone.
  std::string before = onLoop<std::string>([t] { return t->Title; });
  // Blank text asks for the automatic title back. This tab still has it, so the answer is a note
  // and not an error.
  EXPECT_THAT(send(cmd("renameTab", R"("id":")" + tab + R"(","text":"   ")")),
              ElementsAre(Notice{"This tab already has its automatic title", false}));
  std::string long_name(41, 'n');
  EXPECT_THAT(send(cmd("renameTab", R"("id":")" + tab + R"(","text":")" + long_name + "\"")),
              ElementsAre());
  EXPECT_EQ(onLoop<std::string>([t] { return t->Title; }), std::string(40, 'n') + "…");
  // After a real rename the same request has work to do: the long title goes and the automatic one
  // returns.
  send(cmd("renameTab", R"("id":")" + tab + R"(","text":"")"));
  EXPECT_EQ(onLoop<std::string>([t] { return t->Title; }), before);
  EXPECT_THAT(send(cmd("renameTab", R"("id":"gone","text":"x")")),
              ElementsAre(Notice{"That tab is no longer open", true}));
}

TEST_F(WindowCommandsTest, MovesReadTheirWordsAndShowTheWorkspaceErrors) {
  send(cmd("newTab"));
  std::string a = focus();
  send(cmd("splitPane"));
  std::string b = focus();
  workspace::Tab* t = current();
  // An edge none of the four words is the right edge.
  EXPECT_THAT(
      send(cmd("movePane", R"("id":")" + a + R"(","target":")" + b + R"(","edge":"middle")")),
      ElementsAre());
  // The split left a before b. Dropping a on the right edge of b gives b, a, so "middle" was read
  // as right.
  EXPECT_THAT(panesOf(t), ElementsAre(b, a));
  EXPECT_THAT(send(cmd("movePane", R"("id":")" + a + R"(","target":")" + a + "\"")),
              ElementsAre(Notice{"a pane cannot be moved onto itself", true}));
  // A direction that isn't known is answered like one with no neighbour, not as a bad command.
  EXPECT_THAT(send(cmd("movePaneDir", R"("dir":"sideways")")),
              ElementsAre(Notice{"there is no pane that way", true}));
  EXPECT_THAT(send(cmd("movePaneDir", R"("dir":"left")")), ElementsAre());
  // a, moved to the right above, goes back to the left of b, which restores the first order.
  EXPECT_THAT(panesOf(t), ElementsAre(a, b));
  EXPECT_THAT(send(cmd("tilePanes")), ElementsAre());
  // Leaves a single pane, the case tilePanes refuses.
  send(cmd("closePane"));
  EXPECT_THAT(send(cmd("tilePanes")),
              ElementsAre(Notice{"there is nothing to tile: this tab has one pane", true}));
}

TEST_F(WindowCommandsTest, PromptsNeedATargetInTheTabOnShow) {
  send(cmd("newTab"));
  std::string a = focus();
  // The second tab is now on show, so a is still open but out of sight. A prompt aimed at it is
  // refused and not sent to whichever pane has the focus.
  send(cmd("newTab"));
  EXPECT_THAT(send(cmd("sendPrompt", R"("id":")" + a + R"(","text":"hi")")),
              ElementsAre(Notice{"The pane that prompt was written for is no longer in the tab on "
                                 "screen, so it was not sent. ↑ in the prompt bar brings it back",
                                 true}));
  std::string b = focus();
  // Ends the pane's session but leaves the pane in the tab, so the next prompt has a target on
  // screen with nothing running in it. The lambda returns a bool because onLoop needs a value to
  // hand back.
  onLoop<bool>([this, b] { return ws_->SessionOf(ws_->Pane(b))->Close().has_value(); });
  EXPECT_THAT(send(cmd("sendPrompt", R"("text":"hi")")),
              ElementsAre(Notice{"Nothing in this tab is running to send that to. Restart the "
                                 "pane and send it again",
                                 true}));
}

TEST_F(WindowCommandsTest, FinishedPanesAndProjectsAnswerWithNotices) {
  send(cmd("newTab"));
  EXPECT_THAT(send(cmd("closeFinishedPanes")),
              ElementsAre(Notice{"No finished panes to close", false}));
  EXPECT_THAT(send(cmd("openProject", R"("path":"relative/dir")")),
              ElementsAre(Notice{"A project has to be named by its full path", true}));
  EXPECT_THAT(send(cmd("addRepoToGroup", R"("root":"/x","path":"rel")")),
              ElementsAre(Notice{"A repo has to be named by its full path", true}));
  // Blanks and quotes around a path are stripped before the full-path check; otherwise the leading
  // blank would make it look relative. What is left names the fixture's own project, so the
  // command switches to it and answers with a note.
  EXPECT_THAT(send(cmd("openProject", R"("path":" ')" + project_ + R"(' ")")),
              ElementsAre(Notice{"Switched to project, which was already open", false}));
}

TEST_F(WindowCommandsTest, QuitAsksTwiceAfterAFailedSave) {
  save_result_ = base::Unexpected(base::Error::New("disk full"));
  const Notice refused{
      "The layout could not be saved, so Quillmoor did not quit: quitting now would lose what "
      "changed since it last was (disk full). Quit again to quit anyway.",
      true};
  EXPECT_THAT(send(cmd("quit")), ElementsAre(refused));
  // Ninety seconds is still inside the time in which a second quit counts as a confirmation. The
  // save fails again, but this time the quit goes ahead without a notice.
  clock_.Advance(std::chrono::seconds(90));
  EXPECT_THAT(send(cmd("quit")), ElementsAre());
  loop_->AskDone([] {});
  hub_->Close();  // joins the quit task
  EXPECT_EQ(quits_, 1);
}

// Long tasks holding every task thread (a folder on a hung mount) do not
// keep a quit from starting.
TEST_F(WindowCommandsTest, QuitStartsWhileLongTasksHoldEveryTaskThread) {
  // Shared, and captured by value, so that the tasks own what they use even if they run on after
  // the test body has returned.
  auto release = std::make_shared<base::Signal>();
  auto holding = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(hub_->Spawn([release, holding](std::stop_token) {
      ++*holding;
      release->Wait();
    }));
  }
  // The quit is sent only once the eight tasks are known to be running; before that it might
  // simply find a free thread and prove nothing.
  ASSERT_TRUE(session::WaitUntil([&] { return holding->load() == 8; }));
  EXPECT_THAT(send(cmd("quit")), ElementsAre());
  // Polled, because hub_->Close() would join the eight tasks, which are still waiting for release.
  EXPECT_TRUE(session::WaitUntil([&] { return quits_.load() == 1; }));
  // Has to come before TearDown closes the hub: the tasks don't look at their stop token, so the
  // join would wait for them for good.
  release->Fire();
}

TEST_F(WindowCommandsTest, QuitAfterTwoMinutesIsRefusedAgain) {
  save_result_ = base::Unexpected(base::Error::New("disk full"));
  EXPECT_EQ(send(cmd("restart")).size(), 1u);
  // Three minutes is past the limit, so the second restart counts as a first one and gets the full
  // refusal again.
  clock_.Advance(std::chrono::minutes(3));
  auto again = send(cmd("restart"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].text,
            "The layout could not be saved, so Quillmoor did not restart: it would come back "
            "without what changed since it last was (disk full). Restart again to restart "
            "anyway.");
  // detach saves through the same save_all, so the save has to succeed again for it to go through.
  save_result_ = {};
  EXPECT_THAT(send(cmd("detach")), ElementsAre());
  EXPECT_EQ(detaches_, 1);
  EXPECT_EQ(testing::typeOf(frames_.back()), "detached");
  hub_->Close();
  // Read after the hub has closed, when a restart wrongly started would have finished and been
  // counted.
  EXPECT_EQ(restarts_, 0);
}

TEST_F(WindowCommandsTest, RelayWindowsAreRefusedByRole) {
  send(cmd("newTab"));
  std::string pane = focus();
  // Both windows come through the relay and differ only in role: the viewer is refused by the hub,
  // while the full device reaches the handlers.
  auto viewer = connect({.kind = WindowKind::Relay("d1", "viewer"), .origin = ""});
  auto full = connect({.kind = WindowKind::Relay("d2", "full"), .origin = ""});
  const Notice viewer_refusal{std::string(kViewerRefusal), true};
  for (const char* name : kWindowCommands) {
    CommandRef e = hub_->FindCommand(name);
    // Has to stop the test when the command is missing, because the next lines dereference the
    // entry.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->runs, Runs::kLoop) << name;
    EXPECT_EQ(e->relay, relay::kFullDevices) << name;
    // A viewer's every command is refused on its reader, so the refusal is
    // the next frame it gets.
    size_t at = viewer->Count();
    // The id is a real pane, so a command that slipped through would have something to act on. The
    // check after the loop shows that the pane outlived closePane.
    viewer->Peer(cmd(name, R"("id":")" + pane + "\""));
    auto j = testing::parse(viewer->Frame(at));
    EXPECT_EQ((Notice{j.value("text", ""), j.value("error", false)}), viewer_refusal) << name;
  }
  EXPECT_NE(onLoop<bool>([this, pane] { return ws_->Pane(pane) != nullptr; }), false);
  // The relay flag lets a full device send these three, so the refusals come from the handlers.
  // quit and restart answer with errors; detach answers with a note, as there is nothing for it to
  // do.
  EXPECT_THAT(send(cmd("quit"), full),
              ElementsAre(Notice{"A window reached through the relay cannot quit Quillmoor. Quit "
                                 "it on the machine it runs on",
                                 true}));
  EXPECT_THAT(send(cmd("restart"), full),
              ElementsAre(Notice{"A window reached through the relay cannot restart Quillmoor. "
                                 "Restart it on the machine it runs on",
                                 true}));
  EXPECT_THAT(send(cmd("detach"), full),
              ElementsAre(Notice{"Closing a window reached through the relay never stops the "
                                 "agents, so there is nothing to detach",
                                 false}));
  // A full device may change the workspace.
  EXPECT_THAT(send(cmd("lockPane", R"("id":")" + pane + R"(","locked":true)"), full),
              ElementsAre());
  EXPECT_TRUE(onLoop<bool>([this, pane] { return ws_->PaneLocked(pane); }));
  // Closing first joins any operation that was started, so a late one can't be missed by the count
  // below.
  hub_->Close();
  EXPECT_EQ(quits_ + restarts_ + detaches_, 0);
}

TEST_F(WindowCommandsTest, FramesWithAWrongTypeAreIgnored) {
  send(cmd("newTab"));
  std::string pane = focus();
  workspace::Tab* t = current();
  // Each would close or lock the pane if its keys were read.
  for (const std::string& frame : std::vector<std::string>{
           R"({"cmd":"closePane","id":7})",
           R"({"cmd":"lockPane","id":")" + pane + R"(","locked":"yes"})",
           R"({"cmd":"splitPane","dir":["v"]})",
           R"({"cmd":"resize","id":")" + pane + R"(","cols":"80","rows":24})",
           R"({"cmd":"closePane","weights":[1,"x"]})",
           R"(["closePane"])",
           R"({"cmd":"ClosePane"})",
       }) {
    // A key of the wrong type drops the whole frame, even a key the command has no use for, such
    // as weights on closePane. No notice is sent, so the empty list is half the check and the
    // unchanged pane the other half.
    EXPECT_THAT(send(frame), ElementsAre()) << frame;
    EXPECT_THAT(panesOf(t), ElementsAre(pane)) << frame;
  }
  EXPECT_FALSE(onLoop<bool>([this, pane] { return ws_->PaneLocked(pane); }));
  // The same keys with their own types are read, unknown keys ignored.
  EXPECT_THAT(send(R"({"cmd":"lockPane","id":")" + pane + R"(","locked":true,"extra":{}})"),
              ElementsAre());
  EXPECT_TRUE(onLoop<bool>([this, pane] { return ws_->PaneLocked(pane); }));
}

// Two open projects in folders of one name: Find pane labels each pane with
// the name the projects list gives its project, as the rail does.
TEST_F(WindowCommandsTest, FindPaneNamesProjectsAsTheProjectsListDoes) {
  send(cmd("newTab", R"("kind":"shell")"));
  // Its last part is "project", the same as the fixture's own folder, so the folder name alone
  // can't tell the two apart.
  const std::string other = state_.root() + "/other/project";
  ASSERT_TRUE(base::MkdirAll(other, 0700).has_value());
  send(cmd("openProject", R"("path":")" + other + R"(")"));
  auto names = onLoop<std::set<std::string>>([this] {
    std::set<std::string> out;
    for (const auto& p : ws_->Projects()) out.insert(p.Name);
    return out;
  });
  // Two names in a set means the projects list has made them differ; with equal names the
  // comparison below would prove little.
  ASSERT_EQ(names.size(), 2u);
  frames_.clear();
  send(cmd("findPane", R"("text":"")"));
  ASSERT_EQ(frames_.size(), 1u);
  std::set<std::string> labels;
  // Kept in a variable so that the parsed answer outlives the loop over its items.
  const auto answer = testing::parse(frames_[0]);
  for (const auto& item : answer["items"]) labels.insert(item.value("project", ""));
  // Sets, so the number of panes doesn't matter. They are equal only if both projects have a pane
  // in the answer, and each label is exactly a name from the list.
  EXPECT_EQ(labels, names);
}

TEST_F(WindowCommandsTest, PaneSendTypesThroughTheWorkspace) {
  send(cmd("newTab", R"("kind":"shell")"));
  std::string shell = focus();
  EXPECT_THAT(send(cmd("paneSend", R"("id":")" + shell + R"(","text":"ls")")),
              ElementsAre(Notice{"That pane is a shell, and a shell runs whatever it is sent, so "
                                 "the text was not sent",
                                 true}));
  // Leaves only the second paneSend's answer to count.
  frames_.clear();
  EXPECT_THAT(send(cmd("paneSend", R"("id":")" + shell + R"(","text":"ls","allowShell":true)")),
              ElementsAre());
  ASSERT_EQ(frames_.size(), 1u);
  auto j = testing::parse(frames_[0]);
  EXPECT_EQ(j.value("type", ""), "paneSend");
  EXPECT_EQ(j.value("id", ""), shell);
  // The answer says that the text went to a shell, beside the id of the pane that got it.
  EXPECT_TRUE(j.value("shell", false));
}

}  // namespace
}  // namespace quillmoor::server
