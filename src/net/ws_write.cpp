// Beast's WebSocket write and ping operations, compiled once (see beast_ops.h).
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsWrite(WsStream& ws, bool binary, const std::string& data, DoneN done) {
  ws.binary(binary);
  ws.async_write(asio::buffer(data), std::move(done));
}

void SocketWrite(Socket& s, const std::string& data, DoneN done) {
  asio::async_write(s, asio::buffer(data), std::move(done));
}

void WsPing(WsStream& ws, Done done) { ws.async_ping({}, std::move(done)); }

}  // namespace quillmoor::net::detail
