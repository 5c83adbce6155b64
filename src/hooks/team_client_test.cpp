// The team routes' client against a stand-in instance: the sentences an
// instance that is not running, a refusal and an answer that cannot be read
// become, since the in-pane commands print them word for word.
#include "hooks/team_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testsupport/http_standin.h"

namespace quillmoor::hooks {
namespace {

using testsupport::HttpStandin;

TEST(TeamClientTest, InstanceNotRunning) {
  std::string api;
  {
    HttpStandin gone;
    api = gone.URL();
  }
  Caller c{api, "tok", "p1", ""};
  auto got = Team(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Quillmoor is not answering at " + api +
                                    "; it may have been closed since this pane started");
  // ReadMessage returns post's error before it looks for messages, hence the identical text.
  auto read = ReadMessage(c, 3);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), got.error().Text());
}

TEST(TeamClientTest, SlowInstanceNamesTheLimit) {
  HttpStandin slow;
  // The stand-in answers nothing until the test ends: the handler waits.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  slow.SetHandler([&](const HttpStandin::Request&) {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a notify that comes before the wait starts.
    cv.wait(lock, [&] { return done; });
    return HttpStandin::Response{.status = 200, .body = "{}"};
  });
  // Calls post directly because the route functions take no timeout; 300 ms spares the test the
  // default 10 s.
  auto got = post(slow.URL(), "/team", "{}", std::chrono::milliseconds(300));
  {
    // Releases the handler before the assertions, since a failing ASSERT leaves the test at once
    // and would skip this.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "Quillmoor did not answer within 300ms; it may be busy, so try again shortly");
}

// The first case also shows that whitespace around a refusal is trimmed, and the 503 that an empty
// body falls back to the status line. The last sends 5,242,880 spaces, which are not JSON either,
// so its expected text proves that size is checked before parsing.
TEST(TeamClientTest, RefusalsAndBadAnswers) {
  struct Case {
    HttpStandin::Response answer;
    std::string error;
  } cases[] = {
      {{.status = 400, .body = "  no pane \"p1\" is open here\n"}, "no pane \"p1\" is open here"},
      {{.status = 403, .body = "forbidden\n"}, "forbidden"},
      {{.status = 503}, "the application refused: 503 Service Unavailable"},
      {{.status = 200, .body = "[1,2]"},
       "unreadable answer from the application: the answer is not an object"},
      {{.status = 200, .body = std::string(5u << 20, ' ')},
       "unreadable answer from the application: the answer is larger than 4 MiB"},
  };
  HttpStandin srv;
  Caller c{srv.URL(), "tok", "p1", "L1"};
  for (const auto& k : cases) {
    // One queued answer per call keeps each case paired with its request.
    srv.Push(k.answer);
    auto got = Msg(c, "reviewer", "hello");
    ASSERT_FALSE(got.has_value()) << k.error;
    EXPECT_EQ(got.error().Text(), k.error);
  }
  srv.Push({.status = 200, .body = "{not json"});
  auto got = Inbox(c, true);
  ASSERT_FALSE(got.has_value());
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(got.error().Text().starts_with("unreadable answer from the application: "))
      << got.error().Text();

  // A valid object, so it passes post and fails on ReadMessage's count.
  srv.Push({.status = 200, .body = R"({"messages":[]})"});
  auto none = ReadMessage(c, 4);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "the application sent 0 messages for one id");

  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "/msg");
  // Comparing the whole string also pins the key order: caller fields first, then the route's own.
  EXPECT_EQ(reqs[0].body,
            R"({"pane":"p1","token":"tok","launch":"L1","target":"reviewer","text":"hello"})");
  EXPECT_EQ(reqs.back().body, R"({"pane":"p1","token":"tok","launch":"L1","read":4})");
}

}  // namespace
}  // namespace quillmoor::hooks
