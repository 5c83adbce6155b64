// The in-pane commands' clients against a stand-in instance: what they send,
// and the sentences every kind of answer, or none, becomes.
#include "hooks/pane_client.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"
#include "httpclient/http_client.h"
#include "testsupport/http_standin.h"

namespace quillmoor::hooks {
namespace {

using testsupport::HttpStandin;

class PaneClientTest : public ::testing::Test {
 protected:
  // The values follow the field order of Caller: api, token, pane, launch.
  Caller caller() { return {srv_.URL(), "tok", "pane-1", "launch-1"}; }
  HttpStandin srv_;
};

TEST_F(PaneClientTest, RequestsCarryThePaneAndLeaveEmptyKeysOut) {
  // The replies are queued in the order of the calls below: spawn, peer-name, close. The 204 has
  // no body, which PeerName accepts, and the last reply omits "closed" to show that a missing key
  // is no error.
  srv_.Push({.status = 200, .body = R"({"paneId":"p2","cwd":"/w","role":"worker"})"});
  srv_.Push({.status = 204});
  srv_.Push({.status = 200, .body = R"({"panes":3,"tabs":1,"locked":2})"});
  SpawnRequest s;
  s.Task = "fix it";
  s.Split = true;
  s.Agent = "codex";
  auto r = Spawn(caller(), s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->PaneID, "p2");
  EXPECT_EQ(r->Cwd, "/w");
  EXPECT_EQ(r->Role, "worker");
  ASSERT_TRUE(PeerName(caller(), "lead").has_value());
  auto c = Close(caller(), {.Finished = true});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Panes, 3);
  EXPECT_EQ(c->Tabs, 1);
  EXPECT_EQ(c->Locked, 2);

  // The bodies are compared as exact text, so the key order is checked along with the absence of
  // unset keys such as "branch" or "force".
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/spawn");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"parent":"pane-1","task":"fix it","split":true,"agent":"codex","token":"tok",)"
            R"("launch":"launch-1"})");
  EXPECT_EQ(reqs[1].target, "/peer-name");
  EXPECT_EQ(reqs[1].body, R"({"pane":"pane-1","name":"lead","token":"tok","launch":"launch-1"})");
  EXPECT_EQ(reqs[2].target, "/close");
  EXPECT_EQ(reqs[2].body, R"({"pane":"pane-1","finished":true,"token":"tok","launch":"launch-1"})");
}

TEST_F(PaneClientTest, AnswersBecomeSentences) {
  // The first two bodies end in a newline that the expected sentences lack, which checks the
  // trimming. The 502 has no body and falls back to its status line, and the 200 lacks "paneId".
  struct Case {
    HttpStandin::Response answer;
    std::string error;
  } cases[] = {
      {{.status = 400, .body = "the workspace is shutting down\n"},
       "the workspace is shutting down"},
      {{.status = 503, .body = "spawning is not available\n"}, "spawning is not available"},
      {{.status = 502}, "the application refused: 502 Bad Gateway"},
      {{.status = 200, .body = R"({"cwd":"/w"})"},
       "the application accepted the request but named no pane"},
  };
  // Each case queues one answer and uses it up with one Spawn, so nothing is left over for the
  // next.
  for (const auto& c : cases) {
    srv_.Push(c.answer);
    auto r = Spawn(caller(), {.Task = "x"});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  srv_.Push({.status = 200, .body = "not json"});
  auto r = Spawn(caller(), {.Task = "x"});
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(r.error().Text().starts_with("unreadable answer from the application: "))
      << r.error().Text();
}

TEST(PaneClientFailureTest, NoAnswer) {
  std::string api;
  {
    HttpStandin gone;
    api = gone.URL();
  }
  const std::string not_answering =
      "Quillmoor is not answering at " + api + "; it may have been closed since this pane started";
  Caller c{api, "tok", "p", ""};
  auto pn = PeerName(c, "lead");
  ASSERT_FALSE(pn.has_value());
  EXPECT_EQ(pn.error().Text(), not_answering);
  auto cl = Close(c, {.Target = "x"});
  ASSERT_FALSE(cl.has_value());
  EXPECT_EQ(cl.error().Text(), not_answering);

  // Wrapping kErrDeadline lets base::Is recognise the cause, so the timeout sentences are checked
  // without waiting for a real one.
  const base::Error late = base::Error::Wrap("POST x: timed out", base::kErrDeadline);
  EXPECT_EQ(spawnFailure(late, api, kSpawnTimeout).Text(),
            "Quillmoor did not answer within 1m0s; the helper may still be starting, so look for "
            "its pane before asking again");
  // The limit passed in decides the wording: 105 s reads 1m45s, where 60 s above reads 1m0s.
  EXPECT_EQ(spawnFailure(late, api, kSpawnElsewhereTimeout).Text(),
            "Quillmoor did not answer within 1m45s; the helper may still be starting, so look for "
            "its pane before asking again");
  EXPECT_EQ(paneCallFailure(late, api, kCloseTimeout).Text(),
            "Quillmoor did not answer within 15s; it may be busy, so try again shortly");
  EXPECT_EQ(paneCallFailure(late, api, kPeerNameTimeout).Text(),
            "Quillmoor did not answer within 5s; it may be busy, so try again shortly");
  // This error is neither a deadline nor a lost connection, so its text must come through
  // unchanged.
  const base::Error other = base::Error::New("something else");
  EXPECT_EQ(spawnFailure(other, api, kSpawnTimeout).Text(), "something else");
}

TEST(CleanTabNameTest, Cases) {
  const std::string too_long =
      "-tab names a tab, and 61 characters is too long for a title; the "
      "limit is 60";
  const std::string control =
      "-tab names a tab, and a title cannot contain a control or format character or a line "
      "break";
  // Sixty characters but 120 bytes in UTF-8, so this title passes only if the limit counts
  // characters.
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += "é";
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"", "", ""},
      {"  Review  ", "Review", ""},
      {sixty_wide, sixty_wide, ""},
      {std::string(61, 'a'), "", too_long},
      {"a\tb", "", control},
      {"a\u200bb", "", control},
      {"a\u2028b", "", control},
  };
  for (const auto& c : cases) {
    auto r = CleanTabName(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quillmoor::hooks
