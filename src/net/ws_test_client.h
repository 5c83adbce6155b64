// For tests: a blocking WebSocket client built on Beast, the peer a server
// meets in the page's place. Every call runs to completion on the caller's
// thread, bounded so that a server that never answers fails the test instead
// of hanging it. No Boost header is included here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"

namespace quillmoor::net {

class WsTestClient {
 public:
  enum Outcome { kOk = 0, kClosed, kDeclined, kOther };

  // Connects to 127.0.0.1:port. A receive_buffer above 0 caps the socket's
  // receive buffer, so that a client that stops reading shows as one to the
  // server after a few KiB instead of megabytes.
  explicit WsTestClient(uint16_t port, int receive_buffer = 0);
  // Speaks over a stream already connected to a server (one end of a
  // StreamPair the server serves, say), naming host in its requests.
  WsTestClient(base::UniqueFd stream, std::string host);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The opening handshake; kDeclined when the server answered without
  // upgrading (Status() then holds its status, Body() its body).
  Outcome Handshake(const std::string& target, const std::string& origin = "",
                    const std::vector<Header>& extra = {});
  std::string Read(bool* binary = nullptr, Outcome* out = nullptr,
                   std::chrono::milliseconds bound = std::chrono::seconds(20));
  Outcome Write(const std::string& data, bool binary = false);
  Outcome Close(uint16_t code, const std::string& reason);

  int Status() const;
  std::string Body() const;
  // The close frame the server sent, once a read ended with kClosed.
  int CloseCode() const;
  std::string CloseReason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::net
