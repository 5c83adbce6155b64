// The window server on a live workspace: its model adapter, the terminal
// and control sockets reaching their hubs through the server's checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "base/chan.h"
#include "base/text.h"
#include "gitx/run.h"
#include "hooks/api.h"
#include "hooks/client.h"
#include "net/ws_test_client.h"
#include "server/control.h"
#include "server/instance_api.h"
#include "server/server_fixture_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

class ServerWorkspaceTest : public testing::ServerOnWorkspace {
 protected:
  // The frames of a window's greeting up to its first state, which it returns
  // (or the last frame read when none came).
  static std::string FirstState(net::WsTestClient& control) {
    net::WsTestClient::Outcome out = net::WsTestClient::kOk;
    std::string frame;
    for (int i = 0; i < 10 && out == net::WsTestClient::kOk; ++i) {
      frame = control.Read(nullptr, &out);
      if (frame.find("\"type\":\"state\"") != std::string::npos) break;
    }
    return frame;
  }
};

TEST_F(ServerWorkspaceTest, HealthCountsTheWorkspacesProjects) {
  make();
  newPane(session::KindShell);
  StartServer();
  auto h = Probe(srv_->BaseURL(), srv_->Token());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->projects, static_cast<int64_t>(ws_->Projects().size()));
  EXPECT_GE(h->projects, 1);
}

// A pane's first hook event does not wait for a busy command loop: the agent
// that sent it waits for the answer.
TEST_F(ServerWorkspaceTest, AHookEventDoesNotWaitForABusyLoop) {
  make();
  auto pane = newPane(session::KindAgent);
  StartServer();
  base::Signal release, busy, done;
  ASSERT_TRUE(srv_->loop().Post([&] {
    busy.Fire();
    release.Wait();
  }));
  busy.Wait();
  std::jthread hook([&] {
    srv_->ConversationHookEvent(pane->ID);
    done.Fire();
  });
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(30))) << "the hook event waited for the loop";
  release.Fire();
}

TEST_F(ServerWorkspaceTest, SocketsReachTheirHubs) {
  make();
  auto pane = newPane(session::KindShell);
  StartServer();

  net::WsTestClient unknown(srv_->Port());
  EXPECT_EQ(unknown.Handshake("/ws/pty?id=nosuchpane&t=" + srv_->Token(), Origin(), Cookie()),
            net::WsTestClient::kDeclined);
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_TRUE(unknown.Body().starts_with("no such pane")) << unknown.Body();

  net::WsTestClient term(srv_->Port());
  EXPECT_EQ(term.Handshake("/ws/pty?id=" + pane->ID + "&t=" + srv_->Token(), Origin(), Cookie()), net::WsTestClient::kOk);

  net::WsTestClient control(srv_->Port());
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), Origin(), Cookie()), net::WsTestClient::kOk);
  // The greeting ends with the window's first state.
  std::string frame = FirstState(control);
  EXPECT_NE(frame.find("\"type\":\"state\""), std::string::npos) << frame;
  EXPECT_NE(frame.find(pane->ID), std::string::npos) << "the pane on show";
  EXPECT_EQ(srv_->ClientCount(), 1u);
}

// A window's terminal socket follows its pane across a restart: the
// workspace tells the stream when the new session starts.
TEST_F(ServerWorkspaceTest, ATerminalSocketFollowsItsPaneAcrossARestart) {
  make();
  auto pane = newPane(session::KindShell);
  StartServer();
  net::WsTestClient term(srv_->Port());
  ASSERT_EQ(term.Handshake("/ws/pty?id=" + pane->ID + "&t=" + srv_->Token(), Origin(), Cookie()),
            net::WsTestClient::kOk);
  auto typeAndSee = [&](const std::string& word) {
    auto out = term.Write("echo " + word + "\r", /*binary=*/true);
    std::string seen;
    for (int i = 0; i < 400 && out == net::WsTestClient::kOk; ++i) {
      seen += term.Read(nullptr, &out);
      if (seen.find(word + "\r\n") != std::string::npos) break;
    }
    return seen;
  };
  EXPECT_NE(typeAndSee("before-restart").find("before-restart\r\n"), std::string::npos);
  const std::string id = pane->ID;
  ASSERT_TRUE(OnLoop<bool>([this, id] { return ws_->RestartPaneByID(id); }));
  // The reset frame, then the new shell's echo on the same socket.
  std::string seen;
  auto out = net::WsTestClient::kOk;
  for (int i = 0; i < 400 && out == net::WsTestClient::kOk; ++i) {
    seen += term.Read(nullptr, &out);
    if (seen.find("\x1b" "c") != std::string::npos) break;
  }
  ASSERT_NE(seen.find("\x1b" "c"), std::string::npos) << seen;
  EXPECT_NE(typeAndSee("after-restart").find("after-restart\r\n"), std::string::npos);
}

// The hub's one table is what the dispatcher and the relay check read: every
// entry says what each role may do, and the rules are those of the access
// table (five commands open to viewers that watch panes, conversation text on
// the desktop only, nothing at all for viewers that do not watch).
TEST_F(ServerWorkspaceTest, EveryCommandSaysWhatEachRelayRoleMayDo) {
  make();
  StartServer();
  const CommandTable& table = srv_->hub().commands();
  ASSERT_GT(table.entries().size(), 150u);
  const std::set<std::string> watchers = {"conversationOpen", "conversationOlder",
                                          "conversationDetail", "conversationClose",
                                          "conversationSearch"};
  const std::set<std::string> desk_text = {"conversations",      "conversationOpen",
                                           "conversationOlder",  "conversationDetail",
                                           "conversationSearch", "makeBaton"};
  std::set<std::string> seen_watchers, seen_desk_text;
  for (const CommandEntry& e : table.entries()) {
    const std::string name(e.name);
    ASSERT_TRUE(e.relay.has_value()) << name << " does not say what a relay window may do";
    EXPECT_TRUE(e.handler) << name;
    EXPECT_EQ(e.relay->viewer, RelayMay::kRefused) << name;
    EXPECT_NE(e.relay->full, RelayMay::kRefused) << name;
    if (e.relay->watcher != RelayMay::kRefused) seen_watchers.insert(name);
    if (e.relay->full == RelayMay::kDeskOnly) seen_desk_text.insert(name);
    // A watcher never runs what a full device may not.
    if (e.relay->full == RelayMay::kDeskOnly) {
      EXPECT_NE(e.relay->watcher, RelayMay::kRun) << name;
    }
  }
  EXPECT_EQ(seen_watchers, watchers);
  EXPECT_EQ(seen_desk_text, desk_text);
}

// Writes a whole request on a connected stream and reads the answer until the
// server closes it (the request asks it to).
std::string Exchange(const base::UniqueFd& fd, const std::string& request) {
  for (size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return "";
    at += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

base::UniqueFd DialTCP(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// The page, the control socket and the terminal socket answer alike over the
// loopback listener and over a byte stream handed to the server: the same
// routes serve both, and the listener's kind of window decides the rest.
TEST_F(ServerWorkspaceTest, AByteStreamIsServedThroughTheSameRoutes) {
  make();
  auto pane = newPane(session::KindShell);
  StartServer();
  const std::string page = srv_->PageBaseURL();
  const std::string host = page.substr(std::string_view("http://").size());
  enum class Via { kTCP, kStream, kRelayStream };
  auto dial = [&](Via via) -> base::UniqueFd {
    if (via == Via::kTCP) return DialTCP(srv_->Port());
    auto pair = net::StreamPair();
    if (!pair) return {};
    const KindOf kind = via == Via::kStream ? LoopbackKindOf : RelayKindOf;
    EXPECT_TRUE(srv_->ServeStream(std::move(pair->first), kind, "stream"));
    return std::move(pair->second);
  };
  const std::vector<net::Header> relayed = {{"Quillmoor-Remote-Device", "d1"}};
  for (Via via : {Via::kTCP, Via::kStream, Via::kRelayStream}) {
    SCOPED_TRACE(static_cast<int>(via));
    const bool relay = via == Via::kRelayStream;
    // The page: the token sets the cookie on the desk; the relay's requests
    // bring none and need none.
    std::string target = relay ? "/" : "/?t=" + srv_->Token();
    std::string answer = Exchange(dial(via), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                                 "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(answer.find(relay ? "frame-ancestors 'none'" : "frame-ancestors 'self'"),
              std::string::npos);
    EXPECT_NE(answer.find("<html"), std::string::npos);
    if (relay) {
      EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
    } else {
      EXPECT_NE(answer.find("Set-Cookie: " + srv_->CookieName()), std::string::npos);
    }
    // Without the token a desk window is refused; the relay's are not asked.
    answer =
        Exchange(dial(via), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(relay ? "HTTP/1.1 200" : "HTTP/1.1 403"))
        << answer.substr(0, 200);

    std::vector<net::Header> headers = relay ? relayed : Cookie();
    // A desk window's sockets carry the token the page keeps.
    const std::string key = relay ? "" : "t=" + srv_->Token();
    net::WsTestClient control(dial(via), host);
    ASSERT_EQ(control.Handshake(relay ? "/ws/control" : "/ws/control?" + key, page, headers),
              net::WsTestClient::kOk);
    net::WsTestClient::Outcome out = net::WsTestClient::kOk;
    base::Json hello = base::Parse(control.Read(nullptr, &out)).value_or(base::Json());
    EXPECT_EQ(hello.value("type", ""), "hello");
    EXPECT_EQ(hello.value("remote", false), relay) << hello.dump();
    // A paired device without a setting of its own is full: it gets the
    // (scrubbed) state and types into the pane like the desk.
    std::string frame = FirstState(control);
    EXPECT_NE(frame.find(pane->ID), std::string::npos) << "the pane on show";

    net::WsTestClient term(dial(via), host);
    ASSERT_EQ(term.Handshake("/ws/pty?id=" + pane->ID + "&" + key, page, headers),
              net::WsTestClient::kOk);
    // What is typed reaches the pane, and its output comes back.
    const std::string word = "typed-over-" + std::to_string(static_cast<int>(via));
    ASSERT_EQ(term.Write("echo " + word + "\r", /*binary=*/true), net::WsTestClient::kOk);
    std::string seen;
    for (int i = 0; i < 200 && out == net::WsTestClient::kOk; ++i) {
      seen += term.Read(nullptr, &out);
      if (seen.find(word + "\r\n") != std::string::npos) break;
    }
    EXPECT_NE(seen.find(word + "\r\n"), std::string::npos) << seen;

    net::WsTestClient missing(dial(via), host);
    EXPECT_EQ(missing.Handshake("/ws/pty?id=nosuchpane&" + key, page, headers),
              net::WsTestClient::kDeclined);
    EXPECT_EQ(missing.Status(), 404);
  }
}

TEST_F(ServerWorkspaceTest, UsageReportsShowInThePanesState) {
  make();
  auto pane = newPane(session::KindShell);
  auto api = hooks::Server::Serve(pool_, {});
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  StartServer(api->get());

  spend::Report r;
  r.Pane = pane->ID;
  r.Tokens.In = 1000;
  r.Tokens.Out = 200;
  r.Cost = {1.23456, true, "agent", ""};
  r.Cumulative = true;
  ASSERT_TRUE(hooks::Report((*api)->UsageEndpoint(), (*api)->Token(), std::chrono::seconds(2), r)
                  .has_value());

  net::WsTestClient control(srv_->Port());
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), Origin(), Cookie()), net::WsTestClient::kOk);
  std::string frame = FirstState(control);
  EXPECT_NE(frame.find("\"spend\":{"), std::string::npos) << frame;
  EXPECT_NE(frame.find("1.2346"), std::string::npos) << frame;
  (void)srv_->Close();
  srv_.reset();
  (*api)->Close();
}

// The git loop reads the checkouts of the panes on show and every window's
// state carries the branch and counts; a change shows within one tick.
TEST_F(ServerWorkspaceTest, APanesBranchAndCountsFollowItsCheckout) {
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "T", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
    ::setenv(v, "t@example.invalid", 1);
  auto git = [&](std::vector<std::string> args) {
    auto r = gitx::RunCapture({}, gitx::kQueryLimit, project_, std::move(args));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  };
  git({"init", "-q", "-b", "feature-x"});
  ASSERT_TRUE(base::WriteFile(project_ + "/a.txt", "a\n").has_value());
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  ASSERT_TRUE(base::WriteFile(project_ + "/notes.txt", "n\n").has_value());
  make();
  auto pane = newPane(session::KindShell);
  StartServer(nullptr, std::chrono::milliseconds(300));
  ws_->SetWake([s = srv_.get()] { s->Wake(); });  // as start-up installs it

  net::WsTestClient control(srv_->Port());
  ASSERT_EQ(control.Handshake("/ws/control?t=" + srv_->Token(), Origin(), Cookie()), net::WsTestClient::kOk);
  // Reads states until one shows the pane with want; the last state read.
  auto stateWith = [&](const std::vector<std::string>& wants) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string frame;
    while (std::chrono::steady_clock::now() < until) {
      net::WsTestClient::Outcome out = net::WsTestClient::kOk;
      frame = control.Read(nullptr, &out, std::chrono::seconds(30));
      if (out != net::WsTestClient::kOk) break;
      if (frame.find("\"type\":\"state\"") == std::string::npos) continue;
      bool all = true;
      for (const auto& w : wants) all = all && frame.find(w) != std::string::npos;
      if (all) return true;
    }
    ADD_FAILURE() << "no state with " << base::Join(wants, " and ") << "; last: " << frame;
    return false;
  };
  ASSERT_TRUE(stateWith({"\"branch\":\"feature-x\"", "\"dirty\":0,\"untracked\":1"}));
  ASSERT_TRUE(base::WriteFile(project_ + "/b.txt", "b\n").has_value());
  ASSERT_TRUE(base::WriteFile(project_ + "/a.txt", "changed\n").has_value());
  EXPECT_TRUE(stateWith({"\"dirty\":1,\"untracked\":2"}));
  auto facts = ws_->GitOf(pane->ID);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->Branch, "feature-x");
}

}  // namespace
}  // namespace quillmoor::server
