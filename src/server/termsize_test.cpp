#include "server/termsize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;
using Size = std::pair<int, int>;

TEST(ViewerSizesTest, SmallestUntilUsedThenLastUsed) {
  ViewerSizes v;
  v.set("p", 1, 120, 40);
  v.set("p", 2, 80, 50);
  EXPECT_EQ(v.size("p"), Size(80, 40));  // columns and rows taken separately
  EXPECT_TRUE(v.touch("p", 1));
  EXPECT_EQ(v.size("p"), Size(120, 40));
  EXPECT_FALSE(v.touch("p", 1));  // already the last used
  EXPECT_TRUE(v.touch("p", 2));
  EXPECT_EQ(v.size("p"), Size(80, 50));
  // Closing the owner hands the size to the window used before it.
  EXPECT_TRUE(v.drop("p", 2));
  EXPECT_EQ(v.size("p"), Size(120, 40));
  EXPECT_FALSE(v.drop("p", 1));  // the last one
  EXPECT_EQ(v.size("p"), Size(0, 0));
  EXPECT_FALSE(v.drop("p", 1));
}

TEST(ViewerSizesTest, Bounds) {
  struct Case {
    int cols, rows;
    Size want;
  };
  const std::vector<Case> cases = {
      {10, 3, {0, 0}},        {19, 40, {0, 0}},       {80, 4, {0, 0}},  {20, 5, {20, 5}},
      {900, 300, {500, 200}}, {500, 200, {500, 200}}, {-1, 40, {0, 0}},
  };
  for (const auto& c : cases) {
    ViewerSizes v;
    v.set("p", 1, c.cols, c.rows);
    EXPECT_EQ(v.size("p"), c.want) << c.cols << "x" << c.rows;
    EXPECT_EQ(v.sized("p", 1), c.want.first > 0) << c.cols << "x" << c.rows;
  }
}

TEST(ViewerSizesTest, UsedWithoutSizeDecidesOnceSized) {
  ViewerSizes v;
  v.set("p", 1, 100, 30);
  EXPECT_FALSE(v.touch("p", 2));  // used, but no size: not the owner
  EXPECT_EQ(v.size("p"), Size(100, 30));
  EXPECT_FALSE(v.sized("p", 2));
  v.set("p", 2, 60, 20);
  EXPECT_EQ(v.size("p"), Size(60, 20));  // its use counts from when it reported
  auto snap = v.snapshot("p");
  EXPECT_EQ(snap.sizes, (std::vector<Size>{{100, 30}, {60, 20}}));
  EXPECT_EQ(snap.last_used, 2u);
}

TEST(SizeNotesTest, LogsOnceAMinuteAndNeverTheSameLineTwice) {
  base::FakeClock clock;
  std::vector<std::string> lines;
  SizeNotes notes(clock, [&](std::string l) { lines.push_back(std::move(l)); });
  ViewerSizes v;
  const std::string pane = "0123456789abcdef";
  v.set(pane, 3, 120, 40);
  v.set(pane, 7, 80, 24);
  v.touch(pane, 3);
  notes.note(pane, v.snapshot(pane), 120, 40);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "pane 01234567: 2 windows measured [[120 40] [80 24]], last used window 3, pty set to "
            "120x40; the others show it at their own size until told");
  v.touch(pane, 7);
  clock.Advance(30s);
  notes.note(pane, v.snapshot(pane), 80, 24);  // a different line within the minute
  EXPECT_EQ(lines.size(), 1u);
  clock.Advance(31s);
  notes.note(pane, v.snapshot(pane), 80, 24);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("last used window 7, pty set to 80x24"), std::string::npos);
  clock.Advance(10min);
  notes.note(pane, v.snapshot(pane), 80, 24);  // the same line, however much later
  EXPECT_EQ(lines.size(), 2u);
  // Agreement forgets the note, so the next disagreement is logged at once.
  v.set(pane, 3, 80, 24);
  notes.note(pane, v.snapshot(pane), 80, 24);
  v.set(pane, 3, 100, 24);
  notes.note(pane, v.snapshot(pane), 80, 24);
  EXPECT_EQ(lines.size(), 3u);
  // One sized window never disagrees.
  ViewerSizes one;
  one.set("q", 1, 100, 30);
  notes.note("q", one.snapshot("q"), 80, 24);
  EXPECT_EQ(lines.size(), 3u);
}

struct Written {
  bool binary;
  std::string data;
};

TEST(SizeFeedTest, SizeFramesBeforeTheBytesTheyPrecede) {
  // Resized once before the replayed bytes begin and once within them.
  std::vector<session::SizeMark> marks = {{1, 0, 80, 24}, {2, 50, 100, 30}, {3, 120, 90, 20}};
  auto signal = std::make_shared<base::Signal>();
  SizeFeed feed(
      [&](int64_t after) {
        std::vector<session::SizeMark> out;
        for (const auto& m : marks) {
          if (m.Seq > after) out.push_back(m);
        }
        return std::pair{out, signal};
      },
      100);
  std::vector<Written> got;
  auto w = [&](bool binary, std::string data) {
    got.push_back({binary, std::move(data)});
    return true;
  };
  ASSERT_TRUE(feed.due(w));
  ASSERT_TRUE(feed.send(std::string(50, 'x'), 64, w));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, R"({"size":{"cols":100,"rows":30}})");  // only the newest in effect
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(got[1].data, std::string(20, 'x'));
  EXPECT_EQ(got[2].data, R"({"size":{"cols":90,"rows":20}})");
  EXPECT_EQ(got[3].data, std::string(30, 'x'));
  EXPECT_EQ(feed.pos(), 150);

  // A mark recorded later is fetched once its signal fires.
  marks.push_back({4, 150, 70, 22});
  auto old = signal;
  signal = std::make_shared<base::Signal>();
  old->Fire();
  got.clear();
  ASSERT_TRUE(feed.due(w));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, R"({"size":{"cols":70,"rows":22}})");
}

TEST(SizeFeedTest, FramesHonourTheLimit) {
  std::vector<size_t> sizes;
  auto w = [&](bool, std::string data) {
    sizes.push_back(data.size());
    return true;
  };
  ASSERT_TRUE(WriteChunked(std::string(150, 'a'), 64, w));
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 22}));
  sizes.clear();
  ASSERT_TRUE(WriteChunked("", 64, w));
  EXPECT_TRUE(sizes.empty());
}

}  // namespace
}  // namespace quillmoor::server
