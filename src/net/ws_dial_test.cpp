// The WebSocket client against real servers: the npm ws package's (a server
// of another make, tests/ws-peer) and this package's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/json.h"
#include "net/http.h"
#include "net/ws_client.h"
#include "proctree/process.h"

namespace quillmoor::net {
namespace {

using namespace std::chrono_literals;

// The ws package's server, started for the test and ended with it.
class WsPeer {
 public:
  // extra_env: variables added to this process's environment for the peer.
  explicit WsPeer(const std::vector<std::string>& extra_env = {}) {
    // O_CLOEXEC keeps this process's own pipe ends out of the child. Were the peer to inherit the
    // write end of its own input, it would never see that input close. An early return leaves
    // port_ at 0, which the tests check for.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    stdin_ = base::UniqueFd(in[1]);
    // The child's ends belong to locals, so this process has given up both of them by the time the
    // constructor returns.
    base::UniqueFd child_in(in[0]), child_out(out[1]);
    stdout_ = base::UniqueFd(out[0]);
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    proctree::Command cmd{.path = QM_NODE,
                          .args = {"node", QM_WS_PEER},
                          .env = std::move(env),
                          .stdin_fd = child_in.get(),
                          .stdout_fd = child_out.get()};
    auto p = proctree::Spawn(cmd);
    if (!p) return;
    proc_.emplace(std::move(*p));
    // With this copy of the write end closed, a peer that dies early ends the loop below through
    // an end of file instead of costing the full wait.
    child_out.reset();
    std::string line;
    char c;
    pollfd pf{stdout_.get(), POLLIN, 0};
    // The 20 seconds bound the wait for each byte, not for the whole line. Reading one byte at a
    // time stops exactly at the newline.
    while (::poll(&pf, 1, 20'000) > 0 && ::read(stdout_.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    // The peer announces itself with one JSON line that holds its port. A line that doesn't parse,
    // or has no port, leaves port_ at 0.
    auto j = base::Parse(line);
    if (j && j->is_object()) port_ = j->value("port", 0);
  }
  ~WsPeer() {
    stdin_.reset();  // the peer ends when its input closes
    // The input has to be closed before this wait, or it would block on a peer that is still
    // running.
    if (proc_) (void)proc_->Wait();
  }
  int port() const { return port_; }
  // The base can be replaced so that the TLS test can choose both the scheme and the host name to
  // be checked, while the port stays the peer's.
  std::string URL(const std::string& path, const std::string& base = "ws://127.0.0.1") const {
    return base + ":" + std::to_string(port_) + path;
  }

 private:
  base::UniqueFd stdin_, stdout_;
  std::optional<proctree::Process> proc_;
  int port_ = 0;
};

// A dialled socket's messages and end, waited on by the test.
struct Seen {
  struct Message {
    std::string data;
    bool binary;
  };
  // Guards messages and closed, which the socket's callbacks fill while the test's thread waits on
  // cv.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> messages;
  std::optional<std::pair<int, std::string>> closed;

  // Both callbacks hold a pointer to this object, so it must outlive the socket's use of them. The
  // bytes are copied out of the view, so a message can be taken from the queue later.
  void Attach(WebSocket& ws) {
    ws.Start(
        [this](std::string_view data, bool binary) {
          std::lock_guard lk(mu);
          messages.push_back({std::string(data), binary});
          cv.notify_all();
        },
        [this](int code, std::string reason) {
          std::lock_guard lk(mu);
          closed.emplace(code, std::move(reason));
          cv.notify_all();
        });
  }
  // Messages that came before the close are still handed out after it. The result is nullopt when
  // the queue is empty and the socket has closed, or when 20 seconds pass with neither a message
  // nor a close.
  std::optional<Message> Next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 20s, [&] { return !messages.empty() || closed; })) return std::nullopt;
    if (messages.empty()) return std::nullopt;
    Message m = std::move(messages.front());
    messages.pop_front();
    return m;
  }
  std::pair<int, std::string> End() {
    std::unique_lock lk(mu);
    // Code 0 is none of the codes the tests expect, so a socket that never closes shows up as a
    // plain mismatch instead of a hang.
    if (!cv.wait_for(lk, 20s, [&] { return closed.has_value(); })) return {0, "never closed"};
    return *closed;
  }
};

// Turns the callback of DialWebSocket into a blocking call: the callback fulfils the promise and
// this thread waits on its future. An opening that takes over 30 seconds becomes an error result,
// so the test fails with a message.
WsDialResult Dial(IoPool& pool, WsDialOptions opts) {
  std::promise<WsDialResult> p;
  auto f = p.get_future();
  DialWebSocket(pool, std::move(opts), [&p](WsDialResult r) { p.set_value(std::move(r)); });
  if (f.wait_for(30s) != std::future_status::ready) {
    return std::unexpected(WsDialError{.error = base::Error::New("the dial never ended")});
  }
  return f.get();
}

// The name is compared exactly, case included, and the first match wins. A header that is absent
// and one with an empty value both give an empty string.
std::string HeaderOf(const std::vector<Header>& hs, std::string_view name) {
  for (const Header& h : hs) {
    if (h.name == name) return h.value;
  }
  return "";
}

// Each test gets a fresh pool and a peer process of its own, so no connection or port is carried
// from one test to the next.
class WsDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so a machine without node skips the test instead of failing
    // the port check below.
    if (std::string_view(QM_NODE).empty()) GTEST_SKIP() << "node is not installed";
    ASSERT_GT(peer_.port(), 0) << "the ws peer did not start (scripts/deps installs it)";
  }
  IoPool pool_{2};
  WsPeer peer_;
};

// The first message on /echo is the peer's JSON account of the request it received, which lets the
// test check the headers from the server's side. After that the peer sends back what it is sent,
// and the kind of each message must survive the trip.
TEST_F(WsDialTest, SendsHeadersOffersTheSubprotocolAndCarriesMessages) {
  WsDialOptions o{.url = peer_.URL("/echo")};
  o.headers = {{"Authorization", "Bearer qmh_secret"}, {"Quillmoor-Capability", "1"}};
  o.subprotocols = {"quillmoor-relay.v1", "other.v0"};
  auto r = Dial(pool_, o);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  EXPECT_EQ(r->subprotocol, "quillmoor-relay.v1");
  Seen seen;
  seen.Attach(*r->socket);
  auto first = seen.Next();
  ASSERT_TRUE(first.has_value());
  auto j = base::Parse(first->data).value_or(base::Json());
  // Node gives header names in lower case, hence the spelling here and in the lookups below.
  EXPECT_EQ(j["headers"].value("authorization", ""), "Bearer qmh_secret");
  EXPECT_EQ(j["headers"].value("quillmoor-capability", ""), "1");
  // Both offers travel in a single header, in the order they were given and joined by a comma and
  // a space.
  EXPECT_EQ(j["headers"].value("sec-websocket-protocol", ""), "quillmoor-relay.v1, other.v0");
  EXPECT_EQ(j.value("protocol", ""), "quillmoor-relay.v1");

  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once: three raw bytes, a space and six letters make 10. The 0xff byte is not valid UTF-8, so
  // these bytes could not pass as a text message.
  const std::string bytes("\x00\x01\xff tunnel", 10);
  bool written = false;
  std::promise<void> sent;
  r->socket->Send(true, bytes, [&](bool ok) {
    // The flag is set before the promise is fulfilled, so the test's thread reads it safely once
    // the future is ready.
    written = ok;
    sent.set_value();
  });
  ASSERT_EQ(sent.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(written);
  // A text message straight after a binary one shows that the kind is set anew for each message.
  r->socket->SendText("words");
  auto back = seen.Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, bytes);
  EXPECT_TRUE(back->binary);
  back = seen.Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, "words");
  EXPECT_FALSE(back->binary);
  r->socket->Close(1000, "remote access turned off");
  EXPECT_EQ(seen.End(), (std::pair<int, std::string>{1000, "remote access turned off"}));
}

TEST_F(WsDialTest, ASubprotocolNotChosenIsReportedEmpty) {
  // A server that picks none of the offered subprotocols doesn't fail the dial, so a caller that
  // needs one has to look at the result's field.
  WsDialOptions o{.url = peer_.URL("/echo?pick=none")};
  o.subprotocols = {"quillmoor-relay.v1"};
  auto r = Dial(pool_, o);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  EXPECT_EQ(r->subprotocol, "");
  r->socket->Drop();
}

TEST_F(WsDialTest, TheServersCloseCodeAndReasonArrive) {
  struct Case {
    std::string query;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"?code=4001&reason=revoked", {4001, "revoked"}},
      {"?code=4002", {4002, ""}},
      {"?code=1000&reason=bye", {1000, "bye"}},
  };
  for (const Case& c : cases) {
    auto r = Dial(pool_, {.url = peer_.URL("/close" + c.query)});
    ASSERT_TRUE(r.has_value()) << r.error().error.Text();
    Seen seen;
    seen.Attach(*r->socket);
    EXPECT_EQ(seen.End(), c.want) << c.query;
  }
}

TEST_F(WsDialTest, AMessageOverTheCapEndsTheConnection) {
  // The cap is inclusive: 1 << 20 is 1048576 bytes, exactly the size asked for, so this message
  // arrives whole. The second dial asks for 1048577, one byte more.
  WsDialOptions o{.url = peer_.URL("/big?size=1048576"), .max_message = 1 << 20};
  auto r = Dial(pool_, o);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  Seen fits;
  fits.Attach(*r->socket);
  auto m = fits.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data.size(), 1u << 20);
  r->socket->Drop();

  o.url = peer_.URL("/big?size=1048577");
  r = Dial(pool_, o);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  Seen over;
  over.Attach(*r->socket);
  // 1009 is the protocol's code for a message too big. The empty queue below shows that no part of
  // the message was handed over.
  EXPECT_EQ(over.End().first, 1009);
  EXPECT_TRUE(over.messages.empty());
}

TEST_F(WsDialTest, APeerThatAnswersNoPingIsLeft) {
  auto r = Dial(pool_, {.url = peer_.URL("/mute")});
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  // A ping goes out every 50 ms and 200 ms are allowed for the pong, so the test ends quickly. It
  // is set before Attach starts the socket.
  r->socket->SetLiveness({.ping_interval = 50ms, .pong_timeout = 200ms});
  Seen seen;
  seen.Attach(*r->socket);
  // 1006 is the code kept for a connection that ended without a close frame, which is what giving
  // up on a mute peer amounts to.
  EXPECT_EQ(seen.End().first, 1006);
}

TEST_F(WsDialTest, FailedOpeningsSayWhy) {
  // A port nothing listens on: the peer's, once it is gone.
  int closed_port = 0;
  {
    // Port 0 lets the kernel pick a free port. The server is destroyed at the end of this block,
    // so a later connection to that number finds no listener.
    auto srv = HttpServer::ListenTCP(pool_, "127.0.0.1", 0, {}, {});
    ASSERT_TRUE(srv.has_value());
    closed_port = (*srv)->port();
  }
  auto r = Dial(pool_, {.url = peer_.URL("/refuse")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kRefused);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().reason, "Unauthorized");
  EXPECT_EQ(r.error().body, R"({"error":"this machine was removed"})");
  EXPECT_EQ(HeaderOf(r.error().headers, "Content-Type"), "application/json");

  // A redirect is an answer like any other: never followed.
  r = Dial(pool_, {.url = peer_.URL("/redirect"), .max_refusal_body = 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kRefused);
  EXPECT_EQ(r.error().status, 302);
  EXPECT_EQ(HeaderOf(r.error().headers, "Location"), "http://elsewhere.invalid/");

  r = Dial(pool_, {.url = peer_.URL("/silent"), .limit = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kTimeout);
  // The text repeats the limit that was passed in, 300 ms.
  EXPECT_EQ(r.error().error.Text(), "no answer within 300ms");

  // A stop ends the opening at once, whatever the limit.
  std::stop_source stop;
  std::promise<WsDialResult> stopped;
  DialWebSocket(
      pool_, {.url = peer_.URL("/silent")},
      [&stopped](WsDialResult got) { stopped.set_value(std::move(got)); }, stop.get_token());
  // The stop comes right after the dial begins, so it may land in any phase of the opening. It
  // must still produce exactly one result, as the promise can be set only once.
  stop.request_stop();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kTransport);
  EXPECT_EQ(r.error().error.Text(), "the opening was stopped");

  r = Dial(pool_, {.url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kTransport);
  EXPECT_NE(r.error().error.Text().find("connect to 127.0.0.1:"), std::string::npos)
      << r.error().error.Text();

  // In turn: a scheme that isn't WebSocket, no host, a user name in the address, a port that isn't
  // a number, and no scheme at all.
  for (const char* bad : {"ftp://h/x", "ws://", "ws://user@h/x", "ws://h:8x/", "h/x"}) {
    r = Dial(pool_, {.url = bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, WsDialFailure::kBadAddress) << bad;
  }
}

// A certificate for localhost, made for the test, and the folder it is in.
struct Certificate {
  // These stay empty when a step fails, and the test reads an empty cert as failure.
  std::string dir, cert, key;
  Certificate() {
    // This has to be a writable array, since mkdtemp replaces the X characters in place with the
    // folder's real name.
    char tmpl[] = "/tmp/qm-ws-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    // The certificate is self-signed, so the same file can serve as the client's ca_file. Its one
    // alternative name is localhost, which the wrong-name case depends on. The key has no
    // passphrase, so the peer can load it unattended.
    proctree::Command cmd{.path = "/usr/bin/openssl",
                          .args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                   "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                   "-addext", "subjectAltName=DNS:localhost"}};
    auto run = proctree::Output(cmd, 60s, 1s);
    // Success is judged by whether the certificate can be read.
    if (::access(cert.c_str(), R_OK) != 0) cert.clear();
  }
  ~Certificate() {
    if (dir.empty()) return;
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
    ::rmdir(dir.c_str());
  }
};

TEST(WsDialTlsTest, ChecksTheCertificateAgainstTheNameDialled) {
  if (std::string_view(QM_NODE).empty()) GTEST_SKIP() << "node is not installed";
  Certificate c;
  ASSERT_FALSE(c.cert.empty()) << "openssl made no certificate";
  // Declared after the certificate, so the peer has ended before its files are deleted.
  WsPeer peer({"WS_PEER_CERT=" + c.cert, "WS_PEER_KEY=" + c.key});
  ASSERT_GT(peer.port(), 0);
  IoPool pool(2);
  WsDialOptions o{.url = peer.URL("/echo", "wss://localhost"), .ca_file = c.cert};
  o.subprotocols = {"quillmoor-relay.v1"};
  auto r = Dial(pool, o);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  EXPECT_EQ(r->subprotocol, "quillmoor-relay.v1");
  Seen seen;
  seen.Attach(*r->socket);
  // Takes the peer's opening account of the request off the queue, so that the next message is the
  // echo.
  ASSERT_TRUE(seen.Next().has_value());
  r->socket->SendBinary("sealed");
  auto back = seen.Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, "sealed");
  r->socket->Close(1000, "");
  EXPECT_EQ(seen.End().first, 1000);

  // Not trusted (the system's authorities never signed it), or trusted but
  // for another name: no connection.
  struct Case {
    std::string base, ca;
  };
  for (const Case& k : {Case{"wss://localhost", ""}, Case{"wss://127.0.0.1", c.cert}}) {
    r = Dial(pool, {.url = peer.URL("/echo", k.base), .ca_file = k.ca});
    ASSERT_FALSE(r.has_value()) << k.base;
    EXPECT_EQ(r.error().kind, WsDialFailure::kTransport) << k.base;
    // Both cases give the same text because the name is checked as part of certificate
    // verification. They fail before any HTTP is exchanged, hence kTransport and not kRefused.
    EXPECT_NE(r.error().error.Text().find("certificate verify failed"), std::string::npos)
        << r.error().error.Text();
  }
}

// This package's own server as the peer: its refusals arrive as answers, and
// the client's close reaches it with code and reason.
TEST(WsDialOwnServerTest, RefusalsAndClosesReachTheOtherSide) {
  IoPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  // Written by the server's close callback and read by the test, both under mu. These locals are
  // declared before the server, so they outlive it.
  std::optional<std::pair<int, std::string>> server_saw;
  Handlers h;
  // A response returned here refuses the upgrade and becomes the client's answer, while nullopt
  // lets it go on to ws_open.
  h.ws_check = [](const Request& req) -> std::optional<Response> {
    if (req.Get("Authorization") != "Bearer right") return Response::Text(403, "forbidden\n");
    return std::nullopt;
  };
  h.ws_open = [&](std::shared_ptr<WebSocket> ws, const Request&) {
    ws->Start([](std::string_view, bool) {},
              [&](int code, std::string reason) {
                std::lock_guard lk(mu);
                server_saw.emplace(code, std::move(reason));
                cv.notify_all();
              });
  };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv.has_value());
  const std::string url = "ws://127.0.0.1:" + std::to_string((*srv)->port()) + "/ws";

  auto r = Dial(pool, {.url = url, .headers = {{"Authorization", "Bearer wrong"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsDialFailure::kRefused);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().body, "forbidden\n");

  r = Dial(pool, {.url = url, .headers = {{"Authorization", "Bearer right"}}});
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  Seen seen;
  seen.Attach(*r->socket);
  r->socket->Close(1000, "remote access turned off");
  EXPECT_EQ(seen.End(), (std::pair<int, std::string>{1000, "remote access turned off"}));
  std::unique_lock lk(mu);
  // The client's end says nothing about when the server's callback runs, so the server's view is
  // waited for separately.
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return server_saw.has_value(); }));
  EXPECT_EQ(*server_saw, (std::pair<int, std::string>{1000, "remote access turned off"}));
}

}  // namespace
}  // namespace quillmoor::net
