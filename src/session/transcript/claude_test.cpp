/*
 * Checks how conversations are found, ordered and summarised from the transcripts in a Claude Code
 * home. The first tests feed plain values to the helpers that make slugs, clean prompts, compare
 * directories and read names and lines. The rest write transcripts into a temporary home through
 * the Listing fixture and pass a directory to claudeConversations. File times are set by hand,
 * because the listing puts the newest first and picks the newer of two copies.
 */
#include "session/transcript/claude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/fs.h"
#include "session/transcript/internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

// Characters other than letters and digits become dashes here. The long path shows the cut:
// "-data-" and 194 letters make 200 units, and a suffix follows. An invalid byte counts as one
// unit, so "/x/\xFF" ends in two dashes.
TEST(ProjectSlug, Table) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/ana/src/app", "-home-ana-src-app"},
      {"/home/ana/my.proj_b", "-home-ana-my-proj-b"},
      {"/data/" + std::string(250, 'a'), "-data-" + std::string(194, 'a') + "-jdek9i"},
      // One unit per UTF-16 unit: é is one, an emoji two.
      {"/x/é", "-x--"},
      {"/x/\xF0\x9F\x98\x80", "-x---"},
      {"/x/\xFF", "-x--"},
  };
  for (const auto& c : cases) EXPECT_EQ(projectSlug(c.path), c.want) << c.path;
}

// Whitespace, the no-break space included, is folded before the text is cut at 160 characters. The
// cut is not trimmed: 159 letters and " y z" keep the space at place 160, and the ellipsis comes
// after it. An empty result means the text does not count as a prompt.
TEST(FirstPrompt, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fix   the\n\tbug  ", "fix the bug"},
      {"", ""},
      {" \n ", ""},
      {"<command-name>/clear</command-name>", ""},
      {"  <system-reminder>x", ""},
      {"Caveat: the messages below", ""},
      {"caveat: lower case is a prompt", "caveat: lower case is a prompt"},
      {"This session is being continued from a previous conversation that ran out", ""},
      {std::string(160, 'x'), std::string(160, 'x')},
      {std::string(200, 'x'), std::string(160, 'x') + "…"},
      {std::string(159, 'x') + " y z", std::string(159, 'x') + " …"},
      {"a\u00a0\u00a0b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstPrompt(c.in), c.want) << c.in;
}

// Paths are compared as text, with "." and ".." worked out on paper, so the directories need not
// exist. Letter case matters.
TEST(SameDir, CleansLexically) {
  EXPECT_TRUE(sameDir("/a/b/", "/a/b"));
  EXPECT_TRUE(sameDir("/a//b/./c/..", "/a/b"));
  EXPECT_FALSE(sameDir("/a/B", "/a/b"));
}

// An empty result marks a name that is not a transcript's. A dot within the stem is enough for
// that, as in "a.b.jsonl".
TEST(TranscriptID, Names) {
  EXPECT_EQ(transcriptID("abc-1.jsonl"), "abc-1");
  EXPECT_EQ(transcriptID(".jsonl"), "");
  EXPECT_EQ(transcriptID("a.b.jsonl"), "");
  EXPECT_EQ(transcriptID("abc.json"), "");
}

TEST(CountingReader, FindsAPatternSplitAcrossReads) {
  // A source that hands out a few bytes at a time.
  class Trickle : public ByteSource {
   public:
    Trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
    ssize_t Read(char* buf, size_t n) override {
      // Gives out the least of what was asked for, the step and what is left. At the end that is
      // 0, which tells the reader that the input is over.
      n = std::min({n, step_, s_.size() - at_});
      std::memcpy(buf, s_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }

   private:
    std::string s_;
    size_t step_, at_ = 0;
  };
  const std::string mark = R"("type":"custom-title")";
  const std::string text = "x\n" + mark + "\nyy\n" + mark + "z";
  // The mark is 21 bytes long, so steps up to 20 split it between reads, while 64 can hand out the
  // 49 bytes at once. The position wanted is that of the last mark, 27.
  for (size_t step : {1, 3, 7, 20, 64}) {
    Trickle t(text, step);
    CountingReader c(t, mark);
    drain(c);
    EXPECT_EQ(c.markAt(), static_cast<int64_t>(text.rfind(mark))) << step;
    EXPECT_EQ(c.newlines(), 3);
    EXPECT_EQ(c.last(), 'z');
  }
}

TEST(LineReader, PassesOverLongLines) {
  std::string text = "a\n" + std::string(kMaxLine + 5, 'x') + "\nb";
  StringSource src(text);
  auto r = newTranscriptReader(src);
  std::string_view line;
  std::vector<std::string> got;
  while (r->next(&line)) got.emplace_back(line);
  // A line over the limit comes back empty instead of vanishing, so callers that count lines stay
  // right. Other lines keep their newline, and the last one may lack it.
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "", "b"}));
}

// A Claude Code home in a temporary folder.
class Listing : public testing::Test {
 protected:
  std::string home() const { return state_.root() + "/claude"; }
  // The folder is given as it stands, not derived from a directory, so a test can put a transcript
  // where its slug would not lead.
  std::string put(const std::string& folder, const std::string& id, const std::string& text,
                  time_t mtime = 1000) {
    std::string path = state_.WriteFile("claude/projects/" + folder + "/" + id + ".jsonl", text);
    touch(path, mtime);
    return path;
  }
  static void touch(const std::string& path, time_t mtime) {
    struct utimbuf t {
      mtime, mtime
    };
    utime(path.c_str(), &t);
  }
  // The text goes into the JSON unescaped, so it must hold no quotes or backslashes. An empty cwd
  // leaves the key out.
  static std::string user(const std::string& text, const std::string& cwd = "") {
    std::string l = R"({"type":"user",)";
    if (!cwd.empty()) l += R"("cwd":")" + cwd + "\",";
    return l + R"("message":{"role":"user","content":")" + text + "\"}}\n";
  }
  static std::string title(const std::string& t) {
    return R"({"type":"ai-title","aiTitle":")" + t + "\"}\n";
  }
  // An error is recorded as a test failure and an empty list returned, so the calling test runs
  // on.
  std::vector<Conversation> list(const std::string& dir) {
    auto l = claudeConversations(home(), dir);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    return l ? *l : std::vector<Conversation>{};
  }
  static std::vector<std::string> ids(const std::vector<Conversation>& l) {
    std::vector<std::string> out;
    for (const auto& c : l) out.push_back(c.ID);
    return out;
  }
  testsupport::TempState state_;
};

// /a/b/c and /a/b-c share the slug -a-b-c, so the folder alone cannot tell them apart and the
// recorded cwd decides. A transcript without a cwd is listed for both.
TEST_F(Listing, TrailingSlashAndSlugTwins) {
  put("-a-b-c", "mine", user("hello", "/a/b/c"), 1000);
  put("-a-b-c", "twin", user("other", "/a/b-c"), 1001);
  put("-a-b-c", "nocwd", user("unknown"), 1002);
  EXPECT_EQ(ids(list("/a/b/c")), (std::vector<std::string>{"nocwd", "mine"}));
  EXPECT_EQ(ids(list("/a/b/c/")), (std::vector<std::string>{"nocwd", "mine"}));
  EXPECT_EQ(ids(list("/a/b-c")), (std::vector<std::string>{"nocwd", "twin"}));
}

// No folder bears the slug of /w/p, so the cwd recorded inside the transcript is what leads to it.
TEST_F(Listing, FallsBackToAFolderThatRecordedTheDirectory) {
  put("renamed-folder", "x", user("found me", "/w/p"));
  auto l = list("/w/p");
  ASSERT_EQ(ids(l), (std::vector<std::string>{"x"}));
  EXPECT_EQ(l[0].Summary, "found me");
  EXPECT_EQ(l[0].Cwd, "/w/p");
  // Recorded under the old path only: not listed for a new one.
  EXPECT_TRUE(list("/w/q").empty());
}

TEST_F(Listing, SummariesCountsAndTitles) {
  put("-p", "empty", "");
  // Cuts off the final newline; the line must still be counted and read.
  put("-p", "noeol", user("only line", "/p").substr(0, user("only line", "/p").size() - 1));
  put("-p", "cmd", user("<command-name>/model</command-name>", "/p") + title("Model switch"));
  put("-p", "cmd2", user("<command-name>/clear</command-name>", "/p"));
  put("-p", "t1", user("same start", "/p") + title("First"), 1001);
  put("-p", "t2", user("same start", "/p") + title("Second"), 1002);
  put("-p", "t3", user("same start", "/p"), 1003);
  put("-p", "blocks",
      R"({"type":"user","cwd":"/p","message":{"role":"user","content":[{"type":"tool_result"},)"
      R"({"type":"text","text":"  "},{"type":"text","text":"from a block"}]}})"
      "\n");
  std::map<std::string, Conversation> by;
  for (auto& c : list("/p")) by[c.ID] = c;
  EXPECT_FALSE(by.contains("empty"));
  EXPECT_EQ(by["noeol"].Messages, 1);
  EXPECT_EQ(by["noeol"].Summary, "only line");
  EXPECT_EQ(by["cmd"].Summary, "Model switch");
  // Messages counts lines of the file, so the title line is included.
  EXPECT_EQ(by["cmd"].Messages, 2);
  EXPECT_EQ(by["cmd2"].Summary, "(no prompt recorded)");
  // Three conversations open with the same prompt, so the generated titles step in to tell them
  // apart. The one without a title keeps its prompt.
  EXPECT_EQ(by["t1"].Summary, "First");
  EXPECT_EQ(by["t2"].Summary, "Second");
  EXPECT_EQ(by["t3"].Summary, "same start");
  EXPECT_EQ(by["blocks"].Summary, "from a block");
}

TEST_F(Listing, CustomTitleAppendedToASettledHead) {
  std::string path = put("-p", "c", user("first prompt", "/p") + title("Generated"), 1000);
  auto l = list("/p");
  ASSERT_EQ(l.size(), 1u);
  // The prompt is unique here, so the generated title does not replace it in the summary; a custom
  // title does.
  EXPECT_EQ(l[0].Summary, "first prompt");
  EXPECT_EQ(l[0].Title, "Generated");
  ASSERT_TRUE(base::AppendFile(path, R"({"type":"custom-title","customTitle":"Mine"})"
                                     "\n" +
                                         user("more") +
                                         R"({"type":"custom-title","customTitle":)"
                                         R"("Mine too"})"
                                         "\n"));
  touch(path, 2000);
  l = list("/p");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Summary, "Mine too");
  EXPECT_EQ(l[0].Title, "Mine too");
  // Two lines at first and three appended. Of the two custom titles, the later one wins.
  EXPECT_EQ(l[0].Messages, 5);
  // Grown again without a title: the cached one stays, the count grows.
  ASSERT_TRUE(base::AppendFile(path, user("again")));
  touch(path, 3000);
  l = list("/p");
  EXPECT_EQ(l[0].Summary, "Mine too");
  EXPECT_EQ(l[0].Messages, 6);
}

TEST_F(Listing, LongLineInTheHeadCountsAsALine) {
  // The filler alone reaches the limit and the JSON around it goes past, so the line is skipped as
  // a prompt but still counted.
  std::string big = R"({"type":"user","message":{"role":"user","content":")" +
                    std::string(kMaxLine, 'x') + "\"}}\n";
  put("-p", "big", big + user("after it", "/p"));
  auto l = list("/p");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Summary, "after it");
  EXPECT_EQ(l[0].Messages, 2);
}

// The newer copy wins even though it lies in the folder with the longer name. That folder is
// searched because its name starts with the slug, and its other transcript is left out by its cwd.
TEST_F(Listing, SameIDInMainAndPrefixedFolderOnce) {
  put("-p", "dup", user("old copy", "/p"), 1000);
  put("-p-x", "dup", user("new copy", "/p"), 2000);
  put("-p-x", "foreign", user("other dir", "/p/x"), 3000);
  auto l = list("/p");
  ASSERT_EQ(ids(l), (std::vector<std::string>{"dup"}));
  EXPECT_EQ(l[0].Summary, "new copy");
}

TEST_F(Listing, MissingHomeIsEmptyAndUnreadableMainFolderAnError) {
  EXPECT_TRUE(list("/nowhere").empty());
  auto empty_home = claudeConversations("", "/p");
  ASSERT_TRUE(empty_home.has_value());
  EXPECT_TRUE(empty_home->empty());
  // Root ignores the mode bits, so the folder could not be made unreadable.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("-q", "x", user("x", "/q"));
  chmod((home() + "/projects/-q").c_str(), 0);
  auto l = claudeConversations(home(), "/q");
  // Restored before the asserts, since a failed ASSERT returns at once and would leave the folder
  // locked.
  chmod((home() + "/projects/-q").c_str(), 0700);
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().Text().find("read conversations in " + home() + "/projects/-q"),
            std::string::npos);
}

TEST_F(Listing, FixtureHome) {
  const std::string fixtures = QM_TRANSCRIPT_TESTDATA "/home/.claude";
  std::filesystem::copy(fixtures, home(), std::filesystem::copy_options::recursive);
  auto l = list("/home/user/project");
  ASSERT_EQ(l.size(), 3u);
  // Looked up by ID, as the test sets no file times and so cannot count on an order.
  std::map<std::string, Conversation> by;
  for (auto& c : l) by[c.ID] = c;
  EXPECT_EQ(by["11111111-1111-4111-8111-111111111111"].Summary, "add a health check endpoint");
  EXPECT_EQ(by["22222222-2222-4222-8222-222222222222"].Summary, "Rename the config loader");
  EXPECT_EQ(by["33333333-3333-4333-8333-333333333333"].Summary, "(no prompt recorded)");
  for (const auto& c : l) EXPECT_EQ(c.Cwd, "/home/user/project");
}

}  // namespace
}  // namespace quillmoor::session::transcript
