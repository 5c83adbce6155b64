/*
 * Runs parseURL and isLoopbackHost over tables that mix texts to accept with texts to refuse.
 */
#include "agent/url.h"

#include <gtest/gtest.h>

namespace quillmoor::agent {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, port;
    bool user;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1", true, "https", "api.openai.com", "", false},
      {"HTTP://Host:8080/x?q#f", true, "http", "Host", "8080", false},
      {"http://[::1]:1234/", true, "http", "::1", "1234", false},
      {"http://u:p@h/", true, "http", "h", "", true},
      {"https://api.openai.com@evil.example/", true, "https", "evil.example", "", true},
      {"localhost:11434", true, "localhost", "", "", false},
      {"/just/a/path", true, "", "", "", false},
      {"127.0.0.1:11434", false, "", "", "", false},
      {"http://h:port/", false, "", "", "", false},
      {"http://[::1/", false, "", "", "", false},
      {"http://[::1]x/", false, "", "", "", false},
      {"http://a b/", false, "", "", "", false},
      {"http://h/\n", false, "", "", "", false},
      {"https://evil.example\\@api.openai.com/", false, "", "", "", false},
      {"http://a:b:80/", false, "", "", "", false},
      {":nothing", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    // A refused text has no parts to compare.
    if (!u) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Port, c.port);
    EXPECT_EQ(u->HasUser, c.user);
  }
}

TEST(IsLoopbackHost, Hosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1",
                        "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "128.0.0.1", "::", "::2", "::ffff:10.0.0.1", "localhost.",
                        "127.1", "fe80::1%lo"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace quillmoor::agent
