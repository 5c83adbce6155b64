#include "server/window.h"

#include <gtest/gtest.h>

#include "net/http.h"

namespace quillmoor::server {
namespace {

TEST(WindowKindTest, EachListenerTellsItsWindowsApart) {
  net::Request req;
  req.headers = {{"Quillmoor-Remote-Device", "dev-1"}, {"Quillmoor-Remote-Origin", "desk"}};
  // A loopback listener takes no word of the relay's headers.
  WindowKind local = LoopbackKindOf(req);
  EXPECT_FALSE(local.is_relay());
  EXPECT_EQ(local.relay(), nullptr);
  EXPECT_EQ(local.device(), "");

  struct Case {
    std::vector<net::Header> headers;
    std::string device;
    KeyOrigin origin;
  };
  const Case cases[] = {
      {{{"Quillmoor-Remote-Device", "dev-1"}, {"Quillmoor-Remote-Origin", "desk"}},
       "dev-1",
       KeyOrigin::kDesk},
      {{{"quillmoor-remote-device", "dev-2"}}, "dev-2", KeyOrigin::kUsual},
      // Only "desk" names the desk's key; no device header is a device of no name.
      {{{"Quillmoor-Remote-Origin", "Desk"}}, "", KeyOrigin::kUsual},
  };
  for (const Case& c : cases) {
    net::Request r;
    r.headers = c.headers;
    WindowKind k = RelayKindOf(r);
    ASSERT_TRUE(k.is_relay());
    EXPECT_EQ(k.device(), c.device);
    EXPECT_EQ(k.relay()->key_origin, c.origin) << c.device;
    EXPECT_EQ(k.relay()->role, "") << "the role is looked up at each use";
    EXPECT_EQ(k.relay()->e2e, E2EState::kPlain);
  }
}

}  // namespace
}  // namespace quillmoor::server
