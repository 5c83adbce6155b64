/*
 * Runs VerifyEmail against a RelayStandin and checks three things together: the result, the events
 * and the requests the relay saw. Where polling matters, VerifyRun puts the call on its own thread
 * and the test steps a fake clock tick by tick, so the number of polls is exact. Calls that should
 * end with the start's answer run directly on the test's thread. Events gathers what the callback
 * was told, and its list is read once the result is in.
 */
#include "remote/verify.h"

#include <gtest/gtest.h>

#include <future>

#include "testsupport/relay_standin.h"

namespace quillmoor::remote {
namespace {

using testsupport::RelayStandin;
using namespace std::chrono_literals;

// The callback holds a pointer to this object, so the object must outlive the call it is given to.
// The lock is needed because under VerifyRun the callback runs on another thread.
struct Events {
  std::mutex mu;
  std::vector<VerifyEvent> got;
  VerifyCallback cb() {
    return [this](const VerifyEvent& e) {
      std::lock_guard lk(mu);
      got.push_back(e);
    };
  }
};

// Runs VerifyEmail on a thread of its own and moves the fake clock one poll
// at a time, each time once the wait has begun and after the poll it woke
// has reached the relay.
class VerifyRun {
 public:
  // The relay and the clock are captured by reference and must outlive the run, so tests declare
  // them first. The callback and the context are copied into the task.
  VerifyRun(RelayStandin& relay, base::FakeClock& clock, VerifyCallback cb, Context ctx = {})
      : relay_(relay), clock_(clock) {
    result_ = std::async(std::launch::async, [&relay, &clock, cb, ctx] {
      return VerifyEmail(ctx, Client{.Relay = relay.URL(), .clock = &clock}, cb);
    });
  }
  // The start is the relay's first request, the n-th poll its n+1-th.
  void Tick() {
    // Waiting for the sleeper first keeps the advance from happening before the poll's wait has
    // been set up, where it could not wake it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(2s);
    // The counter goes up before it is used: the first tick waits for 2 requests (the start and
    // one poll), the fourth for 5.
    relay_.http().WaitForRequests(1 + ++ticks_);
  }
  // Blocks until VerifyEmail returns. A future gives its value once, so call this once per run.
  base::Result<std::string> Result() { return result_.get(); }

 private:
  RelayStandin& relay_;
  base::FakeClock& clock_;
  size_t ticks_ = 0;
  std::future<base::Result<std::string>> result_;
};

TEST(VerifyTest, RelayWithoutVerificationSendsNoEvent) {
  RelayStandin relay;
  Events ev;
  auto code = VerifyEmail({}, Client{.Relay = relay.URL()}, ev.cb());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, "");
  EXPECT_TRUE(ev.got.empty());
  EXPECT_EQ(relay.http().Requests().back().body, R"({"matchCode":true})");
}

TEST(VerifyTest, WithoutACallbackAfterTheStart) {
  RelayStandin relay;
  relay.SetVerify({.on = true});
  auto code = VerifyEmail({}, Client{.Relay = relay.URL()}, nullptr);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Text(),
            "this relay needs a verified email before registering a new machine; run `quillmoor "
            "remote enable` from a terminal, which opens a browser for it");
  // The start has to be sent, since only its answer tells whether the relay verifies emails. With
  // nobody to show the page to, no status poll follows it.
  EXPECT_EQ(relay.Keys(), std::vector<std::string>{"POST /api/v1/register/start"});
}

TEST(VerifyTest, FormatMatchCode) {
  struct Case {
    std::string in, out;
  };
  // Blanks around the code are dropped, but one inside is not: "ABCD 123" has eight characters and
  // is still refused. Lower case is refused rather than raised.
  std::vector<Case> cases = {{"ABCD1234", "ABCD-1234"},
                             {"AB-CD-12-34", "ABCD-1234"},
                             {" ABCD1234 ", "ABCD-1234"},
                             {"abcd-efgh", ""},
                             {"ABCD1234X", ""},
                             {"ab cd", ""},
                             {"", ""},
                             {"ABCD 123", ""}};
  for (const auto& c : cases) EXPECT_EQ(FormatMatchCode(c.in), c.out) << c.in;
}

TEST(VerifyTest, TransientPollFailuresWaitForTheNextTick) {
  base::FakeClock clock;
  RelayStandin relay(&clock);
  // Three polls bring no verification and the fourth does, hence four ticks and exactly four
  // status requests: a failed poll neither ends the run nor is repeated within its tick.
  relay.SetVerify({.on = true, .matchCode = "AB-CD-12-34", .pending = 3, .fail_status = 503});
  Events ev;
  VerifyRun run(relay, clock, ev.cb());
  for (int i = 0; i < 4; ++i) run.Tick();
  auto code = run.Result();
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, "qmr_1");
  auto keys = relay.Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "GET /api/v1/register/status"), 4);
  // The poll identifies the registration by sending the code from the start as its bearer token,
  // the same code the call returns.
  EXPECT_EQ(relay.http().Requests().back().Header("Authorization"), "Bearer qmr_1");
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[0].URL, "https://relay.test/verify");
  EXPECT_EQ(ev.got[0].MatchCode, "ABCD-1234");
  EXPECT_EQ(ev.got[0].Line,
            "Verify your email: https://relay.test/verify (confirmation code ABCD-1234)");
  EXPECT_TRUE(ev.got[1].Done);
}

TEST(VerifyTest, DroppedRegistrationIsReportedTwice) {
  base::FakeClock clock;
  RelayStandin relay(&clock);
  // Lower case does not pass as a confirmation code, so the expected line below ends after the
  // address.
  relay.SetVerify({.on = true, .matchCode = "abcd-efgh"});
  relay.Inject("GET /api/v1/register/status", {.status = 410});
  Events ev;
  VerifyRun run(relay, clock, ev.cb());
  run.Tick();
  auto code = run.Result();
  ASSERT_FALSE(code);
  const std::string text =
      "the relay no longer has this registration. It may have expired, or the confirmation code "
      "may have been entered wrongly too many times. Run `quillmoor remote enable` again";
  EXPECT_EQ(code.error().Text(), text);
  // The plain wording must not hide the cause: callers can still get at the relay's status.
  ASSERT_TRUE(AsAPIError(code.error()));
  EXPECT_EQ(AsAPIError(code.error())->Status, 410);
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[0].Line, "Verify your email: https://relay.test/verify");
  EXPECT_EQ(ev.got[1].Err.Text(), text);
}

TEST(VerifyTest, ExpiredStartTimesOutAtOnce) {
  base::FakeClock clock;
  RelayStandin relay(&clock);
  // Ten seconds ago on the relay's clock, which runs two minutes behind:
  // long past here too.
  relay.SetVerify({.on = true, .expires = -10s});
  relay.SetSkew(120s);
  Events ev;
  // Runs on the test's own thread, where nothing advances the fake clock, so the call must notice
  // the expiry without waiting for a poll. The start event is still sent before the failure.
  auto code = VerifyEmail({}, Client{.Relay = relay.URL(), .clock = &clock}, ev.cb());
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Text(),
            "timed out waiting for that email to be verified; the link may have expired -- run "
            "`quillmoor remote enable` again");
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[1].Err.Text(), code.error().Text());
}

TEST(VerifyTest, CancelEndsTheWaitWithTheCancellation) {
  base::FakeClock clock;
  RelayStandin relay(&clock);
  // Far more pending answers than this test polls for, so the run can end only through the stop.
  relay.SetVerify({.on = true, .pending = 1000});
  std::stop_source stop;
  Events ev;
  VerifyRun run(relay, clock, ev.cb(), Context{.stop = stop.get_token()});
  run.Tick();
  // Once the call sleeps again after its first poll, the stop is sure to land in the wait and not
  // in a request.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  auto code = run.Result();
  ASSERT_FALSE(code);
  EXPECT_TRUE(base::Is(code.error(), base::kErrCanceled));
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_TRUE(base::Is(ev.got[1].Err, base::kErrCanceled));
}

TEST(VerifyTest, StartRefusalsAndUnsafePages) {
  struct Case {
    int status;
    std::string body, text;
  };
  const std::string advice =
      ". Update Quillmoor and run `quillmoor remote enable` again, or run `quillmoor remote pair "
      "-desktop` on a machine already on your account and pass the code it prints with -join";
  // The advice opens with its own full stop, so the relay's closing one is dropped before it is
  // added. A message that already mentions -join is passed on as it is, without advice.
  std::vector<Case> cases = {
      {409, "", "the relay refused to start a registration (409 Conflict)"},
      {409, R"({"error":"This relay checks that you are the one who asked."})",
       "This relay checks that you are the one who asked" + advice},
      {409, R"({"error":"This relay checks that you are the one who asked; use -join."})",
       "This relay checks that you are the one who asked; use -join."},
      {409, R"({"error":"busy\n"})", "busy"},
      {429, "", "too many verification attempts from here. Wait a while, then try again"},
      {500, "", "the relay could not start registration. Try again later"},
      {502, "", "the relay answered 502 Bad Gateway"},
      {200, R"({"code":"","verifyUrl":"https://x"})",
       "the relay started a registration but sent back no code or no verification URL"},
      {200,
       R"({"code":"c","verifyUrl":"http://127.0.0.1:9/steal","expiresAt":"2030-01-01T00:00:00Z"})",
       "the relay sent a verification page at \"http://127.0.0.1:9/steal\", which is not an "
       "https:// address, so it is not opened"},
      {200, R"x({"code":"c","verifyUrl":"javascript:alert(1)"})x",
       "the relay sent a verification page at \"javascript:alert(1)\", which is not an https:// "
       "address, so it is not opened"},
      {200, R"({"code":"c","verifyUrl":"file:///etc/passwd"})",
       "the relay sent a verification page at \"file:///etc/passwd\", which is not an https:// "
       "address, so it is not opened"},
  };
  RelayStandin relay;
  for (const auto& c : cases) {
    relay.Inject("POST /api/v1/register/start", {.status = c.status, .body = c.body});
    Events ev;
    auto code = VerifyEmail({}, Client{.Relay = relay.URL()}, ev.cb());
    ASSERT_FALSE(code) << c.body;
    EXPECT_EQ(code.error().Text(), c.text);
    // Events begin only after a usable start, so neither a refusal nor an unacceptable page
    // address reaches the callback.
    EXPECT_TRUE(ev.got.empty());
  }
}

}  // namespace
}  // namespace quillmoor::remote
