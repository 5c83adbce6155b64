// The control connection over a real server and real WebSocket clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/ws_test_client.h"
#include "server/control_fixture_test.h"
#include "server/wsclient_test.h"
#include "testsupport/send_all.h"

namespace quillmoor::server {
namespace {

using namespace testing;

struct Served {
  // The pool is declared first so that it goes last: the hub in the fixture
  // holds the windows' sockets, which must go before their I/O context does.
  net::IoPool pool{2};
  Fixture f;
  std::unique_ptr<net::HttpServer> srv;

  explicit Served(ControlHooks hooks = {}) : f(std::move(hooks)) {
    net::Handlers h;
    h.http = [](net::Request&, net::Reply reply) { reply(net::Response::Text(404, "no\n")); };
    h.ws_check = [](const net::Request&) { return std::optional<net::Response>(); };
    h.ws_open = [this](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
      f.hub->Accept(std::move(ws), req, WindowInfo{});
    };
    // As the window server sets it: room for a picture being attached.
    net::ServerOptions so;
    so.ws_max_message = ControlHub::kMaxPictureMessage;
    auto s = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, so, std::move(h));
    if (s) srv = std::move(*s);
  }
  ~Served() {
    f.hub->Close();
    if (srv) srv->Close();
  }
  std::unique_ptr<testing::WsClient> Window() {
    auto c = std::make_unique<testing::WsClient>();
    EXPECT_EQ(c->Open(srv->port(), "/ws/control"), 101);
    return c;
  }
};

std::string readType(testing::WsClient& c, base::Json* out = nullptr) {
  testing::WsFrame fr = c.Read();
  if (!fr.ok) return "<closed>";
  base::Json m = parse(fr.data);
  if (out) *out = m;
  return m.value("type", "");
}

TEST(ControlOverHttpTest, HelloStateThenNothingWhileIdleAndOneStatePerChange) {
  Served s;
  ASSERT_NE(s.srv, nullptr);
  // One after the other: the second window's first state equals the first's,
  // so the last pushed state stays known.
  auto a = s.Window();
  EXPECT_EQ(readType(*a), "hello");
  EXPECT_EQ(readType(*a), "state");
  auto b = s.Window();
  EXPECT_EQ(readType(*b), "hello");
  EXPECT_EQ(readType(*b), "state");
  // Idle, and a mark without a change: nothing is sent.
  s.f.hub->MarkDirty();
  ASSERT_TRUE(a->Text(R"({"cmd":"testEcho","text":"idle?"})"));
  base::Json m;
  EXPECT_EQ(readType(*a, &m), "hello");
  EXPECT_EQ(m["echo"], "idle?");

  // A change reaches both windows once.
  s.f.loop->AskDone([&] { s.f.model.Set("/changed"); });
  ASSERT_TRUE(a->Text(R"({"cmd":"testChange"})"));
  for (auto* w : {a.get(), b.get()}) {
    ASSERT_EQ(readType(*w, &m), "state");
    EXPECT_EQ(m["root"], "/changed");
    ASSERT_TRUE(w->Text(R"({"cmd":"testEcho","text":"again"})"));
    EXPECT_EQ(readType(*w, &m), "hello");
    EXPECT_EQ(m["echo"], "again");
  }
}

TEST(ControlOverHttpTest, AWindowThatNeverReadsDoesNotHoldBackTheOthers) {
  Served s;
  ASSERT_NE(s.srv, nullptr);
  auto slow = s.Window();
  ASSERT_EQ(readType(*slow), "hello");
  ASSERT_EQ(readType(*slow), "state");
  auto fast = s.Window();
  ASSERT_EQ(readType(*fast), "hello");
  ASSERT_EQ(readType(*fast), "state");
  // Large states, many times what the socket buffers hold; the slow window
  // reads none of them.
  const std::string big(2 << 20, 'x');
  for (int i = 0; i < 12; ++i) {
    std::string root = "/round" + std::to_string(i) + big;
    s.f.loop->AskDone([&] { s.f.model.Set(root); });
    s.f.hub->MarkAsked();
    base::Json m;
    ASSERT_EQ(readType(*fast, &m), "state") << i;
    EXPECT_EQ(m["root"].get<std::string>().rfind("/round" + std::to_string(i) + "x", 0), 0u) << i;
  }
  // And the loop is free.
  EXPECT_EQ(s.f.loop->Ask<int>([] { return 1; }), 1);
}

TEST(ControlOverHttpTest, AThrowingCommandGivesTheNoticeAndTheInstanceGoesOn) {
  Served s;
  ASSERT_NE(s.srv, nullptr);
  auto a = s.Window();
  ASSERT_EQ(readType(*a), "hello");
  ASSERT_EQ(readType(*a), "state");
  ASSERT_TRUE(a->Text(R"({"cmd":"testThrowOnLoop"})"));
  base::Json m;
  ASSERT_EQ(readType(*a, &m), "notice");
  EXPECT_EQ(m["error"], true);
  EXPECT_EQ(m["text"].get<std::string>().rfind(
                "Something went wrong handling the testThrowOnLoop command: boom", 0),
            0u);
  s.f.loop->AskDone([&] { s.f.model.Set("/after"); });
  ASSERT_TRUE(a->Text(R"({"cmd":"testChange"})"));
  ASSERT_EQ(readType(*a, &m), "state");
  EXPECT_EQ(m["root"], "/after");
}

// A window reduced to a socket: the test writes frames as it likes (all at
// once, say) and reads the server's unmasked text frames.
class RawWindow {
 public:
  explicit RawWindow(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok_) return;
    testsupport::SendAll(fd_,
                         "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
      ok_ = ::recv(fd_, &c, 1, 0) == 1;
      head += c;
    }
    ok_ = ok_ && head.find(" 101 ") != std::string::npos;
  }
  ~RawWindow() { ::close(fd_); }
  bool ok() const { return ok_; }
  // One masked text frame (with a zero mask, the bytes stay as they are).
  static std::string Frame(const std::string& text) {
    std::string f = "\x81";
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else if (text.size() < (1 << 16)) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(text.size() >> shift);
    }
    f.append(4, '\0');
    return f + text;
  }
  void Write(const std::string& bytes) { testsupport::SendAll(fd_, bytes); }
  // The next text frame, or "<closed>".
  std::string Read() {
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2)) return "<closed>";
    size_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char ext[8];
      size_t k = n == 126 ? 2 : 8;
      if (!readExact(reinterpret_cast<char*>(ext), k)) return "<closed>";
      n = 0;
      for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
    }
    std::string body(n, '\0');
    if (n > 0 && !readExact(body.data(), n)) return "<closed>";
    if ((h[0] & 0x0f) != 1) return Read();  // pings and the like: not asked for here
    return body;
  }

 private:
  bool readExact(char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20'000) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ControlOverHttpTest, ABurstOfAThousandCommandsIsAnsweredInOrderOnTheSameSocket) {
  Served s;
  ASSERT_NE(s.srv, nullptr);
  RawWindow w(s.srv->port());
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(parse(w.Read())["type"], "hello");
  ASSERT_EQ(parse(w.Read())["type"], "state");
  // A thousand commands in one write: far more than the hub lets wait, so
  // it stops reading until it has caught up, and the window's answers wait
  // for it to read them.
  constexpr int kN = 1000;
  std::string burst;
  for (int i = 0; i < kN; ++i) {
    burst += RawWindow::Frame(R"({"cmd":"testEcho","text":")" + std::to_string(i) + R"("})");
  }
  w.Write(burst);
  int got = 0;
  for (; got < kN; ++got) {
    base::Json m = parse(w.Read());
    if (m.value("type", "") != "hello") break;
    ASSERT_EQ(m["echo"], std::to_string(got));
  }
  EXPECT_EQ(got, kN);
  EXPECT_EQ(s.f.hub->ClientCount(), 1u);
}

TEST(ControlOverHttpTest, APictureOverTheMessageLimitKeepsTheWindowAndAnythingElseEndsIt) {
  Served s;
  ASSERT_NE(s.srv, nullptr);
  RawWindow w(s.srv->port());
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(parse(w.Read())["type"], "hello");
  ASSERT_EQ(parse(w.Read())["type"], "state");
  // Two MiB of picture: over the command limit, within the picture rule.
  const std::string picture(2 << 20, 'A');
  w.Write(RawWindow::Frame(R"({"cmd":"attachImage","id":"p1","data":")" + picture + R"("})"));
  w.Write(RawWindow::Frame(R"({"cmd":"testEcho","text":"still here"})"));
  base::Json m = parse(w.Read());
  EXPECT_EQ(m["echo"], "still here");
  EXPECT_EQ(s.f.hub->ClientCount(), 1u);
  // The same size of anything else ends the connection.
  w.Write(RawWindow::Frame(R"({"cmd":"testEcho","text":")" + picture + R"("})"));
  EXPECT_EQ(w.Read(), "<closed>");
}

TEST(ControlOverHttpTest, AWindowThatStopsAnsweringPingsIsDropped) {
  ControlHooks hooks;
  // The reading window answers a ping only while the test reads it: the
  // deadline leaves a busy machine room to get there.
  hooks.ping_interval = 200ms;
  hooks.pong_timeout = 3s;
  Served s(std::move(hooks));
  ASSERT_NE(s.srv, nullptr);
  net::WsTestClient silent(s.srv->port());
  ASSERT_EQ(silent.Handshake("/ws/control"), net::WsTestClient::kOk);
  auto alive = s.Window();  // this one reads, and so answers every ping
  ASSERT_EQ(readType(*alive), "hello");
  ASSERT_EQ(readType(*alive), "state");
  // The silent window never reads again: its pings go unanswered.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (s.f.hub->ClientCount() > 1 && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(alive->Text(R"({"cmd":"testEcho","text":"x"})"));
    ASSERT_EQ(readType(*alive), "hello");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.f.hub->ClientCount(), 1u);
}

}  // namespace
}  // namespace quillmoor::server
