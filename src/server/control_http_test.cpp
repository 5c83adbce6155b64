// The control connection over a real server and real WebSocket clients.
#include <gtest/gtest.h>

#include "server/control_fixture_test.h"
#include "server/wsclient_test.h"

namespace quillmoor::server {
namespace {

using namespace testing;

struct Served {
  Fixture f;
  net::IoPool pool{2};
  std::unique_ptr<net::HttpServer> srv;

  Served() {
    net::Handlers h;
    h.http = [](net::Request&, net::Reply reply) { reply(net::Response::Text(404, "no\n")); };
    h.ws_check = [](const net::Request&) { return std::optional<net::Response>(); };
    h.ws_open = [this](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
      f.hub->Accept(std::move(ws), req, WindowInfo{});
    };
    auto s = net::HttpServer::ListenTCP(pool, "127.0.0.1", 0, {}, std::move(h));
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

}  // namespace
}  // namespace quillmoor::server
