// The WebSocket client's stream over TLS: every Beast and Asio operation on a
// TLS WebSocket, compiled here once.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/ws_client_stream.h"

namespace quillmoor::net::detail {

namespace {

namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;

// The three layers are stacked as WebSocket over TLS over the socket. Secure has to finish before
// Upgrade starts, since the upgrade request travels inside the encrypted stream.
class Tls : public ClientStream {
 public:
  Tls(Socket s, ssl::context& ctx) : ws_(std::move(s), ctx) {}

  void Secure(const std::string& host, Done done) override {
    auto& tls = ws_.next_layer();
    // The name the server is asked for and the certificate must carry.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      // OpenSSL queues its errors per thread, so the code is read here, before the post moves to
      // another handler. Posting also means done never runs inside the call to Secure.
      error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      asio::post(ws_.get_executor(), [done = std::move(done), ec] { done(ec); });
      return;
    }
    // A certificate issued for another name fails the handshake, even when its authority is
    // trusted.
    tls.set_verify_callback(ssl::host_name_verification(host));
    tls.async_handshake(ssl::stream_base::client, std::move(done));
  }
  void Upgrade(WsResponse& res, const std::string& host, const std::string& target,
               std::vector<Header> headers, size_t max_message, Done done) override {
    // The headers are moved into the closure because Beast calls it while it builds the request.
    // With set, a later header replaces an earlier one of the same name.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& req) {
          for (const Header& h : headers) req.set(h.name, h.value);
        }));
    ws_.read_message_max(max_message);
    ws_.async_handshake(res, host, target, std::move(done));
  }
  void Read(beast::flat_buffer& buf, DoneN done) override {
    ws_.async_read(buf, std::move(done));
  }
  bool GotBinary() const override { return ws_.got_binary(); }
  void Write(bool binary, const std::string& data, DoneN done) override {
    ws_.binary(binary);
    // The buffer only points at data, so the caller must keep the string alive and unchanged until
    // done runs.
    ws_.async_write(asio::buffer(data), std::move(done));
  }
  void Ping(Done done) override { ws_.async_ping({}, std::move(done)); }
  void Close(uint16_t code, const std::string& reason, Done done) override {
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    std::move(done));
  }
  const websocket::close_reason& Reason() const override { return ws_.reason(); }
  void Cut() override {
    error_code ignored;
    // This closes the TCP socket with neither a close frame nor a TLS shutdown, and operations
    // still pending end with an error.
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void OnPong(std::function<void()> fn) override {
    // Beast runs this callback from within a read, so a pong is noticed only while a Read is
    // pending. Pings and close frames arrive here too and are passed over.
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) fn();
    });
  }

 private:
  websocket::stream<ssl::stream<Socket>, false> ws_;
};

}  // namespace

std::unique_ptr<ClientStream> TlsClientStream(Socket socket, ssl::context& tls) {
  return std::make_unique<Tls>(std::move(socket), tls);
}

std::shared_ptr<ssl::context> TlsClientContext(const std::string& ca_file, error_code& ec) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return nullptr;
  // An empty ca_file means the system's authorities. Otherwise the named file is the only source
  // of trust loaded.
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  return ec ? nullptr : ctx;
}

}  // namespace quillmoor::net::detail
