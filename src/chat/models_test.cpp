#include "chat/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/http_standin.h"

namespace quillmoor::chat {
namespace {

using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::HasSubstr;

// Computed anew at each call, so a test that makes several requests gives each of them the full 60
// seconds.
steady_clock::time_point soon() { return steady_clock::now() + std::chrono::seconds(60); }

TEST(JoinEndpoint, Table) {
  struct Case {
    std::string_view base, def, version, path;
    VersionTest test;
    std::string_view want;
  } cases[] = {
      {"", "https://api.anthropic.com", "v1", "/messages", VersionTest::kLastSegment,
       "https://api.anthropic.com/v1/messages"},
      {"", "https://api.openai.com", "v1", "/chat/completions", VersionTest::kAnyPath,
       "https://api.openai.com/v1/chat/completions"},
      {"http://127.0.0.1:8080/v1/messages/", "https://a", "v1", "/messages",
       VersionTest::kLastSegment, "http://127.0.0.1:8080/v1/messages"},
      {"http://127.0.0.1:11434", "https://a", "v1", "/chat/completions", VersionTest::kAnyPath,
       "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://h/api", "https://a", "v1", "/chat/completions", VersionTest::kAnyPath,
       "http://h/api/chat/completions"},
      {"http://h/api", "https://a", "v1", "/messages", VersionTest::kLastSegment,
       "http://h/api/v1/messages"},
      {" http://h/v1beta/models ", "https://a", "v1beta", "/models?pageSize=200",
       VersionTest::kLastSegment, "http://h/v1beta/models?pageSize=200"},
      {"http://h/g/v2alpha3?x=1#frag", "https://a", "v1beta", "/models?pageSize=200",
       VersionTest::kLastSegment, "http://h/g/v2alpha3/models?x=1&pageSize=200"},
      {"http://h/?x=1", "https://a", "v1", "/models", VersionTest::kAnyPath,
       "http://h/v1/models?x=1"},
      {"localhost:8080/", "https://a", "v1", "/models", VersionTest::kAnyPath,
       "localhost:8080/v1/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinEndpoint(c.base, c.def, c.version, c.path, c.test), c.want) << c.base;
  }
}

// A blank message counts as missing: with " " inside the error object, the top-level "top" wins,
// even over the status "UNAUTHENTICATED". In a list the first non-empty message is taken. The
// 310-byte text comes back as its first 300 bytes plus "...", 303 in all.
TEST(APIMessage, Table) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":{"message":"invalid x-api-key","type":"authentication_error"}})",
       "invalid x-api-key"},
      {R"({"error":{"message":" ","status":"UNAUTHENTICATED"},"message":"top"})", "top"},
      {R"({"error":{"status":"PERMISSION_DENIED"}})", "PERMISSION_DENIED"},
      {R"([{"error":{"message":""}},{"error":{"message":"API key not valid."}}])",
       "API key not valid."},
      {"<!DOCTYPE html><html><head><title lang=en>\n Service &amp; Unavailable </title>",
       "Service & Unavailable"},
      {"<html><body>down</body></html>",
       "the endpoint answered with a web page rather than a message"},
      {"plain words", "plain words"},
      {std::string(310, 'x'), std::string(300, 'x') + "..."},
      {"  ", "no explanation given"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiMessage(c.body), c.want) << c.body;
}

// A known prefix is not enough: "AIzaShort" and "sk-ab" are too short to be masked. Nor does a
// prefix inside a word count, so the "sk-abcdef" within "task-abcdef" stays readable.
TEST(MaskKeys, KeyLikeRunsOnly) {
  EXPECT_EQ(maskKeys("bad key sk-proj-abc_123 given"), "bad key [a key] given");
  EXPECT_EQ(maskKeys("AIzaSyA1234567 and AIzaShort"), "[a key] and AIzaShort");
  EXPECT_EQ(maskKeys("task-abcdef sk-ab"), "task-abcdef sk-ab");
}

// Being refused and failing are separate outcomes. Gemini's 400 counts as a refused key, with a
// message that calls the key not valid, while the 403 is passed on with its own text, masked, and
// must not match kErrKeyRefused.
TEST(CheckKey, AnswersOfTheEndpoint) {
  testsupport::HttpStandin srv;
  struct Case {
    std::string wire;
    int status;
    std::string body;
    std::string path, header, headerValue;
    std::string wantErr;  // empty: accepted
    bool refused;
  } cases[] = {
      {"openai", 200, R"({"data":[{"id":"b"},{"id":"a"}]})", "/v1/models", "Authorization",
       "Bearer k-1", "", false},
      {"anthropic", 401, R"({"error":{"message":"invalid x-api-key"}})", "/v1/models?limit=100",
       "x-api-key", "k-1", "the API refused the key (401 Unauthorized)", true},
      {"gemini", 400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
       "/v1beta/models?pageSize=200", "x-goog-api-key", "k-1",
       "the API refused the key (400 Bad Request)", true},
      {"openai-compatible", 403, R"({"error":{"message":"no access for sk-abcdefgh"}})",
       "/v1/models", "Authorization", "Bearer k-1", "403 Forbidden: no access for [a key]", false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    srv.Push({.status = c.status, .body = c.body});
    auto st = CheckKey({}, c.wire, srv.URL(), "k-1", soon());
    // Exactly one request per check: a silent retry would fail here. Stopping at a mismatch also
    // keeps back() from reading an empty list or an earlier case's request.
    ASSERT_EQ(srv.Count(), ++seen);
    auto req = srv.Requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.path) << c.wire;
    EXPECT_EQ(req.Header(c.header), c.headerValue) << c.wire;
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.wire << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.wire;
    EXPECT_EQ(st.error().Text(), c.wantErr);
    EXPECT_EQ(base::Is(st.error(), kErrKeyRefused), c.refused) << c.wire;
  }
}

// A closed loopback port fails without any outside network, so the result depends only on how a
// failed connection is reported.
TEST(CheckKey, NothingListeningIsUnreachable) {
  auto st =
      CheckKey({}, "anthropic",
               fmt::format("http://127.0.0.1:{}", testsupport::ClosedLoopbackPort()), "k", soon());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrUnreachable)) << st.error().Text();
}

TEST(CheckKey, UnknownWire) {
  auto st = CheckKey({}, "bard", "", "k", soon());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown wire \"bard\": it must be anthropic, openai or gemini");
}

// The key goes only where the user pointed: a redirect to the same host is
// followed, one to another host or port is refused before any request there.
TEST(CheckKey, RedirectsStayOnTheAddress) {
  testsupport::HttpStandin srv;
  testsupport::HttpStandin other;
  // The Location is relative, so it stays on the same host; the key must still be on the second
  // request.
  srv.Push({.status = 307, .headers = {{"Location", "/v2/models"}}});
  srv.Push({.status = 200, .body = R"({"data":[]})"});
  EXPECT_TRUE(CheckKey({}, "openai", srv.URL() + "/v1", "k", soon()));
  EXPECT_EQ(srv.Requests().back().target, "/v2/models");
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "Bearer k");

  srv.Push({.status = 302, .headers = {{"Location", other.URL() + "/v1/models"}}});
  auto st = CheckKey({}, "openai", srv.URL(), "k", soon());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("which is not followed: the key would be sent there"));
  EXPECT_EQ(other.Count(), 0u);

  // Every answer now redirects to the same host, which the host rule allows, so only the limit on
  // the chain's length can end it.
  srv.SetHandler([](const testsupport::HttpStandin::Request&) {
    return testsupport::HttpStandin::Response{.status = 302, .headers = {{"Location", "/again"}}};
  });
  st = CheckKey({}, "openai", srv.URL(), "k", soon());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stopped after 10 redirects");
}

TEST(ListModels, EachWireReadsItsOwnList) {
  testsupport::HttpStandin srv;
  // The first two wires get the same body, so the difference in the results comes from the wire:
  // Anthropic keeps the given order, OpenAI sorts. The answers are queued in the order of the
  // calls below, which must not be swapped.
  srv.Push({.body = R"({"data":[{"id":"z-model"},{"id":"a-model"}]})"});
  srv.Push({.body = R"({"data":[{"id":"z-model"},{"id":"a-model"}]})"});
  srv.Push({.body = R"({"models":[
      {"name":"models/gemini-b","supportedGenerationMethods":["generateContent"]},
      {"name":"models/embed","supportedGenerationMethods":["embedContent"]},
      {"name":"models/gemini-a","supportedGenerationMethods":["countTokens","generateContent"]}]})"});
  auto anthropic = NewModelLister("anthropic", srv.URL(), "");
  // The capitals and the trailing space check that the name is trimmed and lower-cased before it
  // is matched.
  auto openai = NewModelLister("OpenAI ", srv.URL(), "");
  auto gemini = NewModelLister("google", srv.URL(), "");
  ASSERT_TRUE(anthropic && openai && gemini);
  EXPECT_THAT(anthropic->ListModels({}, soon()).value(), ElementsAre("z-model", "a-model"));
  EXPECT_THAT(openai->ListModels({}, soon()).value(), ElementsAre("a-model", "z-model"));
  EXPECT_THAT(gemini->ListModels({}, soon()).value(), ElementsAre("gemini-a", "gemini-b"));
  // A key-less lister sends no key header; Anthropic's version header is always there.
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0].Header("x-api-key"), "");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[1].Header("Authorization"), "");
  EXPECT_EQ(reqs[2].Header("x-goog-api-key"), "");
}

}  // namespace
}  // namespace quillmoor::chat
