// Streams handed to a server one by one: served by the same HTTP and
// WebSocket code as a listener's connections, and ended with the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "net/http.h"
#include "net/ws_test_client.h"

namespace quillmoor::net {
namespace {

// Writes the request and reads until the server ends the stream.
std::string Exchange(const base::UniqueFd& fd, const std::string& request) {
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

class StreamServerTest : public ::testing::Test {
 protected:
  StreamServerTest() : pool_(2) {
    Handlers h;
    h.http = [](Request& req, Reply reply) {
      reply(Response::Text(200, "peer " + req.peer + " asked " + req.target));
    };
    h.ws_check = [](const Request&) -> std::optional<Response> { return std::nullopt; };
    h.ws_open = [](std::shared_ptr<WebSocket> ws, const Request&) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start(
          [weak](std::string_view data, bool) {
            if (auto w = weak.lock()) w->SendText("echo " + std::string(data));
          },
          [](int, std::string) {});
    };
    streams_ = StreamServer::New(pool_, {}, std::move(h));
  }
  // The client's end of a new stream the server serves.
  base::UniqueFd Dial() {
    auto pair = StreamPair();
    EXPECT_TRUE(pair.has_value());
    if (!pair) return {};
    EXPECT_TRUE(streams_->Serve(std::move(pair->first), "tunnel"));
    return std::move(pair->second);
  }

  IoPool pool_;
  std::unique_ptr<StreamServer> streams_;
};

TEST_F(StreamServerTest, ServesRequestsAndSocketsAndEndsThemOnClose) {
  std::string answer =
      Exchange(Dial(), "GET /page?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("peer tunnel asked /page?x=1"), std::string::npos) << answer;

  WsTestClient ws(Dial(), "h");
  ASSERT_EQ(ws.Handshake("/ws"), WsTestClient::kOk);
  ASSERT_EQ(ws.Write("hi"), WsTestClient::kOk);
  EXPECT_EQ(ws.Read(), "echo hi");

  // Closing ends the socket being served with a going-away close, and no
  // stream is taken after it.
  std::thread closer([this] { streams_->Close(); });
  WsTestClient::Outcome out = WsTestClient::kOk;
  ws.Read(nullptr, &out);
  closer.join();
  EXPECT_EQ(out, WsTestClient::kClosed);
  EXPECT_EQ(ws.CloseCode(), 1001);
  auto pair = StreamPair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(streams_->Serve(std::move(pair->first), "late"));
  // The refused stream was closed: its peer reads the end at once.
  char c;
  EXPECT_EQ(::recv(pair->second.get(), &c, 1, 0), 0);
}

}  // namespace
}  // namespace quillmoor::net
