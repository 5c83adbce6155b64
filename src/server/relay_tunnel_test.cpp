// Relay windows end to end: an instance's window server with the remote
// manager connects to a relay whose multiplexer is the xtaci/smux library
// (tests/relay-tunnel) and serves the relay's streams with its own routes,
// page and control socket, the device's role and the scrub applied.
#include <gtest/gtest.h>

#include "base/json.h"
#include "net/ws_test_client.h"
#include "remote/manager.h"
#include "remote/tunnel_relay_test.h"
#include "server/commands.h"
#include "server/instance_api.h"
#include "server/relay_scrub.h"
#include "server/server_fixture_test.h"
#include "server/snapshot.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

// Each test gets a server with one shell pane and a remote manager connected to its own tunnel
// relay. Tests see both ends: the desk window through the base fixture, and relay windows through
// streams taken from the relay.
class RelayTunnelTest : public testing::ServerOnWorkspace {
 protected:
  void SetUp() override {
    // The workspace part is set up directly, skipping the nearer base class, because the pane is
    // made before StartServer is called here.
    WorkspaceTest::SetUp();
    ASSERT_TRUE(relay_.ok()) << "the tunnel relay did not start";
    make();
    pane_ = newPane(session::KindShell);
    StartServer();
    remote::Manager::Options mo;
    mo.version = "v9.9";
    mo.pool = &pool_;
    // The callbacks below hold this raw pointer, so the manager must be closed before the server
    // goes away; TearDown keeps that order.
    Server* s = srv_.get();
    mo.serve = [s](remote::Listener& l) { return s->ServeRemote(l); };
    mo.changed = [s] { s->Wake(); };
    // The relay address, h1 and desk come back in the desk state's remote member, where
    // ConnectsAndServesThePageButNotTheDeskRoutes compares them.
    remote::Config cfg{.Relay = relay_.URL(), .HostID = "h1", .AccountID = "a1",
                       .Token = "qmh_t", .Name = "desk"};
    mo.load = [cfg]() -> base::Result<std::optional<remote::Config>> { return cfg; };
    manager_ = std::make_shared<remote::Manager>(std::move(mo));
    srv_->SetRemote(manager_);
    // Reload comes last, once the server knows the manager, because from then on the manager may
    // call back into the server.
    ASSERT_TRUE(manager_->Reload().has_value());
  }
  void TearDown() override {
    // The check covers a SetUp that stopped at an early assertion, before the manager was made.
    if (manager_) manager_->Close();
    ServerOnWorkspace::TearDown();
  }
  // One request through a stream of the tunnel; the whole answer.
  std::string Through(const std::string& request) {
    // An invalid stream gives an empty answer, which then fails the caller's check of the status
    // line.
    base::UniqueFd s = relay_.Device();
    if (!s.valid()) return "";
    remote::WriteAll(s.get(), request);
    // Reads until the other end closes, which is why the requests passed in carry "Connection:
    // close".
    return remote::ReadToEnd(s.get());
  }
  // A relay window's next message of that type.
  static base::Json NextOf(net::WsTestClient& w, const std::string& type) {
    // Frames of other types are skipped, at most fifty frames in all. The 30 seconds hold for a
    // single read, not for the whole search. A failed read ends it early, and the caller gets
    // null.
    for (int i = 0; i < 50; ++i) {
      net::WsTestClient::Outcome out = net::WsTestClient::kOk;
      std::string frame = w.Read(nullptr, &out, 30s);
      if (out != net::WsTestClient::kOk) break;
      auto j = base::Parse(frame);
      if (j && j->value("type", "") == type) return *j;
    }
    return base::Json();
  }

  // The pane's entry in a state, or null.
  static base::Json PaneIn(const base::Json& st, const std::string& id) {
    // Takes both layouts of panes that the scrub also accepts: an object keyed by id, or an array
    // whose entries carry an id.
    if (!st.contains("panes")) return base::Json();
    const base::Json& panes = st["panes"];
    if (panes.is_object() && panes.contains(id)) return panes[id];
    if (panes.is_array()) {
      for (const base::Json& p : panes) {
        if (p.value("id", "") == id) return p;
      }
    }
    return base::Json();
  }

  remote::TunnelRelay relay_;
  std::shared_ptr<remote::Manager> manager_;
  workspace::Workspace::PaneRef pane_;
};

TEST_F(RelayTunnelTest, AFullDevicesTerminalThroughTheTunnelShowsOnThePane) {
  OpenWindow();
  // Streams exist only once the manager has reached the relay, so the test waits for the connected
  // state before it asks for one.
  NextWhere([](const base::Json& j) {
    return j.value("type", "") == "state" && j.contains("remote") &&
           j["remote"].value("state", "") == "connected";
  });
  const std::string id = pane_->ID;
  {
    // The inner scope ends the terminal socket before the wait at the bottom, which needs the
    // viewer gone.
    net::WsTestClient term(relay_.Device(), "relay");
    ASSERT_EQ(term.Handshake("/ws/pty?id=" + id, "", {{"Quillmoor-Remote-Device", "d1"}}),
              net::WsTestClient::kOk);
    // The viewer shows up in a later state, not in the handshake's answer, so the desk window
    // waits for the first state that has the member.
    base::Json st = NextWhere([&](const base::Json& j) {
      base::Json p = PaneIn(j, id);
      return j.value("type", "") == "state" && p.is_object() && p.contains("remoteViewers");
    });
    base::Json p = PaneIn(st, id);
    EXPECT_EQ(p["remoteViewers"], base::Json::array({"d1"}));
    EXPECT_TRUE(p.value("remoteInsecure", false));
    // The carriage return stands for the Enter key, so the shell runs the line.
    ASSERT_EQ(term.Write("echo through-the-tunnel\r", /*binary=*/true), net::WsTestClient::kOk);
    std::string seen;
    net::WsTestClient::Outcome out = net::WsTestClient::kOk;
    for (int i = 0; i < 200 && out == net::WsTestClient::kOk; ++i) {
      // Output may be split over several frames at any point, so it is gathered into one string
      // and searched as a whole. The loop ends on a match, on a failed read or after 200 reads.
      seen += term.Read(nullptr, &out);
      if (seen.find("through-the-tunnel\r\n") != std::string::npos) break;
    }
    EXPECT_NE(seen.find("through-the-tunnel\r\n"), std::string::npos);
    (void)term.Close(1000, "");
  }
  // Once the last viewer has left, the member is missing rather than an empty list. The pane
  // itself must still be there, or a lost pane would pass for a viewer who left.
  NextWhere([&](const base::Json& j) {
    base::Json p = PaneIn(j, id);
    return j.value("type", "") == "state" && p.is_object() && !p.contains("remoteViewers");
  });
}

TEST_F(RelayTunnelTest, ConnectsAndServesThePageButNotTheDeskRoutes) {
  OpenWindow();
  base::Json st = NextWhere([](const base::Json& j) {
    return j.value("type", "") == "state" && j.contains("remote") &&
           j["remote"].value("state", "") == "connected";
  });
  EXPECT_EQ(st["remote"].value("relay", ""), relay_.URL());
  EXPECT_EQ(st["remote"].value("hostId", ""), "h1");
  EXPECT_EQ(st["remote"].value("name", ""), "desk");
  // The default of -1 makes a missing count fail, where a default of 0 would hide it.
  EXPECT_EQ(st["remote"].value("viewers", -1), 0);
  // This is the relay's side of the connection: the version set in SetUp must have reached it.
  EXPECT_EQ(relay_.State().value("version", ""), "v9.9");

  std::string page = Through("GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
  // The page must forbid being framed and must set no cookie when it is served through the tunnel.
  EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(page.find("<html"), std::string::npos);
  // These routes are for the desk alone. The 403 shows that the server answered and refused, as a
  // broken stream would give an empty string instead.
  for (const char* route : {"GET /health", "POST /quit", "POST /window"}) {
    std::string refused =
        Through(std::string(route) +
                " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << route << ": " << refused.substr(0, 200);
  }
}

TEST_F(RelayTunnelTest, AWindowWithoutADeviceIsAViewerAndCounts) {
  OpenWindow();
  NextWhere([](const base::Json& j) {
    return j.value("type", "") == "state" && j.contains("remote") &&
           j["remote"].value("state", "") == "connected";
  });
  net::WsTestClient w(relay_.Device(), "relay");
  // The handshake names no device, unlike the other tests' handshakes with a
  // Quillmoor-Remote-Device header, and that alone makes this window a viewer.
  ASSERT_EQ(w.Handshake("/ws/control"), net::WsTestClient::kOk);
  base::Json hello = NextOf(w, "hello");
  EXPECT_TRUE(hello.value("remote", false));
  EXPECT_EQ(hello.value("role", ""), "viewer");
  base::Json state = NextOf(w, "state");
  ASSERT_TRUE(state.is_object());
  // The workspace does have a pane from SetUp, so the empty lists show that a viewer's state
  // leaves it out.
  EXPECT_TRUE(state["panes"].empty());
  EXPECT_TRUE(state["tabs"].empty());
  EXPECT_FALSE(state.contains("remote"));

  // A viewer's command is answered with a notice and the socket stays open. The notice is itself a
  // frame with a scrub rule, and its text must arrive unchanged.
  ASSERT_EQ(w.Write(R"({"cmd":"splitPane","dir":"v","kind":"shell"})"), net::WsTestClient::kOk);
  base::Json notice = NextOf(w, "notice");
  EXPECT_EQ(notice.value("text", ""), std::string(kViewerRefusal));
  EXPECT_TRUE(notice.value("error", false));

  // The desk's state counts the relay window as a viewer, not as a window.
  NextWhere([](const base::Json& j) {
    return j.value("type", "") == "state" && j.contains("remote") &&
           j["remote"].value("viewers", 0) == 1;
  });
  // The two counts are kept apart: the desk window is the one local client, the relay window the
  // one remote client.
  EXPECT_EQ(srv_->LocalClientCount(), 1u);
  EXPECT_EQ(srv_->RemoteClientCount(), 1u);
}

TEST_F(RelayTunnelTest, ARoleChangeClosesThatDevicesSocketsOnly) {
  OpenWindow();
  NextWhere([](const base::Json& j) {
    return j.value("type", "") == "state" && j.contains("remote") &&
           j["remote"].value("state", "") == "connected";
  });
  const std::vector<net::Header> d1 = {{"Quillmoor-Remote-Device", "d1"}};
  const std::vector<net::Header> d2 = {{"Quillmoor-Remote-Device", "d2"}};
  // Each socket takes a stream of its own from the same tunnel, so closing one must not disturb
  // the other.
  net::WsTestClient one(relay_.Device(), "relay"), two(relay_.Device(), "relay");
  ASSERT_EQ(one.Handshake("/ws/control", "", d1), net::WsTestClient::kOk);
  ASSERT_EQ(two.Handshake("/ws/control", "", d2), net::WsTestClient::kOk);
  // A paired device without a setting of its own is full.
  EXPECT_NE(NextOf(one, "hello").value("role", ""), "viewer");
  // A full device's state keeps the remote member, which the viewer's state in the test above
  // lacks.
  EXPECT_TRUE(NextOf(one, "state").contains("remote"));
  NextOf(two, "state");

  // Sent from the desk window, while both devices are still connected.
  Send({{"cmd", "setDeviceRole"}, {"id", "d1"}, {"kind", "viewer"}, {"watch", false}});
  base::Json notice = NextWhere([](const base::Json& j) { return j.value("type", "") == "notice"; });
  EXPECT_EQ(notice.value("text", ""), "That device can now only view artifacts");
  EXPECT_FALSE(notice.value("error", true));
  // d1's socket ends; d2's stays.
  net::WsTestClient::Outcome out = net::WsTestClient::kOk;
  // Frames sent before the role change may still be waiting, so the loop reads them away until a
  // read reports something other than kOk. Fifty good reads in a row would fail the check below.
  for (int i = 0; i < 50 && out == net::WsTestClient::kOk; ++i) one.Read(nullptr, &out, 20s);
  EXPECT_NE(out, net::WsTestClient::kOk);
  ASSERT_EQ(two.Write(R"({"cmd":"presence","kind":"used"})"), net::WsTestClient::kOk);

  // Coming back, d1 is a viewer with an empty state.
  net::WsTestClient again(relay_.Device(), "relay");
  ASSERT_EQ(again.Handshake("/ws/control", "", d1), net::WsTestClient::kOk);
  // The role belongs to the device and not to the socket: a new connection with the same header
  // gets the changed role.
  EXPECT_EQ(NextOf(again, "hello").value("role", ""), "viewer");
  EXPECT_TRUE(NextOf(again, "state")["panes"].empty());

  // The same setting twice says nothing; an unknown device is refused.
  Send({{"cmd", "setDeviceRole"}, {"id", "d9"}, {"kind", "viewer"}});
  notice = NextWhere([](const base::Json& j) { return j.value("type", "") == "notice"; });
  EXPECT_EQ(notice.value("text", ""), "That device is not paired any more");
  // The id a/b gets another answer than d9 did: it is not accepted as a device's name at all, so
  // the question of pairing doesn't arise.
  Send({{"cmd", "setDeviceRole"}, {"id", "a/b"}, {"kind", "full"}});
  notice = NextWhere([](const base::Json& j) { return j.value("type", "") == "notice"; });
  EXPECT_EQ(notice.value("text", ""), "No device was named");
}

TEST_F(RelayTunnelTest, ReconnectAfterReplacementStartsAFreshTunnel) {
  ASSERT_TRUE(relay_.WaitState([](const base::Json& j) { return j.value("connected", false); }));
  // The relay closes the connection with code 4002, which the manager must report as replaced.
  ASSERT_TRUE(relay_.Control("/close?code=4002"));
  // Polls for up to 15 seconds, 1500 times 10 ms. The assertion below tells a timeout from
  // success.
  for (int i = 0; i < 1500 && manager_->Status().first.State != "replaced"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(manager_->Status().first.State, "replaced");
  ASSERT_TRUE(manager_->Reconnect().has_value());
  for (int i = 0; i < 1500 && manager_->Status().first.State != "connected"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(manager_->Status().first.State, "connected");
  // Exactly two connects, the first and the one asked for, so the manager made none by itself
  // while it was replaced.
  EXPECT_EQ(relay_.State().value("connects", 0), 2);
}

TEST_F(RelayTunnelTest, RemoteReloadIsForTheDeskWithTheToken) {
  // The tunnel refuses this route whatever the state of the remote manager; the calls below go
  // straight to the server's own address.
  std::string refused = Through(
      "POST /remote/reload HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused.substr(0, 200);
  EXPECT_TRUE(RequestRemoteReload(srv_->BaseURL(), srv_->Token()).has_value());
  auto wrong = RequestRemoteReload(srv_->BaseURL(), "not-the-token");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "reload Quillmoor Remote: forbidden");
  // Taking the manager away comes last, as the calls above need it. The fixture still holds its
  // own pointer, so TearDown can close it.
  srv_->SetRemote(nullptr);
  auto none = RequestRemoteReload(srv_->BaseURL(), srv_->Token());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "reload Quillmoor Remote: this instance has no Quillmoor Remote to reload");
}

TEST(RelayScrub, PermissionCardsAndNamesAreCutDown) {
  base::Json st = base::Json::object();
  st["type"] = "state";
  base::Json pane = base::Json::object();
  // 60 characters, so the cut to 40 shows below.
  pane["name"] = std::string(60, 'n');
  pane["detail"] = "reading secrets.txt";
  pane["permission"] = {{"tool", "Bash"},
                        {"summary", "Run: rm -rf /"},
                        {"command", "rm -rf /"},
                        {"options", base::Json::array({{{"id", "y"}}})}};
  pane["ask"] = {{"questions", base::Json::array()}};
  pane["last"] = {{"ts", 5}, {"kind", "reply"}, {"text", "the answer"}};
  base::Json api = base::Json::object();
  api["name"] = "api";
  // A list of pairs that begin with strings becomes an object, so this test takes the branch for
  // panes keyed by id.
  st["panes"] = {{"p1", pane}, {"p2", api}};
  // One tab for each way to get a title: from the focused pane, from the fallback when there is no
  // focus, and from the tab's own name.
  st["tabs"] = base::Json::array({{{"named", false}, {"title", "x"}, {"focus", "p2"}},
                                  {{"named", false}, {"title", "y"}},
                                  {{"named", true}, {"title", "mine"}}});
  st["canSearchConversation"] = true;
  auto out = ScrubForRemote("state", base::MarshalCompact(st));
  ASSERT_TRUE(out.has_value());
  base::Json j = *base::Parse(*out);
  const base::Json& p = j["panes"]["p1"];
  EXPECT_EQ(p["permission"].value("summary", ""), "Run a command, details on the desktop");
  EXPECT_TRUE(p["permission"].value("redacted", false));
  EXPECT_FALSE(p["permission"].contains("command"));
  EXPECT_TRUE(p["permission"]["options"].empty());
  EXPECT_FALSE(p.contains("ask"));
  EXPECT_TRUE(p.value("detailsOnDesktop", false));
  EXPECT_EQ(p.value("name", ""), std::string(40, 'n'));
  // The default of "x" tells an emptied member from a missing one: only a detail that is present
  // and empty passes.
  EXPECT_EQ(p.value("detail", "x"), "");
  EXPECT_EQ(p["last"].value("text", "x"), "");
  EXPECT_EQ(p["last"].value("kind", ""), "reply");
  EXPECT_EQ(j["tabs"][0].value("title", ""), "api");
  EXPECT_EQ(j["tabs"][1].value("title", ""), "Tab");
  EXPECT_EQ(j["tabs"][2].value("title", ""), "mine");
  EXPECT_FALSE(j.value("canSearchConversation", true));
}

TEST(RelayScrub, AViewersEmptyStatePasses) {
  // Uses the server's own encoder instead of handwritten JSON, so a change in how an empty state
  // is written shows here if the scrub would drop it.
  std::string empty = EncodeState(ViewerState(StateMsg{}, false));
  auto out = ScrubForRemote("state", empty);
  ASSERT_TRUE(out.has_value()) << empty;
  base::Json j = *base::Parse(*out);
  EXPECT_TRUE(j["panes"].empty());
}

TEST(RelayScrub, SummariesNoticesAndResults) {
  // One row for each return of ScrubSummary, with the empty string and the question as the two
  // inputs that come back unchanged.
  const std::pair<std::string, std::string> summaries[] = {
      {"", ""},
      {"asking a question", "asking a question"},
      {"blocked: no network", "Blocked, details on the desktop"},
      {"Run: make", "Run a command, details on the desktop"},
      {"Edit main.cpp", "Edit a file, details on the desktop"},
      {"Write a.txt", "Write a file, details on the desktop"},
      {"Use WebFetch", "Use a tool, details on the desktop"},
      {"something else", "Waiting on a permission, details on the desktop"},
  };
  for (const auto& [in, want] : summaries) EXPECT_EQ(ScrubSummary(in), want) << in;

  // A 500-character notice is cut at its last space among characters 359 to 398.
  std::string words;
  while (words.size() < 500) words += "abcdefghi ";
  // Each word with its space takes ten characters, so spaces stand at 9, 19 and so on. The search
  // starts at 398 and goes down, so it misses the one at 399 and stops at 389.
  words.resize(500);
  std::string cut = SafeLine(words, 400);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut, words.substr(0, 389) + "…");
  // The zero-width space vanishes without a trace, while the line break becomes a space.
  EXPECT_EQ(SafeLine("a\u200bb\nc", 400), "ab c");

  // A success is dropped, so the optional is empty and converts to false.
  EXPECT_FALSE(ScrubForRemote("teamResult", R"({"type":"teamResult","req":1,"ok":true})"));
  auto failed = ScrubForRemote(
      "teamResult", R"({"type":"teamResult","req":1,"op":"x","ok":false,"error":"no","code":"c","detail":"d"})");
  ASSERT_TRUE(failed.has_value());
  // The detail member is not on the rule's lists and is gone, while code follows the error.
  // Comparing the whole string also fixes the order of the members.
  EXPECT_EQ(*failed, R"({"type":"teamResult","req":1,"op":"x","ok":false,"error":"no","code":"c"})");
  auto page = ScrubForRemote(
      "conversationPage", R"({"type":"conversationPage","id":"p1","entries":[{"text":"t"}]})");
  ASSERT_TRUE(page.has_value());
  // The entries are replaced by an empty list and supported is false, but the id stays, so the
  // window can tell which request this answers.
  EXPECT_EQ(*page, R"({"type":"conversationPage","id":"p1","supported":false,"entries":[]})");

  EXPECT_TRUE(HasOneTypeKey(R"({"type":"prefs","a":1})"));
  // Names are compared without regard to case, so these count as two.
  EXPECT_FALSE(HasOneTypeKey(R"({"type":"prefs","Type":"x"})"));
  // The object alone would pass; the text after it makes the parse fail.
  EXPECT_FALSE(HasOneTypeKey(R"({"type":"prefs"} extra)"));
  // The outermost value must be an object, so an array around a good one is refused.
  EXPECT_FALSE(HasOneTypeKey(R"([{"type":"prefs"}])"));
}

}  // namespace
}  // namespace quillmoor::server
