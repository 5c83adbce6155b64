// Internal to the network layer: Beast's asynchronous operations behind plain
// functions with type-erased completion handlers. Each operation template is
// then compiled once, in its own source file, instead of once per caller and
// per lambda, which keeps every source of this package quick to compile.
// Completions run on the stream's executor (the connection's strand).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <functional>

#include "net/core.h"

namespace quillmoor::net::detail {

using error_code = boost::system::error_code;
using Done = std::function<void(error_code)>;
using DoneN = std::function<void(error_code, size_t)>;

using RequestParser = http::request_parser<http::string_body>;
using BeastResponse = http::response<http::string_body>;

void HttpReadHeader(Socket& s, beast::flat_buffer& buf, RequestParser& p, DoneN done);
void HttpReadBody(Socket& s, beast::flat_buffer& buf, RequestParser& p, DoneN done);
void HttpWrite(Socket& s, BeastResponse& res, DoneN done);

// Without permessage-deflate: the page's traffic is small, and leaving it out
// keeps zlib's state out of every connection.
using WsStream = beast::websocket::stream<Socket, false>;

void WsAccept(WsStream& ws, const BeastRequest& req, Done done);
void WsRead(WsStream& ws, beast::flat_buffer& buf, DoneN done);
void WsWrite(WsStream& ws, bool binary, const std::string& data, DoneN done);
void WsPing(WsStream& ws, Done done);
// Writes all of data to the connection, past the WebSocket layer: the rest of
// a frame that went out in part without it.
void SocketWrite(Socket& s, const std::string& data, DoneN done);
void WsClose(WsStream& ws, uint16_t code, const std::string& reason, Done done);

}  // namespace quillmoor::net::detail
