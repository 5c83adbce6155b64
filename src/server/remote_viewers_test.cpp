/*
 * Drives both registers by direct calls, with socket serials and times made up by hand, so that no
 * test waits on a clock or a connection.
 */
#include "server/remote_viewers.h"

#include <gtest/gtest.h>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;

TEST(RemoteTermViewers, InsecureWhileAPlainSocketIsOpenAndGoneWithTheLast) {
  RemoteTermViewers v;
  v.Add("p", 1, "d1", true);
  v.Add("p", 2, "d2", false);
  v.Add("p", 3, "d1", true);
  EXPECT_EQ(v.Devices("p"), (std::vector<std::string>{"d1", "d2", "d1"}));
  EXPECT_TRUE(v.Insecure("p"));
  v.Remove("p", 2);
  EXPECT_FALSE(v.Insecure("p"));
  v.Remove("p", 1);
  v.Remove("p", 3);
  EXPECT_TRUE(v.Devices("p").empty());
  EXPECT_FALSE(v.Insecure("other"));
}

TEST(PaneUse, MarksOnlyMoveForwardAndOldOnesGoWhenAsked) {
  PaneUse u;
  const PaneUse::Time noon{std::chrono::hours(12)};
  u.Mark("p", noon);
  EXPECT_TRUE(u.Since("p", noon - 90s));
  // Asking from a time past the mark drops it, so the question that was true one line earlier is
  // false on the next; the order of these three lines matters.
  EXPECT_FALSE(u.Since("p", noon + 1s));
  EXPECT_FALSE(u.Since("p", noon - 90s));  // the mark went
  u.Mark("q", noon + 5s);
  u.Mark("q", noon);
  EXPECT_TRUE(u.Since("q", noon + 5s));
  u.Forget("q");
  EXPECT_FALSE(u.Since("q", noon - 1h));
}

}  // namespace
}  // namespace quillmoor::server
