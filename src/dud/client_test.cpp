/*
 * Runs Client::Ask against a scripted HTTP server and checks the requests sent, the waits between
 * attempts and the resulting answers or errors. A test queues replies in the order they are to be
 * served, calls ask, then reads what the server counted and what the clock recorded. Requests and
 * waits add up over a whole test, so a second ask in the same test sees the totals of both unless
 * the waits are cleared. Many error texts are compared in full, so rewording a message in the
 * client means changing it here too.
 */
#include "dud/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testsupport/http_standin.h"

namespace quillmoor::dud {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpStandin;
using Resp = HttpStandin::Response;

// Records the waits between attempts instead of sleeping.
class RecordingClock : public base::Clock {
 public:
  // Fixed times are enough: Ask uses its clock only to sleep and measures deadlines on
  // steady_clock.
  WallTime Now() override { return WallTime{}; }
  MonoTime Mono() override { return MonoTime{}; }
  // Returns at once but keeps the meaning Ask depends on: false when a stop was requested. The
  // wait is recorded in either case.
  bool Sleep(std::stop_token stop, Duration d) override {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return !stop.stop_requested();
  }
  std::mutex mu;
  std::vector<Duration> waits;
};

// The map sorts "asking" before "state", and both the request body and the decoding follow that
// order.
Questions twoQuestions() {
  auto state = std::make_shared<Choice>();
  state->Instructions = "Which?";
  state->Options = {{"idle", "at its prompt"}, {"waiting", "asking"}};
  auto asking = std::make_shared<Noul>();
  asking->Instructions = "Is it asking?";
  return {{"state", state}, {"asking", asking}};
}

// "extra" was never asked and has an unknown type, so decoding succeeds only if surplus answers
// are skipped unread.
const char* kGoodAnswer = R"({"model":"dud-7","answers":{
  "state":{"type":"choice","choice":"waiting","probabilities":{"waiting":0.85,"idle":0.15},"confidence":0.9},
  "asking":{"type":"noul","noul":0.8},
  "extra":{"type":"bogus"}},
  "usage":{"input_tokens":12,"output_tokens":3}})";

struct Fixture : ::testing::Test {
  HttpStandin srv;
  RecordingClock clock;
  Client client;
  void SetUp() override {
    client.APIBase = srv.URL();
    client.Key = "k-123";
    // Without this the retry tests would really sleep, for up to 10 s at a time.
    client.clock = &clock;
  }
  base::Result<Result> ask() {
    return client.Ask(Context{}, base::Json("pane text"), twoQuestions());
  }
};

TEST_F(Fixture, SendsOneJSONRequestAndDecodesTheAnswer) {
  srv.Push({200, {}, kGoodAnswer});
  auto r = ask();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Model, "dud-7");
  EXPECT_EQ(r->Usage.InputTokens, 12);
  auto choice = r->ChoiceFor("state");
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->Choice, "waiting");
  EXPECT_DOUBLE_EQ(choice->Confidence, 0.9);
  EXPECT_DOUBLE_EQ(choice->Probabilities->at("waiting"), 0.85);
  EXPECT_DOUBLE_EQ(r->NoulFor("asking")->Probability, 0.8);
  EXPECT_EQ(r->NoulFor("state").error().Text(),
            R"(dud: the answer to "state" is a choice, not a noul)");
  // The reply did hold "extra", but only answers to asked questions are kept.
  EXPECT_EQ(r->NoulFor("extra").error().Text(), R"(dud: there is no answer to "extra")");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/systemone");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // Compared byte for byte: object members come in the order the client adds them, questions and
  // options in key order. Neither question's optional parts appear when unset, so "asking" has no
  // criteria.
  EXPECT_EQ(reqs[0].body,
            R"({"state":"pane text","model":"dud-latest","questions":{"asking":{"type":"noul",)"
            R"("instructions":"Is it asking?"},"state":{"type":"choice","instructions":"Which?",)"
            R"("criteria":{"idle":"at its prompt","waiting":"asking"}}}})");
}

TEST_F(Fixture, RateLimitsAndOverloadAreRetried) {
  srv.Push({429, {}, "slow down"});
  srv.Push({529, {}, ""});
  srv.Push({200, {}, kGoodAnswer});
  auto r = ask();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Three attempts make two waits, the default 500 ms and its double.
  EXPECT_EQ(clock.waits, (std::vector<base::Clock::Duration>{500ms, 1s}));

  for (int i = 0; i < 3; ++i) srv.Push({429, {}, "slow down"});
  r = ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrRateLimited));
  EXPECT_EQ(r.error().Text(),
            "ask dud, after 3 attempts: typesafe answered 429 Too Many Requests: slow down");
  // Three requests from each ask: the second one gives up after its third 429 and does not send a
  // fourth.
  EXPECT_EQ(srv.Count(), 6u);
}

TEST_F(Fixture, RetryAfterSetsTheWaitUpToTenSeconds) {
  // The 2 s are taken as given, the 30 s are cut to 10 s.
  srv.Push({429, {{"Retry-After", "2"}}, ""});
  srv.Push({429, {{"Retry-After", "30"}}, ""});
  srv.Push({200, {}, kGoodAnswer});
  ASSERT_TRUE(ask().has_value());
  EXPECT_EQ(clock.waits, (std::vector<base::Clock::Duration>{2s, 10s}));

  clock.waits.clear();
  // A date does not parse as a number, so the first wait is the default 500 ms. The 0.25 s that
  // follows replaces a default of 1 s, which shows that the header can also shorten a wait.
  srv.Push({529, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""});
  srv.Push({529, {{"Retry-After", "0.25"}}, ""});
  srv.Push({200, {}, kGoodAnswer});
  ASSERT_TRUE(ask().has_value());
  EXPECT_EQ(clock.waits, (std::vector<base::Clock::Duration>{500ms, 250ms}));
}

TEST_F(Fixture, RefusedKeyIsNotRetried) {
  // The surrounding whitespace must be gone from the error text.
  srv.Push({401, {}, "  bad key\n"});
  auto r = ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrRefusedKey));
  EXPECT_EQ(r.error().Text(), "typesafe answered 401 Unauthorized: bad key");
  EXPECT_EQ(srv.Count(), 1u);

  srv.Push({422, {}, ""});
  r = ask();
  EXPECT_TRUE(base::Is(r.error(), kErrInvalid));
  EXPECT_EQ(r.error().Text(), "typesafe answered 422 Unprocessable Entity");
}

TEST_F(Fixture, RedirectsAreNotFollowedWithTheKey) {
  // A second server, so that a followed redirect would show up in its own count.
  HttpStandin elsewhere;
  srv.Push({302, {{"Location", elsewhere.URL() + "/steal"}}, ""});
  auto r = ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "reach typesafe: it answered with a redirect to " + elsewhere.URL() +
                                  ", which is not followed with this API key");
  EXPECT_EQ(elsewhere.Count(), 0u);
  EXPECT_EQ(srv.Count(), 1u);
}

TEST_F(Fixture, SchemeRelativeRedirectNamesItsHost) {
  srv.Push({307, {{"Location", "//elsewhere.example:8443/steal?x=http://a.b/"}}, ""});
  auto r = ask();
  ASSERT_FALSE(r.has_value());
  std::string scheme = srv.URL().substr(0, srv.URL().find("://"));
  EXPECT_EQ(r.error().Text(), "reach typesafe: it answered with a redirect to " + scheme +
                                  "://elsewhere.example:8443, which is not followed with this "
                                  "API key");
}

TEST_F(Fixture, StatusTextOfOtherAnswers) {
  // Statuses without a sentinel, each answered once and not retried. 599 has no reason phrase, so
  // its text ends at the number.
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {302, "typesafe answered 302 Found"},  // no Location: not a redirect to refuse
      {410, "typesafe answered 410 Gone"},
      {503, "typesafe answered 503 Service Unavailable"},
      {418, "typesafe answered 418 I'm a teapot"},
      {599, "typesafe answered 599"},
  };
  for (const auto& c : cases) {
    srv.Push({c.status, {}, ""});
    auto r = ask();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(Fixture, HugeRetryAfterIsCappedNotIgnored) {
  // Multiplied by 1e9 this would be about 1e20 ns, beyond int64_t, so the value has to be bounded
  // before the conversion. The 10 s cap on waits then applies.
  srv.Push({429, {{"Retry-After", "99999999999"}}, ""});
  srv.Push({200, {}, kGoodAnswer});
  ASSERT_TRUE(ask().has_value());
  EXPECT_EQ(clock.waits, (std::vector<base::Clock::Duration>{10s}));
}

TEST_F(Fixture, ErrorBodiesAreClipped) {
  // 303 bytes in all. Index 300 holds the second byte of é, so the cut moves back to 299 and the
  // whole character is dropped.
  std::string body(299, 'x');
  body += "\xc3\xa9xx";  // é straddles byte 300
  srv.Push({500, {}, body});
  auto r = ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "typesafe answered 500 Internal Server Error: " + std::string(299, 'x') + "…");
}

TEST_F(Fixture, AnswersOfTheWrongShape) {
  // Answers are decoded in key order, "asking" first. The first two bodies therefore carry a valid
  // "asking" to get as far as "state", and the third fails on the missing "asking" before "state"
  // is looked at.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"answers":{"state":{"type":"noul","noul":0.5},"asking":{"type":"noul","noul":1}}})",
       R"(TypeSafe's answer is not the one expected: "state" was asked as a choice and answered as "noul")"},
      {R"({"answers":{"state":{"type":"choice","choice":"idle"},"asking":{"type":"noul","noul":1}}})",
       R"(TypeSafe's answer is not the one expected: the answer to "state" has no choice or confidence)"},
      {R"({"answers":{"state":{"type":"choice","choice":"idle","confidence":1}}})",
       R"(TypeSafe's answer is not the one expected: no answer to "asking")"},
  };
  for (const auto& c : cases) {
    srv.Push({200, {}, c.body});
    auto r = ask();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrUnexpected));
    EXPECT_EQ(r.error().Text(), c.want);
  }
  srv.Push({200, {}, "not json"});
  auto r = ask();
  EXPECT_TRUE(base::Is(r.error(), kErrUnexpected));
  // Every required field is present here; only the probability given as a string makes it fail.
  srv.Push({200,
            {},
            R"({"answers":{"state":{"type":"choice","choice":"idle","confidence":1,)"
            R"("probabilities":{"idle":"high"}},"asking":{"type":"noul","noul":1}}})"});
  r = ask();
  EXPECT_TRUE(base::Is(r.error(), kErrUnexpected));
}

TEST_F(Fixture, BadRequestsFailBeforeSending) {
  // Works on a copy so that the fixture's client keeps its key for the checks below.
  Client noKey = client;
  noKey.Key = "";
  EXPECT_TRUE(base::Is(noKey.Ask({}, base::Json("x"), twoQuestions()).error(), kErrNoKey));
  // A default-constructed Json is null, which counts as no state.
  EXPECT_TRUE(base::Is(client.Ask({}, base::Json(), twoQuestions()).error(), kErrInvalid));
  EXPECT_TRUE(base::Is(client.Ask({}, base::Json("x"), {}).error(), kErrInvalid));
  auto empty = std::make_shared<Choice>();
  empty->Instructions = "x";
  auto r = client.Ask({}, base::Json("x"), {{"q", empty}});
  EXPECT_EQ(
      r.error().Text(),
      R"(TypeSafe rejected the request as invalid: question "q" has 0 options, want 1 to 255)");
  // Instructions stays null, which Wire refuses.
  auto noText = std::make_shared<Noul>();
  r = client.Ask({}, base::Json("x"), {{"q", noText}});
  EXPECT_EQ(r.error().Text(),
            R"(TypeSafe rejected the request as invalid: question "q" has no instructions)");
  // One count covers all the cases above: none of them reached the server.
  EXPECT_EQ(srv.Count(), 0u);
}

TEST_F(Fixture, CancellationEndsTheWaitBetweenAttempts) {
  std::stop_source stop;
  srv.SetHandler([&](const HttpStandin::Request&) {
    // The stop arrives while the 429 is being answered. Whether the transport notices it or the
    // wait before the second attempt does, Ask must report the cancellation and send nothing more.
    stop.request_stop();
    return Resp{429, {}, ""};
  });
  auto r = client.Ask(Context{.stop = stop.get_token()}, base::Json("x"), twoQuestions());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  EXPECT_EQ(srv.Count(), 1u);
}

TEST(Key, StoredKeyWinsOverTheEnvironment) {
  setenv("TYPESAFE_API_KEY", "  env-key \n", 1);
  EXPECT_EQ(Key([] { return std::string(" stored "); }), "stored");
  // A blank stored key falls back to the environment, whose value is trimmed as well.
  EXPECT_EQ(Key([] { return std::string("  "); }), "env-key");
  EXPECT_EQ(Key(nullptr), "env-key");
  // Removed so that the last check sees no key at all, and so that the variable does not leak into
  // later tests of this process.
  unsetenv("TYPESAFE_API_KEY");
  EXPECT_EQ(Key(nullptr), "");
}

}  // namespace
}  // namespace quillmoor::dud
