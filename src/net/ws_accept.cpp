// The server's side of the WebSocket opening handshake.
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

// The answer to an upgrade is a few hundred bytes, and nothing is waiting in
// the socket's send buffer when it is written: the peer sent its request
// after reading our last reply, if any. So it is written at once, with the
// socket in non-blocking mode for the call: a peer that could not take it
// fails the handshake instead of stalling this thread. (Beast's asynchronous
// accept compiles two complete asynchronous HTTP writers for this one
// answer, which made this the slowest file of the project to build.)
void WsAccept(WsStream& ws, const BeastRequest& req, Done done) {
  auto& socket = beast::get_lowest_layer(ws);
  error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) ws.accept(req, ec);
  error_code ignored;
  socket.non_blocking(false, ignored);
  // Completions never run inside the call that started them.
  asio::post(ws.get_executor(), [done = std::move(done), ec] { done(ec); });
}

}  // namespace quillmoor::net::detail
