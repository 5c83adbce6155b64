#include "httpclient/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "testsupport/http_standin.h"

namespace quillmoor::httpclient {
namespace {

using testsupport::HttpStandin;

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
  if (libcurlMapped()) GTEST_SKIP() << "an earlier test in this process loaded libcurl";
  HttpStandin srv;
  srv.Push({200, {}, "ok"});
  auto resp = Do(Request{.method = "POST", .url = srv.URL() + "/hook", .body = "{}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_FALSE(libcurlMapped());
  // A request that needs libcurl (a redirect to follow) loads it.
  srv.Push({200, {}, "again"});
  resp = Do(Request{.url = srv.URL() + "/", .follow_redirects = true});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_TRUE(libcurlMapped());
}

// Serves one connection on the loopback with a fixed answer, written in the
// pieces given, and keeps what it was sent.
class RawAnswer {
 public:
  explicit RawAnswer(std::vector<std::string> pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, pieces = std::move(pieces)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      while (got_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
      for (const auto& p : pieces) {
        if (::write(c, p.data(), p.size()) != static_cast<ssize_t>(p.size())) break;
      }
      // The end of the answer, then whatever else the client sends, so that
      // closing never resets the connection under the answer.
      ::shutdown(c, SHUT_WR);
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<size_t>(n));
      ::close(c);
    });
  }
  ~RawAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://localhost:" + std::to_string(port_) + "/x"; }
  std::string Got() {
    thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string got_;
  std::jthread thread_;
};

TEST(HttpClient, LoopbackAnswersInEveryFraming) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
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
    auto resp = Do(Request{.method = "POST", .url = srv.URL(), .body = "{}", .max_body = c.max_body});
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.body) << c.name;
    EXPECT_EQ(resp->truncated, c.truncated) << c.name;
    const std::string got = srv.Got();
    EXPECT_TRUE(got.starts_with("POST /x HTTP/1.1\r\n")) << got;
    EXPECT_NE(got.find("Content-Length: 2\r\n"), std::string::npos) << got;
  }
  // A chunk size near the largest number is refused, not wrapped round.
  {
    RawAnswer huge({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nab"});
    auto r = Do(Request{.url = huge.URL()});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("a chunk too large to take"), std::string::npos)
        << r.error().Text();
  }
  // A connection closed before any answer is no connection.
  RawAnswer closed({});
  auto resp = Do(Request{.url = closed.URL()});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), kErrNoConnection)) << resp.error().Text();
  EXPECT_FALSE(base::Is(resp.error(), kErrCouldNotConnect)) << "it was connected";
  // An address nothing listens on any more cannot be connected to at all.
  std::string gone;
  {
    RawAnswer left({});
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
  EXPECT_EQ(resp->Header("x-answer"), "yes");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/thing?q=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].Header("Expect"), "");
}

// The descriptors of this process connected to port, with their
// close-on-exec flag.
std::vector<std::pair<int, bool>> connectionsTo(int port) {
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
  EXPECT_TRUE(seen[0].second) << "descriptor " << seen[0].first;
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  HttpStandin other;
  other.SetHandler([](const HttpStandin::Request&) {
    return HttpStandin::Response{200, {}, "there"};
  });
  HttpStandin srv;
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
  auto fut = std::async(std::launch::async,
                        [&] { return Do(Request{.url = srv.URL(), .stop = stop.get_token()}); });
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
  EXPECT_EQ(text.rfind("GET http://" + host + "/v1/x: ", 0), 0u) << text;
  for (const char* secret : {"ana", "hunter2", "sekrit", "frag"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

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
    EXPECT_EQ(resp.error().Text().find("Bearer"), std::string::npos) << resp.error().Text();
  }
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(HttpClient, OtherSchemesAreRefused) {
  auto resp = Do(Request{.url = "file:///etc/passwd"});
  EXPECT_FALSE(resp.has_value());
}

}  // namespace
}  // namespace quillmoor::httpclient
