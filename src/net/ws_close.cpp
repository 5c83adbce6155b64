// Beast's WebSocket close operation, compiled once (see beast_ops.h).
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsClose(WsStream& ws, uint16_t code, const std::string& reason, Done done) {
  ws.async_close(
      beast::websocket::close_reason(static_cast<beast::websocket::close_code>(code), reason),
      std::move(done));
}

}  // namespace quillmoor::net::detail
