/*
 * Drives a message store through its public calls on a fake clock and checks the results, error
 * texts, ids and how often the two callbacks fire. The fixture hooks both callbacks, so a test
 * that counts changes or events first clears what its own setup sends added. The load tests build
 * file text with small JSON helpers whose times are relative to the fake clock, so message ages do
 * not depend on the day the tests run. Where the next id matters, a probe message is sent and its
 * id compared.
 */
#include "team/messages.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "team/test_util.h"

namespace quillmoor::team {
namespace {

using namespace std::chrono_literals;

// All three arguments are strings, so a swapped order still compiles; it is pane, role, name.
Sender agent(const std::string& pane, const std::string& role, const std::string& name) {
  Sender s;
  s.Pane = pane;
  s.Role = role;
  s.Name = name;
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before times are formatted, because the golden texts are in UTC.
    testing::UseUTC();
    store.OnChange([this] { ++changes; });
    store.OnEvent([this](const Event& e) { events.push_back(e); });
  }
  // Declared before the store, which takes its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  base::FakeClock clock;
  Store store{&clock};
  int changes = 0;
  std::vector<Event> events;
};

// The limit applies to the trimmed text. The second case is 8197 bytes as sent, loses 3 in front
// and 2 behind, and passes at exactly 8192. Text that trims to nothing is refused like an empty
// one.
TEST_F(StoreTest, SizeLimits) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {std::string(8192, 'x'), ""},
      {"  \n" + std::string(8192, 'x') + " \t", ""},
      {std::string(8193, 'x'),
       "the message is 8193 bytes and the limit is 8192; write it to a file and send the path "
       "instead"},
      {" \n\t ", "the message is empty"},
      {"", "the message is empty"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a refused send can be shown to leave the revision alone.
    uint64_t rev = store.Rev();
    auto m = store.Send(agent("a", "", "alpha"), "b", c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->Text.size(), 8192u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.err);
      EXPECT_EQ(store.Rev(), rev);
    }
  }
  // Two of the five cases are accepted; the three refusals must leave neither a message nor an
  // event.
  EXPECT_EQ(store.List("b", true).size(), 2u);
  EXPECT_EQ(events.size(), 2u);
}

// A full inbox makes room only by giving up read mail. With 100 unread messages the next send
// fails; once some are read, one send replaces one message and the size stays at 100.
TEST_F(StoreTest, FullInboxDropsOldestReadOrRefuses) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.Send(UserSender(), "b", fmt::format("m{}", i)));
  auto refused = store.Send(UserSender(), "b", "one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the inbox of that pane is full with 100 unread messages; it has to read some first");
  // The refusal used no id.
  ASSERT_TRUE(store.Read("b", 5));
  // Two messages are read so that dropping the oldest read one can be told from dropping all read
  // ones: 5 must go and 9 must stay.
  ASSERT_TRUE(store.Read("b", 9));
  auto m = store.Send(UserSender(), "b", "room now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 101);
  auto box = store.List("b", true);
  ASSERT_EQ(box.size(), 100u);
  std::vector<int64_t> ids;
  for (const auto& x : box) ids.push_back(x.ID);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 9), 1);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.back(), 101);
}

// One counter numbers the messages of all inboxes. Messages merges the inboxes by id, not in the
// order the panes are given, and a pane named twice contributes twice, hence 1, 2, 2.
TEST_F(StoreTest, IdsRunAcrossInboxes) {
  auto a = store.Send(UserSender(), "x", "one");
  auto b = store.Send(UserSender(), "y", "two");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(b->ID, 2);
  auto all = store.Messages({"y", "x", "y"});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, 1);
  EXPECT_EQ(all[1].ID, 2);
  EXPECT_EQ(all[2].ID, 2);
}

// Reading is idempotent: a second read succeeds but keeps the first read time and fires neither
// callback. The clock moves between the reads, so a renewed stamp would show as a 3 second
// difference.
TEST_F(StoreTest, ReadTwiceChangesOnce) {
  ASSERT_TRUE(store.Send(UserSender(), "b", "hi"));
  events.clear();
  changes = 0;
  clock.Advance(3s);
  auto first = store.Read("b", 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Read);
  EXPECT_EQ(first->ReadAt, base::Time::FromSys(clock.Now()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "delivery");
  EXPECT_EQ(events[0].State, "read");
  EXPECT_EQ(changes, 1);
  clock.Advance(3s);
  auto second = store.Read("b", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ReadAt, first->ReadAt);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(changes, 1);
  auto missing = store.Read("b", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "no message #7 in your inbox; `quillmoor inbox -all` lists what is there");
  // The same unknown id gets a different error text here, without the command hint that Read
  // gives.
  auto unseen = store.MarkSeen("b", 7);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().Text(), "no message #7 in that inbox");
}

// Of the ids 1, 2, 3 and 99, message 2 is already stamped and 99 does not exist, so only 1 and 3
// produce events. The batch counts as a single change, and a batch that stamps nothing counts as
// none.
TEST_F(StoreTest, MarkStampsOnlyUnstamped) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Send(UserSender(), "b", "m"));
  store.MarkNotified("b", {2});
  events.clear();
  changes = 0;
  clock.Advance(1s);
  store.MarkNotified("b", {1, 2, 3, 99});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, 1);
  EXPECT_EQ(events[1].ID, 3);
  EXPECT_EQ(events[0].State, "notified");
  EXPECT_EQ(changes, 1);
  store.MarkNotified("b", {1, 2, 3});
  EXPECT_EQ(changes, 1);
  // Message 3 is already notified; the later stage has to win in Delivery, while message 1 stays
  // at notified.
  store.MarkWoken("b", {3});
  EXPECT_EQ(store.List("b", true)[2].Delivery(), "woken");
  EXPECT_EQ(store.List("b", true)[0].Delivery(), "notified");
}

// Message 2 is newer but read, so the newest unread id is 1. A pane without mail answers 0, which
// is below the first id handed out, and forgetting such a pane is not a change.
TEST_F(StoreTest, ForgetAndNewestUnread) {
  store.Forget("nobody");
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(store.Send(UserSender(), "b", "older"));
  ASSERT_TRUE(store.Send(UserSender(), "b", "newer"));
  ASSERT_TRUE(store.Read("b", 2));
  EXPECT_EQ(store.NewestUnread("b"), 1);
  EXPECT_EQ(store.NewestUnread("c"), 0);
  EXPECT_EQ(store.Unread("b"), 1);
  EXPECT_EQ(store.Unread("c"), 0);
  changes = 0;
  store.Forget("b");
  EXPECT_EQ(changes, 1);
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap);
  // The next id stays at 3 although both messages are gone, so forgetting a pane does not make its
  // ids available again.
  EXPECT_EQ(*snap, "{\n  \"version\": 1,\n  \"next\": 3,\n  \"boxes\": {}\n}");
}

// The callbacks call List and Snapshot, which would hang if the store kept a non-recursive lock
// while calling out. The message must already be in the inbox when its event arrives, and the
// event comes before the change.
TEST_F(StoreTest, CallbacksMayCallBackIn) {
  std::vector<std::string> order;
  store.OnEvent([&](const Event& e) {
    order.push_back("event " + e.Kind);
    EXPECT_EQ(store.List("b", true).size(), 1u);
  });
  store.OnChange([&] {
    order.push_back("change");
    auto snap = store.Snapshot();
    EXPECT_TRUE(snap);
  });
  ASSERT_TRUE(store.Send(UserSender(), "b", "hi"));
  EXPECT_EQ(order, (std::vector<std::string>{"event message", "change"}));
}

// Four threads send 25 messages each, every thread to its own pane. Only one pane holds message 1,
// so among all the reads just one succeeds for the first time; that is the extra 1 in both totals.
TEST_F(StoreTest, ConcurrentSendersGetDistinctIds) {
  std::atomic<int> changed{0}, emitted{0};
  store.OnChange([&] { ++changed; });
  store.OnEvent([&](const Event&) { ++emitted; });
  {
    // The block ends the life of the threads: jthread joins when destroyed, so the checks below
    // run after the last send.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([this, t] {
        for (int i = 0; i < 25; ++i) {
          ASSERT_TRUE(store.Send(UserSender(), fmt::format("p{}", t), "m"));
          store.Read(fmt::format("p{}", t), 1);
        }
      });
    }
  }
  auto all = store.Messages({"p0", "p1", "p2", "p3"});
  ASSERT_EQ(all.size(), 100u);
  // Sorted ids that equal 1 to 100 show both that none was given twice and that none was skipped.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ(changed, 100 + 1);
  EXPECT_EQ(emitted, 100 + 1);
}

TEST_F(StoreTest, SnapshotIsGoldenAndLoadsBack) {
  testing::FillGolden(store, clock);
  auto snap = store.Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, testing::Golden("messages.json"));

  // Starts at the same instant as the first clock, so loading drops nothing because of age.
  base::FakeClock later(clock.Now());
  Store back(&later);
  ASSERT_TRUE(back.Load(*snap));
  EXPECT_EQ(back.List("p-b", true), store.List("p-b", true));
  EXPECT_EQ(back.List("p-a", true), store.List("p-a", true));
  auto again = back.Snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *snap);
  EXPECT_TRUE(back.List("p-a", true)[0].System());
  // The message was sent after steps of 1.5 and 2 seconds, so its time lies 3.5 seconds after the
  // clock's start at 22:13:20.
  EXPECT_EQ(MessageJSON(back.List("p-b", true)[1]),
            R"({"id":3,"from":{"name":"the user","user":true},"to":"p-b",)"
            R"("time":"2023-11-14T22:13:23.5Z","text":"hi"})");
  EXPECT_EQ(back.List("p-b", true)[0].FromLabel(), "alpha (worker)");
  EXPECT_EQ(back.List("p-b", true)[1].FromLabel(), "the user (at the window)");
}

// Writes one inbox under the key pane. The messages carry their own recipient, so a test can file
// one in the wrong inbox. Doubled braces are how fmt writes a literal brace.
std::string fileWith(int64_t next, const std::vector<std::string>& messages,
                     const std::string& pane = "p") {
  return fmt::format(R"({{"version":1,"next":{},"boxes":{{"{}":[{}]}}}})", next, pane,
                     base::Join(messages, ","));
}

// The text is inserted without JSON escaping, so callers must pass text that needs none. The read
// flag is left out when false.
std::string msg(int64_t id, const std::string& to, const std::string& time, bool read = false,
                const std::string& text = "t") {
  return fmt::format(R"({{"id":{},"from":{{"name":"n"}},"to":"{}","time":"{}","text":"{}"{}}})", id,
                     to, time, text, read ? R"(,"read":true)" : "");
}

std::string ago(base::Clock& clock, std::chrono::seconds d) {
  return base::FormatRFC3339(base::Time::FromSys(clock.Now() - d));
}

// Read mail 8 days old is dropped, unread mail lasts 29 days but not 31, and a damaged message is
// dropped without losing its neighbours. The next id is the larger of the file's own and one past
// the highest id: 0 with message 41 gives 42, while 100 stays 100.
TEST_F(StoreTest, LoadAgesAndDropsDamaged) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<int64_t> kept;
    int64_t next;
  } cases[] = {
      {"next from ids", fileWith(0, {msg(41, "p", ago(clock, 1h))}), {41}, 42},
      {"next kept", fileWith(100, {msg(41, "p", ago(clock, 1h))}), {41}, 100},
      {"read 8 days ago dropped", fileWith(5, {msg(1, "p", ago(clock, 8 * 24h), true)}), {}, 5},
      {"unread 29 days kept", fileWith(5, {msg(1, "p", ago(clock, 29 * 24h))}), {1}, 5},
      {"31 days dropped", fileWith(5, {msg(1, "p", ago(clock, 31 * 24h))}), {}, 5},
      {"wrong inbox, id 0, too long",
       fileWith(9, {msg(1, "q", ago(clock, 1h)), msg(0, "p", ago(clock, 1h)),
                    msg(2, "p", ago(clock, 1h), false, std::string(8193, 'x')),
                    msg(3, "p", ago(clock, 1h))}),
       {3},
       9},
  };
  for (const auto& c : cases) {
    Store s(&clock);
    ASSERT_TRUE(s.Load(c.file)) << c.name;
    std::vector<int64_t> ids;
    for (const auto& m : s.List("p", true)) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.kept) << c.name;
    // Sent to another pane, so it reveals the next id without touching the inbox under test.
    auto m = s.Send(UserSender(), "z", "probe");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, c.next) << c.name;
  }
}

// Of 150 messages the last 100 remain, so the first is 51. Loading fires no callbacks, and a
// failed load leaves the earlier contents in place.
TEST_F(StoreTest, LoadKeepsLastHundredAndRejectsGarbage) {
  std::vector<std::string> msgs;
  for (int i = 1; i <= 150; ++i) msgs.push_back(msg(i, "p", ago(clock, 1h)));
  ASSERT_TRUE(store.Load(fileWith(1, msgs)));
  auto box = store.List("p", true);
  ASSERT_EQ(box.size(), 100u);
  EXPECT_EQ(box.front().ID, 51);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(store.Load("not json"));
  EXPECT_FALSE(store.Load(R"({"boxes":{"p":[{"id":"x"}]}})"));
  EXPECT_EQ(store.List("p", true).size(), 100u);
}

// Ids are counted up from the file's: one at the last id could not give the
// next message an id, so such a file is refused (and so set aside) whole.
TEST_F(StoreTest, AFileAtTheLastIdIsRefused) {
  const int64_t last = std::numeric_limits<int64_t>::max();
  for (const std::string& file :
       {fileWith(1, {msg(last, "p", ago(clock, 1h))}),
        fileWith(last, {msg(3, "p", ago(clock, 1h))}), fileWith(last, {})}) {
    Store s(&clock);
    EXPECT_FALSE(s.Load(file)) << file;
    EXPECT_TRUE(s.List("p", true).empty());
  }
  // The highest id that still loads: message last - 2 makes the next id last - 1. The probe takes
  // that, and the send after it is refused, so the last id itself is not handed out.
  Store s(&clock);
  ASSERT_TRUE(s.Load(fileWith(1, {msg(last - 2, "p", ago(clock, 1h))})));
  auto m = s.Send(UserSender(), "z", "probe");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, last - 1);
  auto none = s.Send(UserSender(), "z", "probe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no message id is left to give this message");
}

}  // namespace
}  // namespace quillmoor::team
