/*
 * Checks how transcript entries are written as JSON lines, read back and turned into a
 * conversation. The first three tests work on single lines in memory: exact bytes out, then
 * tolerant reading of time forms and of member names in other letter case. The log test goes
 * through a real file in a temporary state directory, where two separately opened logs append
 * around damaged lines. The last test feeds entries straight to Messages and compares only roles
 * and texts.
 */
#include "chat/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testsupport/temp_state.h"

namespace quillmoor::chat {
namespace {

TEST(ChatTranscript, EntriesAreWrittenInTheirOrderWithTextAlways) {
  base::Time t;
  t.unix_sec = 1767225600;  // 2026-01-01T00:00:00Z
  t.nsec = 120'000'000;
  // The 120,000,000 ns come out as ".12", trailing zeros dropped, and an empty text is still
  // written while the other empty members are left out.
  EXPECT_EQ(MarshalEntry({.type = "clear", .ts = t}),
            R"({"type":"clear","ts":"2026-01-01T00:00:00.12Z","text":""})");
  EXPECT_EQ(
      MarshalEntry({.type = "assistant",
                    .ts = t,
                    .text = "a <b> & c",
                    .cwd = "/w",
                    .agent = "x",
                    .model = "m",
                    .in = 3,
                    .out = 4}),
      R"({"type":"assistant","ts":"2026-01-01T00:00:00.12Z","text":"a <b> & c","cwd":"/w","agent":"x","model":"m","in":3,"out":4})");
  EXPECT_EQ(
      MarshalEntry({.type = "tool", .ts = t, .text = "o", .tool = "grep", .call = "grep x"}),
      R"({"type":"tool","ts":"2026-01-01T00:00:00.12Z","text":"o","tool":"grep","call":"grep x"})");
}

TEST(ChatTranscript, TimesOfOlderWritersAreRead) {
  struct Case {
    const char* ts;
    int64_t unix_sec;
  } cases[] = {
      {R"("2026-01-01T00:00:00Z")", 1767225600},
      {R"("2026-01-01T01:00:00.5+01:00")", 1767225600},
      {R"("2026-01-01 00:00:00")", 1767225600},
      {"1767225600", 1767225600},
      {"1767225600000", 1767225600},
  };
  // The values are spliced in as raw JSON, so the strings carry their own quotes. 01:00:00.5+01:00
  // is midnight UTC plus half a second, which unix_sec leaves out; 1767225600000 is above 10^11
  // and so counts as milliseconds.
  for (const auto& c : cases) {
    auto e = UnmarshalEntry(std::string(R"({"type":"user","ts":)") + c.ts + "}");
    ASSERT_TRUE(e.has_value()) << c.ts;
    EXPECT_EQ(e->ts.unix_sec, c.unix_sec) << c.ts;
  }
  // An unreadable time costs the entry its ts, not the entry itself.
  auto bad = UnmarshalEntry(R"({"type":"user","ts":"yesterday"})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->ts.IsZero());
}

TEST(ChatTranscript, MembersAreReadWithoutRegardToCase) {
  auto e = UnmarshalEntry(
      R"({"Type":"assistant","TS":"2026-01-01T00:00:00Z","Text":"hi","MODEL":"m","In":3,"OUT":4})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, "assistant");
  EXPECT_EQ(e->ts.unix_sec, 1767225600);
  EXPECT_EQ(e->text, "hi");
  EXPECT_EQ(e->model, "m");
  EXPECT_EQ(e->in, 3);
  EXPECT_EQ(e->out, 4);
}

TEST(ChatTranscript, ALogAppendsToItsSessionsFileAndTheTailSkipsWhatIsNotAnEntry) {
  testsupport::TempState state;
  const std::string dir = state.root() + "/chats";
  {
    auto log = OpenLog(dir, "s1", "/work");
    ASSERT_TRUE(log.has_value());
    (*log)->agent = "anthropic";
    ASSERT_TRUE((*log)->Append({.type = "user", .text = "one"}).has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ofstream f(dir + "/s1.jsonl", std::ios::app);
    // Four lines to pass over: one of 9 MiB, one that is not JSON, an object without a type, and
    // an empty one.
    f << std::string(9 << 20, 'x') << "\nnot json\n{\"text\":\"no type\"}\n\n";
  }
  {
    // Opening the same session again must append; truncating here would lose "one" and fail the
    // count below.
    auto log = OpenLog(dir, "s1", "/work");
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE((*log)->Append({.type = "assistant", .text = "two"}).has_value());
  }
  auto entries = readTail(dir + "/s1.jsonl", kWholeFile);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].agent, "anthropic");
  EXPECT_EQ((*entries)[0].cwd, "/work");
  EXPECT_EQ((*entries)[1].text, "two");
  // The last bytes only: the partial line before them is skipped.
  auto tail = readTail(dir + "/s1.jsonl", 200);
  // The "two" line and the three short lines before it take well under 200 bytes, so the read
  // starts inside the 9 MiB line and drops the rest of it.
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ((*tail)[0].text, "two");
}

TEST(ChatTranscript, TheConversationIsRebuiltWithoutToolCalls) {
  using V = std::vector<Entry>;
  // Flattens messages to role and text pairs, which compare with ==.
  auto rebuilt = [](const V& v) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : Messages(v)) out.emplace_back(m.role, m.text);
    return out;
  };
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rebuilt({{.type = "user", .text = "a"},
                     {.type = "tool", .text = "x"},
                     {.type = "tool", .text = "y"},
                     {.type = "assistant", .text = "b"},
                     {.type = "clear"},
                     {.type = "user", .text = "last"}}),
            (R{{"user", "last"}}));
  EXPECT_EQ(rebuilt({{.type = "user", .text = "a"},
                     {.type = "tool", .text = "out", .tool = "grep", .call = "grep x"}}),
            (R{{"user", "a\n\n[grep x]\nout"}}));
  EXPECT_EQ(rebuilt({{.type = "assistant", .text = "one"}, {.type = "assistant", .text = "two"}}),
            (R{{"assistant", "one\n\ntwo"}}));
  // A blank prompt and an entry of unknown type leave no message at all.
  EXPECT_EQ(rebuilt({{.type = "user", .text = "  "}, {.type = "other", .text = "z"}}), R{});
}

}  // namespace
}  // namespace quillmoor::chat
