// Internal to the network layer: the WebSocket client's stream, plain or over
// TLS, behind one interface with type-erased completions, so that each kind's
// Beast operations are compiled once, in a source of their own
// (ws_client_plain.cpp, ws_client_tls.cpp), and the client's own logic
// (ws_client.cpp) instantiates none of them. Completions run on the socket's
// executor (the connection's strand).
#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/beast_ops.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmoor::net::detail {

using WsResponse = beast::websocket::response_type;

class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // TLS: the handshake for host (its name sent and checked); plain: done at once.
  virtual void Secure(const std::string& host, Done done) = 0;
  // The opening handshake with these extra request headers.
  virtual void Upgrade(WsResponse& res, const std::string& host, const std::string& target,
                       std::vector<Header> headers, size_t max_message, Done done) = 0;
  virtual void Read(beast::flat_buffer& buf, DoneN done) = 0;
  virtual bool GotBinary() const = 0;
  virtual void Write(bool binary, const std::string& data, DoneN done) = 0;
  virtual void Ping(Done done) = 0;
  virtual void Close(uint16_t code, const std::string& reason, Done done) = 0;
  // The close frame the peer sent (code none when it sent none).
  virtual const beast::websocket::close_reason& Reason() const = 0;
  // Ends the connection without a close handshake; pending operations fail.
  virtual void Cut() = 0;
  // Called, during reads, for every pong the peer sends.
  virtual void OnPong(std::function<void()> fn) = 0;
};

// Over a connected socket.
std::unique_ptr<ClientStream> PlainClientStream(Socket socket);
// Over a connected socket, with TLS under the context (which must outlive it).
std::unique_ptr<ClientStream> TlsClientStream(Socket socket, boost::asio::ssl::context& tls);
// A client context that checks the server's certificate against the system's
// authorities, or those of ca_file when it is not empty; null with ec set
// when they cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> TlsClientContext(const std::string& ca_file,
                                                            error_code& ec);

}  // namespace quillmoor::net::detail
