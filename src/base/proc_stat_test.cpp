/*
 * Checks the splitting on made-up lines, then the reading on the test's own process, whose ids are
 * known from system calls, and last the tick conversion against the rate the system reports.
 */
#include "base/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillmoor::base {
namespace {

TEST(ProcStatTest, SplitsLines) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21";
  struct Case {
    std::string line;
    bool ok;
    std::string name;
  } cases[] = {
      {"42 (sleep)" + tail, true, "sleep"}, {"42 (a) (b c) (d)" + tail, true, "a) (b c) (d"},
      {"42 ()" + tail, true, ""},           {" 42  (x y)  S", true, "x y"},
      {"42 sleep" + tail, false, ""},       {"42 )sleep(" + tail, false, ""},
  };
  for (const auto& c : cases) {
    auto f = SplitProcStat(c.line);
    ASSERT_EQ(f.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ((*f)[0], "42") << c.line;
    EXPECT_EQ((*f)[1], c.name) << c.line;
    EXPECT_EQ((*f)[2], "S") << c.line;
  }
}

TEST(ProcStatTest, ReadsThisProcess) {
  auto f = ReadProcStat(static_cast<int>(::getpid()));
  ASSERT_TRUE(f.has_value());
  // Index 23 is the highest field the header describes, so at least 24 must be there.
  ASSERT_GE(f->size(), 24u);
  EXPECT_EQ((*f)[0], std::to_string(::getpid()));
  EXPECT_EQ((*f)[3], std::to_string(::getppid()));
  EXPECT_FALSE(ReadProcStat(0).has_value());
}

TEST(ProcStatTest, TicksFollowTheSystemRate) {
  const int64_t rate = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(ClockTicksPerSecond(), rate);
  EXPECT_EQ(TicksToDuration(rate * 3), std::chrono::seconds(3));
  // Half a second exercises the remainder part of the conversion: at a rate of 100, 50 ticks leave
  // no whole second.
  EXPECT_EQ(TicksToDuration(rate / 2), std::chrono::milliseconds(500));
  EXPECT_EQ(TicksToDuration(0), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace quillmoor::base
