/*
 * Checks OutputPace with fixed time points instead of a real clock, first each reason to send or
 * wait on its own, then a sequence of sends, typing and a restart.
 */
#include "server/output_pace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmoor::server {
namespace {

using namespace std::chrono_literals;
using Time = OutputPace::Time;

TEST(OutputPaceTest, GathersOnlyWhileOutputKeepsComing) {
  const Time t0 = Time(100s);
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> sent_ago;  // none: nothing sent yet
    bool full;
    int64_t typed;  // the count given to Due; the send saw 7
    std::optional<Time> want;
  };
  // The send is placed sent_ago before t0 with a typed count of 7. Sent 3 ms ago, the gathering
  // ends at t0 + 5 ms; sent 8 ms ago, it ends exactly at t0, which already counts as over.
  const Case cases[] = {
      {"the first output", std::nullopt, false, 7, std::nullopt},
      {"output during a burst", 3ms, false, 7, t0 - 3ms + OutputPace::kCoalesce},
      {"output right after a send", 0ms, false, 7, t0 + OutputPace::kCoalesce},
      {"output after a quiet spell", 8ms, false, 7, std::nullopt},
      {"a full frame", 3ms, true, 7, std::nullopt},
      {"the answer to typing", 3ms, false, 8, std::nullopt},
      {"the answer to several keys", 0ms, false, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    OutputPace pace;
    if (c.sent_ago) pace.Sent(t0 - *c.sent_ago, 7);
    EXPECT_EQ(pace.Due(t0, c.full, c.typed), c.want) << c.name;
  }
}

TEST(OutputPaceTest, TypingIsAnsweredOnceAndANewSubscriptionStartsAtOnce) {
  const Time t0 = Time(100s);
  OutputPace pace;
  pace.Sent(t0, 1);
  ASSERT_EQ(pace.Due(t0 + 1ms, false, 2), std::nullopt) << "the echo goes at once";
  pace.Sent(t0 + 1ms, 2);
  // What follows the echo is a burst again.
  EXPECT_EQ(pace.Due(t0 + 2ms, false, 2), t0 + 1ms + OutputPace::kCoalesce);
  pace.Restart();
  EXPECT_EQ(pace.Due(t0 + 2ms, false, 2), std::nullopt) << "a new subscription's first output goes at once";
}

}  // namespace
}  // namespace quillmoor::server
