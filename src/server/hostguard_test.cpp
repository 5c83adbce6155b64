/*
 * Checks the host guard from the allow-list value through to the refusal texts. The matching tests
 * run tables of values and headers through NewHostAllow and Allows together, so parsing and lookup
 * are tested as one path. The remaining tests fix the exact wording of errors, notes and the 403
 * page, so a change of text in the guard has to be made here too.
 */
#include "server/hostguard.h"

#include <gtest/gtest.h>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

TEST(HostGuardTest, DefaultListAllowsLoopbackNamesOnAnyPort) {
  // An empty value is a valid list: it holds the built-in names and nothing else.
  auto list = NewHostAllow("");
  ASSERT_TRUE(list.has_value());
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:51234", true},
      {"127.0.0.1", true},
      {"LOCALHOST:80", true},
      {"localhost.", true},
      {"Localhost.:8080", true},
      {"[::1]:8080", false},  // the IPv6 loopback is not in the list
      {"[::1]", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80:80", false},
      {"local host", false},
      {"localhost\x7f", false},
      {"localhost\xc3\xa9", false},
      {"", false},
      {"192.168.1.4:80", false},
      {"evil.example:80", false},
      {std::string(301, 'a'), false},
      {"localhost..", false},
      {".localhost", false},
  };
  // The failing header is printed with the mismatch, since the loop gives the same source line for
  // every case.
  for (const auto& c : cases) EXPECT_EQ(Allows(*list, c.host), c.allowed) << c.host;
}

// Covers both kinds of item, a bare name for any port and name:port for one, and spellings that
// differ between item and header, such as "[0:0::1]:8080" against "[::1]:8080".
TEST(HostGuardTest, AllowedHostsVariable) {
  struct Case {
    std::string value, host;
    bool allowed;
  } cases[] = {
      {"devbox", "devbox:1234", true},
      {"devbox", "DEVBOX", true},
      {"devbox:4000", "devbox:4000", true},
      {"devbox:4000", "devbox:4001", false},
      {"devbox:4000", "devbox", false},
      {"DevBox.", "devbox:9", true},
      {" , ,", "devbox", false},
      {"[::1]", "[::1]:99", true},
      {"[0:0::1]:8080", "[::1]:8080", true},
      {"10.0.0.7, other:1", "10.0.0.7:5", true},
      {"10.0.0.7, other:1", "other:1", true},
  };
  for (const auto& c : cases) {
    auto list = NewHostAllow(c.value);
    ASSERT_TRUE(list.has_value()) << c.value;
    EXPECT_EQ(Allows(*list, c.host), c.allowed) << c.value << " / " << c.host;
    // Whatever the value holds, it adds to the built-in names and does not replace them.
    EXPECT_TRUE(Allows(*list, "127.0.0.1:1")) << "always allowed";
  }
  // Looks at the stored form itself: the capital letters and the closing dot are gone before any
  // header is compared.
  auto stored = NewHostAllow("DevBox.");
  EXPECT_TRUE(stored->any_port.contains("devbox"));
}

TEST(HostGuardTest, MalformedAllowedHostsFailTheWholeList) {
  for (std::string bad : {"*.example.com", "http://devbox", "devbox/path", "::1", "[127.0.0.1]",
                          "[fe80::1%eth0]", "devbox:", "devbox:0", "a..b"}) {
    // The valid item comes first, to show that it does not rescue the list.
    auto list = NewHostAllow("good," + bad);
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_EQ(list.error().Text(),
              "QUILLMOOR_ALLOWED_HOSTS: \"" + bad +
                  "\" is not a host name, an IP address or host:port (wildcards, schemes and "
                  "paths are not accepted; write IPv6 addresses in brackets)");
  }
}

TEST(HostGuardTest, CleanHostCutsAndReplaces) {
  EXPECT_EQ(CleanHost("ok:1"), "ok:1");
  EXPECT_EQ(CleanHost("a\tb\xff"), "a?b?");
  EXPECT_EQ(CleanHost(std::string(200, 'x')), std::string(60, 'x') + "...");
  EXPECT_EQ(CleanHost(std::string(60, 'x')), std::string(60, 'x'));
}

TEST(HostGuardTest, RefusalNotesAtMostOnceAMinuteWithTheSkippedCount) {
  HostRefusals log;
  // Time is passed in, so the minute is tested without waiting.
  auto t0 = std::chrono::steady_clock::time_point(1000s);
  auto first = log.Note(t0, "evil:1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            "quillmoor: refused a request with the Host header \"evil:1\", which is not in the "
            "list this server answers to; to allow it, set QUILLMOOR_ALLOWED_HOSTS");
  // All 99 fall inside the minute that began at t0 and are counted, which gives the 99 in the next
  // note.
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(log.Note(t0 + 59s, "evil:1").has_value());
  auto later = log.Note(t0 + 61s, "evil:2");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->ends_with(" (99 more refused since the last note)")) << *later;
  // The note at 61 s set the count back to zero, so this one has no suffix.
  auto next = log.Note(t0 + 200s, "evil:3");
  EXPECT_FALSE(next->ends_with("since the last note)"));
}

TEST(HostGuardTest, RefusalPageNamesTheVariable) {
  net::Response r = HostRefused("evil:1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body,
            "Quillmoor did not answer: the Host header \"evil:1\" is not one this server answers "
            "to.\nIt answers to 127.0.0.1 on any port. To reach it by another name, add that name "
            "to QUILLMOOR_ALLOWED_HOSTS\n(comma-separated; a bare name allows any port, name:port "
            "allows one) and restart Quillmoor.\n");
}

}  // namespace
}  // namespace quillmoor::server
