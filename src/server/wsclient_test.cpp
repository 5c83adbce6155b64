#include "server/wsclient_test.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quillmoor::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

int WsClient::Open(uint16_t port, const std::string& target, std::string* body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::system::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return -1;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  impl_->ws.read_message_max(64 * 1024 * 1024);
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (body) *body = res.body();
  return static_cast<int>(res.result_int());
}

WsFrame WsClient::Read(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  WsFrame f;
  boost::system::error_code ec;
  impl_->buf.consume(impl_->buf.size());
  impl_->ws.read(impl_->buf, ec);
  if (ec) {
    if (ec == websocket::error::closed) {
      f.code = impl_->ws.reason().code;
      f.reason = std::string(impl_->ws.reason().reason.c_str());
    }
    return f;
  }
  f.ok = true;
  f.binary = impl_->ws.got_binary();
  f.data = beast::buffers_to_string(impl_->buf.data());
  return f;
}

bool WsClient::Text(const std::string& data) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(data), ec);
  return !ec;
}

bool WsClient::Binary(const std::string& data) {
  boost::system::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data), ec);
  return !ec;
}

void WsClient::Close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace quillmoor::server::testing
