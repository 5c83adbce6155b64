/*
 * Checks how a conversation is found by id and how its last replies are put together. The tests
 * write small transcripts line by line into a temporary store, with chosen modification times, and
 * compare the replies read back. Further tests cover the edge of the tail that is read, the memory
 * used on a large file, and a stored sample home.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <utime.h>

#include <filesystem>

#include "base/fs.h"
#include "session/transcript/claude.h"
#include "session/transcript/internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

// Both arguments go into the JSON as they stand: content_json must be a complete JSON value, and
// extra must end with a comma when given.
std::string user(const std::string& content_json, const std::string& extra = "") {
  return R"({"type":"user",)" + extra + R"("message":{"role":"user","content":)" + content_json +
         "}}\n";
}
// The text is not escaped, so it must hold no quotes, backslashes or newlines.
std::string said(const std::string& text, const std::string& extra = "") {
  return R"({"type":"assistant",)" + extra +
         R"("message":{"role":"assistant","content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
// An assistant line with thinking and a tool call but no text, so it must add nothing to a reply.
const std::string kTools =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking",)"
    R"("thinking":"hmm"},{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})"
    "\n";
// Tool results are stored as user lines, which is why the type alone cannot mark a prompt.
const std::string kToolResult =
    user(R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])");

// Gives each test its own store under a temporary root; put() fills it and returns the file's
// path.
class Replies : public testing::Test {
 protected:
  std::string home() const { return state_.root() + "/claude"; }
  std::string put(const std::string& folder, const std::string& id, const std::string& text,
                  time_t mtime = 1000) {
    std::string path = state_.WriteFile("claude/projects/" + folder + "/" + id + ".jsonl", text);
    // Sets the time outright, so the choice between copies does not hang on how fast the files
    // were written.
    struct utimbuf t {
      mtime, mtime
    };
    utime(path.c_str(), &t);
    return path;
  }
  testsupport::TempState state_;
};

TEST_F(Replies, Turns) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"two lines of one turn", user(R"("go")") + said("A") + said("B"), {"A\n\nB"}},
      {"tool results do not split a turn",
       user(R"("go")") + said("A") + kToolResult + said("B"),
       {"A\n\nB"}},
      {"a turn of tools only says nothing",
       user(R"("one")") + said("first") + user(R"("two")") + kTools + kToolResult,
       {"first"}},
      {"injected text and blank prompts do not end a turn",
       user(R"("go")") + said("A") + user(R"("<system-reminder>x</system-reminder>")") +
           user(R"("   ")") + said("B"),
       {"A\n\nB"}},
      {"side chains and meta lines never count",
       user(R"("go")") + said("main") + said("side", R"("isSidechain":true,)") +
           user(R"("meta prompt")", R"("isMeta":true,)") + said("more"),
       {"main\n\nmore"}},
      {"newest first, the unfinished reply included",
       user(R"("1")") + said("one") + user(R"("2")") + said("two") + user(R"("3")") + said("three"),
       {"three", "two"}},
      {"a string content is trimmed",
       user(R"("go")") +
           R"({"type":"assistant","message":{"role":"assistant","content":"  plain  "}})"
           "\n",
       {"plain"}},
      {"undecodable lines and wrong types are passed over",
       user(R"("go")") + "not json\n" +
           R"({"type":"assistant","isSidechain":"yes"})"
           "\n" +
           said("kept"),
       {"kept"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, and so its own file: c0, c1 and so on.
    std::string id = "c" + std::to_string(k++);
    put("-p", id, c.text);
    // Asking for two replies also checks the limit: of one, two and three, only three and two come
    // back.
    EXPECT_EQ(claudeReplies(home(), id, 2), c.want) << c.name;
  }
}

TEST_F(Replies, PathsAndCounts) {
  // The copy in -b is newer but empty, so the older, filled one in -a must win. For "twice" both
  // have content, and the later time decides.
  put("-a", "dup", user(R"("x")") + said("full copy"), 1000);
  put("-b", "dup", "", 2000);
  put("-a", "twice", said("old"), 1000);
  put("-b", "twice", said("new"), 2000);
  EXPECT_EQ(claudePath(home(), "dup"), home() + "/projects/-a/dup.jsonl");
  EXPECT_EQ(claudePath(home(), "twice"), home() + "/projects/-b/twice.jsonl");
  EXPECT_EQ(claudeReplies(home(), "dup", 1), std::vector<std::string>{"full copy"});
  // Ids with separators, an empty id and one without a file all give an empty path and no replies.
  for (std::string bad : {"../x", "a/b", "a\\b", "", "missing"}) {
    EXPECT_EQ(claudePath(home(), bad), "") << bad;
    EXPECT_TRUE(claudeReplies(home(), bad, 3).empty()) << bad;
  }
  EXPECT_EQ(claudePath("", "dup"), "");
  EXPECT_TRUE(claudeReplies(home(), "dup", 0).empty());
  EXPECT_TRUE(claudeReplies(home(), "dup", -1).empty());
  agent::Spec spec;
  spec.ID = "claude";
  // Sends the same lookups through the agent's env, which shows that Path and Replies take their
  // folder from the spec.
  spec.Env = {"CLAUDE_CONFIG_DIR=" + home()};
  Claude reader;
  EXPECT_EQ(reader.Path(spec, "twice"), home() + "/projects/-b/twice.jsonl");
  EXPECT_EQ(reader.Replies(spec, "twice", 5), std::vector<std::string>{"new"});
}

// The last 4 MiB are read: a file of exactly that size whole, one byte more
// from its first byte with the first (partial) line thrown away.
TEST_F(Replies, TailBoundary) {
  const size_t kTailSize = 4 * 1024 * 1024;
  const std::string head = said("head");
  const std::string tail = said("tail");
  auto build = [&](size_t size) {
    std::string pad = R"({"type":"x","pad":")";
    std::string text = head + pad;
    // The 3 taken off are the closing quote, brace and newline added next, so the text comes out
    // at exactly the wanted size.
    text += std::string(size - text.size() - tail.size() - 3, 'p');
    text += "\"}\n" + tail;
    EXPECT_EQ(text.size(), size);
    return text;
  };
  put("-p", "exact", build(kTailSize));
  put("-p", "over", build(kTailSize + 1));
  // The padding line has a type that is neither user nor assistant, so it does not split the turn
  // and head and tail join. In the longer file the head line is the one thrown away.
  EXPECT_EQ(claudeReplies(home(), "exact", 1), std::vector<std::string>{"head\n\ntail"});
  EXPECT_EQ(claudeReplies(home(), "over", 1), std::vector<std::string>{"tail"});
}

// A 100 MB conversation is listed and its replies read without holding it.
TEST_F(Replies, LargeConversationInBoundedMemory) {
  // The cwd member ties the conversation to the folder that is listed below.
  std::string path = put("-big", "big", user(R"("start")", R"("cwd":"/big",)"));
  std::string chunk;
  const std::string line = said(std::string(1000, 'w'));
  while (chunk.size() < 4 * 1024 * 1024) chunk += line;
  // Each chunk is at least 4 MiB of whole lines, so 25 of them pass 100 MiB.
  const int chunks = 25;
  for (int i = 0; i < chunks; ++i) ASSERT_TRUE(base::AppendFile(path, chunk));
  ASSERT_TRUE(base::AppendFile(path, user(R"("last prompt")") + said("the end")));
  // The opening prompt, the lines of all chunks, then the last prompt and its reply. The division
  // is exact because a chunk holds only whole lines.
  const int64_t lines = 1 + chunks * static_cast<int64_t>(chunk.size() / line.size()) + 2;

  // ru_maxrss is a peak that never falls, so the difference shows how far the two readers pushed
  // it beyond anything before them.
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  auto list = claudeConversations(home(), "/big");
  auto replies = claudeReplies(home(), "big", 1);
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);

  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Messages, lines);
  EXPECT_EQ((*list)[0].Summary, "start");
  // The last prompt closes the long turn before it, so the newest reply is the short one alone.
  EXPECT_EQ(replies, std::vector<std::string>{"the end"});
  // The high-water mark of the process may rise by what the readers hold at
  // once (a 4 MiB tail, 256 KiB pieces) and, under AddressSanitizer, by the
  // freed memory it keeps in quarantine; reading the file whole would take
  // more than its 100 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 80 * 1024) << "KiB";
}

TEST_F(Replies, FixtureHome) {
  // Works on a copy, so the stored sample stays as it is.
  std::filesystem::copy(QM_TRANSCRIPT_TESTDATA "/home/.claude", home(),
                        std::filesystem::copy_options::recursive);
  EXPECT_EQ(claudeReplies(home(), "11111111-1111-4111-8111-111111111111", 5),
            (std::vector<std::string>{"Added health_test.go.",
                                      "I'll look at the router.\n\nAdded GET /healthz returning "
                                      "200."}));
  EXPECT_EQ(claudeReplies(home(), "22222222-2222-4222-8222-222222222222", 5),
            std::vector<std::string>{"It caches nothing; I'll fix that."});
  // This conversation yields no reply at all, which must come back as an empty list.
  EXPECT_TRUE(claudeReplies(home(), "33333333-3333-4333-8333-333333333333", 5).empty());
  EXPECT_EQ(transcriptCwd(home() + "/projects/-home-user-project/"
                                   "11111111-1111-4111-8111-111111111111.jsonl"),
            "/home/user/project");
}

}  // namespace
}  // namespace quillmoor::session::transcript
