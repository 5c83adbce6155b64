// The test WebSocket client's opening handshake, compiled apart from the rest
// of the client (ws_client_test.cpp) to keep each source quick to build. It
// is Beast's blocking handshake: the asynchronous one compiles a complete
// asynchronous HTTP writer and reader, twice the build time, for a client
// whose calls block anyway (the caller bounds it, see ws_client_test.cpp).
#include <boost/beast/websocket/stream.hpp>

#include "net/beast_ops.h"

namespace quillmoor::net::detail {

void WsClientHandshake(WsStream& ws, BeastResponse& res, const std::string& host,
                       const std::string& target, error_code& ec) {
  ws.handshake(res, host, target, ec);
}

}  // namespace quillmoor::net::detail
