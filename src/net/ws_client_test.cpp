// The test WebSocket client (ws_test_client.h). It drives the same stream
// operations the server compiles once (beast_ops.h); only the client's
// handshake is its own (ws_handshake_test.cpp).
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/beast_ops.h"
#include "net/ws_test_client.h"

namespace quillmoor::net {

namespace detail {
// ws_handshake_test.cpp.
void WsClientHandshake(WsStream& ws, BeastResponse& res, const std::string& host,
                       const std::string& target, error_code& ec);
}  // namespace detail

namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using detail::error_code;

// Gives tests a blocking WebSocket client over asynchronous and blocking stream operations. The
// constructor connects or adopts a descriptor, Handshake performs the upgrade on the calling
// thread, and the message calls each run the private io_context until their operation ends. Both
// routes have a time limit, so a silent server ends a step with an error instead of hanging the
// test. Results are reduced to an outcome, with the answer and close reason kept in Impl for the
// accessors.
WsTestClient::Outcome ToOutcome(error_code ec) {
  if (!ec) return WsTestClient::kOk;
  if (ec == websocket::error::closed) return WsTestClient::kClosed;
  if (ec == websocket::error::upgrade_declined) return WsTestClient::kDeclined;
  return WsTestClient::kOther;
}

detail::Socket Connect(boost::asio::io_context& ctx, uint16_t port, int receive_buffer) {
  tcp::socket s(ctx);
  s.open(tcp::v4());
  if (receive_buffer > 0) {
    // Set before connecting, because TCP settles its window scaling during the connection's
    // handshake. A small buffer lets a test fill up the server's sending side sooner.
    s.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
  }
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  return detail::Socket(std::move(s));
}

}  // namespace

struct WsTestClient::Impl {
  Impl(uint16_t p, int receive_buffer)
      : host(fmt::format("127.0.0.1:{}", p)), ws(Connect(ctx, p, receive_buffer)) {
    // A terminal's backlog arrives as one frame.
    ws.read_message_max(64 * 1024 * 1024);
  }
  Impl(base::UniqueFd stream, std::string h)
      : host(std::move(h)),
        ws(detail::Socket(ctx, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM),
                          stream.release())) {
    ws.read_message_max(64 * 1024 * 1024);
  }

  // Starts one asynchronous operation and runs the context until both it and the timer have
  // finished, so the handlers' references to these locals stay valid. Past the limit the socket is
  // closed, the operation fails, and its error is what comes back; the connection cannot be used
  // afterwards.
  template <class Start>
  error_code Run(Start start, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    error_code out = boost::asio::error::timed_out;
    bool done = false;
    // A context that has run out of work stays stopped, and without this the next run would return
    // at once.
    ctx.restart();
    boost::asio::steady_timer bound(ctx, limit);
    bound.async_wait([&](error_code ec) {
      if (!ec && !done) boost::beast::get_lowest_layer(ws).close();
    });
    start([&](error_code ec) {
      out = ec;
      done = true;
      // Otherwise run would wait out the rest of the limit, 20 seconds by default, after an
      // operation that took a moment.
      bound.cancel();
    });
    ctx.run();
    return out;
  }

  // A blocking step under the same bound: past it, the socket is shut down
  // from a watching thread, which ends the step's wait on it.
  template <class Step>
  error_code RunBlocking(Step step, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const int fd = boost::beast::get_lowest_layer(ws).native_handle();
    std::thread watch([&] {
      std::unique_lock lock(m);
      // The predicate is tested before waiting, so a step that finishes before this thread starts
      // is not missed. Shutting down rather than closing keeps the descriptor valid for the step
      // still using it.
      if (!cv.wait_for(lock, limit, [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
    });
    error_code ec;
    step(ec);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_one();
    // The thread refers to locals of this function, so it has to end before they do.
    watch.join();
    return ec;
  }

  std::string host;  // the Host a browser sends: address and port
  // Declared before ws, which is built on it and has to be destroyed first.
  boost::asio::io_context ctx;
  detail::WsStream ws;
  detail::BeastResponse res;
};

WsTestClient::WsTestClient(uint16_t port, int receive_buffer)
    : impl_(std::make_unique<Impl>(port, receive_buffer)) {}
WsTestClient::WsTestClient(base::UniqueFd stream, std::string host)
    : impl_(std::make_unique<Impl>(std::move(stream), std::move(host))) {}
WsTestClient::~WsTestClient() = default;

WsTestClient::Outcome WsTestClient::Handshake(const std::string& target, const std::string& origin,
                                              const std::vector<Header>& extra) {
  // The stream keeps the decorator, so origin and the extra headers are captured by copy. An empty
  // origin sends no Origin header.
  impl_->ws.set_option(
      websocket::stream_base::decorator([origin, extra](websocket::request_type& req) {
        if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        for (const auto& h : extra) req.set(h.name, h.value);
      }));
  return ToOutcome(impl_->RunBlocking([&](error_code& ec) {
    detail::WsClientHandshake(impl_->ws, impl_->res, impl_->host, target, ec);
  }));
}

// Returns what the buffer holds even when the read fails, so a caller has to look at out to tell
// an empty message from an error. A read past its bound comes out as kOther.
std::string WsTestClient::Read(bool* binary, Outcome* out, std::chrono::milliseconds bound) {
  boost::beast::flat_buffer buf;
  auto ec = impl_->Run(
      [&](detail::Done done) {
        detail::WsRead(impl_->ws, buf, [done](error_code ec, size_t) { done(ec); });
      },
      bound);
  if (out) *out = ToOutcome(ec);
  if (binary) *binary = impl_->ws.got_binary();
  return boost::beast::buffers_to_string(buf.data());
}

WsTestClient::Outcome WsTestClient::Write(const std::string& data, bool binary) {
  return ToOutcome(impl_->Run([&](detail::Done done) {
    detail::WsWrite(impl_->ws, binary, data, [done](error_code ec, size_t) { done(ec); });
  }));
}

WsTestClient::Outcome WsTestClient::Close(uint16_t code, const std::string& reason) {
  return ToOutcome(impl_->Run(
      [&](detail::Done done) { detail::WsClose(impl_->ws, code, reason, std::move(done)); }));
}

int WsTestClient::Status() const { return impl_->res.result_int(); }
std::string WsTestClient::Body() const { return impl_->res.body(); }
// Holds the peer's code once its close frame has been read.
int WsTestClient::CloseCode() const { return impl_->ws.reason().code; }
std::string WsTestClient::CloseReason() const {
  return std::string(impl_->ws.reason().reason.c_str());
}

}  // namespace quillmoor::net
