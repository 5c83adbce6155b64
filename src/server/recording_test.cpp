// The recording commands as a window sees them: the notices each answer
// brings, the consent rules, one export per conversation, and the refusals
// for windows reached through the relay.

#include "server/recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "server/control_fixture_test.h"
#include "server/settings.h"
#include "store/prefs.h"
#include "workspace/workspace.h"

namespace quillmoor::server {
namespace {

using testing::FakeWs;
using testing::Fixture;

// Gives every device id the full role and passes frames on unchanged, so that the refusals the
// tests read come from the recording handlers and not from an access check.
ControlHooks relayHooks() {
  ControlHooks hooks;
  hooks.access_of = [](const std::string&) { return DeviceAccess{.role = "full", .watch = true}; };
  hooks.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  return hooks;
}

// Reads a window's frames in order and hands out its notices.
struct Reader {
  std::shared_ptr<FakeWs> ws;
  // Index of the next frame to read. It only moves forward, so a notice is handed out once and the
  // tests must expect notices in the order they were sent.
  size_t at = 0;
  // Skips and uses up frames of other types. Gives a null Json when no frame comes or when 50
  // frames in a row hold no notice.
  base::Json Next() {
    for (size_t tries = 0; tries < 50; ++tries) {
      std::string f = ws->Frame(at++);
      if (f == "<no frame>") return base::Json();
      base::Json j = base::Json::parse(f);
      if (j.value("type", "") == "notice") return j;
    }
    return base::Json();
  }
  std::string NextText() {
    base::Json j = Next();
    return j.is_object() ? j.value("text", "") + (j.value("error", false) ? " [error]" : "")
                         : "<none>";
  }
};

// A workspace double: panes by id, with what each operation answers.
struct Doubles {
  std::mutex mu;
  std::map<std::string, bool> recording;  // known agent panes and their flags
  std::string focused = "focus-1";
  base::Error set_error;
  std::vector<std::string> revealed, opened;
  base::Error reveal_error, dir_error, open_error;
  bool acknowledged = false;
  // Counts exports begun, not finished: it goes up before the wait on release. Atomic because
  // tests also read it without mu.
  std::atomic<int> runs{0};
  // Holds each export until released.
  std::condition_variable cv;
  // True by default, so an export runs straight through. A test sets it to false under mu to hold
  // one halfway.
  bool release = true;
  record::ExportResult result;
  base::Error export_error;

  RecordingDeps Deps() {
    RecordingDeps d;
    d.pane_for = [this](const std::string& id) { return id.empty() ? focused : id; };
    d.set_recording = [this](const std::string& pane, bool on) -> std::pair<bool, base::Status> {
      std::lock_guard lk(mu);
      auto it = recording.find(pane);
      // An unknown pane gives no agent and no error, the pair that makes recordPane answer that
      // only an agent pane can be recorded.
      if (it == recording.end()) return {false, base::Ok()};
      // Tested before the flag is written, so a failed call leaves the pane's recording flag as it
      // was.
      if (set_error) return {true, base::Unexpected(set_error)};
      it->second = on;
      return {true, base::Ok()};
    };
    d.prepare_export = [this](const std::string& pane) -> base::Result<PreparedExport> {
      if (!recording.contains(pane))
        return base::Unexpected(base::Error::New("only an agent pane has a conversation"));
      PreparedExport p;
      // Depends on the pane id alone, so two requests for "agent-1" both get "conv-agent-1" and
      // meet in the same export.
      p.conversation = "conv-" + pane;
      p.run = [this](std::stop_token) -> std::pair<record::ExportResult, base::Status> {
        std::unique_lock lk(mu);
        // The count goes up and the waiters are woken before this blocks, so a test can wait on
        // the same cv for runs > 0 and know that the export is under way. Waiting gives mu back,
        // which lets the test take it to set release.
        ++runs;
        cv.notify_all();
        cv.wait(lk, [this] { return release; });
        if (export_error) return {result, base::Unexpected(export_error)};
        return {result, base::Ok()};
      };
      return p;
    };
    // Offers both ways to fail: "gone" fails on the loop, before there is a finder, while "fresh"
    // gets a finder that fails when it is run. Other panes get a path, as in "/rec/focus-1.jsonl"
    // for "focus-1".
    d.transcript_file = [](const std::string& pane) -> base::Result<workspace::TranscriptFinder> {
      if (pane == "gone") return base::Unexpected(base::Error::New("that pane is gone"));
      return workspace::TranscriptFinder([pane]() -> base::Result<std::string> {
        if (pane == "fresh") return base::Unexpected(workspace::kErrNoTranscriptFile);
        return "/rec/" + pane + ".jsonl";
      });
    };
    d.recordings_dir = [this]() -> base::Result<std::string> {
      if (dir_error) return base::Unexpected(dir_error);
      return std::string("/rec");
    };
    d.acknowledged = [this] { return acknowledged; };
    d.open_folder = [this](const std::string& p) -> base::Status {
      std::lock_guard lk(mu);
      // Noted before open_error is looked at, so a failing call still leaves its trace.
      // reveal_file does the same with revealed.
      opened.push_back(p);
      if (open_error) return base::Unexpected(open_error);
      return base::Ok();
    };
    d.reveal_file = [this](const std::string& p) -> base::Status {
      std::lock_guard lk(mu);
      revealed.push_back(p);
      if (reveal_error) return base::Unexpected(reveal_error);
      return base::Ok();
    };
    return d;
  }
  bool Recording(const std::string& pane) {
    std::lock_guard lk(mu);
    // operator[] adds a pane it does not know, and a pane in this map counts as an agent pane, so
    // ask only about panes the test set up.
    return recording[pane];
  }
};

// Runs the commands on the fixture's hub with Doubles in place of the workspace and desktop.
// Settings are installed as well, because recordPane stores the consent through them; teardown
// removes the commands first and the settings after.
class RecordingCommandsTest : public ::testing::Test {
 protected:
  RecordingCommandsTest() : f_(relayHooks()) {
    SettingsOptions so;
    so.prefs = store::Prefs{};
    // These settings receive the consent that is stored. Whether consent was given is asked of
    // d_.acknowledged instead, which a test sets by hand.
    settings_ = std::make_shared<Settings>(*f_.loop, std::move(so));
    settings_->Attach(*f_.hub);
    InstallSettings(*f_.hub, settings_);
    d_.recording = {{"agent-1", false}, {"focus-1", false}};
  }
  void SetUp() override { InstallRecordingCommands(*f_.hub, d_.Deps()); }
  ~RecordingCommandsTest() override {
    UninstallRecordingCommands(*f_.hub);
    UninstallSettings(*f_.hub);
  }
  Reader Desk() { return Reader{f_.Connect()}; }
  Reader Relay() {
    // The relay kind is what the handlers see as a remote window.
    return Reader{f_.Connect(WindowInfo{.kind = WindowKind::Relay("d1", "full"), .origin = ""})};
  }

  // Declared before f_ and so destroyed after it, since the deps installed in the hub point into
  // this object.
  Doubles d_;
  Fixture f_;
  std::shared_ptr<Settings> settings_;
};

// Written out again because the command's own constant is local to its source file, so a change of
// wording must be made in both places. The ending " [error]" is added by NextText.
constexpr std::string_view kConsent =
    "Recording stores what the agent and you say, including anything secret in it. Turn it on "
    "from the window to read what it keeps first [error]";
constexpr std::string_view kOn =
    "Recording this pane, from the start of its conversation. Transcripts are saved on this "
    "machine";

// Follows one pane from the refusal without confirmation, through the confirmed command that
// stores the consent, to commands that need no confirmation.
TEST_F(RecordingCommandsTest, TurningOnAsksForConsentOnceAndStoresIt) {
  Reader w = Desk();
  w.ws->Peer(R"({"cmd":"recordPane","id":"agent-1","recording":true})");
  EXPECT_EQ(w.NextText(), kConsent);
  EXPECT_FALSE(d_.Recording("agent-1"));

  w.ws->Peer(R"({"cmd":"recordPane","id":"agent-1","recording":true,"confirmed":true})");
  EXPECT_EQ(w.NextText(), kOn);
  EXPECT_TRUE(d_.Recording("agent-1"));
  // The consent was applied on the loop before the recording answer came back.
  auto prefs = store::ReadPrefs();
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->recordingAcknowledged);

  // Once acknowledged, turning on needs no confirmation; turning off says nothing.
  d_.acknowledged = true;
  w.ws->Peer(R"({"cmd":"recordPane","id":"agent-1","recording":false})");
  w.ws->Peer(R"({"cmd":"recordPane","recording":true})");  // the focused pane
  // Turning off is silent, so the next notice must belong to the second command. A notice for the
  // first would be read here and fail the comparison. Reading it also shows that both commands
  // were handled before the flags are checked.
  EXPECT_EQ(w.NextText(), kOn);
  EXPECT_FALSE(d_.Recording("agent-1"));
  EXPECT_TRUE(d_.Recording("focus-1"));
}

TEST_F(RecordingCommandsTest, RecordPaneAnswers) {
  d_.acknowledged = true;
  Reader w = Desk();
  // "shell-1" is not in d_.recording, so the double reports that it is no agent pane.
  w.ws->Peer(R"({"cmd":"recordPane","id":"shell-1","recording":true})");
  EXPECT_EQ(w.NextText(),
            "Only an agent pane can be recorded, and that pane is not one or is no longer open "
            "[error]");
  d_.set_error = base::Error::New("claude stores no conversation Quillmoor can read");
  w.ws->Peer(R"({"cmd":"recordPane","id":"agent-1","recording":true})");
  EXPECT_EQ(w.NextText(),
            "Could not start recording: claude stores no conversation Quillmoor can read [error]");
  // A full relay device may record; the notice reaches it.
  d_.set_error = {};
  Reader r = Relay();
  r.ws->Peer(R"({"cmd":"recordPane","id":"agent-1","recording":true})");
  EXPECT_EQ(r.NextText(), kOn);
}

TEST_F(RecordingCommandsTest, DeskOnlyCommandsRefuseRelayWindows) {
  Reader r = Relay();
  // Sent with confirmed set and a known agent pane, so the relay window is the only reason left to
  // refuse.
  r.ws->Peer(R"({"cmd":"exportTranscript","id":"agent-1","confirmed":true})");
  EXPECT_EQ(r.NextText(),
            "A transcript is exported on the machine Quillmoor runs on, from its own window, not "
            "from one reached through the relay [error]");
  r.ws->Peer(R"({"cmd":"revealTranscript","id":"agent-1"})");
  EXPECT_EQ(r.NextText(),
            "A transcript is shown on the machine Quillmoor runs on, not from a window reached "
            "through the relay [error]");
  r.ws->Peer(R"({"cmd":"openRecordings"})");
  EXPECT_EQ(r.NextText(),
            "The recordings folder opens on the machine Quillmoor runs on, not from a window "
            "reached through the relay [error]");
  // A refusal must come before any dep acts: no export ran and nothing was revealed or opened.
  EXPECT_EQ(d_.runs.load(), 0);
  EXPECT_TRUE(d_.revealed.empty());
  EXPECT_TRUE(d_.opened.empty());
}

// Holds window a's export inside the double while b asks for the same conversation, then lets it
// go. Both windows must get the same notice out of a single run.
TEST_F(RecordingCommandsTest, ExportNeedsConfirmationAndRunsOncePerConversation) {
  Reader a = Desk();
  Reader b = Desk();
  a.ws->Peer(R"({"cmd":"exportTranscript","id":"agent-1"})");
  EXPECT_EQ(a.NextText(),
            "Exporting writes the pane's whole stored conversation to a file, including anything "
            "secret in it. Export from the window to read what it keeps first [error]");
  a.ws->Peer(R"({"cmd":"exportTranscript","id":"nope","confirmed":true})");
  EXPECT_EQ(a.NextText(),
            "Could not export the transcript: only an agent pane has a conversation [error]");

  {
    std::lock_guard lk(d_.mu);
    // Has to be false before the command is sent. Otherwise the export could end before b asks,
    // and b would start a second one.
    d_.release = false;
    d_.result.Lines = 12;
    d_.result.Path = "/rec/p/exports/x.jsonl";
  }
  a.ws->Peer(R"({"cmd":"exportTranscript","id":"agent-1","confirmed":true})");
  // Wait for the first export to be running before the second window asks.
  {
    std::unique_lock lk(d_.mu);
    // The predicate also covers an export that began before this wait, whose wake-up would have
    // been missed.
    ASSERT_TRUE(d_.cv.wait_for(lk, std::chrono::seconds(20), [this] { return d_.runs > 0; }));
  }
  b.ws->Peer(R"({"cmd":"exportTranscript","id":"agent-1","confirmed":true})");
  // b joins the running export: b's command is handled once its window's
  // sequence moves on to the next command, a no-op echo answered in order.
  b.ws->Peer(R"({"cmd":"testEcho","text":"after"})");
  // Reads b's frames directly and leaves the Reader's own position alone, so b.NextText below
  // still starts at the first frame and finds the notice wherever it arrived.
  for (size_t i = 0;; ++i) {
    std::string fr = b.ws->Frame(i);
    ASSERT_NE(fr, "<no frame>");
    if (base::Json::parse(fr).value("echo", "") == "after") break;
  }
  {
    std::lock_guard lk(d_.mu);
    d_.release = true;
  }
  d_.cv.notify_all();
  const std::string want =
      "Exported 12 lines to /rec/p/exports/x.jsonl. It may contain secrets. Reveal transcript "
      "shows it in your file manager";
  EXPECT_EQ(a.NextText(), want);
  EXPECT_EQ(b.NextText(), want);
  // A second run would mean that b had started its own export instead of joining.
  EXPECT_EQ(d_.runs.load(), 1);
}

TEST(ExportNoticeTest, Texts) {
  struct Case {
    const char* name;
    base::Status err;
    record::ExportResult r;
    std::string want;
    bool error;
  };
  // The arguments are positional: res(7, true, true, 1, false) is 7 lines, an earlier export
  // replaced, the cap reached, one entry skipped and no earlier file kept.
  auto res = [](int64_t lines, bool replaced, bool full, int64_t skipped, bool kept) {
    record::ExportResult r;
    r.Lines = lines;
    r.Path = "/x.jsonl";
    r.Replaced = replaced;
    r.Full = full;
    r.Skipped = skipped;
    r.Kept = kept;
    return r;
  };
  const std::string tail = ". It may contain secrets. Reveal transcript shows it in your file manager";
  // The cases cover each early return and the optional pieces of the success text in their order:
  // replaced, cap, skipped. One and two skipped entries are separate cases because the wording
  // differs. The kept case has 3 lines, a number its text must not show.
  const std::vector<Case> cases = {
      {"failed", base::Unexpected(base::Error::New("no stored conversation to export")), {},
       "Could not export the transcript: no stored conversation to export", true},
      {"kept", base::Ok(), res(3, false, false, 0, true),
       "Not exported again: the earlier export at /x.jsonl has events this one would lack (the "
       "stored conversation was cut or changed since), so it was kept as it was and is not up to "
       "date. Delete it to have a fresh one",
       true},
      {"plain", base::Ok(), res(7, false, false, 0, false), "Exported 7 lines to /x.jsonl" + tail,
       false},
      {"replaced, capped, one skipped", base::Ok(), res(7, true, true, 1, false),
       "Exported 7 lines to /x.jsonl, replacing the earlier export of this conversation, which "
       "had nothing this one lacks, cut at the 16 MiB size cap; 1 entry of the stored "
       "conversation could not be read and is left out" +
           tail,
       false},
      {"two skipped", base::Ok(), res(7, false, false, 2, false),
       "Exported 7 lines to /x.jsonl; 2 entries of the stored conversation could not be read and "
       "are left out" +
           tail,
       false},
  };
  for (const Case& c : cases) {
    auto [text, error] = ExportNotice(c.err, c.r);
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(RecordingCommandsTest, RevealAndOpenAnswers) {
  Reader w = Desk();
  w.ws->Peer(R"({"cmd":"revealTranscript","id":"fresh"})");
  EXPECT_EQ(w.NextText(),
            "This pane has no transcript file yet: it is not being recorded and has not been "
            "exported. Export transcript or Start recording makes one, and Open recordings folder "
            "shows where they go [error]");
  w.ws->Peer(R"({"cmd":"revealTranscript","id":"gone"})");
  EXPECT_EQ(w.NextText(), "Could not find the transcript: that pane is gone [error]");
  d_.reveal_error = base::Error::New("dbus-send: no file manager");
  w.ws->Peer(R"({"cmd":"revealTranscript"})");  // the focused pane
  EXPECT_EQ(w.NextText(),
            "Could not show the transcript in the file manager: dbus-send: no file manager "
            "[error]");
  d_.open_error = base::Error::New("start xdg-open: not found");
  w.ws->Peer(R"({"cmd":"openRecordings"})");
  EXPECT_EQ(w.NextText(), "Could not open the recordings folder: start xdg-open: not found [error]");
  // open_error is still set from the step before. The answer names the folder error because
  // recordings_dir fails first and open_folder is then not called.
  d_.dir_error = base::Error::New("create config dir: read-only");
  w.ws->Peer(R"({"cmd":"openRecordings"})");
  EXPECT_EQ(w.NextText(), "Could not open the recordings folder: create config dir: read-only [error]");
  std::lock_guard lk(d_.mu);
  // One entry each: "fresh" and "gone" ended before reveal_file, and the second openRecordings
  // ended before open_folder. The calls that failed are listed too.
  EXPECT_EQ(d_.revealed, std::vector<std::string>{"/rec/focus-1.jsonl"});
  EXPECT_EQ(d_.opened, std::vector<std::string>{"/rec"});
}

TEST_F(RecordingCommandsTest, WorkspaceNoticesReachEveryWindowUntilStopped) {
  Reader desk = Desk();
  Reader relay = Relay();
  RecordingNotices n(*f_.hub);
  // Called directly, as a hook would, with no command from a window. The desk and relay windows
  // both get it.
  n.Ended("the transcript reached its 16 MiB size cap");
  EXPECT_EQ(desk.NextText(),
            "A recording stopped: the transcript reached its 16 MiB size cap [error]");
  EXPECT_EQ(relay.NextText(),
            "A recording stopped: the transcript reached its 16 MiB size cap [error]");
  n.Stop();
  // Must reach nobody. Silence cannot be waited for, so the desk window then sends a command with
  // a known answer; had "late" gone out, it would be read first and fail the last check.
  n.Notice("late");
  desk.ws->Peer(R"({"cmd":"openRecordings"})");  // answered with nothing but opens
  desk.ws->Peer(R"({"cmd":"revealTranscript","id":"fresh"})");
  EXPECT_TRUE(desk.NextText().starts_with("This pane has no transcript file yet"));
}

}  // namespace
}  // namespace quillmoor::server
