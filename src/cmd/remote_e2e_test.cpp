// The instance with remote access on: started with a remote.json, it opens
// the tunnel to a relay whose multiplexer is the xtaci/smux library
// (tests/relay-tunnel), shows the connection in its windows' state and
// serves the relay's streams as relay windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "cmd/quillmoor_runner.h"
#include "net/ws_test_client.h"
#include "remote/config.h"
#include "remote/tunnel_relay_test.h"
#include "store/instance.h"

namespace quillmoor::cmd {
namespace {

using testing::User;

// Order matters here: the relay must listen before its URL is saved, and the config must be saved
// before the instance starts, as the tunnel is opened at start.
TEST(RemoteInstance, ConnectsAtStartAndServesRelayWindows) {
  User u;
  remote::TunnelRelay relay;
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(remote::Save(remote::Config{.Relay = relay.URL(),
                                          .HostID = "h1",
                                          .AccountID = "a1",
                                          .Token = "qmh_instance",
                                          .Name = "desk"})
                  .has_value());
  auto s = u.Start({"-no-window", "-shell"}, {"SHELL=/bin/sh"});
  // This line shows that the instance is up; the relay's state is waited for separately because
  // the tunnel connects in its own time.
  ASSERT_TRUE(s->WaitForOut("Press Ctrl+C, or run `quillmoor -quit`, to stop.\n")) << s->Err();
  ASSERT_TRUE(relay.WaitState([](const base::Json& j) { return j.value("connected", false); }));
  EXPECT_EQ(relay.State().value("auth", ""), "Bearer qmh_instance");

  auto rec = store::LoadInstance();
  ASSERT_TRUE(rec && *rec);
  const std::string url = (*rec)->URL;
  // The port is what follows the last colon, so a URL ending in ":4567" gives 4567.
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  net::WsTestClient desk(port);
  ASSERT_EQ(desk.Handshake("/ws/control?t=" + (*rec)->Token, url), net::WsTestClient::kOk);
  bool connected = false;
  // Other messages may come before the wanted one, so up to 100 are read, each within 30 seconds;
  // a failed read ends the loop with connected still false.
  for (int i = 0; i < 100 && !connected; ++i) {
    net::WsTestClient::Outcome out = net::WsTestClient::kOk;
    auto j = base::Parse(desk.Read(nullptr, &out, std::chrono::seconds(30)));
    if (out != net::WsTestClient::kOk) break;
    connected = j && j->value("type", "") == "state" && j->contains("remote") &&
                (*j)["remote"].value("state", "") == "connected";
  }
  EXPECT_TRUE(connected);

  base::UniqueFd stream = relay.Device();
  ASSERT_TRUE(stream.valid());
  // "Connection: close" has the server end the stream after its answer, which is what lets
  // ReadToEnd return.
  remote::WriteAll(stream.get(), "GET / HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  const std::string page = remote::ReadToEnd(stream.get());
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
  EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);

  // The wait runs on a thread of its own so that `-quit` can be run and checked while the instance
  // is still ending.
  auto ended = std::async(std::launch::async, [&] { return s->Wait(); });
  auto q = u.Run({"-quit"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(ended.get(), 0);
  // Shutting down turns remote access off with the relay.
  ASSERT_TRUE(relay.WaitState([](const base::Json& j) { return j.value("closed", 0) > 0; }));
  EXPECT_EQ(relay.State().value("closeReason", ""), "remote access turned off");
}

}  // namespace
}  // namespace quillmoor::cmd
