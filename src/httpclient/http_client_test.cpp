#include "httpclient/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "testsupport/http_standin.h"
#include "testsupport/temp_state.h"

namespace quillmoor::httpclient {
namespace {

using testsupport::HttpStandin;

// Looks for the library's path among the mappings of this process, so it also finds one loaded at
// run time. It gives false when the maps file cannot be opened, as the loop then never runs.
bool libcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// First in the file: run as a whole, later tests load libcurl on purpose.
TEST(HttpClient, LoopbackRequestsLeaveLibcurlUnloaded) {
  // Once mapped, the library would fail the checks below whatever Do does, for example when the
  // tests run in another order.
  if (libcurlMapped()) GTEST_SKIP() << "an earlier test in this process loaded libcurl";
  HttpStandin srv;
  srv.Push({200, {}, "ok"});
  auto resp = Do(Request{.method = "POST", .url = srv.URL() + "/hook", .body = "{}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_FALSE(libcurlMapped());
  // A redirect to follow is still plain loopback HTTP.
  srv.Push({302, {{"Location", "/again"}}, ""});
  // The queue is served in order: the 302 answers the first request, this 200 the request to
  // /again that follows it.
  srv.Push({200, {}, "again"});
  resp = Do(Request{.url = srv.URL() + "/", .follow_redirects = true});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "again");
  EXPECT_FALSE(libcurlMapped());
  // A request that needs libcurl (https) loads it.
  resp =
      Do(Request{.url = "https://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort())});
  // No TLS server is needed. The port is closed, so the request has to fail, and what counts is
  // that libcurl was loaded in trying it.
  EXPECT_FALSE(resp.has_value());
  EXPECT_TRUE(libcurlMapped());
}

// Serves one connection on the loopback with a fixed answer, written in the
// pieces given, and keeps what it was sent.
class RawAnswer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns;
  // the kernel queues the connection until accept takes it.
  explicit RawAnswer(std::vector<std::string> pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // EXPECT and not ASSERT, since a failing ASSERT returns from the function, which gtest does
    // not support in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The port was left 0 in the bind, so the kernel chose a free one; this reads back which.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, pieces = std::move(pieces)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Reached when the destructor shuts the listening socket down before any client came, as
      // with a server made only for its address.
      if (c < 0) return;
      char buf[4096];
      // Waits for the blank line that ends the request's head. A body may come in the same read or
      // later; the drain after the answer collects the rest. A client that closes early ends the
      // loop too.
      while (got_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
      // One write for each piece, without a pause, so TCP may still join neighbouring pieces. A
      // short write counts as a failure and ends the answer there.
      for (const auto& p : pieces) {
        if (::write(c, p.data(), p.size()) != static_cast<ssize_t>(p.size())) break;
      }
      // The end of the answer, then whatever else the client sends, so that
      // closing never resets the connection under the answer.
      ::shutdown(c, SHUT_WR);
      // Runs until the client closes its end or the read fails, so the thread ends only after the
      // client has let go of the connection.
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
        got_.append(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept. The join comes before the close, so that
  // the descriptor's number cannot be reused while the thread still works with it. The thread is
  // no longer joinable when Got was called.
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://localhost:" + std::to_string(port_) + "/x"; }
  // Joins first, because the thread appends to got_ without a lock. It therefore blocks until the
  // client has closed its connection, and it may be called once only: a second join throws.
  std::string Got() {
    thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Belongs to the thread until that is joined.
  std::string got_;
  std::jthread thread_;
};

// The address of a stand-in as each transport takes it: plain loopback
// HTTP, and the same address written so that only libcurl reads it.
std::vector<std::string> bothTransports(const HttpStandin& srv) {
  return {srv.URL(), "http://127.1:" + std::to_string(srv.Port())};
}

// Every case posts the same two-byte body and compares status, body and truncation. In the chunked
// case the 5 bytes of "hello" are split as "hel" and "lo" over two writes, the size 6 carries an
// extension to be skipped, and the chunk of size 0 ends the body, which gives "hello world".
TEST(HttpClient, LoopbackAnswersInEveryFraming) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    // 0 leaves the body uncapped. With 4, "0123456789" comes back as "0123". The last case guards
    // the arithmetic: with "ab" already held, 2 + ffffffffffffffff wraps to 1 in 64 bits, which
    // would look smaller than the cap, yet the result must be "abcd" and truncated.
    size_t max_body = 0;
    bool truncated = false;
  } cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
      {"length in pieces",
       {"HTTP/1.1 201 Created\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"},
       201,
       "hello"},
      {"to the end", {"HTTP/1.0 200 OK\r\n\r\nuntil ", "closed"}, 200, "until closed"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "lo\r\n6;ext=1\r\n world\r\n0\r\n\r\n"},
       200,
       "hello world"},
      {"interim answer first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
       204,
       ""},
      {"capped", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}, 200, "0123", 4, true},
      {"a chunk past the cap",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nabcdef"},
       200,
       "abcd",
       4,
       true},
      {"a chunk past the cap after another",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"
        "ffffffffffffffff\r\ncdef"},
       200,
       "abcd",
       4,
       true},
  };
  for (const auto& c : cases) {
    RawAnswer srv(c.pieces);
    auto resp =
        Do(Request{.method = "POST", .url = srv.URL(), .body = "{}", .max_body = c.max_body});
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.body) << c.name;
    EXPECT_EQ(resp->truncated, c.truncated) << c.name;
    // Do has returned and closed its connection by now, so the server's drain ends and this does
    // not block.
    const std::string got = srv.Got();
    EXPECT_TRUE(got.starts_with("POST /x HTTP/1.1\r\n")) << got;
    EXPECT_NE(got.find("Content-Length: 2\r\n"), std::string::npos) << got;
  }
  // A chunk size near the largest number is read as it comes, never
  // gathered or added up, and the answer that ends inside it has dropped.
  {
    // Adding even the two bytes of the line break after the chunk to fffffffffffffffe would wrap
    // to 0 in 64 bits. No cap is set here, so the client reads on after "ab" until the connection
    // ends.
    RawAnswer huge({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nab"});
    auto r = Do(Request{.url = huge.URL()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrDropped)) << r.error().Text();
    EXPECT_FALSE(base::Is(r.error(), kErrNoConnection)) << r.error().Text();
  }
  // A connection closed before any answer is no connection.
  RawAnswer closed({});
  // With no pieces the server reads the request and then shuts its side without a byte, so the
  // connection was made but no head came.
  auto resp = Do(Request{.url = closed.URL()});
  ASSERT_FALSE(resp.has_value());
  // The wider class alone would not tell the two cases apart, since kErrCouldNotConnect matches it
  // as well; hence the second check that the narrower one does not match.
  EXPECT_TRUE(base::Is(resp.error(), kErrNoConnection)) << resp.error().Text();
  EXPECT_FALSE(base::Is(resp.error(), kErrCouldNotConnect)) << "it was connected";
  // An address nothing listens on any more cannot be connected to at all.
  std::string gone;
  {
    RawAnswer left({});
    // Only the address outlives the block: the server's destructor closes the port before the
    // request below is made.
    gone = left.URL();
  }
  resp = Do(Request{.url = gone});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), kErrCouldNotConnect)) << resp.error().Text();
  EXPECT_TRUE(base::Is(resp.error(), kErrNoConnection));
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  HttpStandin srv;
  srv.Push({201, {{"X-Answer", "yes"}}, "created"});
  Request req{.method = "POST", .url = srv.URL() + "/v1/thing?q=1", .body = R"({"a":1})"};
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  // The server sent X-Answer; the look-up in lower case must find it.
  EXPECT_EQ(resp->Header("x-answer"), "yes");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/thing?q=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k");
  // A client that sends Expect may wait for an interim answer before its body; none must be sent
  // here.
  EXPECT_EQ(got[0].Header("Expect"), "");
}

// The descriptors of this process connected to port, with their
// close-on-exec flag.
std::vector<std::pair<int, bool>> connectionsTo(int port) {
  // Walks the process's own descriptor table. The peer look-up fails for files, pipes and
  // listening sockets, which drops them. The server's accepted end lives in this process too, but
  // its peer is the client's own port, so only the client's end matches.
  std::vector<std::pair<int, bool>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    out.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(HttpClient, ConnectionsAreCloseOnExec) {
  HttpStandin srv;
  std::vector<std::pair<int, bool>> seen;
  srv.SetHandler([&](const HttpStandin::Request&) {
    seen = connectionsTo(srv.Port());  // while the client's connection is open
    return HttpStandin::Response{200, {}, "ok"};
  });
  auto resp = Do(Request{.url = srv.URL()});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  // Without the flag, a program started by another thread during the request would inherit the
  // open connection.
  EXPECT_TRUE(seen[0].second) << "descriptor " << seen[0].first;
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  HttpStandin other;
  other.SetHandler([](const HttpStandin::Request&) {
    return HttpStandin::Response{200, {}, "there"};
  });
  HttpStandin srv;
  // Points to a second server on another port, so its request count shows whether the redirect was
  // followed.
  srv.SetHandler([&](const HttpStandin::Request&) {
    return HttpStandin::Response{302, {{"Location", other.URL() + "/x"}}, ""};
  });

  auto resp = Do(Request{.url = srv.URL() + "/"});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(other.Count(), 0u);

  resp = Do(Request{.url = srv.URL() + "/", .follow_redirects = true});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "there");
}

TEST(HttpClient, BodyCapCutsTheAnswer) {
  HttpStandin srv;
  srv.Push({200, {}, std::string(100'000, 'x')});
  auto resp = Do(Request{.url = srv.URL(), .max_body = 1000});
  // A body cut at the cap is a success for Do, marked by truncated; Download treats the same limit
  // as an error.
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_TRUE(resp->truncated);
}

TEST(HttpClient, StopAndDeadlineEndAWaitingRequest) {
  std::latch release(1);
  HttpStandin srv;
  srv.SetHandler([&](const HttpStandin::Request&) {
    release.wait();
    return HttpStandin::Response{200, {}, "late"};
  });

  std::stop_source stop;
  // Do blocks its caller, so it runs on another thread and leaves this one free to ask for the
  // stop.
  auto fut = std::async(std::launch::async,
                        [&] { return Do(Request{.url = srv.URL(), .stop = stop.get_token()}); });
  // Makes sure the request has reached the server, so the stop ends one that is waiting for its
  // answer and not one that was never sent.
  srv.WaitForRequests(1);
  stop.request_stop();
  auto resp = fut.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled)) << resp.error().Text();

  // The stand-in serves one connection at a time; free it before the next ask.
  release.count_down();
  HttpStandin slow;
  std::latch release2(1);
  slow.SetHandler([&](const HttpStandin::Request&) {
    release2.wait();
    return HttpStandin::Response{200, {}, "late"};
  });
  resp = Do(Request{.url = slow.URL(),
                    .deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300)});
  release2.count_down();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadline)) << resp.error().Text();
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  int port;
  {
    // Lives only long enough to give a port number; at the end of the block nothing listens there
    // any more.
    HttpStandin srv;
    port = srv.Port();
  }
  auto resp = Do(Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_FALSE(resp.has_value());
}

TEST(HttpClient, ErrorsShowTheAddressWithoutUserInformationOrQuery) {
  int port;
  {
    HttpStandin srv;
    port = srv.Port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto resp = Do(Request{.url = "http://ana:hunter2@" + host + "/v1/x?key=sekrit#frag"});
  ASSERT_FALSE(resp.has_value());
  const std::string text = resp.error().Text();
  // A search from the back that starts at 0 can match only at the very beginning, so this tests a
  // prefix: method, then the address cut down to host and path.
  EXPECT_EQ(text.rfind("GET http://" + host + "/v1/x: ", 0), 0u) << text;
  // The whole text is searched, so the cause that follows the address may not repeat these parts
  // either.
  for (const char* secret : {"ana", "hunter2", "sekrit", "frag"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// The authority ends at the first "/", "?" or "#", and only an "@" inside it marks user
// information. The last one there counts: "a:b@c@h" leaves "h", while the "@" in "/p@q" stays
// because it belongs to the path.
TEST(HttpClient, RedactURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.test/a/b", "https://example.test/a/b"},
      {"https://u:p@example.test:8443/a?token=t", "https://example.test:8443/a"},
      {"https://u@example.test", "https://example.test"},
      {"http://h/p@q?x=1@2", "http://h/p@q"},  // "@" after the authority is the path's
      {"http://a:b@c@h/", "http://h/"},
      {"http://h#frag", "http://h"},
      {"/relative?q=1", "/relative"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(HttpClient, HeadersThatWouldSplitTheLineAreRefused) {
  HttpStandin srv;
  // Covers a line break as CR LF and as LF alone, a NUL in the value, and a name that is empty,
  // holds a colon or breaks the line. The NUL case gives its length of 13, because a string built
  // from the bare literal would end after the 8 bytes of "Bearer k".
  const Headers bad[] = {
      {{"Authorization", "Bearer k\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer k\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer k\0tail", 13)}},
      {{"X-Name\r\nX-Injected", "1"}},
      {{"X-A: b", "1"}},
      {{"", "1"}},
  };
  for (const auto& headers : bad) {
    Request req{.method = "POST", .url = srv.URL() + "/", .headers = headers, .body = "{}"};
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value());
    // The error must not quote the value, which may be a credential.
    EXPECT_EQ(resp.error().Text().find("Bearer"), std::string::npos) << resp.error().Text();
  }
  // Nothing arrived at the server, so the headers are refused before anything is sent.
  EXPECT_EQ(srv.Count(), 0u);
}

// libcurl can read local files through this scheme, so the client has to limit the schemes itself.
TEST(HttpClient, OtherSchemesAreRefused) {
  auto resp = Do(Request{.url = "file:///etc/passwd"});
  EXPECT_FALSE(resp.has_value());
}

// A streamed body reaches the caller piece by piece as the server sends it:
// the server writes its second piece only once the first has been read.
TEST(HttpClient, StreamedBodyArrivesAsItIsSent) {
  // What the stand-in's answer waits on outlives its thread.
  std::mutex mu;
  std::condition_variable cv;
  bool first_read = false;
  HttpStandin srv;
  for (const auto& base : bothTransports(srv)) {
    SCOPED_TRACE(base);
    // Without the reset, the second transport's server would not wait and the test would prove
    // nothing for it.
    first_read = false;
    srv.Push({.status = 200,
              .headers = {{"Content-Type", "text/event-stream"}},
              .stream = [&](const HttpStandin::Send& send) {
                send("first");
                std::unique_lock lock(mu);
                // The condition also covers a callback that ran before the wait began. A client
                // that held the first piece back would leave the flag unset; the wait then ends
                // after 20 s, inside the request's 30 s, and the test fails instead of hanging.
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_read; });
                send("second");
              }});
    std::vector<std::string> pieces;
    int head_status = 0;
    Request req{.method = "POST", .url = base + "/s", .body = "{}"};
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    req.on_head = [&](const Response& r) {
      head_status = r.status;
      EXPECT_EQ(r.Header("content-type"), "text/event-stream");
      return base::Ok();
    };
    req.on_body = [&](std::string_view piece) {
      pieces.emplace_back(piece);
      std::lock_guard lock(mu);
      first_read = true;
      cv.notify_all();
      return base::Ok();
    };
    auto resp = Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(resp->body, "") << "a streamed body is not kept";
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "first");
    EXPECT_EQ(pieces[1], "second");
  }
}

TEST(HttpClient, StreamEndings) {
  // The caller stops reading: the answer comes back without an error.
  {
    HttpStandin srv;
    srv.Push({.stream = [](const HttpStandin::Send& send) {
      send("a");
      send("b");
    }});
    std::string got;
    Request req{.url = srv.URL()};
    req.on_body = [&](std::string_view p) -> base::Status {
      got += p;
      // An error in form only: Do turns it into a normal return and hands over nothing more, so
      // "b" never reaches the callback.
      return base::Unexpected(kErrStopReading);
    };
    auto resp = Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(got, "a");
  }
  // The caller's error ends the request with it.
  {
    HttpStandin srv;
    srv.Push({.stream = [](const HttpStandin::Send& send) { send("a"); }});
    // A fresh error that belongs to none of the client's classes, so a match shows that the
    // callback's own error came through.
    const base::Error mine = base::NewSentinel("mine");
    Request req{.url = srv.URL()};
    req.on_body = [&](std::string_view) -> base::Status { return base::Unexpected(mine); };
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), mine));
  }
  // The connection closes part-way: dropped.
  {
    HttpStandin srv;
    // cut closes the connection before the body's proper end. The piece that did arrive is still
    // handed over, but the request fails.
    srv.Push({.stream = [](const HttpStandin::Send& send) { send("part"); }, .cut = true});
    std::string got;
    Request req{.url = srv.URL()};
    req.on_body = [&](std::string_view p) {
      got += p;
      return base::Ok();
    };
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), kErrDropped)) << resp.error().Text();
    EXPECT_EQ(got, "part");
  }
}

// A server that stops sending is given up on after the stall time, which
// every byte restarts; a stop ends the wait at once.
TEST(HttpClient, StallTimerAndStopEndAStalledStream) {
  // The stand-in's answers wait on these; they outlive its thread.
  std::latch stalled[2] = {std::latch(1), std::latch(1)};
  // A latch cannot be set again once released, so each transport gets one of its own for each of
  // the two waits.
  std::latch stopped[2] = {std::latch(1), std::latch(1)};
  HttpStandin srv;
  int round = 0;
  for (const auto& base : bothTransports(srv)) {
    SCOPED_TRACE(base);
    std::latch& done = stalled[round];
    std::latch& done2 = stopped[round++];
    srv.Push({.stream = [&](const HttpStandin::Send& send) {
      send("x");
      done.wait();
    }});
    Request req{.url = base};
    // No deadline is set, so once "x" has come only this timer can end the request.
    req.stall = std::chrono::milliseconds(1000);
    std::string got;
    req.on_body = [&](std::string_view p) {
      got += p;
      return base::Ok();
    };
    auto resp = Do(req);
    done.count_down();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), kErrStalled)) << resp.error().Text();
    EXPECT_TRUE(base::Is(resp.error(), kErrDropped)) << resp.error().Text();
    EXPECT_EQ(got, "x");

    srv.Push({.stream = [&](const HttpStandin::Send& send) {
      send("y");
      done2.wait();
    }});
    std::stop_source stop;
    Request req2{.url = base};
    req2.stop = stop.get_token();
    req2.on_body = [&](std::string_view) {
      // The stop is asked for from inside the callback, which then answers Ok. The cancellation
      // can thus come only from the stop token, noticed while Do waits for bytes that never come.
      stop.request_stop();
      return base::Ok();
    };
    resp = Do(req2);
    done2.count_down();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled)) << resp.error().Text();
  }
}

TEST(HttpClient, RedirectRuleIsAskedBeforeEachRedirect) {
  HttpStandin srv;
  // The chain is /a, then /b?q=1, then the relative "c", which resolves to /c. The last answer
  // echoes method, target and body, so "GET /c " with nothing after the space shows that the body
  // was dropped.
  srv.SetHandler([&](const HttpStandin::Request& r) {
    if (r.target == "/a") return HttpStandin::Response{307, {{"Location", "/b?q=1"}}, ""};
    if (r.target == "/b?q=1") return HttpStandin::Response{303, {{"Location", "c"}}, ""};
    return HttpStandin::Response{200, {}, r.method + " " + r.target + " " + r.body};
  });
  std::vector<Redirect> asked;
  Request req{.method = "POST", .url = srv.URL() + "/a", .body = "hello"};
  req.redirect_rule = [&](const Redirect& r) {
    // Kept as a copy, since the reference is only good for the length of the call.
    asked.push_back(r);
    return base::Ok();
  };
  std::string streamed;
  req.on_body = [&](std::string_view p) {
    streamed += p;
    return base::Ok();
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  // 307 keeps the method and body, 303 makes a GET; only the last answer's
  // body reaches the caller.
  EXPECT_EQ(streamed, "GET /c ");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].status, 307);
  EXPECT_EQ(asked[0].to, srv.URL() + "/b?q=1");
  // Counts requests already sent: 1 when the rule is asked after /a answered, 2 after /b.
  // Meanwhile first stays at /a and from moves along the chain.
  EXPECT_EQ(asked[0].made, 1);
  EXPECT_EQ(asked[1].from, srv.URL() + "/b?q=1");
  EXPECT_EQ(asked[1].to, srv.URL() + "/c");
  EXPECT_EQ(asked[1].first, srv.URL() + "/a");
  EXPECT_EQ(asked[1].made, 2);

  // A refusal of the rule ends the request with it; nothing more is asked.
  const size_t before = srv.Count();
  req.redirect_rule = [](const Redirect&) -> base::Status {
    return base::Unexpected(base::Error::New("not there"));
  };
  resp = Do(req);
  ASSERT_FALSE(resp.has_value());
  // The rule's text comes back exactly, without the method and address that other failures put in
  // front.
  EXPECT_EQ(resp.error().Text(), "not there");
  EXPECT_EQ(srv.Count(), before + 1);

  // Following without a rule stops after ten redirects.
  HttpStandin loop;
  loop.SetHandler([](const HttpStandin::Request&) {
    return HttpStandin::Response{302, {{"Location", "/again"}}, ""};
  });
  resp = Do(Request{.url = loop.URL() + "/", .follow_redirects = true});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "stopped after 10 redirects");
  // The first request plus ten followed redirects; the redirect in the eleventh answer is the one
  // refused.
  EXPECT_EQ(loop.Count(), 11u);
}

TEST(HttpClient, DownloadKeepsOnlyAWholeAnswer) {
  testsupport::TempState state;
  const std::filesystem::path dest = state.root() + "/file.bin";
  std::latch done(1);  // outlives the stand-in's thread, which waits on it
  HttpStandin srv;
  srv.Push({200, {}, "payload"});
  auto n = Download(Request{.url = srv.URL() + "/f"}, dest);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 7u);
  auto text = base::ReadFile(dest.string());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "payload");
  // The mask leaves just the permission bits, which must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Too large, another status, a stall: no file is left, the old one stays.
  srv.Push({200, {}, std::string(100, 'x')});
  // Ten bytes allowed and 100 sent: the download fails, where Do would return the first ten.
  n = Download(Request{.url = srv.URL() + "/f", .max_body = 10}, dest);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), kErrTooLarge)) << n.error().Text();
  srv.Push({404, {}, "gone"});
  n = Download(Request{.url = srv.URL() + "/f"}, dest);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Text().find("404 Not Found"), std::string::npos) << n.error().Text();
  srv.Push({.stream = [&](const HttpStandin::Send& send) {
    send("par");
    done.wait();
  }});
  Request slow{.url = srv.URL() + "/f"};
  // Replaces the default of 60 s, so the test need not wait that long.
  slow.stall = std::chrono::milliseconds(100);
  n = Download(slow, dest);
  done.count_down();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), kErrStalled)) << n.error().Text();
  // After three failed downloads the first one's content is still whole, so dest is not touched
  // until an answer has proved good.
  EXPECT_EQ(*base::ReadFile(dest.string()), "payload");
  EXPECT_FALSE(std::filesystem::exists(dest.string() + ".download"));
}

TEST(HttpClient, ParseHTTPDate) {
  using namespace std::chrono;
  // Built from calendar parts in UTC, so the machine's time zone plays no part.
  const auto want = sys_days(year(1994) / 11 / 6) + hours(8) + minutes(49) + seconds(37);
  // The second form has a two-digit year, where 94 must become 1994; the third pads the day with a
  // space and names no zone.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // Some of these have the right shape and fail on their values: 31 February is not a day, "Foo"
  // not a month and 25 not an hour. A zone other than GMT is refused as well.
  for (const char* s : {"", "120", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(s).has_value()) << s;
  }
}

TEST(HttpClient, ProxyFor) {
  struct Case {
    const char* https;
    const char* http;
    const char* no;
    const char* url;
    const char* want;
  } cases[] = {
      {"proxy:3128", "", "", "https://api.example.com/v1", "http://proxy:3128"},
      {"http://p:1", "http://q:2", "", "http://api.example.com/", "http://q:2"},
      {"http://p:1", "", "", "http://api.example.com/", ""},
      {"http://p:1", "", "example.com", "https://api.example.com/", ""},
      {"http://p:1", "", ".example.com:443", "https://api.example.com/", ""},
      {"http://p:1", "", "other.com", "https://api.example.com/", "http://p:1"},
      {"http://p:1", "", "*", "https://api.example.com/", ""},
      {"http://p:1", "", "", "https://127.0.0.1:8080/", ""},
      {"http://p:1", "", "", "https://localhost/", ""},
  };
  // An empty variable counts as not set. An entry in the exception list covers subdomains, so
  // "example.com" excludes api.example.com; ".example.com:443" does too, because 443 is the port
  // https implies when the address names none.
  for (const auto& c : cases) {
    ::setenv("HTTPS_PROXY", c.https, 1);
    ::setenv("HTTP_PROXY", c.http, 1);
    ::setenv("NO_PROXY", c.no, 1);
    EXPECT_EQ(ProxyFor(c.url), c.want) << c.url << " no_proxy=" << c.no;
  }
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
}

// The failure classes of a request through libcurl: a proxy that is not
// there is named; a name that cannot be looked up is named too.
TEST(HttpClient, FailureClassesNameWhatWasNotReached) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  ::setenv("HTTPS_PROXY", closed.c_str(), 1);
  // The named host is not contacted: libcurl goes to the proxy first, and nothing listens there.
  auto resp = Do(Request{.url = "https://api.example.com/v1/models"});
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), kErrProxyUnreached)) << resp.error().Text();
  EXPECT_TRUE(base::Is(resp.error(), kErrCouldNotConnect)) << resp.error().Text();
  EXPECT_EQ(UnreachedProxy(resp.error()), closed);
  EXPECT_EQ(UnresolvedHost(resp.error()), "");

  // The .invalid domain is reserved and never resolves. The proxy must be unset by now, or the
  // name would go to the proxy instead of being looked up here.
  resp = Do(Request{.url = "https://no-such-host.invalid/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), kErrNameLookup)) << resp.error().Text();
  EXPECT_EQ(UnresolvedHost(resp.error()), "no-such-host.invalid");
}

// A relative path replaces what follows the last "/" of the base, so "c" against /a/b gives /a/c,
// and "../c/" climbs one level to /c/ and keeps its final slash. "//o:2/p" takes over just the
// scheme, and "?y" keeps the path and replaces the query.
TEST(HttpClient, ResolveReference) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h:1/a/b?x", "https://o/p", "https://o/p"},
      {"https://h:1/a/b", "//o:2/p", "https://o:2/p"},
      {"http://h:1/a/b?x", "/c?y", "http://h:1/c?y"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "../c/", "http://h:1/c/"},
      {"http://h:1", "c", "http://h:1/c"},
      {"http://h:1/a/b?x", "?y", "http://h:1/a/b?y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(c.base, c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace quillmoor::httpclient
