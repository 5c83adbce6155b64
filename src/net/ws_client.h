// A WebSocket client: dials ws:// (or wss:// over TLS, checked against the
// system's certificate authorities) on the I/O pool and hands back a
// WebSocket with the same interface as the server's sockets. It sends the
// caller's headers, offers subprotocols and says which one the server chose,
// caps the size of the messages it takes, reports how the connection closed
// (code and reason), and when the server answers the upgrade with anything
// but a switch of protocols, gives that answer (status, headers, the first
// bytes of its body) instead of a socket. A redirect is such an answer: the
// client never follows one, so no credential in the headers goes elsewhere.
//
//   net::WsDialOptions o{.url = "wss://relay.example/api/v1/host/connect"};
//   o.headers = {{"Authorization", "Bearer " + token}};
//   o.subprotocols = {"quillmoor-relay.v1"};
//   net::DialWebSocket(pool, std::move(o), [](net::WsDialResult r) {
//     if (!r) { ... r.error().kind, r.error().status, r.error().body ... }
//     r->socket->Start(on_message, on_close);
//   });
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace quillmoor::net {

struct WsDialOptions {
  // ws:// or wss:// (http:// and https:// are taken as the same).
  std::string url{};
  std::vector<Header> headers{};
  // Offered in this order; the server chooses one or none.
  std::vector<std::string> subprotocols{};
  // A message from the server larger than this ends the connection (1009).
  size_t max_message = 1 << 20;
  // For the whole opening: name look-up, connection, TLS and the upgrade.
  std::chrono::milliseconds limit{20'000};
  // Of a refusing answer's body, at most this much is kept.
  size_t max_refusal_body = 64 * 1024;
  // wss: the certificate authorities to trust instead of the system's (a
  // PEM file); for tests.
  std::string ca_file{};
};

// Why an opening failed.
enum class WsDialFailure {
  kBadAddress,  // the URL is not a WebSocket address
  kTimeout,     // the limit ran out
  kTransport,   // no HTTP answer: name look-up, connection, TLS, a broken answer
  kRefused,     // an HTTP answer that did not switch protocols
};

struct WsDialError {
  WsDialFailure kind = WsDialFailure::kTransport;
  base::Error error{};
  // kRefused: the answer.
  int status = 0;
  std::string reason{};  // the status line's words ("Forbidden")
  std::vector<Header> headers{};
  std::string body{};  // at most max_refusal_body bytes
};

struct WsDialed {
  std::shared_ptr<WebSocket> socket{};
  // The subprotocol the server chose; empty when it chose none.
  std::string subprotocol{};
  // The headers of the server's switching answer.
  std::vector<Header> headers{};
};

using WsDialResult = std::expected<WsDialed, WsDialError>;

// Opens the connection and calls done once, on an I/O thread, with the socket
// (not yet started: call Start on it) or what went wrong. A stop requested
// before the opening ends fails it as a transport failure.
void DialWebSocket(IoPool& pool, WsDialOptions opts, std::function<void(WsDialResult)> done,
                   std::stop_token stop = {});

}  // namespace quillmoor::net
