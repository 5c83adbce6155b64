// GET /help.json: the rendered help pages as one JSON document, built once
// per process. Relay windows that accept gzip get it compressed.
#pragma once

#include "net/http.h"
#include "server/window.h"

namespace quillmoor::server {

// Answers one /help.json request; authorised is the server's verdict on it.
// The first call renders the pages: call it off the I/O threads.
void ServeHelp(const net::Request& req, net::Reply reply, const WindowKind& kind, bool authorised);

}  // namespace quillmoor::server
