/*
 * Builds drawer messages from a hand-made view and parses them back to check the limits on entry
 * count, text length and total size, and the marks that tell a window what was left out.
 */
#include "server/structured_feed.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quillmoor::server {
namespace {

base::Json parse(const std::string& s) { return base::Json::parse(s); }

TEST(StructuredFeedTest, TheDrawerCarriesTheNewestEntriesWithinItsSize) {
  StructuredView v;
  v.Phase = "ready";
  v.Status = "waiting";
  v.Activity = "a\nb";
  v.Err = "bad\x01 thing";
  for (int i = 0; i < 60; ++i) {
    session::transcript::Entry e;
    e.ID = "e" + std::to_string(i + 1);
    e.Kind = "reply";
    // The last reply, e60, is longer than the 4096 bytes an entry's markdown may have.
    e.Markdown = i == 59 ? std::string(5000, 'x') : "hi";
    v.Entries.push_back(e);
  }
  // A short diff is enough to test that diffs are withheld and announced by hasDetail.
  session::transcript::Entry tool;
  tool.ID = "e61";
  tool.Kind = "tool";
  tool.Diff = "+x";
  v.Entries.push_back(tool);
  // The command of 600 characters exceeds the card's limit of 500 and so sets its clipped mark.
  v.Card = StructuredView::CardView{7,
                                    "12",
                                    "Run ls",
                                    "execute",
                                    "execute: Run ls",
                                    "",
                                    std::string(600, 'c'),
                                    {{"allow", "Allow", "allow_once"}}};
  const auto m = parse(BuildStructured("p1", v, "r1"));
  EXPECT_EQ(m["type"], "structured");
  EXPECT_EQ(m["req"], "r1");
  EXPECT_EQ(m["activity"], "a b");
  EXPECT_EQ(m["err"], "bad thing");
  ASSERT_EQ(m["entries"].size(), 50u);
  // 61 entries less the 50 sent leaves 11, so the list starts at e12 and e60 stands at index 48.
  EXPECT_EQ(m["older"], 11);
  EXPECT_EQ(m["entries"][0]["id"], "e12");
  const auto& big = m["entries"][48];
  EXPECT_EQ(big["markdown"].get<std::string>().size(), 4096u);
  EXPECT_EQ(big["hasDetail"], true);
  EXPECT_EQ(big["clipped"], true);
  EXPECT_FALSE(m["entries"][49].contains("diff"));
  EXPECT_EQ(m["entries"][49]["hasDetail"], true);
  EXPECT_EQ(m["card"]["command"].get<std::string>().size(), 500u);
  EXPECT_EQ(m["card"]["clipped"], true);
  EXPECT_EQ(m["card"]["options"][0]["id"], "allow");
  EXPECT_EQ(m["usage"], parse(R"({"used":0,"size":0})"));

  // Big entries are dropped from the oldest to keep the message in 128 KiB.
  for (auto& e : v.Entries) e.Markdown = std::string(4000, 'y');
  // At 4000 bytes no markdown is cut, but the 49 replies among the newest 50 entries alone need
  // 196000 bytes, so the size limit must drop some.
  const auto small = parse(BuildStructured("p1", v, ""));
  EXPECT_FALSE(small.contains("req"));
  EXPECT_LT(small.dump().size(), 131072u);
  // Each entry is either sent or counted as older, whichever limit left it out.
  EXPECT_EQ(small["older"].get<size_t>() + small["entries"].size(), v.Entries.size());
  EXPECT_EQ(small["entries"].back()["id"], "e61");
}

}  // namespace
}  // namespace quillmoor::server
