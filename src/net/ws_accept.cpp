// Beast's WebSocket handshake, compiled once (see beast_ops.h).
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsAccept(WsStream& ws, const BeastRequest& req, Done done) {
  ws.async_accept(req, std::move(done));
}

}  // namespace quillmoor::net::detail
