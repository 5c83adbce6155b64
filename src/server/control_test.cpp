/*
 * Runs a ControlHub against in-memory sockets: a test connects FakeWs windows, feeds commands in
 * with Peer or marks the hub, and reads back what the hub wrote by frame number. Most windows get
 * a hello as frame 0 and a state as frame 1, so tests wait for frame 1 before acting and expect
 * the first answer at frame 2. Frame numbers also prove silence: a probe sent afterwards must land
 * on the very next number, which fails if something else was written. The rate limiter is tested
 * alone at the end, on a fake clock.
 */
#include "server/control.h"

#include <atomic>

#include <gtest/gtest.h>

#include "server/control_fixture_test.h"

namespace quillmoor::server {
namespace {

using namespace testing;

WindowInfo relayWindow(std::string device, std::string role = "") {
  WindowInfo w;
  w.kind = WindowKind::Relay(std::move(device), std::move(role));
  return w;
}

// Relay windows: every frame passes the scrubbing, here the identity.
ControlHooks relayHooks(DeviceAccess access) {
  // Only the access and scrub hooks are set, because Fixture installs its own hello, snapshot and
  // print. The access is captured by value, as the hook outlives this call, and it is the same for
  // whichever device id is asked about.
  ControlHooks h;
  h.access_of = [access](const std::string&) { return access; };
  h.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  return h;
}

TEST(ControlHubTest, GreetsWithHelloThenState) {
  Fixture f;
  auto ws = f.Connect();
  EXPECT_EQ(typeOf(ws->Frame(0)), "hello");
  EXPECT_EQ(typeOf(ws->Frame(1)), "state");
  EXPECT_EQ(parse(ws->Frame(1))["root"], "/start");
}

TEST(ControlHubTest, SlowWindowKeepsNoticesInOrderDropsOverflowAndGetsOnlyTheNewestState) {
  // Without a snapshot hook the only states are the two put by hand below, which keeps the frame
  // numbers fixed.
  Fixture f({}, /*with_state=*/false);
  auto ws = std::make_shared<FakeWs>();
  ws->SetStuck(true);  // the hello is handed over, then the peer stops reading
  f.hub->Accept(ws, net::Request{}, WindowInfo{});
  ASSERT_EQ(typeOf(ws->Frame(0)), "hello");
  ASSERT_TRUE(f.loop->AskDone([] {}));  // the greeting is over
  auto c = f.Client();
  ASSERT_NE(c, nullptr);
  // The hello is still being written, so these pile up behind it. 64 fit: n0 to n63 are kept and
  // n64 is dropped.
  for (int i = 0; i < 65; ++i) f.hub->Notify(*c, "n" + std::to_string(i), false);
  // The approval comes after the ordinary notices have overflowed, yet it must still get through.
  f.hub->NotifyKind(*c, "May the helper push?", false, "approval");
  c->PutState(R"({"type":"state","root":"older"})");
  c->PutState(R"({"type":"state","root":"newest"})");
  // Completing the held hello write lets the writer go on. Expected order: hello 0, n0 to n63 at 1
  // to 64, approval 65, state 66, probe 67.
  ws->SetStuck(false);

  for (int i = 0; i < 64; ++i) {
    base::Json m = parse(ws->Frame(1 + i));
    EXPECT_EQ(m["type"], "notice");
    EXPECT_EQ(m["text"], "n" + std::to_string(i));
  }
  base::Json approval = parse(ws->Frame(65));
  EXPECT_EQ(approval["kind"], "approval");
  EXPECT_EQ(approval["text"], "May the helper push?");
  // A waiting state is replaced, not queued, so "older" is never written, and the state follows
  // the notices even though it was waiting alongside them.
  EXPECT_EQ(parse(ws->Frame(66))["root"], "newest");
  // Nothing else was waiting: the next frame is the probe.
  f.hub->Send(*c, R"({"type":"hello","probe":true})");
  EXPECT_EQ(parse(ws->Frame(67))["probe"], true);
}

TEST(ControlHubTest, AFailingCommandIsReportedToItsWindowOnlyAndTheLoopGoesOn) {
  Fixture f;
  auto a = f.Connect();
  auto b = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");
  ASSERT_EQ(typeOf(b->Frame(1)), "state");

  a->Peer(R"({"cmd":"testThrowOnLoop"})");
  // Waiting for this notice before sending the next command keeps the two reports in order, which
  // the check of printed[0] below relies on.
  base::Json n = parse(a->Frame(2));
  EXPECT_EQ(n["type"], "notice");
  EXPECT_EQ(n["error"], true);
  EXPECT_EQ(n["text"],
            "Something went wrong handling the testThrowOnLoop command: boom. The details are in "
            "error.log in Quillmoor's state directory");
  a->Peer(R"({"cmd":"testThrowOnReader"})");
  EXPECT_EQ(parse(a->Frame(3))["text"],
            "Something went wrong handling the testThrowOnReader command: bang. The details are "
            "in error.log in Quillmoor's state directory");

  // The loop still runs, and the other window heard nothing of it.
  EXPECT_EQ(f.loop->Ask<int>([] { return 5; }), 5);
  b->Peer(R"({"cmd":"testEcho","text":"still here"})");
  EXPECT_EQ(parse(b->Frame(2))["echo"], "still here");

  std::string log = f.ErrorLog();
  // The log is searched for a substring, since each line has more text in front of " panic". The
  // printed form is checked from its first character: rfind with position 0 matches only a prefix.
  EXPECT_NE(log.find(" panic handling the testThrowOnLoop command: boom\n"), std::string::npos);
  EXPECT_NE(log.find(" panic handling the testThrowOnReader command: bang\n"), std::string::npos);
  std::lock_guard lk(f.print_mu);
  ASSERT_FALSE(f.printed.empty());
  EXPECT_EQ(f.printed[0].rfind("quillmoor: panic handling the testThrowOnLoop command: boom\n", 0),
            0u);
}

// A handed-off task may wait for another window's command (an approval
// waits for the user's answer): the windows' commands must still run, however
// few the worker pool's threads.
struct Answer {
  // Guards both flags. The one condition variable serves two waits, the test's for waiting and the
  // task's for given, so each side notifies all and checks its own flag.
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool given = false;
};
// A function-local static lets handlers that capture nothing share one instance with the test
// body, and it outlives the fixture and its tasks.
Answer& answer() {
  static Answer a;
  return a;
}
std::vector<CommandEntry> waitCommands() {
  return {
      {.name = "testWaitForAnswer",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext& ctx, const Command&) {
             // The handler returns at once and the wait happens in the spawned task. The task
             // captures the hub and its own copy of the window pointer rather than ctx, which
             // belongs to the handler's call.
             ctx.hub.SpawnFor(ctx.window.get(), [&hub = ctx.hub, w = ctx.window](std::stop_token) {
               Answer& a = answer();
               std::unique_lock lk(a.mu);
               a.waiting = true;
               a.cv.notify_all();
               // The wait releases the mutex, so testAnswer can take it. After 20 s without an
               // answer the task reports false, so a blocked command shows up as a failed check
               // and not as a hang.
               const bool given = a.cv.wait_for(lk, 20s, [&] { return a.given; });
               hub.Send(*w, given ? R"({"type":"hello","answered":true})"
                                  : R"({"type":"hello","answered":false})");
             });
           }},
      {.name = "testAnswer",
       .runs = Runs::kReader,
       .relay = relay::kFullDevices,
       .handler =
           [](CommandContext&, const Command&) {
             Answer& a = answer();
             std::lock_guard lk(a.mu);
             a.given = true;
             a.cv.notify_all();
           }},
  };
}

TEST(ControlHubTest, ATaskWaitingForAnotherWindowsCommandDoesNotHoldTheCommandsUp) {
  // Declared before the fixture so that it is destroyed after the hub that uses it. With a single
  // thread, the waiting task occupies the whole pool.
  base::WorkerPool one({.threads = 1, .queue = 16});
  ControlHooks hooks;
  hooks.pool = &one;
  Fixture f(std::move(hooks));
  f.hub->AddCommands(waitCommands());
  auto asker = f.Connect();
  auto desk = f.Connect();
  ASSERT_EQ(typeOf(desk->Frame(1)), "state");
  asker->Peer(R"({"cmd":"testWaitForAnswer"})");
  {
    Answer& a = answer();
    std::unique_lock lk(a.mu);
    // The answer may go out only once the task is really waiting. Sent earlier, it would pass even
    // if commands needed the occupied worker.
    ASSERT_TRUE(a.cv.wait_for(lk, 20s, [&] { return a.waiting; }));
  }
  desk->Peer(R"({"cmd":"testAnswer"})");
  EXPECT_EQ(parse(asker->Frame(2))["answered"], true);
}

TEST(ControlHubTest, WithoutAnErrorLogTheNoticeDoesNotPointToIt) {
  ControlHooks h;
  // No folder can be created under /proc, so opening the log fails. Fixture puts its temporary
  // folder in only when log_dir is empty, so this path stays.
  h.log_dir = "/proc/no-such-folder";
  Fixture f(h);
  auto a = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");
  a->Peer(R"({"cmd":"testThrowOnReader"})");
  EXPECT_EQ(parse(a->Frame(2))["text"],
            "Something went wrong handling the testThrowOnReader command: bang");
  // The panic is still printed when it can't be logged.
  std::lock_guard lk(f.print_mu);
  ASSERT_FALSE(f.printed.empty());
}

TEST(ControlHubTest, CuttingADeviceEndsOnlyItsWindows) {
  Fixture f(relayHooks({"full", false}));
  auto d1 = f.Connect(relayWindow("d1"));
  auto d2 = f.Connect(relayWindow("d2"));
  auto local = f.Connect();
  ASSERT_EQ(typeOf(d1->Frame(1)), "state");
  ASSERT_EQ(typeOf(d2->Frame(1)), "state");
  ASSERT_EQ(typeOf(local->Frame(1)), "state");
  f.hub->CutDevice("d1");
  // Checked without waiting: the socket must already be dropped when CutDevice returns.
  EXPECT_TRUE(d1->Dropped());
  EXPECT_FALSE(d2->Dropped());
  EXPECT_FALSE(local->Dropped());
}

TEST(ControlHubTest, LongCommandNamesAreCutInTheReport) {
  Fixture f;
  auto a = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");
  a->Peer(R"({"cmd":"testAThirtyCharacterLongCommand"})");
  // The name has 31 characters and is cut to its first 24 plus an ellipsis. The "cut" after the
  // colon is the text of the exception, not a remark about the name.
  EXPECT_EQ(parse(a->Frame(2))["text"],
            "Something went wrong handling the testAThirtyCharacterLong… command: cut. The "
            "details are in error.log in Quillmoor's state directory");
}

TEST(ControlHubTest, UndecodableFramesAreIgnored) {
  Fixture f;
  auto a = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");
  // In turn: no JSON, no object, a number as text, a fraction as cols, a number as cmd. The echo
  // handler doesn't use cols, so a bad field is refused in decoding, before any handler runs.
  for (const char* bad : {"not json", "[1,2]", R"({"cmd":"testEcho","text":5})",
                          R"({"cmd":"testEcho","cols":1.5})", R"({"cmd":7})"}) {
    a->Peer(bad);
  }
  a->Peer(R"({"cmd":"testEcho","text":"after"})");
  // Frame 2 is the echo, so none of the bad frames was answered and the window stayed connected.
  EXPECT_EQ(parse(a->Frame(2))["echo"], "after");
}

TEST(ControlHubTest, ViewerDevicesMayOnlyView) {
  Fixture f(relayHooks({"viewer", false}));
  auto v = f.Connect(relayWindow("d1"));
  EXPECT_EQ(typeOf(v->Frame(0)), "hello");
  // The reduced state: no tabs, no panes, no root.
  base::Json st = parse(v->Frame(1));
  EXPECT_EQ(st["type"], "state");
  // The model's root is "/start", so an empty one shows that it was left out for the viewer.
  EXPECT_EQ(st["root"], "");
  v->Peer(R"({"cmd":"testEcho","text":"x"})");
  // testEcho is for full devices, so the hub answers with a refusal and the handler doesn't run.
  base::Json n = parse(v->Frame(2));
  EXPECT_EQ(n["type"], "notice");
  EXPECT_EQ(n["text"],
            "This device can only view. Ask for it to be made a full device on the machine "
            "Quillmoor runs on");
  // Notices are not for viewers otherwise.
  f.hub->NotifyAll("general news", false);
  f.hub->Send(*f.Client(), R"({"type":"hello","probe":1})");
  EXPECT_EQ(parse(v->Frame(3))["probe"], 1);
}

// The conversation commands' rules, with handlers that must not be reached.
std::vector<CommandEntry> conversationRules() {
  // The hub must answer from the relay rule alone. A handler that does run fails the test by name,
  // even if the frame sent back looks right.
  auto unreached = [](CommandContext&, const Command& c) {
    ADD_FAILURE() << c.cmd << " reached its handler from a relay window";
  };
  return {
      {.name = "conversationOpen", .relay = relay::kPaneWatchersDeskText, .handler = unreached},
      {.name = "conversationSearch", .relay = relay::kPaneWatchersDeskText, .handler = unreached},
  };
}

TEST(ControlHubTest, RelayWindowsGetNoConversationText) {
  {
    // A viewer that may watch panes passes the role check, then gets an empty page.
    Fixture f(relayHooks({"viewer", true}));
    f.hub->AddCommands(conversationRules());
    auto v = f.Connect(relayWindow("d1"));
    ASSERT_EQ(typeOf(v->Frame(1)), "state");
    v->Peer(R"({"cmd":"conversationOpen","id":"c-1"})");
    // Compared as raw text: the page repeats the requested id, so the window can match it to its
    // request, and has no entries.
    EXPECT_EQ(v->Frame(2), R"({"type":"conversationPage","id":"c-1","entries":[]})");
  }
  Fixture f(relayHooks({"full", false}));
  f.hub->AddCommands(conversationRules());
  auto r = f.Connect(relayWindow("d2"));
  ASSERT_EQ(typeOf(r->Frame(1)), "state");
  r->Peer(R"({"cmd":"conversationSearch","q":"x"})");
  base::Json n = parse(r->Frame(2));
  // The search is refused with an error notice, where the open above got an empty page.
  EXPECT_EQ(n["text"], "Conversations are shown on the desktop only for now");
  EXPECT_EQ(n["error"], true);
}

TEST(ControlHubTest, RelayPanicReportsOmitTheDetails) {
  Fixture f(relayHooks({"full", false}));
  auto r = f.Connect(relayWindow("d1"));
  ASSERT_EQ(typeOf(r->Frame(1)), "state");
  r->Peer(R"({"cmd":"testAThirtyCharacterLongCommand"})");
  // Same command as in the local test, but the exception's text "cut" and the name of the log file
  // are both left out.
  EXPECT_EQ(parse(r->Frame(2))["text"],
            "Something went wrong handling the testAThirtyCharacterLong… command. The details are "
            "on the desktop");
}

TEST(ControlHubTest, RelayFramesWithoutScrubbingAreDropped) {
  Fixture f;  // no scrubbing installed
  auto r = f.Connect(relayWindow("d1", "full"));
  EXPECT_EQ(typeOf(r->Frame(0)), "hello");
  // The state and notices need scrubbing and are held back; plain types pass.
  f.hub->NotifyAll("secret path /home/u", true);
  f.hub->Send(*f.Client(), R"({"type":"recents","probe":2})");
  // Frame 1 is where the state would otherwise be. Finding the probe there shows that the state
  // and the notice were dropped and not merely delayed.
  EXPECT_EQ(parse(r->Frame(1))["probe"], 2);
}

TEST(ControlHubTest, PushTimingCoalescesAndAnAskShortensTheWait) {
  // Time moves only through Advance, so the waits are exact. The clock is declared before the
  // fixture because the hub keeps a pointer to it.
  base::FakeClock clock;
  ControlHooks h;
  h.clock = &clock;
  Fixture f(h);
  auto a = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");
  ASSERT_EQ(f.model.Builds(), 1);

  // The first push goes out at once.
  f.model.Set("/one");
  f.hub->MarkDirty();
  EXPECT_EQ(parse(a->Frame(2))["root"], "/one");

  // A change right after waits for 100 ms since that push ...
  f.model.Set("/two");
  f.hub->MarkDirty();
  // Advancing before the loop sleeps on the clock would race with it, so the test first waits for
  // one sleeper.
  clock.WaitForSleepers(1);
  clock.Advance(99ms);
  // Two builds so far, the greeting's and the one for "/one": at 99 ms the 100 ms wait is not
  // over.
  EXPECT_EQ(f.model.Builds(), 2);
  // ... unless a window asked, which needs only 5 ms.
  f.hub->MarkAsked();
  // 99 ms have passed and an ask needs 5, so this push comes without another Advance.
  EXPECT_EQ(parse(a->Frame(3))["root"], "/two");

  // Several changes before the turn give one push; the identical picture that
  // a second mark builds is not sent again.
  f.model.Set("/three");
  f.hub->MarkDirty();
  f.hub->MarkDirty();
  clock.WaitForSleepers(1);
  clock.Advance(100ms);
  EXPECT_EQ(parse(a->Frame(4))["root"], "/three");
  f.model.WaitBuilds(4);
  f.hub->MarkDirty();
  clock.WaitForSleepers(1);
  clock.Advance(100ms);
  // The fifth build equals the fourth, so it is counted but sends no frame. Waiting for the count
  // is the only way to know it happened.
  f.model.WaitBuilds(5);
  // The count rises inside the snapshot, before the hub has compared the result. An empty loop
  // task lets that turn finish, so a wrongly sent state would come ahead of the probe.
  ASSERT_TRUE(f.loop->AskDone([] {}));
  f.hub->Send(*f.Client(), R"({"type":"hello","probe":3})");
  EXPECT_EQ(parse(a->Frame(5))["probe"], 3);
}

// Stale figures (process usage, spend) are pushed like a change, but are no
// change of the model: its watchers (the layout save) hear only of real ones.
TEST(ControlHubTest, StaleFiguresArePushedWithoutNotingAChange) {
  // Atomic because the hook may run on another thread than the one checking it, and declared
  // before the fixture since the hook holds a reference to it.
  std::atomic<int> noted = 0;
  ControlHooks h;
  h.on_marked = [&noted] { ++noted; };
  Fixture f(h);
  auto a = f.Connect();
  ASSERT_EQ(typeOf(a->Frame(1)), "state");

  f.model.Set("/usage");
  f.hub->MarkStale();
  EXPECT_EQ(parse(a->Frame(2))["root"], "/usage");
  EXPECT_EQ(noted, 0);

  f.model.Set("/moved");
  f.hub->MarkDirty();
  EXPECT_EQ(parse(a->Frame(3))["root"], "/moved");
  EXPECT_EQ(noted, 1);
}

TEST(ControlHubTest, NoSnapshotIsBuiltWithoutWindows) {
  Fixture f;
  f.hub->MarkDirty();
  f.hub->MarkAsked();
  // Lets the loop get past the marks before the builds are counted. Otherwise zero could just mean
  // that it hadn't reached them yet.
  ASSERT_TRUE(f.loop->AskDone([] {}));
  EXPECT_EQ(f.model.Builds(), 0);
}

TEST(RateLimiterTest, AllowsNWithinTheSpan) {
  base::FakeClock clock;
  RateLimiter l(&clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow(5, 10s)) << i;
  EXPECT_FALSE(l.Allow(5, 10s));
  clock.Advance(9s);
  EXPECT_FALSE(l.Allow(5, 10s));
  // Calls exactly one span old no longer count.
  clock.Advance(1s);
  // All five pass again at 10 s, so refused calls take no place: had the refusal at 9 s counted,
  // only four would fit.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow(5, 10s)) << i;
  EXPECT_FALSE(l.Allow(5, 10s));
}

}  // namespace
}  // namespace quillmoor::server
