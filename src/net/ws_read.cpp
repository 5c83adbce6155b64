// Beast's WebSocket read operation, compiled once (see beast_ops.h).
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsRead(WsStream& ws, beast::flat_buffer& buf, DoneN done) {
  ws.async_read(buf, std::move(done));
}

}  // namespace quillmoor::net::detail
