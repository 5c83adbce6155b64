// The test WebSocket client's opening handshake, compiled apart from the rest
// of the client (ws_client_test.cpp) to keep each source quick to build.
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsClientHandshake(WsStream& ws, BeastResponse& res, const std::string& host,
                       const std::string& target, Done done) {
  ws.async_handshake(res, host, target, std::move(done));
}

}  // namespace quillmoor::net::detail
