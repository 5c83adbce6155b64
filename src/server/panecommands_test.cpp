// The pane commands as a window sends them, through the control hub's
// dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/json.h"
#include "server/control.h"
#include "server/control_fixture_test.h"
#include "server/loop.h"
#include "server/paneinfo.h"
#include "server/waiting.h"
#include "testsupport/temp_state.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

// A structured pane that always shows the same card: sequence 3, request r1, one option ok. It
// accepts every answer, so a refusal seen in a test was decided before the answer reached it.
class FakeCard : public StructuredPane {
 public:
  std::optional<PermissionCard> PendingPermission() override {
    PermissionCard c;
    c.Seq = 3;
    c.RequestID = "r1";
    c.Options = {{"ok", "Allow", "allow_once"}};
    return c;
  }
  base::Status AnswerPermission(uint64_t, const std::string&, const std::string&) override {
    return base::Ok();
  }
};

// A hub on its own loop with made-up panes: p1 is a shell known to the lookups, while acp is known
// only to the structured hook. The send, paths and project_name hooks stay unset, so paneSend is
// not registered, paneInfo answers without a path search, and project labels come from the folder
// name. The loop is declared before the hub that refers to it, so it is destroyed after it.
struct PaneFixture {
  testsupport::TempState temp;
  std::unique_ptr<Loop> loop;
  std::unique_ptr<ControlHub> hub;
  std::vector<std::string> printed;

  PaneFixture() {
    loop = std::make_unique<Loop>();
    hub = std::make_unique<ControlHub>(*loop, testing::PlainHooks(temp.root()));
    PaneCommandDeps d;
    workspace::PaneDetails shell;
    shell.ID = "p1";
    shell.Name = "sh";
    shell.Root = "/work/proj";
    shell.Tab = "One";
    // Captures shell by value, because the hooks are called long after this constructor's locals
    // are gone.
    d.details = [shell](const std::string& id) -> std::optional<workspace::PaneDetails> {
      if (id == "p1") return shell;
      return std::nullopt;
    };
    d.focused = [] { return std::string("p1"); };
    d.all = [shell] { return std::vector<workspace::PaneDetails>{shell}; };
    d.exists = [](const std::string& id) { return id == "p1"; };
    d.structured = [](const std::string& id) -> std::shared_ptr<StructuredPane> {
      if (id == "acp") return std::make_shared<FakeCard>();
      return nullptr;
    };
    // Called on the loop thread. For an accepted answer the line is printed before the answer
    // frame is sent, so a test reads printed after reading that frame.
    d.print = [this](const std::string& l) { printed.push_back(l); };
    InstallPaneCommands(*hub, std::move(d));
  }
  ~PaneFixture() {
    // The loop is stopped and waited for before the hub closes, because posted closures hold a
    // reference to the hub and must not run during or after its shutdown.
    UninstallPaneCommands(*hub);
    loop->Close();
    loop->Wait();
    hub->Close();
  }
  std::shared_ptr<testing::FakeWs> Connect(bool relay) {
    auto ws = std::make_shared<testing::FakeWs>();
    WindowInfo w;
    if (relay) {
      w.kind = WindowKind::Relay("phone", "full");
    }
    hub->Accept(ws, net::Request{}, w);
    // The greeting takes frame 0, so every test counts its answers from frame 1.
    EXPECT_EQ(testing::parse(ws->Frame(0))["type"], "hello");
    return ws;
  }
};

TEST(PaneCommandsTest, RelayWindowsAreRefused) {
  PaneFixture f;
  auto r = f.Connect(true);
  r->Peer(R"({"cmd":"paneInfo","id":"p1"})");
  EXPECT_EQ(testing::parse(r->Frame(1))["text"], std::string(kPaneInfoRelayRefusal));
  EXPECT_EQ(testing::parse(r->Frame(1))["error"], true);
  r->Peer(R"({"cmd":"findPane","text":"sh"})");
  EXPECT_EQ(testing::parse(r->Frame(2))["text"], std::string(kPaneInfoRelayRefusal));
  r->Peer(
      R"({"cmd":"permissionAnswer","req":"q","id":"acp","cardSeq":3,"requestId":"r1","optionId":"ok"})");
  // A refused permission answer produces two frames: the permissionAnswer result, then a notice
  // with the same text. That is why one command fills frames 3 and 4 here.
  EXPECT_EQ(testing::parse(r->Frame(3))["type"], "permissionAnswer");
  EXPECT_EQ(testing::parse(r->Frame(3))["ok"], false);
  EXPECT_EQ(testing::parse(r->Frame(3))["error"], std::string(kPermissionRelayRefusal));
  EXPECT_EQ(testing::parse(r->Frame(4))["text"], std::string(kPermissionRelayRefusal));
  EXPECT_TRUE(f.printed.empty());
}

TEST(PaneCommandsTest, DeskWindowAnswers) {
  PaneFixture f;
  auto w = f.Connect(false);
  w->Peer(R"({"cmd":"paneInfo"})");  // the focused pane
  base::Json info = testing::parse(w->Frame(1));
  EXPECT_EQ(info["type"], "paneInfo");
  EXPECT_EQ(info["id"], "p1");
  // Index 3 is the Project row of paneInfoFields. With no project_name hook the label is the last
  // part of /work/proj.
  EXPECT_EQ(info["fields"][3]["value"], "proj");
  w->Peer(R"({"cmd":"paneInfo","id":"gone"})");
  EXPECT_EQ(testing::parse(w->Frame(2))["text"], "That pane is no longer open");
  // The query is lowered before it is compared, so SH finds the pane named sh.
  w->Peer(R"({"cmd":"findPane","text":"SH"})");
  EXPECT_EQ(testing::parse(w->Frame(3))["items"][0]["paneId"], "p1");
  w->Peer(
      R"({"cmd":"permissionAnswer","req":"q","id":"acp","cardSeq":0,"requestId":"r1","optionId":"ok"})");
  // A cardSeq of 0 counts as a missing field, so this is refused before the pane is looked up.
  EXPECT_EQ(testing::parse(w->Frame(4))["error"], std::string(kPermissionIncomplete));
  EXPECT_EQ(testing::parse(w->Frame(5))["text"], std::string(kPermissionIncomplete));
  w->Peer(
      R"({"cmd":"permissionAnswer","req":"q","id":"p1","cardSeq":3,"requestId":"r1","optionId":"ok"})");
  EXPECT_EQ(testing::parse(w->Frame(6))["error"], "That pane is not a structured agent pane");
  w->Peer(
      R"({"cmd":"permissionAnswer","req":"q","id":"acp","cardSeq":3,"requestId":"r1","optionId":"ok"})");
  // The refusal before this one took frames 6 and 7, the second being its notice, so the accepted
  // answer is frame 8 and has no notice of its own.
  EXPECT_EQ(testing::parse(w->Frame(8))["ok"], true);
  EXPECT_EQ(f.printed,
            std::vector<std::string>{
                "permission answered: pane acp card 3 request r1 option ok (allow_once)"});
}

TEST(PaneCommandsTest, TheEleventhPictureWithinTenSecondsIsRefused) {
  PaneFixture f;
  auto w = f.Connect(false);
  for (int i = 0; i < 11; ++i)
    w->Peer(R"({"cmd":"attachImage","id":"nope","name":"x.png","data":"QQ=="})");
  std::map<std::string, int> errors;
  // The limit's refusal is sent straight from the handler, while the other answers come from
  // spawned work. Their order is not fixed, so the test counts the error texts instead of checking
  // positions.
  for (size_t i = 1; i <= 11; ++i) {
    base::Json m = testing::parse(w->Frame(i));
    EXPECT_EQ(m["type"], "attachImageResult");
    errors[m.value("error", "")]++;
  }
  EXPECT_EQ(errors["too many pictures attached too quickly"], 1);
  // Ten requests pass the limit and then fail on the unknown pane: an attempt uses up the
  // allowance even when nothing gets attached.
  EXPECT_EQ(errors["That pane is no longer open"], 10);
  // Another window has its own allowance.
  auto other = f.Connect(false);
  other->Peer(R"({"cmd":"attachImage","id":"p1","name":"x.png","data":"QQ=="})");
  EXPECT_EQ(testing::parse(other->Frame(1))["error"], "that file is not a picture Quillmoor can attach");
}

}  // namespace
}  // namespace quillmoor::server
