// Artifact viewing consent: the desk's commands, the relay refusals, the
// announcement to relay windows, the check a socket makes, and the stop
// route with its client, against a real hub, real preferences on disk and a
// real window server; the key verification, the relay's keys and the
// sockets are stand-ins.
#include "server/artifacts_consent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "httpclient/http_client.h"
#include "server/control_fixture_test.h"
#include "server/server.h"
#include "server/settings.h"

namespace quillmoor::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Accepts a single pair of device and key, and only for the desk's origin, so another device or
// another origin fails even with the right bytes.
struct FakeVerifier : ArtifactVerifier {
  std::string device, key;
  bool DeviceVerified(const std::string& d, int origin, std::string_view k) const override {
    return d == device && origin == kKeyOriginDesk && k == key;
  }
};

// Keeps both kinds of call in one list, in order, so a test can see how often sockets were closed
// and why. The lock is there because calls may come from threads other than the test's.
struct FakeSockets : ArtifactSockets {
  std::mutex mu;
  std::vector<std::string> closed;  // "all:<reason>" or "<device>:<reason>"
  // What the next CloseAll reports as closed; it drops to 0 afterwards, as it would with real
  // sockets.
  int open = 0;
  int CloseAll(std::string_view reason) override {
    std::lock_guard lk(mu);
    closed.push_back("all:" + std::string(reason));
    return std::exchange(open, 0);
  }
  int CloseDevice(const std::string& device, std::string_view reason) override {
    std::lock_guard lk(mu);
    closed.push_back(device + ":" + std::string(reason));
    return 0;
  }
  std::vector<std::string> Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

// Gives every device full access and passes frames through unchanged, so relay commands get as far
// as the handlers, where the refusal under test is made.
ControlHooks consentHooks() {
  ControlHooks h;
  h.access_of = [](const std::string&) { return DeviceAccess{"full", false}; };
  h.scrub = [](const ControlClient&, std::string_view, std::string frame) {
    return std::optional<std::string>(std::move(frame));
  };
  return h;
}

// A missing log gives an empty list and lines that do not parse are skipped, so tests assert the
// size before they index.
std::vector<base::Json> auditLines(const std::string& dir) {
  std::ifstream in(dir + "/remote-artifacts.log");
  std::vector<base::Json> out;
  for (std::string line; std::getline(in, line);) {
    if (auto v = base::Parse(line)) out.push_back(*v);
  }
  return out;
}

// Joins real Settings and a real hub to the consent object, with fakes for the three services
// handed in. Tests speak through a window and then look at the notice, prefs.json, the audit log
// and the recorded closes.
class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SettingsOptions so;
    so.prefs = store::Prefs{};
    so.after_broadcast = [this] {
      // The hook is installed before consent_ exists, hence the test for null.
      if (consent_) consent_->Announce();
    };
    settings_ = std::make_shared<Settings>(*f_.loop, std::move(so));
    settings_->Attach(*f_.hub);
    // Passing no audit log makes the constructor create its own, which auditLines reads back from
    // the state folder. The clock reads mono_ at each call, so a test moves time by changing that
    // field.
    consent_ =
        std::make_shared<ArtifactConsent>(*f_.hub, settings_, nullptr, [this] { return mono_; });
    verifier_ = std::make_shared<FakeVerifier>();
    verifier_->device = "dev1";
    verifier_->key = std::string(65, '\x04');
    consent_->SetVerifier(verifier_);
    // Gives every device except "nokey" the same key. So "nokey" fails for want of a key, while
    // "dev2" has one and fails in the verifier, which knows only "dev1".
    consent_->SetKeyer([](std::stop_token, const std::string& device, int origin,
                          std::chrono::milliseconds) -> std::optional<std::string> {
      if (origin != kKeyOriginDesk || device == "nokey") return std::nullopt;
      return std::string(65, '\x04');
    });
    sockets_ = std::make_shared<FakeSockets>();
    consent_->SetSockets(sockets_);
    f_.hub->AddCommands(ArtifactConsentCommands(consent_));
  }

  // The Origin header is what sets this window apart from a plain f_.Connect(), which is not
  // treated as a page.
  std::shared_ptr<FakeWs> Page() {
    auto ws = std::make_shared<FakeWs>();
    net::Request req;
    req.headers.push_back({"Origin", "http://127.0.0.1:1"});
    f_.hub->Accept(ws, req, WindowInfo{});
    return ws;
  }
  std::shared_ptr<FakeWs> Relay(const std::string& device) {
    WindowInfo w;
    w.kind = WindowKind::Relay(device);
    return f_.Connect(w);
  }
  // Looks for the next frame of type notice, so other frames do not disturb a test.
  static base::Json Notice(FakeWs& ws) {
    return ws.Next([](const base::Json& m) { return m.value("type", "") == "notice"; });
  }
  // Takes the first notice after the command as its answer. A notice left unread from before would
  // be mistaken for it.
  std::string Say(FakeWs& ws, const std::string& cmd) {
    ws.Peer(cmd);
    return Notice(ws).value("text", "");
  }
  // A missing, unreadable or malformed file gives an empty value, on which contains() is false, so
  // "nothing was saved" can be checked without a file.
  base::Json Saved() {
    auto text = base::ReadFile(f_.temp.StateDir() + "/prefs.json");
    if (!text) return base::Json();
    auto v = base::Parse(*text);
    return v ? *v : base::Json();
  }
  std::string StateDir() { return f_.temp.StateDir(); }

  // Declared first and so destroyed last: settings_ and consent_ are built on its loop and hub.
  Fixture f_{consentHooks()};
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<ArtifactConsent> consent_;
  std::shared_ptr<FakeVerifier> verifier_;
  std::shared_ptr<FakeSockets> sockets_;
  // Stands still unless a test moves it. The start is arbitrary, since only differences are
  // compared.
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

TEST_F(ConsentTest, SwitchingKinds) {
  auto ws = Page();
  EXPECT_EQ(Say(*ws, R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings"})"),
            RecordingsWarning());
  // The warning alone must not leave an acknowledgement behind.
  EXPECT_FALSE(Saved().contains("remoteArtifacts"));
  EXPECT_TRUE(RecordingsWarning().starts_with("Viewing recordings from another device shows"));
  EXPECT_TRUE(RecordingsWarning().ends_with("`quillmoor remote artifacts off`."));

  struct Case {
    std::string cmd, notice;
  } cases[] = {
      {R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings","confirmed":true})",
       "Paired devices on the allowlist can now view recordings. Allow a device once you have "
       "verified its key"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings"})",
       "Nothing changed: remote recordings was already on"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","text":"links"})",
       "Viewing links remotely is not available yet: it waits for devices that can be limited "
       "to viewing"},
      {R"({"cmd":"setRemoteArtifacts","kind":"off","text":"links"})",
       "Nothing changed: remote links was already off"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","text":"bogus\nkind"})",
       "Remote artifacts: there is no kind called bogus kind"},
      {R"({"cmd":"setRemoteArtifacts","kind":"maybe","text":"recordings"})",
       "Remote artifacts: say on or off"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings","id":"dev1"})",
       "Remote artifacts: name a kind or a device, not both"},
      {R"({"cmd":"setRemoteArtifacts","kind":"off"})",
       "Remote artifacts: name a kind or a device, not both"},
  };
  // The order matters: the first case stores the acknowledgement, which is why the second, without
  // confirmed, reports no change instead of repeating the warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Say(*ws, c.cmd), c.notice);
  }
  base::Json saved = Saved();
  EXPECT_EQ(saved["remoteArtifacts"]["kinds"]["recordings"], true) << saved.dump();
  EXPECT_EQ(saved["remoteArtifacts"]["ack"]["recordings"]["v"], 1) << saved.dump();
  auto lines = auditLines(StateDir());
  // Only the first case altered anything; refused and unchanged commands leave no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "kind-on");
  EXPECT_EQ(lines[0]["device"], "desk");
  EXPECT_EQ(lines[0]["kind"], "recordings");
  // "off" closes every viewer socket.
  EXPECT_EQ(Say(*ws, R"({"cmd":"setRemoteArtifacts","kind":"off","text":"recordings"})"),
            "Paired devices can no longer view recordings");
  // Every switch-off closes them, the unchanged one for links too.
  EXPECT_EQ(sockets_->Closed(), (std::vector<std::string>{"all:disabled", "all:disabled"}));
  // The acknowledgement is kept while the switched-off kind leaves the file altogether, rather
  // than being saved as false.
  EXPECT_FALSE(Saved()["remoteArtifacts"].contains("kinds"));
  EXPECT_EQ(Saved()["remoteArtifacts"]["ack"]["recordings"]["v"], 1);  // never removed
}

TEST_F(ConsentTest, OnlyAPageMaySwitchOn) {
  // Not a page, so even a confirmed switch-on is refused, while the switch-off below gets through
  // to the preferences.
  auto plain = f_.Connect();
  EXPECT_EQ(
      Say(*plain,
          R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings","confirmed":true})"),
      "Remote artifacts can only be switched on, or a device allowed, from a Quillmoor window on "
      "this machine");
  EXPECT_EQ(Say(*plain, R"({"cmd":"setRemoteArtifacts","kind":"on","id":"dev1"})"),
            "Remote artifacts can only be switched on, or a device allowed, from a Quillmoor "
            "window on this machine");
  EXPECT_EQ(Say(*plain, R"({"cmd":"setRemoteArtifacts","kind":"off","text":"recordings"})"),
            "Nothing changed: remote recordings was already off");
}

TEST_F(ConsentTest, SwitchingOffClosesSocketsEvenWhenNotSaved) {
  auto ws = Page();
  ASSERT_TRUE(base::MkdirAll(StateDir(), 0700));
  // A folder with the file's name makes reading and saving fail, which brings about the kFailed
  // outcome.
  ASSERT_TRUE(base::MkdirAll(StateDir() + "/prefs.json", 0700));  // cannot be read or written
  Say(*ws, R"({"cmd":"setRemoteArtifacts","kind":"off","text":"recordings"})");
  ASSERT_TRUE(f_.loop->AskDone([] {}));  // the outcome has been handled
  EXPECT_EQ(sockets_->Closed(), std::vector<std::string>{"all:disabled"});
  auto lines = auditLines(StateDir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "kind-off-failed");
  EXPECT_EQ(lines[0]["reason"], "preferences not saved");
}

TEST_F(ConsentTest, AllowingAndRevokingDevicesAndTheAnnouncement) {
  auto ws = Page();
  // Connected before any change, so that it receives the announcements checked further down.
  auto relay = Relay("dev1");
  ASSERT_EQ(typeOf(relay->Frame(0)), "hello");
  // Without an enabled kind, allowing the device would not change what the relay window is
  // offered.
  Say(*ws, R"({"cmd":"setRemoteArtifacts","kind":"on","text":"recordings","confirmed":true})");
  struct Case {
    std::string cmd, notice;
  } cases[] = {
      {R"({"cmd":"setRemoteArtifacts","kind":"on","id":"nokey"})",
       "That device's key has not been verified here. Compare its code with the one on the "
       "device, mark it verified, then allow it"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","id":"dev2"})",
       "That device's key has not been verified here. Compare its code with the one on the "
       "device, mark it verified, then allow it"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","id":"dev1"})",
       "That device may now use remote artifacts, for the kinds that are switched on"},
      {R"({"cmd":"setRemoteArtifacts","kind":"on","id":"dev1"})",
       "That device was already allowed"},
  };
  // Run in order: the last case repeats the one before it and so finds the device already on the
  // list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Say(*ws, c.cmd), c.notice);
  }
  EXPECT_EQ(Saved()["remoteArtifacts"]["devices"], base::Json::array({"dev1"}));
  auto isCap = [](const base::Json& m) { return m.value("type", "") == "artifacts"; };
  // This hub's bare hello told the window nothing, so the first broadcast
  // tells it viewing is not offered; allowing its device changes that.
  base::Json cap = relay->Next(isCap);
  EXPECT_EQ(cap, base::Json::parse(R"({"type":"artifacts","available":false})"));
  cap = relay->Next(isCap);
  EXPECT_EQ(cap, base::Json::parse(R"({"type":"artifacts","available":true,"v":1})"));

  EXPECT_EQ(Say(*ws, R"({"cmd":"revokeArtifactDevice","id":"dev1"})"),
            "That device can no longer view artifacts");
  // "off" with an id ends in RevokeDevice. The device is already gone, so this is the unchanged
  // outcome.
  EXPECT_EQ(Say(*ws, R"({"cmd":"setRemoteArtifacts","kind":"off","id":"dev1"})"),
            "That device was not on the allowlist");
  EXPECT_EQ(Say(*ws, R"({"cmd":"revokeArtifactDevice"})"), "Remote artifacts: name a device");
  // Two entries, because the unchanged revoke closes sockets as well, while the command without an
  // id returned before that step.
  EXPECT_EQ(sockets_->Closed(), (std::vector<std::string>{"dev1:device", "dev1:device"}));
  cap = relay->Next(isCap);
  EXPECT_EQ(cap, base::Json::parse(R"({"type":"artifacts","available":false})"));
  // Unrelated changes tell the relay window nothing more.
  ASSERT_TRUE(f_.loop->AskDone([&] { settings_->BroadcastPrefs(); }));
  for (const auto& c : f_.hub->ListClients(false)) {
    // A marker sent after the broadcast: a further announcement would reach the window ahead of
    // it.
    if (c->remote()) f_.hub->Send(*c, R"({"type":"hello","probe":true})");
  }
  // Accepts either frame, so that an unwanted announcement is caught here and not passed over.
  base::Json next = relay->Next([](const base::Json& m) {
    return m.value("type", "") == "artifacts" || m.value("probe", false);
  });
  EXPECT_EQ(next.value("probe", false), true) << next.dump();

  auto lines = auditLines(StateDir());
  std::vector<std::string> events;
  for (const auto& l : lines) events.push_back(l.value("event", "") + "/" + l.value("device", ""));
  // Failed verifications and unchanged outcomes are missing from the log; only the three saved
  // changes appear.
  EXPECT_EQ(events,
            (std::vector<std::string>{"kind-on/desk", "device-allow/dev1", "device-revoke/dev1"}));
}

TEST_F(ConsentTest, RelayWindowsAreRefusedAndTheDeskIsTold) {
  auto desk = Page();
  auto relay = Relay("dev9");
  const std::string refusal =
      "What paired devices may view is changed on the machine Quillmoor runs on, not from a "
      "window reached through the relay";
  for (std::string cmd :
       {R"({"cmd":"stopRemoteArtifacts"})",
        R"({"cmd":"setRemoteArtifacts","kind":"off","text":"recordings"})",
        R"({"cmd":"revokeArtifactDevice","id":"dev9"})", R"({"cmd":"stopRemoteArtifacts"})"}) {
    SCOPED_TRACE(cmd);
    // The comma operator sends the command first and then waits for its notice.
    base::Json n = (relay->Peer(cmd), Notice(*relay));
    EXPECT_EQ(n["text"], refusal);
    EXPECT_EQ(n["error"], true);
  }
  // One desk notice a minute per device and command; one log line per 10 s.
  base::Json told = Notice(*desk);
  // The handlers pass no device name, hence the general wording.
  EXPECT_EQ(told["text"],
            "A paired device was refused remote artifacts (desk-only:stopRemoteArtifacts). That is "
            "not something Quillmoor's own window does");
  auto lines = auditLines(StateDir());
  // Four commands but three lines: the second stopRemoteArtifacts has the same device and reason
  // as the first, and the clock has not moved.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "denied");
  EXPECT_EQ(lines[0]["device"], "dev9");
  EXPECT_EQ(lines[0]["reason"], "desk-only:stopRemoteArtifacts");
  EXPECT_EQ(lines[1]["reason"], "desk-only:setRemoteArtifacts");
  EXPECT_EQ(lines[2]["reason"], "desk-only:revokeArtifactDevice");
  EXPECT_TRUE(sockets_->Closed().empty());
  EXPECT_FALSE(Saved().contains("remoteArtifacts"));
}

TEST_F(ConsentTest, RefusalsAreThinned) {
  auto desk = Page();
  // The first call is logged and told to the desk; the other two are only counted.
  for (int i = 0; i < 3; ++i) consent_->Denied("dev1", "Phone\n", "verify");
  // Exactly 10 s is enough for a new line, which reports the two held back, but too soon for a
  // second notice. The "device" refusal after it has its own key, so it gets a line and a notice
  // at once.
  mono_ += 10s;
  consent_->Denied("dev1", "Phone\n", "verify");
  consent_->Denied("dev1", "", "device");
  // Now 60 s after the first notice and 50 s after the last "verify" line, so both are due again,
  // with nothing held back. That makes four lines and three notices.
  mono_ += 50s;
  consent_->Denied("dev1", "Phone", "verify");
  auto lines = auditLines(StateDir());
  ASSERT_EQ(lines.size(), 4u);
  // A count of 0 is left out of the line.
  EXPECT_FALSE(lines[0].contains("suppressed"));
  EXPECT_EQ(lines[0]["deviceName"], "Phone");
  EXPECT_EQ(lines[1]["suppressed"], 2);
  EXPECT_EQ(lines[2]["reason"], "device");
  EXPECT_FALSE(lines[3].contains("suppressed"));
  std::vector<std::string> notices;
  for (int i = 0; i < 3; ++i) notices.push_back(Notice(*desk).value("text", ""));
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                "Phone was refused remote artifacts (verify). That is not something Quillmoor's "
                "own window does",
                "A paired device was refused remote artifacts (device). That is not something "
                "Quillmoor's own window does",
                "Phone was refused remote artifacts (verify). That is not something Quillmoor's "
                "own window does"}));
}

TEST_F(ConsentTest, StopAllLeavesTheSettings) {
  auto ws = Page();
  // This count should travel from CloseAll into the audit line, where it shows up as bytes.
  sockets_->open = 3;
  EXPECT_EQ(Say(*ws, R"({"cmd":"stopRemoteArtifacts"})"), "Stopped all remote viewing");
  auto lines = auditLines(StateDir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "stop");
  EXPECT_EQ(lines[0]["device"], "desk");
  EXPECT_EQ(lines[0]["bytes"], 3);
}

TEST_F(ConsentTest, CheckTable) {
  const std::string key(65, '\x04');
  // Writes the file directly, without going through settings_, because Check reads from disk.
  auto write = [&](const std::string& json) {
    ASSERT_TRUE(base::MkdirAll(StateDir(), 0700));
    ASSERT_TRUE(base::WriteFile(StateDir() + "/prefs.json", json, 0600));
  };
  // A fragment without outer braces, so that rows can add a device list to a kind that is on and
  // acknowledged.
  const std::string on =
      R"("kinds":{"recordings":true},"ack":{"recordings":{"v":1,"at":"2026-01-01T00:00:00Z"}})";
  struct Case {
    std::string prefs, device;
    std::string key;
    std::string refusal;
  } cases[] = {
      {"{}", "dev1", key, "disabled"},
      {R"({"remoteArtifacts":{"kinds":{"recordings":true},"devices":["dev1"]}})", "dev1", key,
       "disabled"},  // never acknowledged
      {R"({"remoteArtifacts":{"kinds":{"links":true},"ack":{"links":{"v":1}},"devices":["dev1"]}})",
       "dev1", key, "disabled"},
      {R"({"remoteArtifacts":{)" + on + R"(}})", "dev1", key, "device"},
      {R"({"remoteArtifacts":{)" + on + R"(,"devices":["dev1"]}})", "", key, "device"},
      {R"({"remoteArtifacts":{)" + on + R"(,"devices":["dev1"]}})", "dev1", "", "verify"},
      {R"({"remoteArtifacts":{)" + on + R"(,"devices":["dev1"]}})", "dev1", std::string(65, 'x'),
       "verify"},
      {R"({"remoteArtifacts":{)" + on + R"(,"devices":["dev1"]}})", "dev1", key, ""},
  };
  // The rows follow the order of the tests in Check, ending with one that passes. The links row is
  // on and acknowledged yet still "disabled", as that kind cannot be switched on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs + " " + c.device);
    write(c.prefs);
    ArtifactCheck r = consent_->Check(c.device, kKeyOriginDesk, c.key);
    EXPECT_EQ(r.refusal, c.refusal);
    // A refused device must get no kinds, even where recordings are enabled.
    EXPECT_EQ(ArtifactKindsJSON(r.kinds), c.refusal.empty() ? R"(["recordings"])" : "[]");
  }
  // The passing row is still on disk, so the missing verifier is the only thing left that can
  // cause a refusal.
  consent_->SetVerifier(nullptr);
  EXPECT_EQ(consent_->Check("dev1", kKeyOriginDesk, key).refusal, "verify");
}

// Goes over HTTP to a running server, so the route, its token test and the client function are
// covered together.
TEST(ArtifactsStopRoute, AnswersAndClient) {
  Fixture temp_home;  // HOME and the state folder in a temporary place
  // Declared before the server that uses it, so it is destroyed after it.
  net::IoPool pool{2};
  Options o;
  o.pool = &pool;
  o.allowed_hosts = "";
  o.print = [](std::string_view) {};
  o.log_note = [](const std::string&) {};
  auto srv = Server::New(std::move(o));
  ASSERT_TRUE(srv) << srv.error().Text();
  auto sockets = std::make_shared<FakeSockets>();
  (*srv)->Artifacts()->SetSockets(sockets);
  const std::string base = (*srv)->BaseURL();
  // The deadline turns a route that never answers into a failed test instead of a hang.
  auto ask = [&](const std::string& method, const std::string& query) {
    httpclient::Request req;
    req.method = method;
    req.url = base + "/remote/artifacts/stop" + query;
    req.deadline = std::chrono::steady_clock::now() + 20s;
    return httpclient::Do(req);
  };
  auto r = ask("POST", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(base::TrimSpace(r->body), "forbidden");
  // The token is good here, which shows that the method is tested before the token.
  r = ask("GET", "?t=" + (*srv)->Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Header("Allow"), "POST");
  EXPECT_TRUE(sockets->Closed().empty());
  r = ask("POST", "?t=" + (*srv)->Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Can be checked right away, because the sockets are closed before the answer is sent.
  EXPECT_EQ(sockets->Closed(), std::vector<std::string>{"all:disabled"});
  EXPECT_TRUE(RequestArtifactsStop(base, (*srv)->Token()));
  auto refused = RequestArtifactsStop(base, "wrong");
  ASSERT_FALSE(refused);
  // The client puts the server's refusal text behind its own prefix.
  EXPECT_EQ(refused.error().Text(), "stop remote artifacts: forbidden");
  auto lines = auditLines(temp_home.temp.StateDir());
  // One line for each accepted stop, the direct request and the client's; the refused requests
  // leave none. They are there already because the line is written before the reply.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "off");
  EXPECT_EQ(lines[0]["device"], "desk");
  (void)(*srv)->Close();
}

}  // namespace
}  // namespace quillmoor::server
