// The WebSocket client's plain stream: the server's compiled stream operations
// (beast_ops.h) plus the client's opening handshake.
#include <boost/beast/websocket/stream.hpp>

#include "net/ws_client_stream.h"

namespace quillmoor::net::detail {

namespace {

namespace websocket = beast::websocket;

// Carries out the client's stream interface over a bare socket. Reads, writes, pings and closes
// are passed to the shared compiled operations, while the opening handshake is started here on the
// stream itself. Secure comes first, then Upgrade, and the message operations need the upgraded
// stream.
class Plain : public ClientStream {
 public:
  explicit Plain(Socket s) : ws_(std::move(s)) {}

  void Secure(const std::string&, Done done) override {
    // Nothing to negotiate, but the completion is still posted, so it does not run inside the
    // caller's own call.
    asio::post(ws_.get_executor(), [done = std::move(done)] { done({}); });
  }
  void Upgrade(WsResponse& res, const std::string& host, const std::string& target,
               std::vector<Header> headers, size_t max_message, Done done) override {
    // Runs while the request is being built. Setting a field replaces an earlier one of that name,
    // so the last of two equal names in the list wins.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& req) {
          for (const Header& h : headers) req.set(h.name, h.value);
        }));
    ws_.read_message_max(max_message);
    ws_.async_handshake(res, host, target, std::move(done));
  }
  void Read(beast::flat_buffer& buf, DoneN done) override { WsRead(ws_, buf, std::move(done)); }
  bool GotBinary() const override { return ws_.got_binary(); }
  void Write(bool binary, const std::string& data, DoneN done) override {
    WsWrite(ws_, binary, data, std::move(done));
  }
  void Ping(Done done) override { WsPing(ws_, std::move(done)); }
  void Close(uint16_t code, const std::string& reason, Done done) override {
    WsClose(ws_, code, reason, std::move(done));
  }
  const websocket::close_reason& Reason() const override { return ws_.reason(); }
  // Closing an already closed socket does nothing, so this may be called repeatedly.
  void Cut() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void OnPong(std::function<void()> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      // Beast reports pings and close frames here too.
      if (kind == websocket::frame_type::pong) fn();
    });
  }

 private:
  WsStream ws_;
};

}  // namespace

std::unique_ptr<ClientStream> PlainClientStream(Socket socket) {
  return std::make_unique<Plain>(std::move(socket));
}

}  // namespace quillmoor::net::detail
