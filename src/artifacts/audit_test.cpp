/*
 * Checks the audit log from the text up: how single strings are cleaned, how an event becomes
 * JSON, and then what reaches the disk. The disk tests use a temporary state directory and read
 * the files back, so modes, line counts and rotation are judged by the result and not by return
 * values alone.
 */
#include "artifacts/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::artifacts {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Covers both ways a string shrinks, by trimming and by the limit of 200. The escape character in
// the colour case becomes a space, which is then trimmed with the others, while the printable
// "[31m" after it stays.
TEST(Tidy, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"two\nlines\ttab", "two lines tab"},
      {"rtl\xe2\x80\x8f"
       "mark",
       "rtl mark"},
      {"sep\xe2\x80\xa8"
       "x\xe2\x80\xa9y",
       "sep x y"},
      {"  \x1b[31mred ", "[31mred"},
      {"zero\xe2\x80\x8bwidth", "zero width"},
      {"", ""},
      {std::string(300, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + " b", std::string(199, 'a')},
      {std::string(250, '\xc3'), ""},
  };
  // Undecodable bytes read as U+FFFD, each one a character.
  for (int i = 0; i < 200; ++i) cases[9].out += "\xef\xbf\xbd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(tidy(c.in), c.out);
  }
}

// The fraction of 250 ms must print as .25, without its trailing zero. The first event leaves the
// number fields at zero as well, so it shows that zeros are dropped like empty strings.
TEST(AuditLine, KeysInOrderEmptyOnesLeftOut) {
  AuditEvent e;
  e.time = TimePoint(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  e.event = "stop";
  EXPECT_EQ(auditLine(e), R"({"time":"2023-11-14T22:13:20.25Z","event":"stop"})");
  e.event = "denied";
  e.device = "dev1";
  e.deviceName = "Phone";
  e.kind = "recordings";
  e.pane = "p";
  e.name = "a.cast";
  e.bytes = 12;
  e.reason = "verify";
  e.suppressed = 3;
  EXPECT_EQ(auditLine(e),
            R"({"time":"2023-11-14T22:13:20.25Z","event":"denied","device":"dev1",)"
            R"("deviceName":"Phone","kind":"recordings","pane":"p","name":"a.cast","bytes":12,)"
            R"("reason":"verify","suppressed":3})");
}

TEST(AuditLog, FirstWriteMakesThePrivateFile) {
  testsupport::TempState state;
  AuditLog log;
  AuditEvent e;
  e.event = "connect";
  e.device = "dev1";
  // The line break becomes a space; the tab and U+200F at the end become spaces too and are
  // trimmed, which leaves "Bad Name".
  e.deviceName = "Bad\nName\t\xe2\x80\x8f";
  ASSERT_TRUE(log.write(e));
  std::string path = state.StateDir() + "/remote-artifacts.log";
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(state.StateDir())->st_mode & 0777, 0700u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // The closing brace and line break are part of the search, so this also proves that no further
  // key follows deviceName.
  EXPECT_NE(text->find(R"("event":"connect","device":"dev1","deviceName":"Bad Name"})"
                       "\n"),
            std::string::npos)
      << *text;
  // rfind from position 0 can match only at the very start of the text.
  EXPECT_EQ(text->rfind("{\"time\":\"", 0), 0u);
  e.event = "open";
  ASSERT_TRUE(log.write(e));
  auto both = base::ReadFile(path);
  ASSERT_TRUE(both);
  EXPECT_EQ(std::count(both->begin(), both->end(), '\n'), 2);
}

TEST(AuditLog, RotatesPastTheCap) {
  testsupport::TempState state;
  std::string dir = state.StateDir();
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  std::string path = dir + "/remote-artifacts.log";
  ASSERT_TRUE(base::WriteFile(path + ".2", "oldest\n", 0600));
  ASSERT_TRUE(base::WriteFile(path + ".1", "older\n", 0600));
  AuditEvent small;
  small.time = TimePoint(std::chrono::seconds(1'700'000'000));
  small.event = "off";
  small.device = "desk";
  // One more than the JSON, for the line break that write adds.
  const int64_t line = static_cast<int64_t>(auditLine(small).size()) + 1;
  // The filler and its line break come to the cap less one line, so the first write lands exactly
  // on 1,048,576 bytes and the second must rotate.
  ASSERT_TRUE(base::WriteFile(path, std::string(1'048'576 - line - 1, 'x') + "\n", 0600));
  AuditLog log;
  ASSERT_TRUE(log.write(small));  // exactly at the cap: no rotation yet
  EXPECT_EQ(base::Stat(path)->st_size, 1'048'576);
  EXPECT_EQ(*base::ReadFile(path + ".1"), "older\n");
  ASSERT_TRUE(log.write(small));
  // Each file has moved one place: "oldest" is gone, "older" is now .2, and the filled log is .1.
  EXPECT_EQ(*base::ReadFile(path + ".2"), "older\n");
  EXPECT_EQ(base::ReadFile(path + ".1")->substr(0, 10), std::string(10, 'x'));
  auto now = base::ReadFile(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(std::count(now->begin(), now->end(), '\n'), 1);
  EXPECT_NE(now->find("\"event\":\"off\""), std::string::npos);
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0600u);
}

// The folder callback's own error must come back unchanged, before anything is created on disk.
TEST(AuditLog, FolderErrorIsReturned) {
  AuditLog log([]() -> base::Result<std::string> {
    return base::Unexpected(base::Error::New("locate config dir: no home"));
  });
  AuditEvent e;
  e.event = "stop";
  auto r = log.write(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "locate config dir: no home");
}

}  // namespace
}  // namespace quillmoor::artifacts
