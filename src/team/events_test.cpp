/*
 * Feeds hand-built events and tool calls through the two bounded in-memory logs and compares what
 * they keep with exact expectations. The event log tests append or load events, then read them
 * back as a list and as encoded JSON lines, so trimming, cleaning and byte-exact output are
 * checked together. The tap tests do the same for the tap list and its revision counter, and check
 * how a tool call becomes a tap.
 */
#include "team/events.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "team/test_util.h"

namespace quillmoor::team {
namespace {

// Takes the time from a fresh fake clock on each call, so events differ in nothing but the id.
Event delivery(int64_t id) {
  Event e;
  e.Kind = "delivery";
  e.ID = id;
  e.Time = base::Time::FromSysUTC(base::FakeClock().Now());
  e.State = "read";
  return e;
}

// One append more than the cap pushes out the oldest event: ids 1 to 2001 go in, 2 to 2001 stay.
TEST(EventLogTest, LineCap) {
  EventLog log;
  for (int i = 1; i <= 2001; ++i) log.Append(delivery(i));
  auto events = log.Events();
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.front().ID, 2);
  EXPECT_EQ(events.back().ID, 2001);
}

TEST(EventLogTest, ByteCap) {
  EventLog log;
  Event big = delivery(1);
  big.Kind = "wake";
  // Two lines of this size fit under the byte cap and three do not, so the third append drops id
  // 1.
  big.Line = std::string(100000, 'x');
  log.Append(big);
  big.ID = 2;
  log.Append(big);
  big.ID = 3;
  log.Append(big);
  auto events = log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, 2);
  EXPECT_LE(log.Encode().size(), kMaxEventBytes);

  Event huge = delivery(4);
  // The text alone fills the cap, so with its JSON keys the line can't fit even by itself. The log
  // drops the older events and this one too, and ends up empty.
  huge.Line = std::string(kMaxEventBytes, 'y');
  log.Append(huge);
  EXPECT_TRUE(log.Events().empty());
  EXPECT_EQ(log.Encode(), "");
}

TEST(EventLogTest, LoadCleansAndKeepsOrder) {
  // After the tab is removed 502 characters remain, and the prompt is cut to 160: "ab" and 158 of
  // the p's.
  std::string prompt = "a\tb" + std::string(500, 'p');
  std::string file =
      "\n"
      R"({"kind":"task","id":3,"time":"2023-11-14T22:13:20Z"})"
      "\n"
      R"({"kind":"message","id":0,"time":"2023-11-14T22:13:20Z"})"
      "\nnot json\n"
      R"({ "kind": "message", "id": 5, "time": "2023-11-14T22:13:20Z", "to": "b", "extra": 1 })"
      "\n"
      R"({"kind":"wake","id":6,"time":"2023-11-14T22:13:20Z","pane":"p","prompt":")" +
      prompt + R"("})" + "\n";
  // The tab in the file is written escaped, as the program writes it.
  file.replace(file.find('\t'), 1, "\\t");
  EventLog log;
  log.Load(file);
  auto events = log.Events();
  // The blank line, the "task" kind, the id 0 and the text that is not JSON are dropped. The ids 5
  // and 6 stay in file order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, 5);
  EXPECT_EQ(events[1].Prompt, "ab" + std::string(158, 'p'));
  // Encoding writes the known fields afresh, so the spaces and the "extra" key of the loaded line
  // are gone.
  EXPECT_EQ(log.Encode(),
            R"({"kind":"message","id":5,"time":"2023-11-14T22:13:20Z","to":"b"})"
            "\n"
            R"({"kind":"wake","id":6,"time":"2023-11-14T22:13:20Z","pane":"p","prompt":"ab)" +
                std::string(158, 'p') + "\"}\n");
}

TEST(EventLogTest, GoldenFileRoundTrips) {
  std::string golden = testing::Golden("team-events.jsonl");
  EventLog log;
  log.Load(golden);
  EXPECT_EQ(log.Encode(), golden);
  EXPECT_EQ(log.Events().size(), 5u);
  EXPECT_EQ(EventLog().Encode(), "");
}

TEST(TapLogTest, CleansAndCaps) {
  TapLog taps;
  Tap t;
  t.From = "a";
  t.To = "b";
  // "SendMessage" without its line break has 11 characters, so 53 of the x's fit in the limit of
  // 64.
  t.Tool = "Send\nMessage" + std::string(100, 'x');
  t.Understood = false;
  taps.Add(t);
  auto got = taps.Taps();
  ASSERT_EQ(got.size(), 1u);
  // A tap that was not understood loses its target, though the caller set one.
  EXPECT_EQ(got[0].To, "");
  EXPECT_EQ(got[0].Tool, "SendMessage" + std::string(53, 'x'));
  for (int i = 0; i < 200; ++i) {
    t.From = std::to_string(i);
    t.Understood = true;
    taps.Add(t);
  }
  got = taps.Taps();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().From, "0");
  EXPECT_EQ(got.front().To, "b");
  // The revision counts additions, not kept taps: 1 + 200 gives 201 while the list holds 200.
  EXPECT_EQ(taps.Rev(), 201u);
}

TEST(TapLogTest, TapOfSendMessageCall) {
  base::Time now;
  Tap tap;
  auto resolve = [](const std::string& who) { return who == "bob" ? "p-bob" : ""; };
  EXPECT_FALSE(TapOf(now, "p-a", "Bash", R"({"command":"ls"})", resolve, &tap));
  ASSERT_TRUE(TapOf(now, "p-a", "SendMessage", R"({"to":"bob","message":"hi"})", resolve, &tap));
  EXPECT_TRUE(tap.Understood);
  EXPECT_EQ(tap.To, "p-bob");
  // The resolver returns an empty string for "*". The call still gives a tap, but one marked as
  // not understood and without a target.
  ASSERT_TRUE(TapOf(now, "p-a", "SendMessage", R"({"to":"*","message":"hi"})", resolve, &tap));
  EXPECT_FALSE(tap.Understood);
  EXPECT_EQ(tap.To, "");
}

}  // namespace
}  // namespace quillmoor::team
