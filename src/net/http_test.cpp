#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "httpclient/http_client.h"
#include "testsupport/temp_state.h"

namespace quillmoor::net {
namespace {

using namespace std::chrono_literals;

std::string Base(const HttpServer& s) { return fmt::format("http://127.0.0.1:{}", s.port()); }

httpclient::Response MustDo(httpclient::Request req) {
  req.deadline = std::chrono::steady_clock::now() + 20s;
  auto r = httpclient::Do(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : httpclient::Response{};
}

// A raw loopback connection for what curl will not send.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};  // a hang shows as a failure, not a stuck test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  // Everything until the peer closes (or the receive time-out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // With a receive time-out set, any signal the process takes interrupts
      // the wait: that is no end of the stream.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = n == 0 || errno == ECONNRESET;  // closed, possibly with unread data
        return out;
      }
      out.append(buf, n);
    }
  }
  // Reads until text appears.
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// Echoes what it saw as "METHOD path|query|x-test header|body".
Handlers EchoHandlers() {
  Handlers h;
  h.http = [](Request& req, Reply reply) {
    if (req.path == "/drop") return;  // the Reply is dropped unanswered
    if (req.path == "/param") {
      reply(Response::Text(200, req.QueryParam("q").value_or("<none>")));
      return;
    }
    if (req.path == "/later") {
      // Answered from another thread, as a handler that waits on the command loop would.
      std::thread([reply] { reply(Response::Text(202, "later")); }).join();
      return;
    }
    reply(Response::Text(200, fmt::format("{} {}|{}|{}|{}", req.method, req.path, req.query,
                                          req.Get("x-test"), req.body))
              .Set("X-Peer", req.peer));
  };
  return h;
}

TEST(HttpServerTest, ServesRequestsOverLoopback) {
  IoPool pool(2);
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, EchoHandlers());
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  ASSERT_NE((*srv)->port(), 0);
  struct Case {
    std::string method, target, body, header, want;
    int status = 200;
  } cases[] = {
      {"GET", "/a%20b/c?x=1&y=%41", "", "v", "GET /a b/c|x=1&y=%41|v|"},
      {"POST", "/post", "hello body", "", "POST /post|||hello body"},
      {"GET", "/param?q=a+b%26c", "", "", "a b&c"},
      {"GET", "/param", "", "", "<none>"},
      {"GET", "/drop", "", "", "500 Internal Server Error\n", 500},
      {"GET", "/later", "", "", "later", 202},
  };
  for (auto& c : cases) {
    httpclient::Request req{.method = c.method, .url = Base(**srv) + c.target, .body = c.body};
    if (!c.header.empty()) req.headers.push_back({"X-Test", c.header});
    auto resp = MustDo(req);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.want) << c.target;
  }
  auto resp = MustDo({.url = Base(**srv) + "/"});
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(resp.Header("X-Peer").starts_with("127.0.0.1:")) << resp.Header("X-Peer");
  (*srv)->Close();
  EXPECT_FALSE(httpclient::Do({.url = Base(**srv) + "/"}).has_value());
}

TEST(HttpServerTest, OnSentRunsOnceTheAnswerIsWritten) {
  IoPool pool(1);
  std::promise<void> sent;
  Handlers h;
  h.http = [&sent](Request&, Reply reply) {
    Response r = Response::Text(204, "");
    r.on_sent = [&sent] { sent.set_value(); };
    reply(std::move(r));
  };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ(MustDo({.method = "POST", .url = Base(**srv) + "/quit"}).status, 204);
  sent.get_future().get();
}

TEST(HttpServerTest, LargeBodyWithExpectContinueAndTheBodyLimit) {
  IoPool pool(2);
  ServerOptions opts;
  opts.max_body_bytes = 64 * 1024;
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, opts, EchoHandlers());
  ASSERT_TRUE(srv.has_value());
  std::string body(60 * 1024, 'z');
  auto ok = MustDo({.method = "POST", .url = Base(**srv) + "/big", .body = body});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), std::string("POST /big|||").size() + body.size());
  auto big =
      MustDo({.method = "POST", .url = Base(**srv) + "/big", .body = std::string(70 * 1024, 'z')});
  EXPECT_EQ(big.status, 413);
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  IoPool pool(1);
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, EchoHandlers());
  ASSERT_TRUE(srv.has_value());
  RawConn c((*srv)->port());
  ASSERT_TRUE(c.connected());
  // Two requests in one write (pipelined), then a third that asks to close.
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("GET /two");
  EXPECT_NE(got.find("GET /one||"), std::string::npos);
  c.Send("HEAD /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = c.ReadAll();
  EXPECT_TRUE(c.eof());
  EXPECT_NE(rest.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(rest.find("Content-Length: 14"), std::string::npos) << rest;  // "HEAD /three|||"
  EXPECT_EQ(rest.find("HEAD /three|"), std::string::npos) << "a HEAD answer has no body";
}

// Requests framed so that another hop could read them otherwise are refused
// before any body is read, and the connection closed; soundly framed ones of
// the same shapes are served.
TEST(HttpServerTest, AmbiguousFramingIsRefused) {
  IoPool pool(1);
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, EchoHandlers());
  ASSERT_TRUE(srv.has_value());
  struct Case {
    std::string name, request, want;
  };
  const std::vector<Case> cases = {
      {"coding not ending in chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"coding of its own",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two host lines", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"absolute target for another host",
       "GET http://evil.example/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /a|||abc"},
      {"absolute target for its host",
       "GET http://127.0.0.1:9/a?q HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "GET /a|q||"},
  };
  for (const auto& c : cases) {
    RawConn conn((*srv)->port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request + "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = conn.ReadAll();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    bool refused = c.want.starts_with("HTTP/1.1 400");
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("GET /after") != std::string::npos, !refused) << c.name << ": " << got;
  }
}

TEST(HttpServerTest, SilentAndMalformedClientsAreDroppedWithoutHoldingTheWorker) {
  IoPool pool(1);  // one I/O thread: a blocked worker would stall every request
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.body_timeout = 300ms;
  opts.idle_timeout = 300ms;
  opts.max_header_bytes = 1024;
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, opts, EchoHandlers());
  ASSERT_TRUE(srv.has_value());

  RawConn silent((*srv)->port());
  RawConn partial((*srv)->port());
  partial.Send("GET /slow HTTP/1.1\r\nHost:");
  RawConn short_body((*srv)->port());
  short_body.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  // Meanwhile the server answers others.
  EXPECT_EQ(MustDo({.url = Base(**srv) + "/ok"}).status, 200);
  for (RawConn* c : {&silent, &partial, &short_body}) {
    EXPECT_EQ(c->ReadAll(), "");
    EXPECT_TRUE(c->eof());
  }

  RawConn huge((*srv)->port());
  huge.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_NE(huge.ReadAll().find("431"), std::string::npos);
  RawConn garbage((*srv)->port());
  garbage.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(garbage.ReadAll().find("400"), std::string::npos);
}

TEST(HttpServerTest, ConnectionsBeyondTheBoundAreClosed) {
  IoPool pool(1);
  ServerOptions opts;
  opts.max_connections = 2;
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, opts, EchoHandlers());
  ASSERT_TRUE(srv.has_value());
  RawConn a((*srv)->port()), b((*srv)->port());
  a.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(a.ReadUntil("GET /a").find("GET /a"), std::string::npos);
  ASSERT_NE(b.ReadUntil("GET /b").find("GET /b"), std::string::npos);
  RawConn c((*srv)->port());
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.eof());
}

TEST(HttpServerTest, IdleAndRefusedStrangersCannotKeepAClientOut) {
  IoPool pool(2);
  Handlers h;
  h.http = [](Request& req, Reply reply) {
    // A redirect is answered before any token is looked at.
    if (req.path == "/go") {
      Response r;
      r.status = 307;
      r.Set("Location", "/");
      return reply(std::move(r));
    }
    if (req.Get("x-token") != "good") return reply(Response::Text(403, "forbidden"));
    reply(Response::Text(200, "welcome"));
  };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, ServerOptions{}, h);
  ASSERT_TRUE(srv.has_value());
  const uint16_t port = (*srv)->port();
  // A client that got in before the flood keeps its connection.
  RawConn known(port);
  known.Send("GET / HTTP/1.1\r\nHost: x\r\nx-token: good\r\n\r\n");
  ASSERT_NE(known.ReadUntil("welcome").find("welcome"), std::string::npos);

  // 300 strangers ask without the token and then idle; 300 more say nothing;
  // 300 more are redirected and keep their connections.
  std::vector<std::unique_ptr<RawConn>> refused, silent, redirected;
  for (int i = 0; i < 300; ++i) {
    redirected.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(redirected.back()->connected());
    redirected.back()->Send("GET /go HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)redirected.back()->ReadUntil("\r\n\r\n");
  }
  for (int i = 0; i < 300; ++i) {
    refused.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(refused.back()->connected());
    refused.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Each refusal is answered and its connection closed.
  for (auto& c : refused) {
    EXPECT_NE(c->ReadAll().find("403"), std::string::npos);
    EXPECT_TRUE(c->eof());
  }
  // A new client still gets in, and so does the one from before.
  httpclient::Request r;
  r.url = Base(**srv) + "/";
  r.headers.push_back({"x-token", "good"});
  auto got = MustDo(r);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "welcome");
  known.Send("GET / HTTP/1.1\r\nHost: x\r\nx-token: good\r\n\r\n");
  EXPECT_NE(known.ReadUntil("welcome").find("welcome"), std::string::npos);
}

TEST(HttpServerTest, CloseEndsIdleConnectionsAndPendingRequests) {
  IoPool pool(2);
  std::promise<Reply> held;
  Handlers h;
  h.http = [&held](Request&, Reply reply) { held.set_value(std::move(reply)); };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv.has_value());
  RawConn idle((*srv)->port());
  RawConn pending((*srv)->port());
  pending.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply reply = held.get_future().get();
  (*srv)->Close(500ms);
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_TRUE(idle.eof());
  reply(Response::Text(200, "too late"));  // harmless after close
  EXPECT_EQ(pending.ReadAll(), "");
}

// A handler waiting on something else hears when its caller gave up; a
// caller still waiting is not taken for gone.
TEST(HttpServerTest, ARequestsGoneTokenStopsWhenTheCallerCloses) {
  IoPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::stop_token, Reply>> held;
  Handlers h;
  h.http = [&](Request& req, Reply reply) {
    std::lock_guard lk(mu);
    held.emplace_back(req.gone, std::move(reply));
    cv.notify_all();
  };
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
  ASSERT_TRUE(srv.has_value());
  auto stays = std::make_unique<RawConn>((*srv)->port());
  auto leaves = std::make_unique<RawConn>((*srv)->port());
  stays->Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  leaves->Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held.size() == 2; }));
  }
  leaves.reset();
  // Which of the two arrived first is not known: one of them goes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto stopped = [&] {
    std::lock_guard lk(mu);
    return held[0].first.stop_requested() + held[1].first.stop_requested();
  };
  while (stopped() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10ms);
  }
  EXPECT_EQ(stopped(), 1);
  for (auto& [gone, reply] : held) reply(Response::Text(200, "done"));
  EXPECT_NE(stays->ReadUntil("done").find("200"), std::string::npos);
  held.clear();
}

TEST(HttpServerTest, UnixSocketGivesPeerCredentialsAndMode) {
  testsupport::TempState tmp;
  std::string path = tmp.root() + "/s.sock";
  IoPool pool(1);
  Handlers h;
  h.http = [](Request& req, Reply reply) {
    reply(Response::Text(200, fmt::format("{} {} {}", req.peer, req.peer_uid, req.peer_pid)));
  };
  // A stale socket left behind is replaced; a regular file is not.
  {
    auto first = HttpServer::ListenUnix(pool, path, 0600, {}, Handlers{});
    ASSERT_TRUE(first.has_value()) << first.error().Text();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // leave a stale socket file
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto srv = HttpServer::ListenUnix(pool, path, 0600, {}, std::move(h));
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawConn c(path);
  ASSERT_TRUE(c.connected());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_NE(got.find(fmt::format("unix {} {}", ::getuid(), ::getpid())), std::string::npos) << got;
  (*srv)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));

  std::string file = tmp.WriteFile("plain", "x");
  EXPECT_FALSE(HttpServer::ListenUnix(pool, file, 0600, {}, Handlers{}).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
}

// As many handlers as threads run at once: none waits behind another that
// is busy while a thread idles.
TEST(IoPoolTest, RunsAsManyHandlersAtOnceAsItHasThreads) {
  constexpr int kThreads = 3;
  IoPool pool(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> threads;
  std::promise<void> done[kThreads];
  for (auto& d : done) {
    pool.Post([&] {
      std::unique_lock lk(mu);
      ++started;
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
      // All of them wait for all of them: only threads running side by side
      // get past this.
      cv.wait_for(lk, 60s, [&] { return started == kThreads; });
      d.set_value();
    });
  }
  for (auto& d : done) d.get_future().get();
  std::lock_guard lk(mu);
  EXPECT_EQ(started, kThreads);
  EXPECT_EQ(threads.size(), size_t{kThreads});
}

// A server closed from a handler on the pool's only thread cannot wait for
// that thread to close the acceptor: it hands the close over and returns,
// and the port stops taking connections once the handler is done.
TEST(IoPoolTest, AServerClosedFromThePoolsOwnThreadClosesWithoutWaitingOnItself) {
  IoPool pool(1);
  auto srv = HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, EchoHandlers());
  ASSERT_TRUE(srv.has_value());
  const uint16_t port = (*srv)->port();
  std::promise<void> closed;
  pool.Post([&] {
    (*srv)->Close(120s);
    closed.set_value();
  });
  ASSERT_EQ(closed.get_future().wait_for(60s), std::future_status::ready)
      << "Close waited for the thread it was running on";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (RawConn(port).connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the port still takes connections";
    std::this_thread::sleep_for(10ms);
  }
}

TEST(IoPoolTest, TimersRunUnlessCancelled) {
  IoPool pool(2);
  std::promise<void> fired;
  std::atomic<int> cancelled_ran{0};
  auto keep = After(pool, 1ms, [&] { fired.set_value(); });
  auto never = After(pool, 200ms, [&] { cancelled_ran++; });
  never->Cancel();
  {
    auto dropped = After(pool, 200ms, [&] { cancelled_ran++; });
  }
  fired.get_future().get();
  // A later timer proves the two earlier deadlines have passed.
  std::promise<void> after;
  auto t = After(pool, 400ms, [&] { after.set_value(); });
  after.get_future().get();
  EXPECT_EQ(cancelled_ran.load(), 0);
  std::promise<void> posted;
  pool.Post([&] { posted.set_value(); });
  posted.get_future().get();
}

}  // namespace
}  // namespace quillmoor::net
