/*
 * Runs tables of version texts through the parser and the ordering. The first table pins the
 * parsed fields or the refusal, and the second pins Newer in one direction per row, with a few
 * IsRelease checks after it.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

namespace quillmoor::selfupdate {
namespace {

TEST(Version, ParsesTheFormsAndRefusesStamps) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t major, minor, patch;
    const char* pre;
  };
  // Missing parts read as 0 and leading zeros are dropped, so "01.002.3" is 1, 2, 3. In "1..2" the
  // empty middle part is refused.
  const Case cases[] = {
      {"v1", true, 1, 0, 0, ""},
      {"1.2", true, 1, 2, 0, ""},
      {" v1.2.3 ", true, 1, 2, 3, ""},
      {"01.002.3", true, 1, 2, 3, ""},
      {"1.2.3-rc.1+build.5", true, 1, 2, 3, "rc.1"},
      {"1.2.3+build-5", true, 1, 2, 3, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"v", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"1..2", false, 0, 0, 0, ""},
      {"dev", false, 0, 0, 0, ""},
      {"1.2.3-4-g1a2b3c", false, 0, 0, 0, ""},
      {"1.2.3-4-g1a2b3c-dirty", false, 0, 0, 0, ""},
      {"1.2.3-dirty", false, 0, 0, 0, ""},
      {"1.2.3-rc1-dirty", false, 0, 0, 0, ""},
      // Upper-case hexadecimal is not what git describe writes.
      {"1.2.3-4-g1A2B3C", true, 1, 2, 3, "4-g1A2B3C"},
  };
  for (const Case& c : cases) {
    auto v = parseVersion(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    // A refused text has no fields to compare, so the zeros in its row are only filler.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.in;
    EXPECT_EQ(v->minor, c.minor) << c.in;
    EXPECT_EQ(v->patch, c.patch) << c.in;
    EXPECT_EQ(v->pre, c.pre) << c.in;
  }
}

TEST(Version, OrdersReleasesAfterTheirPreReleases) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  // rc.10 beats rc.2 because the parts compare as numbers; as text "10" would come first. "1.2.3"
  // and "v1.2.3" appear in both orders, and false both times means they are equal. Rows with
  // "word" or "dev" are false whichever side fails to parse.
  const Case cases[] = {
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.2", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-beta", "1.0.0-1", true},
      {"1.2.3", "v1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {"1.10.0", "1.9.9", true},
      {"2.0.0", "1.99.99", true},
      {"word", "1.0.0", false},
      {"1.0.0", "word", false},
      {"1.0.0", "dev", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
  EXPECT_TRUE(IsRelease("v1.4.0"));
  EXPECT_FALSE(IsRelease("v1.4.0-rc.1"));
  EXPECT_FALSE(IsRelease("dev"));
}

}  // namespace
}  // namespace quillmoor::selfupdate
