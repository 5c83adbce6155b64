// A window server on a live workspace, made as start-up makes it, for tests
// that drive it through real sockets: starting it, a desk window's control
// connection, and reading that window's messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/ws_test_client.h"
#include "server/loop.h"
#include "server/server.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server::testing {

class ServerOnWorkspace : public workspace::fixture::WorkspaceTest {
 protected:
  void TearDown() override {
    window_.reset();
    if (srv_) (void)srv_->Close();
    srv_.reset();
    WorkspaceTest::TearDown();
  }
  // Starts the server over the workspace that make() made.
  void StartServer(hooks::Server* api = nullptr,
                   std::chrono::milliseconds git_every = std::chrono::milliseconds(15'000)) {
    Options o;
    o.git_every = git_every;
    o.pool = &pool_;
    o.api = api;
    o.workspace = ws_.get();
    o.model = WorkspaceModel(*ws_);
    o.allowed_hosts = "";
    o.print = [](std::string_view) {};
    o.log_note = [](const std::string&) {};
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  std::vector<net::Header> Cookie() const {
    return {{"Cookie", srv_->CookieName() + "=" + srv_->Token()}};
  }
  std::string Origin() const { return srv_->BaseURL(); }
  // Opens a desk window's control connection.
  void OpenWindow() {
    window_ = std::make_unique<net::WsTestClient>(srv_->Port());
    ASSERT_EQ(window_->Handshake("/ws/control?t=" + srv_->Token(), Origin(), Cookie()), net::WsTestClient::kOk);
  }
  void Send(const base::Json& cmd) {
    ASSERT_EQ(window_->Write(base::MarshalCompact(cmd)), net::WsTestClient::kOk);
  }
  // The window's next message that match accepts; messages on the way are
  // dropped. Generous: under ThreadSanitizer on a loaded machine a rebuild
  // and its push can take many seconds.
  base::Json NextWhere(const std::function<bool(const base::Json&)>& match) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      net::WsTestClient::Outcome out = net::WsTestClient::kOk;
      std::string frame = window_->Read(nullptr, &out, 60s);
      if (out != net::WsTestClient::kOk) break;
      auto j = base::Parse(frame);
      if (!j || !j->is_object()) continue;
      if (j->value("type", "") == "state") last_state_ = *j;
      if (match(*j)) return *j;
    }
    ADD_FAILURE() << "the message waited for did not come";
    return base::Json();
  }
  template <class T>
  T OnLoop(std::function<T()> fn) {
    auto r = srv_->loop().Ask<T>(std::move(fn));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : T{};
  }

  net::IoPool pool_{2};
  std::unique_ptr<Server> srv_;
  std::unique_ptr<net::WsTestClient> window_;
  // The last state the window was sent that NextWhere read, matched or not.
  std::optional<base::Json> last_state_;
};

}  // namespace quillmoor::server::testing
