/*
 * Runs the load and save functions against real files in a temporary state directory and checks
 * both the bytes on disk and what a second store reads back. The fixture resets the store layer's
 * shared state around each test, because read failures and kept files are remembered there between
 * calls. The failure tests follow one path: a load fails, the old bytes must survive under another
 * name, and a later save must not destroy them.
 */
#include "team/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "store/store.h"
#include "team/test_util.h"
#include "testsupport/temp_state.h"

namespace quillmoor::team {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesTest : public ::testing::Test {
 protected:
  // The paths are asked for after the reset and shared by the tests. The fatal assertion stops a
  // test before it would use an unset path.
  void SetUp() override {
    testing::UseUTC();
    store::resetForTest();
    auto m = MessagesPath();
    auto e = EventsPath();
    ASSERT_TRUE(m && e);
    messages = *m;
    events = *e;
  }
  void TearDown() override {
    // The reader override is global, so it is removed here too, in case a test stops early while
    // its own is installed.
    store::SetStateReader(nullptr);
    store::resetForTest();
  }
  testsupport::TempState state;
  base::FakeClock clock;
  std::string messages, events;
};

TEST_F(FilesTest, WritesGoldenFilesPrivately) {
  Store s(&clock);
  EventLog log;
  // Hooked up before the store is filled, since the log learns of messages through this callback
  // alone.
  s.OnEvent([&log](const Event& e) { log.Append(e); });
  testing::FillGolden(s, clock);

  ASSERT_TRUE(SaveMessages(s, messages));
  ASSERT_TRUE(SaveEvents(log, events));
  EXPECT_EQ(slurp(messages), testing::Golden("messages.json"));
  EXPECT_EQ(slurp(events), testing::Golden("team-events.jsonl"));
  for (const auto& p : {messages, events}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask keeps the permission bits and leaves out the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat dir {};
  ASSERT_EQ(stat(state.StateDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  Store back(&clock);
  EventLog backLog;
  ASSERT_TRUE(LoadMessages(back, messages));
  ASSERT_TRUE(LoadEvents(backLog, events));
  EXPECT_EQ(back.List("p-b", true), s.List("p-b", true));
  EXPECT_EQ(backLog.Encode(), log.Encode());

  // Eight days on, the read message has aged out and the unread ones stay.
  base::FakeClock later(clock.Now() + 8 * 24h);
  // Loads the same file with a clock eight days ahead. The file is unchanged, so the difference in
  // the lists comes from the load time and the age of the messages.
  Store aged(&later);
  ASSERT_TRUE(LoadMessages(aged, messages));
  ASSERT_EQ(aged.List("p-b", true).size(), 1u);
  EXPECT_EQ(aged.List("p-b", true)[0].ID, 3);
  EXPECT_EQ(aged.List("p-a", true).size(), 1u);
}

TEST_F(FilesTest, MissingFilesAreEmpty) {
  Store s(&clock);
  EventLog log;
  EXPECT_TRUE(LoadMessages(s, messages));
  EXPECT_TRUE(LoadEvents(log, events));
  EXPECT_EQ(s.Rev(), 0u);
  // A missing file is not reported as one that was put aside.
  EXPECT_TRUE(store::TakeKept().empty());
}

TEST_F(FilesTest, UnreadableFileIsKeptAside) {
  std::string golden = testing::Golden("messages.json");
  ASSERT_TRUE(store::WriteAtomic(messages, golden));
  // Fakes the permission error instead of changing the file's mode, which would not stop a test
  // run as root.
  store::SetStateReader([](const std::string& path) -> base::Result<std::string> {
    return base::Unexpected(base::Error::Sys("open", path, EACCES));
  });
  Store s(&clock);
  auto loaded = LoadMessages(s, messages);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::HasPrefix(loaded.error().Text(), "read messages: "));
  // Reading works again from here, yet the save must still act on the failure noted during the
  // load.
  store::SetStateReader(nullptr);

  ASSERT_TRUE(s.Send(UserSender(), "p", "new"));
  ASSERT_TRUE(SaveMessages(s, messages));
  // The old bytes moved to the ".unread" name, while the original path holds the new snapshot.
  EXPECT_EQ(slurp(messages + ".unread"), golden);
  EXPECT_NE(slurp(messages), golden);
  auto kept = store::TakeKept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Path, messages + ".unread");
  EXPECT_EQ(kept[0].Why, store::KeptUnread);
}

TEST_F(FilesTest, DamagedFileIsSetAsideNotOverwritten) {
  // JSON that breaks off in the middle: it can be read but not decoded, so it takes the other path
  // than an unreadable file.
  ASSERT_TRUE(store::WriteAtomic(messages, "{\"boxes\": [1, 2"));
  Store s(&clock);
  EXPECT_FALSE(LoadMessages(s, messages));
  EXPECT_EQ(slurp(messages + ".damaged"), "{\"boxes\": [1, 2");
  // The damaged file is moved during the load itself, not at the next save.
  EXPECT_FALSE(fs::exists(messages));
  auto kept = store::TakeKept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Why, store::KeptDamaged);
  // The path is free by now, so this save creates a new file and leaves the copy alone.
  ASSERT_TRUE(SaveMessages(s, messages));
  EXPECT_EQ(slurp(messages + ".damaged"), "{\"boxes\": [1, 2");
}

}  // namespace
}  // namespace quillmoor::team
