// The tunnel connector against a relay whose multiplexer is the xtaci/smux
// library (tests/relay-tunnel): the states and their texts, the tunnel
// request's headers, streams carried both ways, and flow control per stream.
#include "remote/connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "net/http.h"
#include "remote/tunnel_relay_test.h"

namespace quillmoor::remote {
namespace {

using namespace std::chrono_literals;

// Serves every stream as an echo: what the device sends comes back.
base::Status EchoServe(Listener& l) {
  // Leaving the function joins these threads, so EchoServe returns only after each stream's echo
  // has finished.
  std::vector<std::jthread> echoes;
  for (;;) {
    auto fd = l.Accept();
    // Accept fails whenever the session is over, so this is the ordinary way out. Returning
    // success leaves the session's error to what happened to the tunnel.
    if (!fd) return base::Status();
    echoes.emplace_back([fd = std::move(*fd)]() mutable {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // Zero is the end of the device's stream and a negative count is a failed read; either one
        // ends the echo.
        if (n <= 0) break;
        if (!WriteAll(fd.get(), std::string_view(buf, size_t(n)))) break;
      }
      ::shutdown(fd.get(), SHUT_WR);
    });
  }
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.ok()) << "the tunnel relay did not start"; }

  // The callback uses the fixture's mu and cv. The tests keep the connector in a local, so it is
  // stopped and joined before those members go away.
  std::unique_ptr<Connector> Make(Connector::Serve serve = EchoServe) {
    Config cfg{.Relay = relay.URL(),
               .HostID = "h1",
               .AccountID = "a1",
               .Token = "qmh_secret",
               .Name = "desk"};
    return std::make_unique<Connector>(pool, "v9.9", std::move(serve),
                                       [this] {
                                         // Taking mu here keeps WaitFor from missing a change
                                         // between its check and its sleep: the connector updates
                                         // its status first, and this callback then blocks until
                                         // WaitFor has released mu.
                                         std::lock_guard lk(mu);
                                         ++changes;
                                         cv.notify_all();
                                       },
                                       cfg);
  }
  // Waits until the connector's state is want (up to 30 s).
  Status WaitFor(Connector& c, const std::string& want) {
    std::unique_lock lk(mu);
    // The predicate takes the connector's own mutex while mu is held. This works because the
    // connector runs the callback with its mutex released; otherwise the two threads could wait on
    // each other.
    cv.wait_for(lk, 30s, [&] { return c.Status().State == want; });
    // After a timeout this is whatever state holds then, so callers check the returned State
    // themselves.
    return c.Status();
  }

  TunnelRelay relay;
  net::IoPool pool{2};
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
};

TEST_F(ConnectorTest, ConnectsWithTheCredentialAndCarriesStreamsBothWays) {
  auto c = Make();
  EXPECT_EQ(c->Status().State, "off");
  c->Start();
  Status s = WaitFor(*c, "connected");
  ASSERT_EQ(s.State, "connected");
  EXPECT_EQ(s.Relay, relay.URL());
  EXPECT_EQ(s.HostID, "h1");
  EXPECT_EQ(s.Name, "desk");
  // A retry time is set only during the wait after a failure.
  EXPECT_TRUE(s.RetryAt.IsZero());
  base::Json st = relay.State();
  EXPECT_EQ(st.value("auth", ""), "Bearer qmh_secret");
  EXPECT_EQ(st.value("capability", ""), "1");
  EXPECT_EQ(st.value("version", ""), "v9.9");

  // Two streams at once, one carrying more than a window's worth.
  base::UniqueFd a = relay.Device(), b = relay.Device();
  ASSERT_TRUE(a.valid() && b.valid());
  // 3 MiB, or 3,145,728 bytes.
  std::string big(3 << 20, 'x');
  // Marks every 4096th byte with a letter that moves on each time: 'a' at 0, 'b' at 4096, and 'a'
  // again at 106,496. A block lost or out of order then shows up in the comparison, which plain
  // filler would hide.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  // Written from a second thread because the echo comes back while the data is still going out.
  // Writing it all before reading could block for good once the buffers in both directions are
  // full.
  std::jthread writer([&] { WriteAll(a.get(), big); });
  ASSERT_TRUE(WriteAll(b.get(), "hello"));
  EXPECT_EQ(ReadN(b.get(), 5), "hello");
  const std::string back = ReadN(a.get(), big.size());
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big) << "the echo differs at byte "
                           << std::mismatch(back.begin(), back.end(), big.begin()).first -
                                  back.begin();

  base::Json j = StatusJSON(c->Status());
  EXPECT_EQ(j.value("state", ""), "connected");
  EXPECT_FALSE(j.contains("retryAt"));
  EXPECT_FALSE(j.contains("detail"));
}

TEST_F(ConnectorTest, ASlowDeviceHoldsBackOnlyItsOwnStream) {
  auto c = Make();
  c->Start();
  ASSERT_EQ(WaitFor(*c, "connected").State, "connected");
  // The slow device sends far more than the windows hold and reads nothing,
  // so its echo backs up through both windows of its stream.
  base::UniqueFd slow = relay.Device();
  ASSERT_TRUE(slow.valid());
  std::atomic<bool> done{false};
  std::jthread flood([&] {
    std::string chunk(1 << 16, 's');
    // Up to 256 chunks of 64 KiB, 16 MiB in all.
    for (int i = 0; i < 256 && !done; ++i) {
      if (!WriteAll(slow.get(), chunk)) break;
    }
  });
  // Meanwhile another device's stream keeps answering.
  for (int round = 0; round < 20; ++round) {
    // A new stream for each round, so opening streams is tested beside the blocked one as well as
    // carrying data.
    base::UniqueFd fast = relay.Device();
    ASSERT_TRUE(fast.valid());
    const std::string msg = "ping " + std::to_string(round);
    ASSERT_TRUE(WriteAll(fast.get(), msg));
    ASSERT_EQ(ReadN(fast.get(), msg.size()), msg) << "round " << round;
  }
  EXPECT_EQ(c->Status().State, "connected");
  // The flag alone cannot free a writer blocked in WriteAll; the shutdown after it does. Both must
  // come before the flood thread is joined at the end of the scope.
  done = true;
  ::shutdown(slow.get(), SHUT_RDWR);
}

TEST_F(ConnectorTest, RevokedWhenTheRelayRefusesWithWords) {
  ASSERT_TRUE(relay.Control("/refuse?status=401&body=%7B%22error%22%3A%22this%20machine%20was%20"
                            "removed%22%7D"));
  auto c = Make();
  c->Start();
  Status s = WaitFor(*c, "revoked");
  ASSERT_EQ(s.State, "revoked");
  EXPECT_NE(s.Detail.find("this machine was removed"), std::string::npos) << s.Detail;
  EXPECT_NE(s.Detail.find("; enrol it again from Quillmoor Remote… in the command palette, or "
                          "with `quillmoor remote enable`"),
            std::string::npos)
      << s.Detail;
  c->RetryNow();  // a revoked connector makes no further attempt
  // Joins the loop first, so the count of connections read next can no longer rise.
  c->Stop();
  EXPECT_EQ(relay.State().value("connects", 0), 1);
  EXPECT_EQ(c->Status().State, "revoked");
}

// A 401 without words is not taken as a revocation, so the loop goes on. The refusal covers one
// dial; the second gets through, which makes two connections.
TEST_F(ConnectorTest, ABare401IsAnErrorAndIsRetried) {
  ASSERT_TRUE(relay.Control("/refuse?status=401&body="));
  auto c = Make();
  c->Start();
  Status s = WaitFor(*c, "error");
  ASSERT_EQ(s.State, "error");
  EXPECT_FALSE(s.RetryAt.IsZero());
  EXPECT_FALSE(s.Detail.empty());
  EXPECT_EQ(WaitFor(*c, "connected").State, "connected");
  EXPECT_EQ(relay.State().value("connects", 0), 2);
}

TEST_F(ConnectorTest, ClosesThatEndTheLoopOrRetry) {
  struct Case {
    std::string close;
    std::string state;
    std::string detail_has;
  };
  const Case cases[] = {
      {"/close?code=4001", "revoked", "it closed the tunnel as revoked"},
      {"/close?code=4001&reason=account%20deleted", "revoked", "account deleted"},
      {"/close?code=4002", "replaced",
       "another Quillmoor has connected to the relay as this machine, so this one has stepped "
       "aside; press Try again here to take Quillmoor Remote back"},
      {"/close?code=4000&reason=maintenance", "error",
       "the relay closed the connection: maintenance"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.close);
    // Each case has its own relay, so one case's close and connection state cannot reach the next.
    TunnelRelay r;
    ASSERT_TRUE(r.ok());
    Config cfg{.Relay = r.URL(), .HostID = "h1", .AccountID = "a1", .Token = "qmh_t"};
    // No callback is given, which the connector allows, so this test polls. The empty version
    // makes it leave out the version header.
    Connector c(pool, "", EchoServe, nullptr, cfg);
    c.Start();
    ASSERT_TRUE(r.WaitState([](const base::Json& j) { return j.value("connected", false); }));
    // The relay can know of the tunnel before the connector has set its status, so both are waited
    // for. The limit is 1500 polls of 10 ms, about 15 seconds.
    for (int i = 0; i < 1500 && c.Status().State != "connected"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(c.Status().State, "connected");
    ASSERT_TRUE(r.Control(k.close));
    Status s;
    // "error" lasts only for the back-off wait, here 0.5 to 1 second, so the 10 ms poll is short
    // enough to catch it.
    for (int i = 0; i < 1500; ++i) {
      s = c.Status();
      if (s.State == k.state) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s.State, k.state);
    EXPECT_NE(s.Detail.find(k.detail_has), std::string::npos) << s.Detail;
    if (k.state == "revoked") {
      EXPECT_NE(s.Detail.find("; enrol it again"), std::string::npos) << s.Detail;
    }
    // The default "x" tells a missing key from the empty version expected here.
    EXPECT_TRUE(r.State().value("version", "x").empty());
  }
}

TEST_F(ConnectorTest, ARelayWithoutTheSubprotocolNeedsUpdating) {
  ASSERT_TRUE(relay.Control("/subprotocol?off=1"));
  auto c = Make();
  c->Start();
  Status s = WaitFor(*c, "error");
  ASSERT_EQ(s.State, "error");
  // The parentheses are empty because the relay chose no subprotocol, and the message quotes its
  // choice.
  EXPECT_EQ(s.Detail,
            "it answered, but does not speak this version's tunnel (); the relay or this "
            "Quillmoor needs updating");
}

TEST_F(ConnectorTest, RetryNowCutsTheWaitShort) {
  // Each call sets up one refusal, so two dials fail and the third gets through. A 503 is not a
  // revocation, so the loop keeps trying.
  ASSERT_TRUE(relay.Control("/refuse?status=503&body=busy"));
  ASSERT_TRUE(relay.Control("/refuse?status=503&body=busy"));
  auto c = Make();
  c->Start();
  ASSERT_EQ(WaitFor(*c, "error").State, "error");
  // The second failure waits 1 to 2 s; a nudge starts the third attempt now.
  ASSERT_TRUE(relay.WaitState([](const base::Json& j) { return j.value("connects", 0) == 2; }));
  c->RetryNow();
  c->RetryNow();  // nudges collapse into one
  EXPECT_EQ(WaitFor(*c, "connected").State, "connected");
  EXPECT_EQ(relay.State().value("connects", 0), 3);
}

TEST_F(ConnectorTest, StopClosesWithTheTurnedOffReason) {
  auto c = Make();
  c->Start();
  ASSERT_EQ(WaitFor(*c, "connected").State, "connected");
  c->Stop();
  EXPECT_EQ(c->Status().State, "off");
  // The relay notes the close on its own side, so it is waited for instead of being read straight
  // after Stop.
  ASSERT_TRUE(relay.WaitState([](const base::Json& j) { return j.value("closed", 0) > 0; }));
  base::Json st = relay.State();
  EXPECT_EQ(st.value("closeCode", 0), 1000);
  EXPECT_EQ(st.value("closeReason", ""), "remote access turned off");
  c->Start();  // a stopped connector is not started again
  EXPECT_EQ(c->Status().State, "off");
}

TEST(Jitter, NoWaitOverAMinuteNorUnderHalfItsBackOff) {
  std::chrono::nanoseconds backoff = 1s;
  // Ten rounds take the back-off through 1, 2, 4, 8, 16 and 32 seconds and then four times through
  // the 60 second cap.
  for (int i = 0; i < 10; ++i) {
    for (int draw = 0; draw < 50; ++draw) {
      auto w = jitter(backoff);
      EXPECT_GE(w, backoff / 2);
      // Strictly less, because the random part is a remainder by the half and so never reaches it.
      EXPECT_LT(w, backoff);
      EXPECT_LE(w, 60s);
    }
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, 60s);
  }
  // Half of one nanosecond rounds down to zero, so the back-off comes back unchanged.
  EXPECT_EQ(jitter(std::chrono::nanoseconds(1)), std::chrono::nanoseconds(1));
}

}  // namespace
}  // namespace quillmoor::remote
