// A blocking WebSocket client for the server's tests: a real client over
// loopback, so that the tests see exactly the frames a window would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::server::testing {

struct WsFrame {
  bool ok = false;  // false: the connection ended (see code and reason) or timed out
  bool binary = false;
  std::string data;
  int code = 0;  // the close code the server sent, 0 when none
  std::string reason;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Caps the receive buffer of the next Open's socket (see WsTestClient): a
  // client that stops reading then fills the server's socket within KiBs.
  void SetReceiveBuffer(int bytes);
  // Upgrades 127.0.0.1:port at target; the HTTP status (101 on success) and,
  // on refusal, the answer's body.
  int Open(uint16_t port, const std::string& target, std::string* body = nullptr,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The next frame; a read that takes longer than timeout fails the frame.
  WsFrame Read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Text(const std::string& data);
  bool Binary(const std::string& data);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::server::testing
