#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "help/help.h"
#include "httpclient/http_client.h"
#include "net/ws_test_client.h"
#include "server/instance_api.h"
#include "server/loop.h"
#include "testsupport/http_standin.h"
#include "testsupport/send_all.h"
#include "testsupport/temp_state.h"
#include "webui/webui.h"

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

// An HTTP error status is an ordinary result here, and a redirect is handed back rather than
// followed, which the 403 and 307 checks rely on. Only a request that gets no answer counts as a
// test failure; the caller then gets an empty Response and runs on.
httpclient::Response Do(const std::string& method, const std::string& url,
                        httpclient::Headers headers = {}) {
  httpclient::Request req{.method = method, .url = url, .headers = std::move(headers)};
  // Real time, not the fixture's fake clock: a server that hangs fails the test after 20 s even
  // though fake time stands still.
  req.deadline = std::chrono::steady_clock::now() + 20s;
  auto r = httpclient::Do(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : httpclient::Response{};
}

// A GET over a plain socket, for headers curl would set or act on itself
// (it sends its own Accept-Encoding and unpacks gzip): status, headers, body.
struct RawAnswer {
  // Stays 0 when the connection fails or no blank line ends the headers, so a status check fails
  // on its own.
  int status = 0;
  std::string head, body;
  bool HasHeader(const std::string& line) const {
    // Matches one whole header line, with the same letter case and spacing. The line break wanted
    // in front keeps the status line from matching, and the one wanted behind is why RawGet leaves
    // the last header's line break in head.
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};
// extra holds complete header lines, each ending in its own line break, or is empty. The Host is
// fixed at a name the loopback listener refuses, so over that listener the answer is the host
// guard's.
RawAnswer RawGet(uint16_t port, const std::string& target, const std::string& extra) {
  RawAnswer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv, not for the whole answer. A server that goes silent makes recv
  // fail after 20 s, which ends the read loop with whatever had arrived.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  // Asking for the connection to be closed is what marks the end of the answer: the read loop
  // looks at no Content-Length and simply reads until the server hangs up.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: relay.example\r\n" + extra +
                    "Connection: close\r\n\r\n";
  testsupport::SendAll(fd, req);
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // With a receive time-out set, any signal the process takes interrupts
    // the wait: that is no end of the answer.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the server's close, and a negative count is an error or the time-out. Either way the
    // text so far is still parsed below.
    if (n <= 0) break;
    all.append(buf, n);
  }
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return a;
  // Keeps the last header's line break and drops the empty line. For "HTTP/1.1 200 OK", a break,
  // "A: b" and two breaks, split is 21, head is the first 23 characters and the body starts at 25.
  a.head = all.substr(0, split + 2);
  a.body = all.substr(split + 4);
  // "HTTP/1.1 " is nine characters long, so the number starts at index 9, and atoi stops at the
  // space after it.
  a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

// An embedded script file, the kind relay windows get gzipped.
const webui::File& SomeScript() {
  // The first match in the table's own order will do, since the tests compare the answer with this
  // same entry's data and content type.
  for (const auto& f : webui::All()) {
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) return f;
  }
  // Records the failure without leaving the function, which must still return a reference. The
  // static empty file gives it one that outlives the call.
  ADD_FAILURE() << "no embedded script";
  static webui::File none{};
  return none;
}

class ServerTest : public ::testing::Test {
 protected:
  // A test that later calls Start with its own options therefore replaces a server that is already
  // running.
  void SetUp() override { Start({}); }
  // Also runs after tests that closed the server themselves, so it relies on a second Close being
  // harmless. The server object itself goes later, with the fixture's members.
  void TearDown() override {
    if (srv_) (void)srv_->Close();
  }

  // Stops the server's loops while the test's own locals, which the callbacks
  // it installed use, still exist: declare it after them.
  struct Closer {
    // Looks up srv_ when it is destroyed, not when it is made. It can thus be declared before
    // Start and still close the server that Start puts in place.
    ServerTest* t;
    ~Closer() {
      if (t->srv_) (void)t->srv_->Close();
    }
  };
  // The result has to be kept in a named local: it is built straight into that variable, so its
  // destructor runs once, at the end of the scope. A discarded result would close the server at
  // once.
  Closer closeFirst() { return Closer{this}; }

  // Overwrites the pool, clock, version and both text callbacks whatever o holds, and fills in
  // allowed_hosts and project_count only where they are unset. A failed ASSERT returns from this
  // function alone, so a test body that called it runs on with the old, closed server.
  void Start(Options o) {
    if (srv_) (void)srv_->Close();
    o.pool = &pool_;
    o.clock = &clock_;
    o.version = "test-1";
    if (!o.allowed_hosts) o.allowed_hosts = "";
    o.print = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      printed_.emplace_back(t);
    };
    o.log_note = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      noted_.push_back(t);
    };
    // The 3 comes back as the project count in the health record, which the health and probe tests
    // expect.
    if (!o.model.project_count) o.model.project_count = [] { return 3; };
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Destroys the previous server, closed at the top of this function. Until here both objects
    // exist, sharing the pool and the fake clock.
    srv_ = std::move(*s);
  }

  std::string Base() const { return srv_->BaseURL(); }
  std::string Page() const { return srv_->PageBaseURL(); }
  // The cookie a window holds once its page was loaded with the token.
  std::string Cookie() {
    // Makes a real page load on every call, with the token rather than a one-time link, so it can
    // be repeated freely.
    auto r = Do("GET", Page() + "/?t=" + srv_->Token());
    std::string c = r.Header("Set-Cookie");
    // Set-Cookie reads "name=value; Path=/; ...", and only the part before the first semicolon
    // belongs in a Cookie header. If the header is absent the result is empty.
    return c.substr(0, c.find(';'));
  }
  // Hands out a copy made under the lock, so the server may go on appending while the test
  // compares.
  std::vector<std::string> Noted() {
    std::lock_guard lk(mu_);
    return noted_;
  }
  std::vector<std::string> Printed() {
    std::lock_guard lk(mu_);
    return printed_;
  }

  testsupport::TempState tmp_;
  net::IoPool pool_{2};
  // Timers on this clock come due only through Advance, so a tick cannot slip in between two steps
  // of a test.
  base::FakeClock clock_;
  // Guards printed_ and noted_, which the server's callbacks append to from whatever thread they
  // run on.
  std::mutex mu_;
  std::vector<std::string> printed_, noted_;
  // Declared last so that it is destroyed first: the server holds pointers to pool_ and clock_,
  // and its callbacks use mu_ and both vectors.
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, AddressesTokenAndCookieName) {
  EXPECT_EQ(srv_->Token().size(), 48u);
  EXPECT_EQ(srv_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Base(), fmt::format("http://127.0.0.1:{}", srv_->Port()));
  // The page has a loopback address of its own, on the same port.
  unsigned a = 0, b = 0, c = 0, port = 0;
  // Four conversions mean that the scheme and the leading 127 matched as well. This is an ASSERT
  // because the numbers read here are checked next.
  ASSERT_EQ(std::sscanf(Page().c_str(), "http://127.%u.%u.%u:%u", &a, &b, &c, &port), 4) << Page();
  EXPECT_TRUE(a >= 1 && a <= 254 && b <= 255 && c >= 1 && c <= 254) << Page();
  EXPECT_EQ(port, srv_->Port());
  EXPECT_EQ(srv_->URL(), Page() + "/?t=" + srv_->Token());
  EXPECT_EQ(srv_->CookieName(), fmt::format("quillmoor_token_{}", srv_->Port()));
  std::string link = srv_->WindowURL();
  EXPECT_TRUE(link.starts_with(Page() + "/?w=")) << link;
  // The link's id is 26 characters, and nothing follows it.
  EXPECT_EQ(link.size(), (Page() + "/?w=").size() + 26);
  // Two instances get two addresses, so neither's cookie reaches the other.
  auto other = Server::New({.pool = &pool_, .allowed_hosts = ""});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->PageBaseURL().substr(0, (*other)->PageBaseURL().rfind(':')),
            Page().substr(0, Page().rfind(':')));
  (void)(*other)->Close();
}

// A link or token opened at 127.0.0.1 or localhost is sent on to the page's
// own address unused, and no cookie is set where every other local server's
// pages would be sent it.
TEST_F(ServerTest, OpenersAtSharedLoopbackNamesGoToThePageAddress) {
  const std::string link = srv_->WindowURL();
  // Cuts off the scheme, address and port, leaving "/?w=" and the id, so the same link can be
  // asked for at another host.
  const std::string target = link.substr(Page().size());
  const std::string port = std::to_string(srv_->Port());
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    for (const std::string& t : {target, "/?t=" + srv_->Token()}) {
      auto r = Do("GET", Base() + t, {{"Host", host}});
      EXPECT_EQ(r.status, 307) << host << t;
      EXPECT_EQ(r.Header("Location"), Page() + t);
      EXPECT_TRUE(r.Header("Set-Cookie").empty());
    }
  }
  // By now the link has been asked for twice, once under each host name. As a link opens the page
  // only once, a 200 here shows that the redirects did not spend it.
  auto used = Do("GET", link);
  EXPECT_EQ(used.status, 200) << "the link was still good";
  EXPECT_FALSE(used.Header("Set-Cookie").empty());
  // The instance API's own requests are answered where they are.
  EXPECT_EQ(Do("GET", Base() + "/", {{"Cookie", Cookie()}}).status, 200);
}

TEST_F(ServerTest, IndexAuthorisation) {
  std::string t = srv_->Token();
  // The right token under the cookie name that belongs to the next port up. It must not open this
  // server's page.
  std::string other_cookie = fmt::format("quillmoor_token_{}={}", srv_->Port() + 1, t);
  // An empty body means the page is expected, and cookie_set then also picks which form: with the
  // token's meta tag or without. Among the refusals, 47 of the token's 48 characters are not
  // enough, and a cookie name sent twice with the wrong value first is refused although the good
  // value follows.
  struct Case {
    std::string target;
    httpclient::Headers headers;
    int status;
    bool cookie_set;
    std::string body;  // empty: the page
  } cases[] = {
      {"/", {}, 403, false, "forbidden\n"},
      {"/?t=wrong", {}, 403, false, "forbidden\n"},
      {"/?t=", {}, 403, false, "forbidden\n"},
      {"/?t=" + t.substr(0, 47), {}, 403, false, "forbidden\n"},
      {"/?t=" + t, {}, 200, true, ""},
      {"/", {{"Cookie", "a=b; " + Cookie()}}, 200, false, ""},
      {"/", {{"Cookie", other_cookie}}, 403, false, "forbidden\n"},
      {"/", {{"Cookie", srv_->CookieName() + "=nope; " + Cookie()}}, 403, false, "forbidden\n"},
      {"/index.html?t=" + t, {}, 404, false, "404 page not found\n"},
      {"/nothing", {{"Cookie", Cookie()}}, 404, false, "404 page not found\n"},
  };
  const std::string page(webui::Find("index.html")->data);
  std::string with_token = page;
  // The charset tag is 22 characters long, so the token's tag goes directly behind it on a line of
  // its own. The embedded page has to contain that charset tag exactly as written here.
  with_token.insert(with_token.find("<meta charset=\"utf-8\">") + 22,
                    "\n<meta name=\"quillmoor-window\" content=\"" + t + "\">");
  for (const auto& c : cases) {
    auto r = Do("GET", Page() + c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(!r.Header("Set-Cookie").empty(), c.cookie_set) << c.target;
    if (c.body.empty()) {
      // The token reaches the page's script only from an answer to the token
      // (or a link), never from one to the cookie alone.
      EXPECT_EQ(r.body, c.cookie_set ? with_token : page) << c.target;
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_EQ(r.Header("Content-Security-Policy"), "frame-ancestors 'self'");
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.cookie_set) {
      // The cookie is not the token: a server at another port of this host,
      // which the browser sends it to, can open no socket with it.
      const std::string set = r.Header("Set-Cookie");
      EXPECT_TRUE(set.starts_with(srv_->CookieName() + "=")) << set;
      EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
      EXPECT_EQ(set.find(t), std::string::npos) << set;
      // The start and end of the header are fixed above, so this length leaves exactly 48
      // characters for the value and no room for a further attribute such as Domain.
      EXPECT_EQ(set.size(), srv_->CookieName().size() + 1 + 48 +
                                std::string_view("; Path=/; HttpOnly; SameSite=Strict").size());
    }
  }
  // The cookie alone opens the page and its files, and nothing else.
  const std::string cookie = Cookie();
  EXPECT_EQ(Do("GET", Page() + "/assets/app.js", {{"Cookie", cookie}}).status, 200);
  // The same file without the cookie, to show that the cookie is what admitted the request before
  // it.
  EXPECT_EQ(Do("GET", Page() + "/assets/app.js").status, 403);
  EXPECT_EQ(Do("GET", Page() + "/help.json", {{"Cookie", cookie}}).status, 403);
  EXPECT_EQ(Do("GET", Base() + "/health", {{"Cookie", cookie}}).status, 403);
}

TEST_F(ServerTest, OneTimeWindowLinks) {
  std::string link = srv_->WindowURL();
  auto first = Do("GET", link);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.Header("Set-Cookie").starts_with(srv_->CookieName() + "="));
  EXPECT_NE(first.body.find("<meta name=\"quillmoor-window\" content=\"" + srv_->Token() + "\">"),
            std::string::npos);
  auto again = Do("GET", link);
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.body.find("This link has already been used"), std::string::npos);

  std::string late = srv_->WindowURL();
  // Moves fake time past a link's life without waiting. The link was made just before, so its age
  // is the full 61 s.
  clock_.Advance(61s);
  auto expired = Do("GET", late);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("This link has expired"), std::string::npos);

  auto unknown = Do("GET", Page() + "/?w=NOSUCHLINK");
  EXPECT_NE(unknown.body.find("This link isn't valid"), std::string::npos);
  // A valid cookie opens the page; the stale link is neither honoured nor recorded.
  auto with_cookie = Do("GET", Page() + "/?w=NOSUCHLINK2", {{"Cookie", Cookie()}});
  EXPECT_EQ(with_cookie.status, 200);
  EXPECT_TRUE(with_cookie.Header("Set-Cookie").empty());

  // The order is that of the refusals above. An exact comparison also shows that the two good
  // loads and the one admitted by its cookie left no note.
  EXPECT_EQ(Noted(), (std::vector<std::string>{"window link already used", "window link expired",
                                               "window link not recognised"}));
  (void)srv_->Close();
  // Calls the client directly because the Do helper would report the refused connection, which is
  // the expected outcome here, as a test failure.
  EXPECT_FALSE(httpclient::Do({.url = link}).has_value()) << "closed";
}

TEST_F(ServerTest, LinksDoNotWorkAfterClose) {
  std::string link = srv_->WindowURL();
  // Keeps only the id, since the next server has an address of its own and the old link's address
  // leads nowhere.
  std::string id = link.substr(link.find("w=") + 2);
  (void)srv_->Close();
  (void)srv_->Close();  // a second close neither blocks nor fails
  // The new server starts with no links, so the old id gets the answer for an unknown link rather
  // than that for a used or expired one.
  Start({});
  EXPECT_NE(Do("GET", Page() + "/?w=" + id).body.find("This link isn't valid"), std::string::npos);
}

TEST_F(ServerTest, HostGuardRefusesOtherNames) {
  std::string url = Base() + "/?t=" + srv_->Token();
  auto refused = Do("GET", url, {{"Host", "evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.starts_with(
      "Quillmoor did not answer: the Host header \"evil.example\" is not one"));
  EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
  // The fake clock has not moved since the first refusal, so this one falls within the same minute
  // and must add no second note.
  Do("GET", url, {{"Host", "evil.example"}});
  auto p = Printed();
  ASSERT_EQ(p.size(), 1u) << "one note a minute";
  EXPECT_TRUE(p[0].starts_with("quillmoor: refused a request with the Host header"));
  // Let through, and sent on to the page's own address.
  EXPECT_EQ(Do("GET", url, {{"Host", fmt::format("LOCALHOST.:{}", srv_->Port())}}).status, 307);

  Start({.allowed_hosts = "devbox:4000"});
  // Built afresh because the port and the token belong to the server that was just replaced.
  url = Base() + "/?t=" + srv_->Token();
  // An allowed name is served the page in place with 200, unlike localhost above, which is
  // redirected. The port is part of the entry: 4000 passes and 4001 does not.
  EXPECT_EQ(Do("GET", url, {{"Host", "devbox:4000"}}).status, 200);
  EXPECT_EQ(Do("GET", url, {{"Host", "devbox:4001"}}).status, 403);
  // A URL where a host name belongs makes New fail, so a bad setting shows at start-up and not as
  // refused requests later.
  EXPECT_FALSE(Server::New({.pool = &pool_, .allowed_hosts = "http://x"}).has_value());
}

TEST_F(ServerTest, AssetsNeedAuthorisationAndAreNeverGzippedLocally) {
  const webui::File& js = SomeScript();
  std::string url = Base() + "/" + std::string(js.path);
  auto refused = Do("GET", url);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  // The request offers gzip by name, so an answer in plain bytes is the server's choice and not
  // the lack of an offer.
  auto ok = Do("GET", url, {{"Cookie", Cookie()}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string(js.data));
  EXPECT_EQ(ok.Header("Content-Type"), std::string(js.content_type));
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(ok.Header("Content-Encoding").empty());
  // Both ends of a byte range count, so 0-9 asks for ten bytes, matching substr(0, 10).
  auto part = Do("GET", url, {{"Cookie", Cookie()}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(js.data.substr(0, 10)));
  auto missing = Do("GET", Base() + "/assets/none.js", {{"Cookie", Cookie()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Cache-Control"), "no-store");
}

TEST_F(ServerTest, RelayTrafficSkipsTheGuardAndGetsGzip) {
  // Port 0 lets the system pick a free one, which port() then tells. The listener serves through
  // srv_'s handlers, so it is closed at the end of the test while the server is still up.
  auto relay = net::HttpServer::ListenTCP(pool_, "127.0.0.1", 0, {}, srv_->RelayHandlers());
  ASSERT_TRUE(relay.has_value());
  std::string base = fmt::format("http://127.0.0.1:{}", (*relay)->port());
  // Carries neither token nor cookie, and a Host that the loopback listener would refuse: these
  // handlers admit it all the same, and set no cookie.
  auto page = Do("GET", base + "/", {{"Host", "relay.example"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_TRUE(page.Header("Set-Cookie").empty());

  const webui::File& js = SomeScript();
  std::string target = "/" + std::string(js.path);
  // gzip must be offered by name: a weight of 0 turns it down, and "*" does not count as an offer.
  // An empty accept leaves the header out altogether.
  struct Case {
    std::string accept;
    bool gzip;
  } cases[] = {{"gzip, deflate", true}, {"gzip;q=0, deflate", false}, {"*", false}, {"", false}};
  for (const auto& c : cases) {
    std::string extra = c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n";
    RawAnswer r = RawGet((*relay)->port(), target, extra);
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.HasHeader("Content-Encoding: gzip"), c.gzip) << c.accept;
    if (c.gzip) {
      EXPECT_TRUE(r.HasHeader("Vary: Accept-Encoding"));
      EXPECT_TRUE(r.HasHeader("Content-Type: " + std::string(js.content_type)));
      EXPECT_LT(r.body.size(), js.data.size());
      // The two bytes every gzip stream begins with; they show that the body is really packed and
      // not merely labelled so.
      EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
    } else {
      EXPECT_EQ(r.body, std::string(js.data)) << c.accept;
    }
  }
  // The same request over loopback is never gzipped.
  RawAnswer local =
      RawGet(srv_->Port(), target + "?t=" + srv_->Token(), "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(local.status, 403) << "the host guard: Host is relay.example";
  (*relay)->Close();
}

TEST_F(ServerTest, HelpPages) {
  EXPECT_EQ(Do("GET", Base() + "/help.json").status, 403);
  auto r = Do("GET", Base() + "/help.json?t=" + srv_->Token());
  // The server runs in this process and renders from the same source, so this result tells which
  // answer to expect: the pages, or a 500 when they cannot be rendered.
  auto pages = help::PagesJSON();
  if (!pages) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "the help pages could not be rendered\n");
    return;
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // The first star unwraps the result, the second reaches the text it points to.
  EXPECT_EQ(r.body, **pages);
  EXPECT_TRUE(r.Header("Content-Encoding").empty());
}

TEST_F(ServerTest, InstanceApiRoutes) {
  std::string t = "?t=" + srv_->Token();
  // With a good token the method is checked before the parameters: GET on /open is a 405 although
  // the path is missing too, and only POST gets as far as "no path".
  struct Case {
    std::string method, target;
    httpclient::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", {{"Cookie", Cookie()}}, 403, "forbidden\n"},
      {"GET", "/health?t=bad", {}, 403, "forbidden\n"},
      {"GET", "/open" + t, {}, 405, "use POST\n"},
      {"POST", "/open" + t, {}, 400, "no path\n"},
      {"POST", "/window", {{"Cookie", Cookie()}}, 403, "forbidden\n"},
      {"GET", "/quit" + t, {}, 405, "use POST\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, Base() + c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "POST");
    }
  }
  auto health = Do("GET", Base() + "/health" + t);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  // The pid is the test's own, as the server runs inside it, and windows is 0 because no control
  // connection is open. Doubled braces are fmt's way of writing one.
  EXPECT_EQ(health.body, fmt::format("{{\"app\":\"quillmoor\",\"version\":\"test-1\",\"pid\":{},"
                                     "\"projects\":3,\"ready\":true,\"windows\":0}}\n",
                                     ::getpid()));
  auto window = Do("POST", Base() + "/window" + t);
  EXPECT_EQ(window.status, 200);
  EXPECT_EQ(window.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(window.body.starts_with(Page() + "/?w=")) << window.body;
  // The body is fetched exactly as it came, so it must be the bare link with nothing around it.
  EXPECT_EQ(Do("GET", window.body).status, 200) << "the link works";
}

TEST_F(ServerTest, ClientProbeOpenWindowAndQuit) {
  std::mutex opened_mu;
  std::vector<std::string> opened;
  Options o;
  // Runs on the server's side while the test's thread reads the list, hence the mutex. The error
  // text returned here travels through the HTTP answer and comes out of the client behind "open
  // project: ".
  o.model.open_project = [&](const std::string& path) -> base::Status {
    std::lock_guard lk(opened_mu);
    opened.push_back(path);
    if (path == "/missing") return base::Unexpected(base::Error::New("no folder /missing here"));
    return base::Ok();
  };
  // Declared after opened, its mutex and o, so it is destroyed before them and no request can
  // reach the callback once they are gone.
  auto stop_first = closeFirst();
  Start(std::move(o));
  auto h = Probe(Base(), srv_->Token());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->app, "quillmoor");
  EXPECT_EQ(h->version, "test-1");
  EXPECT_EQ(h->pid, ::getpid());
  EXPECT_EQ(h->projects, 3);
  EXPECT_TRUE(h->ready);

  // The space and the ampersand have to survive the query string: unescaped, the path would be cut
  // at "&".
  EXPECT_TRUE(RequestOpen(Base(), srv_->Token(), "/a b&c").has_value());
  auto bad = RequestOpen(Base(), srv_->Token(), "/missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "open project: no folder /missing here");
  {
    std::lock_guard lk(opened_mu);
    EXPECT_EQ(opened, (std::vector<std::string>{"/a b&c", "/missing"}));
  }
  auto wrong_token = RequestWindowURL(Base(), "nope");
  ASSERT_FALSE(wrong_token.has_value());
  EXPECT_EQ(wrong_token.error().Text(), "window link: forbidden");
  auto link = RequestWindowURL(Base(), srv_->Token());
  ASSERT_TRUE(link.has_value()) << link.error().Text();
  EXPECT_TRUE(link->starts_with(Page() + "/?w="));

  // The quit answer comes before the quit; here the quit closes the server.
  std::promise<void> quit_called;
  // Joins when it goes out of scope, which is before stop_first closes the server again and before
  // the fixture destroys it.
  std::jthread closer;
  // The callback runs on the server's own quit task, so the closing is handed to another thread
  // and the callback can return without waiting for it.
  srv_->SetOnQuit([&] {
    closer = std::jthread([this] { (void)srv_->Close(); });
    quit_called.set_value();
  });
  EXPECT_TRUE(RequestQuit(Base(), srv_->Token(), 0).has_value());
  // Waits until the callback has run, since it writes to locals of this test.
  quit_called.get_future().get();
}

TEST_F(ServerTest, HealthIsNotReadyWhileTheLoopIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets the loop go whatever way the test ends, so that closing never waits
  // on it.
  std::shared_ptr<void> let_go(nullptr, [&release](void*) {
    // On the usual path the test has already set the promise, and setting it again throws. The
    // exception must stop here, because one that escaped while the shared_ptr is destroyed would
    // end the program. The deleter runs even though the pointer is null.
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  // Holds the loop until release is set. The future is captured by value, so the posted work keeps
  // its own copy whatever becomes of the test's locals.
  srv_->loop().Post([released] { released.wait(); });
  HealthMsg partial;
  auto r = ProbeOnce(Base(), srv_->Token(), &partial);
  // Comes before the checks, since a failed ASSERT would leave the test with the loop still held.
  release.set_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrNotReady)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "the instance is not ready: 503 Service Unavailable");
  EXPECT_FALSE(partial.ready);
  // The fixture's count is 3, but the not-ready answer carries no figure from the held loop. The
  // record is filled in although the probe returned an error.
  EXPECT_EQ(partial.projects, 0);
  EXPECT_EQ(partial.app, "quillmoor");
}

TEST(InstanceClientTest, OtherProgramsAnswering) {
  // Each Push queues the answer to the next request, so pushes and calls must alternate in step.
  testsupport::HttpStandin other;
  // Well-formed and even ready, but under another app name: the name alone decides that this is
  // not the instance.
  other.Push({.status = 200, .body = R"({"app":"other","ready":true})"});
  auto r = ProbeOnce(other.URL(), "tok");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrNotInstance));
  EXPECT_EQ(r.error().Text(),
            "something else is listening on that address: what answers there is not the "
            "instance on record");
  other.Push({.status = 200, .body = "not json"});
  auto garbled = ProbeOnce(other.URL(), "tok");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(base::Is(garbled.error(), kErrNotInstance));
  other.Push({.status = 500, .body = "oops"});
  auto failed = ProbeOnce(other.URL(), "tok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "instance replied 500 Internal Server Error: what answers there is not the instance "
            "on record");
  // A 404 to the window request gets an error of its own, so a caller can tell an instance without
  // window links from one that refused.
  other.Push({.status = 404, .body = "404 page not found\n"});
  auto no_links = RequestWindowURL(other.URL(), "tok");
  ASSERT_FALSE(no_links.has_value());
  EXPECT_TRUE(base::Is(no_links.error(), kErrNoWindowLinks));
  other.Push({.status = 200, .body = "file:///etc/passwd"});
  auto not_link = RequestWindowURL(other.URL(), "tok");
  ASSERT_FALSE(not_link.has_value());
  EXPECT_EQ(not_link.error().Text(), "the instance answered with something that is not a link");
  // With an empty body there is no reason to quote, so the client falls back on the status line.
  other.Push({.status = 500, .body = ""});
  auto refused = RequestOpen(other.URL(), "tok", "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "open project: 500 Internal Server Error");
  auto reqs = other.Requests();
  // Six calls gave six requests, so none was retried. It is an ASSERT because the list is indexed
  // up to 5 below.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].target, "/health?t=tok");
  EXPECT_EQ(reqs[5].method, "POST");
  EXPECT_EQ(reqs[5].target, "/open?t=tok&path=%2Fx");
}

TEST_F(ServerTest, WebSocketUpgradesAreCheckedBeforeTheHubs) {
  std::string own_origin = fmt::format("http://127.0.0.1:{}", srv_->Port());
  // The token decides and the origin can still veto: a foreign origin or "null" is refused even
  // with the right token, while an empty origin passes with it. Only a request that gets through
  // these checks learns that a pane or path does not exist, as a 404.
  struct Case {
    std::string target, origin;
    bool cookie;
    int status;
    std::string body;
  } cases[] = {
      {"/ws/control", "", false, 403, "forbidden\n"},
      {"/ws/control?t=T", "http://evil.example", true, 403, "forbidden\n"},
      {"/ws/control?t=T", "null", true, 403, "forbidden\n"},
      {"/ws/control?t=T", own_origin, true, 101, ""},
      {"/ws/control?t=T", "", false, 101, ""},
      // The page's cookie alone opens no socket.
      {"/ws/control", own_origin, true, 403, "forbidden\n"},
      {"/ws/pty?pane=x", own_origin, true, 403, "forbidden\n"},
      {"/ws/pty?pane=x&t=T", own_origin, true, 404, "no such pane\n"},
      {"/ws/other?t=T", "", true, 404, "404 page not found\n"},
  };
  const std::string cookie = Cookie();
  // Taken by value because the target is rewritten for each row.
  for (auto c : cases) {
    // Puts the real token where a row says t=T. In "/ws/pty?pane=x&t=T" that is found at 15, and
    // its three characters are replaced. Rows without it go out as written.
    if (size_t at = c.target.find("t=T"); at != std::string::npos)
      c.target.replace(at, 3, "t=" + srv_->Token());
    net::WsTestClient ws(srv_->Port());
    std::vector<net::Header> extra;
    if (c.cookie) extra.push_back({"Cookie", cookie});
    auto out = ws.Handshake(c.target, c.origin, extra);
    EXPECT_EQ(ws.Status(), c.status) << c.target << " " << c.origin;
    // The client's own verdict has to agree with the status, so a 101 with a faulty handshake
    // fails too.
    EXPECT_EQ(out == net::WsTestClient::kOk, c.status == 101) << c.target;
    if (c.status != 101) {
      EXPECT_EQ(ws.Body(), c.body) << c.target;
    }
  }
  // A good token but no upgrade headers: the request is admitted and then refused as malformed,
  // with 400 and not 403.
  auto plain = Do("GET", Base() + "/ws/control?t=" + srv_->Token());
  EXPECT_EQ(plain.status, 400);
}

TEST_F(ServerTest, GitLoopRefreshesAtStartAndWhenAsked) {
  std::mutex m;
  std::condition_variable cv;
  int refreshes = 0;
  Options o;
  o.git_first = 1ms;
  o.model.visible_panes = [] { return std::vector<std::string>{"p1", "p2"}; };
  o.model.refresh_git = [&](std::vector<std::string> panes,
                            std::function<void(std::function<void()>)> post) {
    EXPECT_EQ(panes, (std::vector<std::string>{"p1", "p2"}));
    // Results are applied on the loop.
    post([&] {
      std::lock_guard lk(m);
      ++refreshes;
      cv.notify_all();
    });
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  clock_.Advance(1ms);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return refreshes >= 1; })) << "the first refresh";
  }
  // The clock is not moved again, so the second refresh can come only from this call and not from
  // the periodic tick.
  srv_->GitNow();
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return refreshes >= 2; })) << "asked for";
}

TEST_F(ServerTest, SaveLoopSavesOnTheCommandLoop) {
  std::promise<void> saved;
  std::atomic<int> calls{0};
  Options o;
  o.save_interval = 1ms;
  // Set only after Start has returned, while the callback may run on another thread, hence the
  // atomic and the null check in the callback.
  std::atomic<Loop*> loop{nullptr};
  o.model.save_layouts = [&]() -> base::Status {
    Loop* l = loop.load();
    EXPECT_TRUE(l == nullptr || l->OnLoop());
    // True on the third call only, as calls++ gives the count before it. A promise may be set
    // once, so later saves must not reach it.
    if (calls++ == 2) saved.set_value();
    // Every save fails, so reaching the third one also shows that a failed save does not end the
    // ticking.
    return base::Unexpected(base::Error::New("disk full"));
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  loop = &srv_->loop();
  // Each tick sets the next before its save runs, so once a save is seen the
  // clock may move on.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1ms);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Pass i waits for save number i + 1: in the first pass, until calls is above 0. Advancing
    // without this wait could let two ticks share one save.
    while (calls.load() <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(calls.load(), i) << "save " << i;
  }
  EXPECT_EQ(saved.get_future().wait_for(20s), std::future_status::ready);
}

// The ticks run on the clock's timer service, which the whole program
// shares: a loop too busy to take more work must not hold it up, and the
// ticks meanwhile queue one save, not one per tick.
TEST_F(ServerTest, ABusyLoopHoldsUpNoTimer) {
  std::atomic<int> saves{0};
  Options o;
  o.save_interval = 1s;
  o.model.save_layouts = [&]() -> base::Status {
    ++saves;
    return {};
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lets the loop go whatever way the test ends, so that closing never waits
  // on it.
  std::shared_ptr<void> let_go(nullptr, [&release](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  std::promise<void> busy;
  ASSERT_TRUE(srv_->loop().Post([&busy, released] {
    busy.set_value();
    released.wait();
  }));
  // Makes sure the loop is inside the blocking work before its queue is filled; otherwise it could
  // still be taking work off.
  busy.get_future().wait();
  // Fill the loop's queue so that a further post would wait. Work the server
  // queued meanwhile may hold some of its places, so the test never waits
  // for room itself.
  size_t queued = 0;
  while (srv_->loop().TryPost([] {})) ++queued;
  ASSERT_LE(queued, Loop::kCapacity);
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(1s);
    std::promise<void> fired;
    // A probe on the same timer service as the save tick that just came due. If that tick were
    // waiting for the full loop, this timer would not fire within its 20 s.
    auto timer = base::AfterFunc(clock_, 1ms, [&fired] { fired.set_value(); });
    clock_.Advance(1ms);
    ASSERT_EQ(fired.get_future().wait_for(20s), std::future_status::ready) << "tick " << i;
    // Marks a change as well, so that saves after a change come due in the next pass alongside the
    // periodic ones.
    srv_->Wake();
  }
  EXPECT_EQ(saves.load(), 0);
  // Runs the deleter, which sets the promise and frees the loop.
  let_go.reset();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (saves.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Whatever the ticks queued has run by the time the loop answers this.
  ASSERT_TRUE(srv_->loop().AskDone([] {}, 20s));
  // Five periodic ticks and the changes in between come down to one save, because a save still on
  // its way to the loop covers every later request.
  EXPECT_EQ(saves.load(), 1);
}

// Quitting while a change holds the loop for up to 10 s: Close does not wait
// for it, and no save runs while the layout is half changed nor after Close,
// so the last layout saved is the last consistent one.
TEST_F(ServerTest, CloseWhileTheLoopIsHeldBusy) {
  // True only while the posted work is part-way through its change. A save that sees it true would
  // store a torn layout and is counted apart.
  std::atomic<bool> half{false};
  std::atomic<int> saves{0}, torn_saves{0};
  Options o;
  o.save_interval = 1s;
  o.model.save_layouts = [&]() -> base::Status {
    ++saves;
    if (half.load()) ++torn_saves;
    return {};
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<void> let_go(nullptr, [&release](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  std::promise<void> busy;
  std::atomic<bool> change_done{false};
  // The wait inside is limited to 10 s, so the loop comes free even if the promise is never set.
  ASSERT_TRUE(srv_->loop().Post([&] {
    half = true;
    busy.set_value();
    (void)released.wait_for(10s);
    half = false;
    change_done = true;
  }));
  busy.get_future().wait();
  // Saves come due meanwhile: the periodic one and one after a change.
  clock_.Advance(1s);
  srv_->Wake();
  clock_.Advance(1s);
  (void)srv_->Close();
  // Read before the loop is released, so false means that Close came back while the work was still
  // waiting.
  EXPECT_FALSE(change_done.load()) << "Close waited for the busy loop";
  let_go.reset();
  // Waits for the loop to finish for good. Only then are the counts final and the locals no longer
  // used by the posted work.
  srv_->loop().Wait();
  EXPECT_TRUE(change_done.load());
  EXPECT_EQ(torn_saves.load(), 0);
  EXPECT_EQ(saves.load(), 0) << "a save ran after Close";
}

// Once closed, no tick runs however far the clock moves.
TEST_F(ServerTest, CloseEndsTheTicks) {
  std::atomic<int> calls{0};
  Options o;
  o.git_first = 1ms;
  o.save_interval = 1s;
  o.usage_refresh = 1s;
  // Counts git refreshes by their first step, asking for the visible panes. Saves add to the same
  // counter, so one zero at the end covers both.
  o.model.visible_panes = [&] {
    ++calls;
    return std::vector<std::string>{};
  };
  o.model.refresh_git = [](std::vector<std::string>, std::function<void(std::function<void()>)>) {
  };
  o.model.save_layouts = [&]() -> base::Status {
    ++calls;
    return {};
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  // Leaves a save after a change pending as the server closes. The clock has not moved yet, so
  // nothing has come due before that.
  srv_->Wake();
  (void)srv_->Close();
  clock_.Advance(1h);
  // Asking by hand after Close must start nothing either, and the further hour would bring out a
  // timer these calls had set.
  srv_->GitNow();
  srv_->Wake();
  clock_.Advance(1h);
  EXPECT_EQ(calls.load(), 0);
}

// A change is saved soon after it, long before the periodic save: a crash
// then loses no change the window was told of more than a moment before.
TEST_F(ServerTest, AChangeIsSavedSoonAfterIt) {
  std::mutex m;
  std::condition_variable cv;
  int saves = 0;
  Options o;
  // Far beyond the 40 ms this test advances in all, so the periodic save cannot be the one that is
  // seen.
  o.save_interval = std::chrono::hours(1);
  o.save_after_change = 20ms;
  o.model.save_layouts = [&]() -> base::Status {
    std::lock_guard lk(m);
    ++saves;
    cv.notify_all();
    return {};
  };
  auto stop_first = closeFirst();
  Start(std::move(o));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(saves, 0);
  }
  // Both ways of reporting a change must lead to a save, so each is called in turn through a
  // member pointer.
  for (auto mark : {&Server::Wake, &Server::WakeAsked}) {
    int before = 0;
    {
      // The count is taken afresh in each pass, so the first pass's save cannot satisfy the
      // second. The lock is let go before the change is marked, since the save callback needs it.
      std::lock_guard lk(m);
      before = saves;
    }
    (srv_.get()->*mark)();
    clock_.Advance(20ms);
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return saves > before; }));
  }
}

}  // namespace
}  // namespace quillmoor::server
