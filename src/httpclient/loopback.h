// Plain HTTP/1.1 to a server on this machine, without libcurl. The agents'
// subcommands (hook, statusline, msg ...) run on every tool call and talk
// only to the instance's loopback API; mapping libcurl and the dozens of
// libraries it pulls in would be most of their start-up. Do sends a request
// here when it can (plain http to 127.0.0.1, localhost or [::1]) and through
// libcurl, loaded at its first use, otherwise; redirects are followed by Do
// itself, one exchange at a time, on whichever transport fits each address.
#pragma once

#include <string>

#include "httpclient/http_client.h"

namespace quillmoor::httpclient {

// True when req can go through SendLoopback.
bool IsPlainLoopback(const Request& req);

// Sends req (IsPlainLoopback) on a connection of its own, closed afterwards.
// shown is the address errors carry; following: Do follows a redirect of
// this answer. Errors as Do's.
base::Result<Response> SendLoopback(const Request& req, const std::string& shown, bool following);

// A header line is written as "name: value"; a line break or NUL inside either
// would end it early and let the rest pass as another header (or cut it), so
// such headers are refused instead of sent.
bool HeaderSafe(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace quillmoor::httpclient
