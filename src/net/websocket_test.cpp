/*
 * Runs WebSocket servers on loopback ports and drives them with a blocking test client. Most cases
 * go through an echo server, whose accept handler starts the socket and stores it, and whose close
 * handler records the code and reason. Client messages make the server side act, while the stored
 * socket lets a test send from its own threads. Callbacks run on pool threads, so results cross to
 * the test thread under a mutex, through a promise or in atomics. A test first reads an echo
 * before it asks for the stored socket, or waits for a recorded close.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "net/ws_test_client.h"

namespace quillmoor::net {
namespace {

using namespace std::chrono_literals;

struct Closed {
  // As the server side saw it: the code from the peer's close frame, or 1006 when the connection
  // ended without a close handshake.
  int code;
  std::string reason;
};

// A server whose WebSockets echo every message back with a prefix, and record
// how each one closed.
class EchoServer {
 public:
  explicit EchoServer(ServerOptions opts = {}, WsLiveness live = {}) : pool_(2) {
    Handlers h;
    h.ws_check = [](const Request& req) -> std::optional<Response> {
      if (req.path != "/ws") return Response::Text(403, "forbidden\n");
      return std::nullopt;
    };
    h.ws_open = [this, live](std::shared_ptr<WebSocket> ws, const Request& req) {
      EXPECT_EQ(req.path, "/ws");
      // The socket stores this handler, so a shared pointer captured in it would make the socket
      // keep itself alive until it closes.
      std::weak_ptr<WebSocket> weak = ws;
      ws->SetLiveness(live);
      ws->Start(
          [weak](std::string_view data, bool binary) {
            auto ws = weak.lock();
            if (!ws) return;
            // These three words are commands to the server side and get no echo; anything else
            // comes back with the prefix.
            if (data == "close") return ws->Close(4001, "asked");
            if (data == "drop") return ws->Drop();
            if (data == "ping") return ws->Ping();
            std::string echo = "echo:" + std::string(data);
            binary ? ws->SendBinary(echo) : ws->SendText(echo);
          },
          [this](int code, std::string reason) {
            std::lock_guard lk(mu_);
            closed_.push_back({code, std::move(reason)});
            // A promise can be set only once and a second set_value throws, so only the close that
            // makes the list one long sets it. Later closes are just recorded.
            if (closed_.size() == 1) first_close_.set_value();
          });
      // Start only posts its work to the socket's strand, where this handler is still running, so
      // the socket is stored before its first message is handled. A client that has read an echo
      // can therefore count on finding it.
      std::lock_guard lk(mu_);
      sockets_.push_back(ws);
    };
    // Port 0 lets the system pick a free port, so tests don't collide; port() tells which one it
    // was.
    srv_ = std::move(*HttpServer::ListenTCP(pool_, "127.0.0.1", 0, opts, std::move(h)));
  }
  // Whether a socket has closed within the bound.
  bool WaitClosed(std::chrono::milliseconds bound) {
    return first_close_future_.wait_for(bound) == std::future_status::ready;
  }
  // The callbacks use mu_, closed_ and first_close_, which are destroyed before srv_ because they
  // are declared after it. Closing here ends the callbacks while those members still exist.
  ~EchoServer() { srv_->Close(); }
  uint16_t port() const { return srv_->port(); }
  HttpServer& server() { return *srv_; }
  // Waits without a bound. The entry is added before the promise is set, so front() has something
  // to return.
  Closed WaitFirstClose() {
    first_close_future_.wait();
    std::lock_guard lk(mu_);
    return closed_.front();
  }
  std::vector<Closed> closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Gives null when fewer than i + 1 sockets have opened.
  std::shared_ptr<WebSocket> socket(size_t i) {
    std::lock_guard lk(mu_);
    return i < sockets_.size() ? sockets_[i] : nullptr;
  }

 private:
  IoPool pool_;
  std::unique_ptr<HttpServer> srv_;
  std::mutex mu_;
  std::vector<Closed> closed_;
  // Held until the server object goes, so a test can still call a socket that has closed.
  std::vector<std::shared_ptr<WebSocket>> sockets_;
  std::promise<void> first_close_;
  // Must stay below first_close_, which has to be constructed before its future can be taken.
  // Being shared, it can be waited on by both WaitClosed and WaitFirstClose.
  std::shared_future<void> first_close_future_ = first_close_.get_future().share();
};

TEST(WebSocketTest, EchoesTextAndBinaryAndReportsThePeersClose) {
  EchoServer srv;
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("hello");
  // Starts as the wrong answer, so the check below fails if Read leaves it unset.
  bool binary = true;
  EXPECT_EQ(c.Read(&binary), "echo:hello");
  EXPECT_FALSE(binary);
  // The explicit length is needed because the data begins with a zero byte. The echo is then 5 + 2
  // = 7 bytes.
  c.Write(std::string("\x00\x01", 2), true);
  EXPECT_EQ(c.Read(&binary), std::string("echo:\x00\x01", 7));
  EXPECT_TRUE(binary);
  EXPECT_FALSE(c.Close(1000, "bye"));
  auto closed = srv.WaitFirstClose();
  EXPECT_EQ(closed.code, 1000);
  EXPECT_EQ(closed.reason, "bye");
}

TEST(WebSocketTest, ServerCloseSendsCodeAndReasonAndDropGives1006) {
  struct Case {
    std::string ask;
    int want_code;
  } cases[] = {{"close", 4001}, {"drop", 1006}};
  for (const auto& tc : cases) {
    EchoServer srv;
    WsTestClient c(srv.port());
    ASSERT_FALSE(c.Handshake("/ws"));
    c.Write(tc.ask);
    WsTestClient::Outcome ec{};
    c.Read(nullptr, &ec);
    EXPECT_TRUE(ec) << tc.ask;
    // A drop sends no close frame, so only the asked close has a code and reason for the client to
    // see.
    if (tc.ask == "close") {
      EXPECT_EQ(ec, WsTestClient::kClosed);
      EXPECT_EQ(c.CloseCode(), 4001);
      EXPECT_EQ(c.CloseReason(), "asked");
    }
    auto closed = srv.WaitFirstClose();
    EXPECT_EQ(closed.code, tc.want_code) << tc.ask;
    // Exactly once, even after further sends and closes.
    srv.socket(0)->SendText("after");
    srv.socket(0)->Close(1000, "");
    // Closing the server waits for its sockets to let go, so a second close report would be in the
    // list by the time it is counted.
    srv.server().Close();
    EXPECT_EQ(srv.closed().size(), 1u) << tc.ask;
  }
}

TEST(WebSocketTest, RefusedAndUnhandledUpgradesGetPlainAnswers) {
  EchoServer srv;
  WsTestClient c(srv.port());
  auto ec = c.Handshake("/other");
  EXPECT_EQ(ec, WsTestClient::kDeclined);
  EXPECT_EQ(c.Status(), 403);

  IoPool pool(1);
  auto plain = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, Handlers{});
  ASSERT_TRUE(plain.has_value());
  WsTestClient d((*plain)->port());
  EXPECT_EQ(d.Handshake("/ws"), WsTestClient::kDeclined);
  EXPECT_EQ(d.Status(), 404);
}

TEST(WebSocketTest, AnUpgradeCheckMayDecideLaterFromAnotherThread) {
  IoPool pool(1);
  std::vector<std::jthread> deciders;
  std::mutex mu;
  std::promise<void> opened;
  Handlers h;
  h.ws_check_async = [&](const Request& req, Handlers::Decide decide) {
    std::optional<Response> answer;
    if (req.path == "/refuse") answer = Response::Text(409, "later no\n");
    // Returning without calling decide destroys it, and the client is then answered with a 500.
    if (req.path == "/drop") return;  // decide dropped unmade
    std::lock_guard lk(mu);
    deciders.emplace_back([decide, answer] { decide(answer); });
  };
  h.ws_open = [&](std::shared_ptr<WebSocket> ws, const Request&) {
    ws->Start([](std::string_view, bool) {}, [](int, std::string) {});
    opened.set_value();
  };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv.has_value());
  struct Case {
    std::string path;
    WsTestClient::Outcome want;
    int status;
    std::string body;
  } cases[] = {{"/refuse", WsTestClient::kDeclined, 409, "later no\n"},
               {"/drop", WsTestClient::kDeclined, 500, "500 Internal Server Error\n"},
               {"/ok", WsTestClient::kOk, 101, ""}};
  for (const auto& tc : cases) {
    WsTestClient c((*srv)->port());
    EXPECT_EQ(c.Handshake(tc.path), tc.want) << tc.path;
    EXPECT_EQ(c.Status(), tc.status) << tc.path;
    EXPECT_EQ(c.Body(), tc.body) << tc.path;
  }
  // The client can see the 101 before the server has run ws_open, so the test waits for the open
  // before closing.
  opened.get_future().get();
  (*srv)->Close();
}

TEST(WebSocketTest, QueuedSendsArriveInOrderFromManyThreads) {
  EchoServer srv;
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("ping");  // answered by a pong the client reads past
  c.Write("x");
  EXPECT_EQ(c.Read(), "echo:x");
  auto ws = srv.socket(0);
  ASSERT_NE(ws, nullptr);
  constexpr int kThreads = 4, kEach = 200;
  {
    // The jthreads join at the end of this scope, so all 800 messages have been handed over before
    // the client reads the first.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([ws, t] {
        for (int i = 0; i < kEach; ++i) ws->SendText(fmt::format("{}:{}", t, i));
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string m = c.Read();
    // One digit is enough to name the sender, as kThreads is below ten.
    int t = m[0] - '0';
    ASSERT_EQ(m, fmt::format("{}:{}", t, next[t])) << "per-sender order kept";
    next[t]++;
  }
  // The last write's completion may trail the client's read by a moment.
  for (int i = 0; i < 10'000 && ws->Queued() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ws->Queued(), 0u);
}

// SendNow from threads other than the socket's, mixed with queued sends and
// the server's pings: every frame arrives whole (lengths on each side of the
// header's size steps and of the most SendNow writes at once), each sender's
// in order, and every completion says written.
TEST(WebSocketTest, SendNowFramesArriveWholeAndInOrderAmongQueuedOnes) {
  EchoServer srv;
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("x");
  EXPECT_EQ(c.Read(), "echo:x");
  auto ws = srv.socket(0);
  ASSERT_NE(ws, nullptr);
  const size_t sizes[] = {12, 125, 126, 127, 4096, 16384, 16385, 65535, 65536, 70000};
  constexpr int kThreads = 3, kEach = 40;
  // Both sides build a message from t and i alone, so nothing sent has to be stored for
  // comparison. The shortest length, 12, still holds the longest prefix, such as "2:39:", so
  // resize never cuts it.
  const auto message = [&](int t, int i) {
    std::string m = fmt::format("{}:{}:", t, i);
    m.resize(sizes[i % std::size(sizes)], static_cast<char>('a' + t));
    return m;
  };
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  {
    // All senders finish before the client reads, which leaves about 2.9 MB to send. That works
    // because neither SendNow nor Send waits for the peer.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto done = [&](bool w) { ++(w ? written : failed); };
          if (i % 7 == 3) ws->Ping();
          if (i % 2 == 0) {
            ws->SendNow(i % 3 == 0, message(t, i), done);
          } else {
            ws->Send(i % 3 == 0, message(t, i), done);
          }
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string m = c.Read();
    ASSERT_GE(m.size(), 4u);
    const int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m.substr(0, 16);
    ASSERT_EQ(m, message(t, next[t])) << "sender " << t << " message " << next[t];
    next[t]++;
  }
  // A completion may run after the client has already read its frame, so the counts get at least
  // 20 seconds to add up.
  for (int i = 0; i < 20'000 && written.load() + failed.load() < kThreads * kEach; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(written.load(), kThreads * kEach) << "completions that said written";
  EXPECT_EQ(failed.load(), 0);
}

TEST(WebSocketTest, QueuedCountsWhatAPeerThatDoesNotReadHasNotTaken) {
  EchoServer srv;
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("x");
  EXPECT_EQ(c.Read(), "echo:x");
  auto ws = srv.socket(0);
  const std::string chunk(64 * 1024, 'q');
  for (int i = 0; i < 256; ++i) ws->SendBinary(chunk);  // 16 MiB, more than the socket buffers
  EXPECT_GT(ws->Queued(), 0u);
  // Queued counts payload bytes without frame headers, so it can't pass the total handed over.
  EXPECT_LE(ws->Queued(), 256 * chunk.size());
}

TEST(WebSocketTest, OversizedMessageEndsTheConnection) {
  ServerOptions opts;
  opts.ws_max_message = 1024;
  EchoServer srv(opts);
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write(std::string(4096, 'a'));
  WsTestClient::Outcome ec{};
  c.Read(nullptr, &ec);
  EXPECT_TRUE(ec);
  // Only a normal close is ruled out here; the exact code is left open.
  EXPECT_NE(srv.WaitFirstClose().code, 1000);
}

TEST(WebSocketTest, ServerCloseEndsOpenWebSockets) {
  EchoServer srv;
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("x");
  EXPECT_EQ(c.Read(), "echo:x");
  // Close waits for the socket to finish, which needs the client's answer to the close frame, and
  // the client answers only inside Read. Calling Close on this thread would keep that Read from
  // starting.
  std::thread closer([&] { srv.server().Close(3000ms); });
  WsTestClient::Outcome ec{};
  c.Read(nullptr, &ec);  // the going-away close frame; Beast answers it
  closer.join();
  EXPECT_EQ(ec, WsTestClient::kClosed);
  EXPECT_EQ(c.CloseCode(), 1001);
  EXPECT_EQ(srv.closed().size(), 1u);
}

TEST(WebSocketTest, APeerThatDoesNotAnswerPingsIsDroppedAtThePongDeadline) {
  WsLiveness live;
  live.ping_interval = 100ms;
  // The first ping goes out 100 ms after the start and its pong is due 150 ms later, so the drop
  // comes at about 250 ms. The 20 s below is only an outer bound for a slow machine.
  live.pong_timeout = 150ms;
  EchoServer srv({}, live);
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  // The client never reads, so it never answers a ping.
  ASSERT_TRUE(srv.WaitClosed(20s));
  EXPECT_EQ(srv.WaitFirstClose().code, 1006);
}

TEST(WebSocketTest, APeerThatAnswersPingsStaysThroughManyIntervals) {
  WsLiveness live;
  live.ping_interval = 50ms;
  // Pings are answered only while the client is in Read, so one may wait through a 100 ms sleep.
  // The timeout has to be well above that.
  live.pong_timeout = 2000ms;
  EchoServer srv({}, live);
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  // Reading answers the pings; twenty intervals pass while the client reads.
  for (int i = 0; i < 10; ++i) {
    c.Write("x" + std::to_string(i));
    EXPECT_EQ(c.Read(), "echo:x" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(srv.closed().empty());
}

TEST(WebSocketTest, PausedReadingHoldsMessagesUntilResumedAndLosesNone) {
  IoPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool paused = false;
  bool overlap = false;
  std::shared_ptr<WebSocket> sock;
  Handlers h;
  h.ws_check = [](const Request&) -> std::optional<Response> { return std::nullopt; };
  h.ws_open = [&](std::shared_ptr<WebSocket> ws, const Request&) {
    {
      std::lock_guard lk(mu);
      sock = ws;
    }
    ws->Start(
        [&, raw = ws.get()](std::string_view data, bool) {
          std::lock_guard lk(mu);
          if (paused) overlap = true;  // a message while paused
          paused = true;
          // The read loop checks for a pause after this handler returns, so pausing here stops the
          // next read from starting.
          raw->PauseReading();
          got.emplace_back(data);
          cv.notify_all();
        },
        [](int, std::string) {});
  };
  auto srv = std::move(*HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h)));
  WsTestClient c(srv->port());
  ASSERT_FALSE(c.Handshake("/ws"));
  std::string burst;
  constexpr int kN = 1000;
  for (int i = 0; i < kN; ++i) c.Write(std::to_string(i));
  // The owner resumes after taking each message, from another thread.
  for (int i = 0; i < kN; ++i) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() > static_cast<size_t>(i); }));
    // Cleared before resuming, since the next message may arrive at once and would otherwise be
    // taken for one delivered during a pause.
    paused = false;
    lk.unlock();
    sock->ResumeReading();
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_FALSE(overlap);
  // The lock on mu is still held here, so the close handler must not take it; the one above is
  // empty.
  srv->Close();
}

TEST(WebSocketTest, SendCompletionsComeInOrderAndAStuckWriteEndsTheSocket) {
  WsLiveness live;
  // The timer isn't reset for each write. If it was set for a write at 0 ms and goes off at 300 ms
  // while one begun at 100 ms is in flight, it is set again for 400 ms.
  live.write_limit = 300ms;
  EchoServer srv({}, live);
  WsTestClient c(srv.port());
  ASSERT_FALSE(c.Handshake("/ws"));
  c.Write("x");
  EXPECT_EQ(c.Read(), "echo:x");
  auto ws = srv.socket(0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> done;
  std::vector<bool> ok;
  for (int i = 0; i < 3; ++i) {
    ws->Send(false, "m" + std::to_string(i), [&, i](bool written) {
      std::lock_guard lk(mu);
      done.push_back(i);
      ok.push_back(written);
      cv.notify_all();
    });
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Read(), "m" + std::to_string(i));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return done.size() == 3; }));
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ok, (std::vector<bool>{true, true, true}));
  }
  // More than the socket buffers hold, to a client that stops reading.
  const std::string chunk(1 << 20, 'q');
  std::atomic<int> failed{0};
  for (int i = 0; i < 32; ++i) ws->Send(true, chunk, [&](bool w) { failed += w ? 0 : 1; });
  ASSERT_TRUE(srv.WaitClosed(20s));
  EXPECT_EQ(srv.WaitFirstClose().code, 1006);
  // Queued sends are told of the failure before the close is reported, but the write in flight
  // only when its own operation ends, which may be later. One failure is enough.
  for (int i = 0; i < 2000 && failed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(failed.load(), 0);
}

}  // namespace
}  // namespace quillmoor::net
