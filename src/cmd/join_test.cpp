#include "cmd/join.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/http_standin.h"

namespace quillmoor::cmd {
namespace {

// A recorded instance whose address refuses connections is one that stopped
// listening: a start waits for its process to end (an instance on its way
// out) and then goes ahead, instead of refusing to start as if it hung.
TEST(JoinTest, AnAddressThatRefusesIsNotAnInstanceThatHangs) {
  const int port = testsupport::ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  const store::Instance rec{.PID = 4242,
                            .URL = "http://127.0.0.1:" + std::to_string(port),
                            .Token = "tok",
                            .Started = {}};
  for (int alive_checks : {0, 3}) {
    int checks = 0;
    int sleeps = 0;
    bool cleared = false;
    JoinOps ops;
    ops.api = DefaultInstanceApi();
    ops.load = [&] { return base::Result<std::optional<store::Instance>>(rec); };
    ops.clear = [&] {
      cleared = true;
      return base::Status{};
    };
    ops.instance_alive = [&](const store::Instance&) { return checks++ < alive_checks; };
    ops.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    auto found = RunningInstance(ops);
    ASSERT_TRUE(found.has_value()) << alive_checks << ": " << found.error().Text();
    EXPECT_FALSE(found->has_value()) << alive_checks;
    EXPECT_TRUE(cleared) << alive_checks;
    EXPECT_EQ(sleeps, alive_checks == 0 ? 0 : alive_checks - 1) << alive_checks;
  }
}

}  // namespace
}  // namespace quillmoor::cmd
