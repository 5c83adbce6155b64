/*
 * Adapts the network layer's WebSocket test client to the small interface the server's tests use.
 * Open builds a new client and shakes hands, and the other calls work on that client; before a
 * successful connection they report failure or do nothing. The receive buffer size is only stored,
 * so it has to be set before Open.
 */
#include "server/wsclient_test.h"

#include "net/ws_test_client.h"

namespace quillmoor::server::testing {

// The server's tests speak through the network layer's own test client.
struct WsClient::Impl {
  std::unique_ptr<net::WsTestClient> client;
  int receive_buffer = 0;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

void WsClient::SetReceiveBuffer(int bytes) { impl_->receive_buffer = bytes; }

int WsClient::Open(uint16_t port, const std::string& target, std::string* body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  try {
    // If the constructor throws, the assignment never happens and a client from an earlier Open
    // stays in place.
    impl_->client = std::make_unique<net::WsTestClient>(port, impl_->receive_buffer);
  } catch (const std::exception&) {
    return -1;  // nothing listens there
  }
  std::vector<net::Header> extra;
  for (const auto& [name, value] : headers) extra.push_back(net::Header{name, value});
  impl_->client->Handshake(target, "", extra);
  if (body) *body = impl_->client->Body();
  return impl_->client->Status();
}

WsFrame WsClient::Read(std::chrono::milliseconds timeout) {
  WsFrame f;
  if (!impl_->client) return f;
  net::WsTestClient::Outcome out = net::WsTestClient::kOther;
  bool binary = false;
  std::string data = impl_->client->Read(&binary, &out, timeout);
  // Any outcome other than these two leaves the frame at its defaults: ok false, code 0 and no
  // reason.
  if (out == net::WsTestClient::kOk) {
    f.ok = true;
    f.binary = binary;
    f.data = std::move(data);
  } else if (out == net::WsTestClient::kClosed) {
    f.code = impl_->client->CloseCode();
    f.reason = impl_->client->CloseReason();
  }
  return f;
}

bool WsClient::Text(const std::string& data) {
  return impl_->client && impl_->client->Write(data, false) == net::WsTestClient::kOk;
}

bool WsClient::Binary(const std::string& data) {
  return impl_->client && impl_->client->Write(data, true) == net::WsTestClient::kOk;
}

void WsClient::Close() {
  if (impl_->client) impl_->client->Close(1000, "");
}

}  // namespace quillmoor::server::testing
