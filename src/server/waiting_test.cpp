/*
 * Tests the way from a waiting tool call's recorded input to the JSON a window reads, and the way
 * back from a window's answer to the pane's runtime. The view tests pass literal JSON through
 * waitingViews and compare the resulting text, with small lambdas as differs where the diff has to
 * be predictable. The answer tests use a fake pane that keeps its card after an answer, so a
 * repeated answer gets past the card check and has to be turned down by the pane itself.
 */
#include "server/waiting.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"

namespace quillmoor::server {
namespace {

TEST(WaitingViewsTest, QuestionView) {
  auto v = waitingViews("AskUserQuestion",
                        R"({"questions":[{"header":"Pick","question":"Which?","multiSelect":true,
                            "options":[{"label":"A","description":"first"},{"label":"B"}]},
                            {"question":"Sure?","options":[]}]})");
  ASSERT_TRUE(v.ask.has_value());
  EXPECT_FALSE(v.permission.has_value());
  // The second question has no header and multiSelect stays false, so both keys are absent, while
  // its empty options list is still written.
  EXPECT_EQ(AskViewJSON(*v.ask),
            R"({"questions":[{"header":"Pick","question":"Which?","multiSelect":true,)"
            R"("options":[{"label":"A","description":"first"},{"label":"B"}]},)"
            R"({"question":"Sure?","options":[]}]})");
}

TEST(WaitingViewsTest, NeitherView) {
  struct Case {
    std::string tool, input;
  };
  // One field of the wrong type rejects the whole input: 42 as a command, an object where edits is
  // a list, or "yes" for multiSelect gives no view at all, not a view lacking that field.
  // AskUserQuestion without questions does not fall back to a permission view either.
  const std::vector<Case> cases = {
      {"AskUserQuestion", R"({"questions":[]})"},
      {"AskUserQuestion", R"({"command":"ls"})"},
      {"", R"({"command":"ls"})"},
      {"Bash", ""},
      {"Bash", "not json"},
      {"Bash", R"(["ls"])"},
      {"Bash", R"({"command":42})"},
      {"MultiEdit", R"({"edits":{"old_string":"a"}})"},
      {"AskUserQuestion", R"({"questions":[{"question":"q","multiSelect":"yes"}]})"},
  };
  for (const auto& c : cases) {
    auto v = waitingViews(c.tool, c.input);
    EXPECT_FALSE(v.ask.has_value()) << c.tool << " " << c.input;
    EXPECT_FALSE(v.permission.has_value()) << c.tool << " " << c.input;
  }
}

TEST(WaitingViewsTest, PermissionViewByTool) {
  std::vector<std::string> calls;
  Differ d;
  // Removed text gets a minus and added text a plus, so the expected diffs below can be written
  // out by hand.
  d.unified = [&](std::string_view file, std::string_view a, std::string_view b) {
    calls.push_back("unified " + std::string(file) + " " + std::string(a) + ">" + std::string(b));
    return "-" + std::string(a) + "\n+" + std::string(b) + "\n";
  };
  d.multi_edit = [&](std::string_view, const std::vector<std::pair<std::string, std::string>>& e) {
    std::string out;
    for (const auto& [a, b] : e) out += "-" + a + "\n+" + b + "\n";
    return out;
  };
  d.write = [&](std::string_view, std::string_view content) { return "+" + std::string(content); };
  struct Case {
    std::string tool, input, json;
  };
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"rm -rf build && make","description":"Rebuild"})",
       R"({"tool":"Bash","summary":"Run: rm -rf build \u0026\u0026 make","command":"rm -rf build \u0026\u0026 make","description":"Rebuild","options":[]})"},
      {"Edit", R"({"file_path":"/src/a.go","old_string":"x","new_string":"y"})",
       R"({"tool":"Edit","summary":"Edit a.go","file":"/src/a.go","diff":"-x\n+y\n","options":[]})"},
      {"MultiEdit",
       R"({"file_path":"/src/b.go","edits":[{"old_string":"1","new_string":"2"},{"old_string":"3","new_string":"4"}]})",
       R"({"tool":"MultiEdit","summary":"Edit b.go","file":"/src/b.go","diff":"-1\n+2\n-3\n+4\n","options":[]})"},
      {"Write", R"({"file_path":"/n.txt","content":"hi"})",
       R"({"tool":"Write","summary":"Write n.txt","file":"/n.txt","diff":"+hi","options":[]})"},
      {"bash", R"({"command":"ls"})", R"({"tool":"bash","summary":"Use bash","options":[]})"},
      {"WebFetch", R"({"url":"https://example.com"})",
       R"({"tool":"WebFetch","summary":"Use WebFetch","options":[]})"},
  };
  for (const auto& c : cases) {
    auto v = waitingViews(c.tool, c.input, &d);
    ASSERT_TRUE(v.permission.has_value()) << c.tool;
    EXPECT_EQ(PermissionViewJSON(*v.permission), c.json) << c.tool;
  }
  // Without a differ the view has no diff.
  auto v = waitingViews("Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})");
  ASSERT_TRUE(v.permission.has_value());
  EXPECT_TRUE(v.permission->diff.empty());
  // The conversation viewer's differ, which the state uses, diffs each kind
  // of file change.
  const Differ& viewer = ConversationDiffer();
  for (
      const auto& [tool, input, lines] :
      std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
          {"Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})", {"-x", "+y"}},
          {"MultiEdit",
           R"({"file_path":"/b","edits":[{"old_string":"1","new_string":"2"},{"old_string":"3","new_string":"4"}]})",
           {"-1", "+2", "-3", "+4"}},
          {"Write", R"({"file_path":"/n.txt","content":"hi\n"})", {"+hi"}},
      }) {
    auto w = waitingViews(tool, input, &viewer);
    ASSERT_TRUE(w.permission.has_value()) << tool;
    for (const auto& line : lines) {
      // The newline on each side makes the match a whole line of the diff, so text inside a file
      // header or a longer line does not count.
      EXPECT_NE(w.permission->diff.find("\n" + line + "\n"), std::string::npos)
          << tool << ": " << w.permission->diff;
    }
  }
}

TEST(WaitingViewsTest, LongDiffIsCutOnACharacterBoundary) {
  Differ d;
  d.unified = [](std::string_view, std::string_view, std::string_view) {
    std::string s = "x";  // shifts every two-byte character by one byte
    while (s.size() < 70000) s += "é";
    return s;
  };
  auto v = waitingViews("Edit", R"({"file_path":"/a","old_string":"x","new_string":"y"})", &d);
  ASSERT_TRUE(v.permission.has_value());
  // After the one-byte x, characters start at odd offsets, so a cut at 65536 would split an é. The
  // last whole character ends at 65535, which is why the lower bound allows exactly one byte less
  // than the limit.
  EXPECT_LE(v.permission->diff.size(), kMaxViewDiff);
  EXPECT_GE(v.permission->diff.size(), kMaxViewDiff - 1);
  EXPECT_TRUE(base::utf8::Valid(v.permission->diff));
}

TEST(CleanForNoticeTest, OneSafeLine) {
  struct Case {
    std::string in, want;
  };
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "line " + std::to_string(i) + "\nmore\t";
  std::string cut = std::string(199, 'a') + "é";  // 201 bytes: the é does not fit
  // The first input is written in pieces because b and c are hex digits: \x01b in one literal
  // would be a single escape. The limit counts bytes and includes 200 itself: 200 b's pass
  // unchanged, while 199 a's and a two-byte é make 201, so the é goes and the dots follow the 199.
  // The invalid byte \xff becomes a space that folds with its neighbours.
  const std::vector<Case> cases = {
      {"  a\x01"
       "b\x7f"
       "c\u0085d\uFFFDe  ",
       "a b c d e"},
      {"bad \xff byte", "bad byte"},
      {"tabs\tand\nlines", "tabs and lines"},
      {cut, std::string(199, 'a') + "..."},
      {std::string(200, 'b'), std::string(200, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanForNotice(c.in), c.want) << c.in;
  const std::string out = cleanForNotice(long_text);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // The input is ASCII and well over the limit, so the cut falls at exactly 200 bytes and the
  // three dots make 203.
  EXPECT_EQ(out.size(), 203u);
  EXPECT_TRUE(out.ends_with("..."));
}

// A structured pane whose card stays pending until the agent moves on, as a
// real runtime's does.
class FakeStructured : public StructuredPane {
 public:
  std::optional<PermissionCard> card;
  // When set, AnswerPermission returns this before it looks at the card, as a runtime failing for
  // its own reasons would.
  base::Error fail;
  int answered = 0;
  std::optional<PermissionCard> PendingPermission() override { return card; }
  base::Status AnswerPermission(uint64_t seq, const std::string& req,
                                const std::string& option) override {
    if (fail) return std::unexpected(fail);
    // The card still matches after the first answer, so the answered count is what turns a second
    // one down. The shared error object is returned because callers recognise it by identity, not
    // by its text.
    if (answered > 0 || !card || card->Seq != seq || card->RequestID != req) {
      return std::unexpected(kErrPermissionNotWaiting);
    }
    ++answered;
    last_option = option;
    return base::Ok();
  }
  std::string last_option;
};

// Each id differs from its option's name only in case, which lets a test send a name where an id
// belongs.
PermissionCard Card() {
  PermissionCard c;
  c.Seq = 7;
  c.RequestID = "req-1";
  c.Options = {{"allow", "Allow", "allow_once"}, {"deny", "Deny", "reject_once"}};
  return c;
}

TEST(PermissionAnswerTest, ChecksInOrderAndAnswersOnce) {
  std::vector<std::string> log;
  const auto logf = [&](const std::string& l) { log.push_back(l); };
  // This request fits Card() in every field; the copies below each change one field, so each
  // refusal has a single cause.
  PermissionAnswerRequest r{"w1", "pane-1", 7, "req-1", "allow"};

  EXPECT_EQ(answerPermission(nullptr, r, logf), "That pane is not a structured agent pane");
  FakeStructured sp;
  EXPECT_EQ(answerPermission(&sp, r, logf), "That pane is not waiting for an answer");
  sp.card = Card();
  auto older = r;
  older.card_seq = 6;
  EXPECT_EQ(answerPermission(&sp, older, logf),
            "That request has already been answered or has ended");
  auto other_req = r;
  other_req.request_id = "req-0";
  EXPECT_EQ(answerPermission(&sp, other_req, logf),
            "That request has already been answered or has ended");
  auto bad_option = r;
  bad_option.option_id = "Allow";  // names are not ids
  EXPECT_EQ(answerPermission(&sp, bad_option, logf), "That is not one of the options offered");
  // Five refused calls have gone before, and none of them may leave an answered line.
  EXPECT_TRUE(log.empty());

  EXPECT_EQ(answerPermission(&sp, r, logf), "");
  EXPECT_EQ(sp.last_option, "allow");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "permission answered: pane pane-1 card 7 request req-1 option allow (allow_once)");
  // A second window answering the same card.
  EXPECT_EQ(answerPermission(&sp, r, logf), "That request has already been answered or has ended");

  FakeStructured broken;
  broken.card = Card();
  // The newline has to come back as a space, because the runtime's error text becomes part of a
  // one-line refusal.
  broken.fail = base::Error::New("adapter\ngone");
  EXPECT_EQ(answerPermission(&broken, r, logf), "The answer could not be given: adapter gone");
}

TEST(PermissionAnswerTest, FieldsAndMessage) {
  struct Case {
    PermissionAnswerRequest r;
    bool complete;
  };
  // The window's own request id is empty even in the complete row, so it is not required. A card
  // number of 0 counts as missing.
  const std::vector<Case> cases = {
      {{"", "p", 1, "r", "o"}, true},  {{"", "", 1, "r", "o"}, false},
      {{"", "p", 0, "r", "o"}, false}, {{"", "p", 1, "", "o"}, false},
      {{"", "p", 1, "r", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permissionFieldsMissing(c.r).empty(), c.complete);
  }
  // The largest 64-bit card number has to appear digit for digit; a trip through a double would
  // round it to 18446744073709551616.
  PermissionAnswerRequest r{"w1", "p", 18446744073709551615u, "r", "o"};
  EXPECT_EQ(
      PermissionAnswerJSON(r, ""),
      R"({"type":"permissionAnswer","req":"w1","id":"p","cardSeq":18446744073709551615,"requestId":"r","ok":true})");
  EXPECT_EQ(
      PermissionAnswerJSON(r, kPermissionIncomplete),
      R"({"type":"permissionAnswer","req":"w1","id":"p","cardSeq":18446744073709551615,"requestId":"r","ok":false,"error":"The answer needs a pane, a card number, a request id and an option id"})");
}

}  // namespace
}  // namespace quillmoor::server
