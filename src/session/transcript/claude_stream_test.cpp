// The live view over transcripts written the way Claude Code writes them.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "session/transcript/diff.h"
#include "session/transcript/image.h"
#include "session/transcript/internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

using base::Json;

std::string jsonLine(const Json& v) { return base::MarshalCompact(v) + "\n"; }

// Puts the content in as a plain string, the form of a typed message, where withBlocks writes an
// array. The timestamp is fixed because the table test below expects it back unchanged in Ts.
Json userText(const std::string& uuid, const std::string& text) {
  return Json{{"type", "user"},
              {"uuid", uuid},
              {"timestamp", "2026-03-01T10:00:00.000Z"},
              {"message", {{"role", "user"}, {"content", text}}}};
}

// The line's type doubles as the message's role, so "user" here carries tool results and images,
// and "assistant" carries replies and calls.
Json withBlocks(const std::string& type, const std::string& uuid, Json blocks) {
  Json v{{"type", type},
         {"timestamp", "2026-03-01T10:00:01.000Z"},
         {"message", {{"role", type}, {"content", std::move(blocks)}}}};
  // An empty uuid leaves the key out instead of writing an empty string, which makes the stream
  // number the entries itself.
  if (!uuid.empty()) v["uuid"] = uuid;
  return v;
}

Json toolUse(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// The id is that of the toolUse block being answered; it is the only link between a call and its
// result, which arrive on different lines.
Json toolResult(const std::string& id, Json content, bool is_error = false) {
  return Json{{"type", "tool_result"},
              {"tool_use_id", id},
              {"content", std::move(content)},
              {"is_error", is_error}};
}

Json textBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// A real 4 by 4 picture: 4 * 4 pixels of four bytes make the 64 bytes assigned. It has to be a
// true JPEG, since a test expects the width to come back as 4.
std::string tinyJPEG() {
  RGBAImage img;
  img.Width = img.Height = 4;
  img.Pixels.assign(4 * 4 * 4, 200);
  return *encodeJPEG(img, 80);
}

Json imageBlock(const std::string& bytes) {
  return Json{
      {"type", "image"},
      {"source",
       {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", base::Base64Encode(bytes)}}}};
}

// Gives a test its own Claude home with one empty transcript and a stream opened on it. Tests grow
// the file with append or appendLine and then look at what Refresh returns. Members are destroyed
// in reverse order, so stream_ goes before state_, whose folder it reads from.
class ClaudeStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = state_.root() + "/claude";
    // The stream is handed only the home and the ID, not this path, so it has to find the project
    // folder by itself.
    path_ = home_ + "/projects/-w/" + kID + ".jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(path_), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(path_, "").has_value());
    stream_ = newClaudeStream(home_, kID);
    ASSERT_TRUE(stream_);
  }
  // Adds no newline of its own, so a test can leave a line half written.
  void append(const std::string& text) { ASSERT_TRUE(base::AppendFile(path_, text).has_value()); }
  void appendLine(const Json& v) { append(jsonLine(v)); }
  // Appends the lines and returns what one refresh makes of them.
  std::vector<Entry> read(const std::vector<Json>& lines) {
    // The lines are written before the single Refresh, so the result is one batch covering them
    // together. A second call returns only what its own lines added or changed.
    for (const auto& l : lines) appendLine(l);
    return stream_->Refresh();
  }

  // Names the transcript file and also the folder beside it that holds subagent files.
  static constexpr char kID[] = "11111111-2222-3333-4444-555555555555";
  testsupport::TempState state_;
  std::string home_, path_;
  std::unique_ptr<Stream> stream_;
};

// The rows go through one stream in turn, one Refresh per row, so a row also fails if an earlier
// row's entry is returned again. The uuids differ so that DetailOf finds the right entry.
TEST_F(ClaudeStreamTest, UserMessagesBecomePromptsNoticesOrNothing) {
  struct Case {
    std::string name;
    Json line;
    std::string kind, text, detail;  // kind "" : no entry
  };
  // The same text as the "command" row, but the human origin turns it from a notice into a prompt.
  Json human = userText("h", "<command-name>/model</command-name>");
  human["origin"] = {{"kind", "human"}};
  Json meta = userText("m", "a note the harness wrote");
  meta["isMeta"] = true;
  // The reminder stays in the expected detail, although reminders around an ordinary prompt are
  // stripped from its text.
  Json compact = userText("s", "<system-reminder>r</system-reminder> summary of before");
  compact["isCompactSummary"] = true;
  const std::string idle_named = "[Cross-session idle notice] session \"builder\" waits";
  const std::string sent = "Another Claude session sent a message: hi";
  std::vector<Case> cases = {
      {"command", userText("c", "<command-name>/model</command-name>"), "notice",
       "<command-name>/model</command-name>", ""},
      {"command typed", human, "prompt", "<command-name>/model</command-name>", ""},
      {"reminder only", userText("r", "<system-reminder>x</system-reminder>"), "", "", ""},
      {"reminders around",
       userText(
           "w",
           "<system-reminder>a</system-reminder>\n fix it \n<system-reminder>b</system-reminder>"),
       "prompt", "fix it", ""},
      {"reminder inside", userText("i", "one <system-reminder>x</system-reminder> two"), "prompt",
       "one <system-reminder>x</system-reminder> two", ""},
      {"caveat", userText("v", "Caveat: the messages below"), "", "", ""},
      {"interrupted", userText("x", "[Request interrupted by user for tool use]"), "notice",
       "[Request interrupted by user for tool use]", ""},
      {"idle named", userText("n", idle_named), "notice", "Another session is idle: builder",
       idle_named},
      {"idle", userText("d", "[Cross-session idle notice] someone waits"), "notice",
       "Another session is idle", "[Cross-session idle notice] someone waits"},
      {"sent", userText("t", sent), "notice", "A session sent a message", sent},
      {"task", userText("k", "<task-notification>done</task-notification>"), "notice",
       "Background task finished", "<task-notification>done</task-notification>"},
      {"meta", meta, "notice", "System notification", "a note the harness wrote"},
      {"compact", compact, "notice", "Conversation continued from a summary",
       "<system-reminder>r</system-reminder> summary of before"},
  };
  for (const auto& c : cases) {
    auto got = read({c.line});
    // An empty kind means the line is swallowed: a reminder with nothing around it, or a caveat.
    if (c.kind.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Kind, c.kind) << c.name;
    EXPECT_EQ(got[0].Text, c.text) << c.name;
    EXPECT_EQ(got[0].ID, c.line["uuid"].get<std::string>()) << c.name;
    EXPECT_EQ(got[0].Ts, "2026-03-01T10:00:00.000Z") << c.name;
    // The flag is set just for rows whose text was replaced by a short label, such as "Background
    // task finished"; DetailOf then gives the original message back. Stripping reminders from a
    // prompt does not set it.
    EXPECT_EQ(got[0].HasDetail, !c.detail.empty()) << c.name;
    if (!c.detail.empty()) {
      auto d = stream_->DetailOf(got[0].ID);
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->Text, c.detail) << c.name;
    }
  }
}

// The placeholder Claude Code writes in the agent's place on a resume is no
// reply; a real reply with the same words, or another placeholder text, is.
TEST_F(ClaudeStreamTest, TheResumePlaceholderIsNoReply) {
  auto line = [](const std::string& uuid, const std::string& model, const std::string& text) {
    Json v = withBlocks("assistant", uuid, Json::array({textBlock(text)}));
    v["message"]["model"] = model;
    return v;
  };
  auto got = read({line("s1", "<synthetic>", "No response requested."),
                   line("s2", "claude-x", "No response requested."),
                   line("s3", "<synthetic>", "API Error: 500 overloaded")});
  // The model and the words must both match for a line to be dropped. The first line meets both
  // conditions; the other two meet one each and stay.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "s2:0");
  EXPECT_EQ(got[1].Markdown, "API Error: 500 overloaded");
}

// A block's number is its index in the content array. The blank text at index 2 yields no entry
// but still uses up its number, so "second" is a1:3 and the thinking a1:4. The prompt text takes
// the bare uuid, and a tool takes its call ID, by which a later result finds it.
TEST_F(ClaudeStreamTest, BlocksTakeTheirNumbersAndToolsTheirCallIDs) {
  const std::string jpeg = tinyJPEG();
  auto got = read({
      withBlocks("user", "u1", Json::array({imageBlock(jpeg), textBlock("look at this")})),
      withBlocks("assistant", "a1",
                 Json::array({textBlock("first"), toolUse("toolu_1", "Bash", {{"command", "ls"}}),
                              textBlock("  "), textBlock("second"),
                              Json{{"type", "thinking"}, {"thinking", "hmm, é"}}})),
  });
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& e : got) ids.emplace_back(e.ID, e.Kind);
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{{"u1:0", "image"},
                                                                   {"u1", "prompt"},
                                                                   {"a1:0", "reply"},
                                                                   {"toolu_1", "tool"},
                                                                   {"a1:3", "reply"},
                                                                   {"a1:4", "thinking"}}));
  EXPECT_EQ(got[0].MediaType, "image/jpeg");
  EXPECT_EQ(got[0].Width, 4);
  // Counts the decoded picture, not the longer base64 text that the line holds.
  EXPECT_EQ(got[0].Bytes, static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(stream_->DetailOf("u1:0")->Data, base::Base64Encode(jpeg));
  EXPECT_EQ(got[3].Label, "Ran ls");
  EXPECT_EQ(got[3].Status, "running");
  // Counts characters, not bytes: "hmm, é" has 6 characters but takes 7 bytes in UTF-8.
  EXPECT_EQ(got[5].Chars, 6);
  // The flag stays false for thinking, yet DetailOf still returns the full text, so a caller must
  // not take the flag as proof that there is nothing to fetch.
  EXPECT_FALSE(got[5].HasDetail);
  EXPECT_EQ(stream_->DetailOf("a1:4")->Text, "hmm, é");
  EXPECT_EQ(stream_->EntryCount(), 6);
}

// The counter moves on per entry, not per line: the reply's two blocks take 2 and 3, and each then
// adds its block index, giving gen-2:0 and gen-3:1. The prompt after them is therefore gen-4.
TEST_F(ClaudeStreamTest, LinesWithoutUUIDGetNumberedIDs) {
  Json prompt = userText("", "one");
  // userText writes the key even for an empty uuid, so it has to be erased to be truly absent.
  prompt.erase("uuid");
  Json reply = withBlocks("assistant", "", Json::array({textBlock("a"), textBlock("b")}));
  auto got = read({prompt, reply, prompt});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ID, "gen-1");
  EXPECT_EQ(got[1].ID, "gen-2:0");
  EXPECT_EQ(got[2].ID, "gen-3:1");
  EXPECT_EQ(got[3].ID, "gen-4");
}

TEST_F(ClaudeStreamTest, ToolLabelsAndDiffs) {
  const std::string first61(61, 'c');
  // What a one-line diff adds around its content: 33 bytes for "x", less the x itself, is 32. The
  // header does not change with the length of the line, so the figure holds for a line of any
  // size.
  const size_t overhead = WriteDiff("f", "x").size() - 1;
  // Makes a diff of exactly 65536 bytes, the largest one an entry carries itself. The t6 call adds
  // one more byte and so falls just past the limit.
  const std::string fits(65536 - overhead, 'x');
  ASSERT_EQ(WriteDiff("f", fits).size(), 65536u);
  auto got = read({withBlocks(
      "assistant", "a",
      Json::array({toolUse("t1", "Bash", {{"command", "make\nmake test"}}),
                   toolUse("t2", "Bash", {{"command", first61}}),
                   toolUse("t3", "Read", {{"file_path", "/src/app/main.go"}}),
                   toolUse("t4", "Grep", {{"pattern", std::string(41, 'p')}}),
                   toolUse("t5", "Write", {{"file_path", "f"}, {"content", fits}}),
                   toolUse("t6", "Write", {{"file_path", "f"}, {"content", fits + "x"}}),
                   toolUse("t7", "WebFetch", {{"url", "https://x"}}),
                   toolUse("t8", "Edit", "not an object")}))});
  ASSERT_EQ(got.size(), 8u);
  // Only the first line of the command reaches the label; "make test" is left out.
  EXPECT_EQ(got[0].Label, "Ran make");
  // Commands are cut after 60 characters and search patterns after 40. Both inputs are one
  // character too long, so they show the cut at its edge.
  EXPECT_EQ(got[1].Label, "Ran " + std::string(60, 'c') + "…");
  EXPECT_EQ(got[2].Label, "Read main.go");
  EXPECT_EQ(got[3].Label, "Searched for " + std::string(40, 'p') + "…");
  EXPECT_EQ(got[4].Diff.size(), 65536u);
  EXPECT_FALSE(got[4].HasDetail);
  // Past the limit the entry gives up its diff for a line count, and the whole diff is left to
  // DetailOf.
  EXPECT_TRUE(got[5].Diff.empty());
  EXPECT_TRUE(got[5].HasDetail);
  EXPECT_EQ(got[5].Summary, "+1 -0 lines changed");
  EXPECT_EQ(stream_->DetailOf("t6")->Diff, WriteDiff("f", fits + "x"));
  // A tool without wording of its own is shown by its bare name, and its input does not appear in
  // the label.
  EXPECT_EQ(got[6].Label, "WebFetch");
  // Input that is not an object still makes an entry; the file name is merely empty and there is
  // no diff.
  EXPECT_EQ(got[7].Label, "Edited ");
  EXPECT_TRUE(got[7].Diff.empty());
}

// The calls come in one refresh and their results in the next, which must return the same entries,
// now completed, in the order of the results. The line that carries the results makes no entry of
// its own, and a result for an unknown call is dropped, so seven results give six entries.
TEST_F(ClaudeStreamTest, ResultsCompleteTheirCallsInPlace) {
  // The running calls returned here are of no interest; the read only puts them into the stream
  // for the results to find.
  read({withBlocks("assistant", "a",
                   Json::array({toolUse("one", "Bash", {{"command", "a"}}),
                                toolUse("long", "Bash", {{"command", "b"}}),
                                toolUse("many", "Bash", {{"command", "c"}}),
                                toolUse("w-bad", "Write", {{"file_path", "f"}, {"content", "x\n"}}),
                                toolUse("w-ok", "Write", {{"file_path", "f"}, {"content", "x\n"}}),
                                toolUse("sub", "Task", {{"prompt", std::string(300, 'q')}})}))});
  // The longest one-line result that a summary holds whole. With one byte more, the summary falls
  // to the first 80 characters and the rest moves to the detail.
  const std::string one(4096, 'o');
  const std::string report(5000, 'r');
  auto got = read({withBlocks(
      "user", "r",
      Json::array(
          {toolResult("one", one), toolResult("long", one + "o"),
           toolResult("many", Json::array({textBlock("l1\nl2"), textBlock(""), textBlock("l3")})),
           toolResult("w-bad", "\n" + std::string(130, 'e') + "\nsecond", true),
           toolResult("w-ok", "written"), toolResult("sub", report),
           toolResult("unknown", "x")}))});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].ID, "one");
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_EQ(got[0].Summary, one);
  EXPECT_FALSE(got[0].HasDetail);
  EXPECT_EQ(got[1].Summary, std::string(80, 'o') + "…");
  EXPECT_TRUE(got[1].HasDetail);
  EXPECT_EQ(stream_->DetailOf("long")->Text, one + "o");
  // Text blocks are joined by line breaks and the empty one is passed over: l1, l2 and l3 make 3
  // lines, where counting the blank would make 4.
  EXPECT_EQ(got[2].Summary, "l1 (3 lines)");
  EXPECT_EQ(got[3].Status, "error");
  // The blank first line is skipped, and the first line with text, 130 characters long, is cut to
  // 120.
  EXPECT_EQ(got[3].Summary, std::string(120, 'e') + "…");
  // A failed write keeps its diff beside the error, so a reader can see what was attempted.
  EXPECT_FALSE(got[3].Diff.empty());
  EXPECT_EQ(got[4].Status, "ok");
  // A write that succeeded leaves its summary empty, as the diff already tells what was done; the
  // "written" text does not show.
  EXPECT_TRUE(got[4].Summary.empty());
  EXPECT_FALSE(got[4].Diff.empty());
  EXPECT_EQ(got[5].Kind, "subagent");
  EXPECT_EQ(got[5].Description, std::string(200, 'q') + "…");
  // The report is cut at 4000 characters, and the description, taken here from the prompt, at 200.
  EXPECT_EQ(got[5].Report, std::string(4000, 'r') + "…");
  // The kept entries changed too, in their places.
  auto snap = stream_->Snapshot();
  ASSERT_EQ(snap.size(), 6u);
  EXPECT_EQ(snap[3], got[3]);
}

TEST_F(ClaudeStreamTest, SubagentDetailReadsItsOwnTranscript) {
  // The subagent's files are created only after this call has been read, and no refresh follows,
  // so DetailOf must look for them when it is asked.
  read({withBlocks("assistant", "a",
                   Json::array({toolUse("toolu_sub", "Agent", {{"description", "find it"}})}))});
  // Subagent files sit in a folder named after the conversation, beside its transcript. A meta
  // file names the call it belongs to, and the transcript with the same stem holds the messages.
  const std::string dir = base::DirName(path_) + "/" + kID + "/subagents";
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  // Belongs to another call, so the lookup has to compare the ID and not take the first meta file
  // it meets.
  ASSERT_TRUE(base::WriteFile(dir + "/agent-x.meta.json", R"({"toolUseId":"other"})").has_value());
  ASSERT_TRUE(
      base::WriteFile(dir + "/agent-y.meta.json", R"({"toolUseId":"toolu_sub"})").has_value());
  ASSERT_TRUE(base::WriteFile(
                  dir + "/agent-y.jsonl",
                  jsonLine(userText("s1", "look")) +
                      jsonLine(withBlocks("assistant", "s2", Json::array({textBlock("found")}))))
                  .has_value());
  auto d = stream_->DetailOf("toolu_sub");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[0].Text, "look");
  EXPECT_EQ(d->Entries[1].Markdown, "found");
  // What only the subagent holds is not this view's.
  EXPECT_FALSE(stream_->DetailOf("s1"));
  EXPECT_FALSE(stream_->DetailOf("nothing"));
}

TEST_F(ClaudeStreamTest, ASplitLineIsAppliedOnceWhenItsNewlineComes) {
  const std::string line = base::MarshalCompact(userText("u", "hello"));
  // Ten bytes without a newline are an unfinished line, which must be held back and not parsed or
  // discarded.
  append(line.substr(0, 10));
  EXPECT_TRUE(stream_->Refresh().empty());
  // Ends the line with a carriage return as well, which must not spoil the JSON.
  append(line.substr(10) + "\r\n");
  auto got = stream_->Refresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "hello");
  // Nothing was appended since, so a line that came back here would have been applied twice.
  EXPECT_TRUE(stream_->Refresh().empty());
}

// Going light drops the kept entries while reading carries on from the same place. Leaving it
// makes the next Refresh read the file again from its start, so old and new lines come back in one
// batch.
TEST_F(ClaudeStreamTest, LightModeKeepsNothingAndLeavingItRereadsWithTheSameIDs) {
  Json anon = userText("", "no uuid");
  anon.erase("uuid");
  auto full = read({userText("u1", "one"), anon,
                    withBlocks("assistant", "a", Json::array({toolUse("t", "Bash", {})}))});
  ASSERT_EQ(full.size(), 3u);
  stream_->SetLight(true);
  EXPECT_TRUE(stream_->Snapshot().empty());
  EXPECT_EQ(stream_->EntryCount(), 0);
  EXPECT_FALSE(stream_->DetailOf("t"));
  // New lines still come through; a result finds no call to complete.
  auto light =
      read({withBlocks("user", "r", Json::array({toolResult("t", "out")})), userText("u2", "two")});
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].Text, "two");
  stream_->SetLight(false);
  auto again = stream_->Refresh();
  // The five are u1, the line without a uuid, the call, the same call once completed, and u2.
  ASSERT_EQ(again.size(), 5u);  // the result comes again as the completed call
  EXPECT_EQ(again[0], full[0]);
  // The generated number has to start over with the reread; a counter that ran on would give this
  // line another ID.
  EXPECT_EQ(again[1].ID, full[1].ID);
  EXPECT_EQ(again[3].ID, "t");
  EXPECT_EQ(again[3].Status, "ok");
  EXPECT_EQ(again[4].ID, "u2");
  // The reread is not reported through Reset, even though earlier entries were returned again.
  EXPECT_FALSE(stream_->Reset());
}

TEST_F(ClaudeStreamTest, UnreadableLinesAndMissingFilesGiveNothing) {
  // A conversation without a file still gets a stream; it just has nothing to return.
  auto none = newClaudeStream(home_, "no-such-conversation");
  EXPECT_TRUE(none->Refresh().empty());
  // One line that is no JSON at all, and one that is valid JSON but not an object.
  append("not json\n[1,2]\n");
  appendLine(Json{{"type", "user"}, {"uuid", 5}});
  appendLine(Json{{"type", "user"}, {"uuid", "x"}, {"message", {{"content", 7}}}});
  // A placeholder's block of the wrong types is no placeholder, and no reason
  // to stop reading.
  {
    Json odd = withBlocks("assistant", "odd", Json::array({Json{{"type", 1}, {"text", "x"}}}));
    odd["message"]["model"] = "<synthetic>";
    appendLine(odd);
    Json odder =
        withBlocks("assistant", "odder", Json::array({Json{{"type", "text"}, {"text", 2}}}));
    odder["message"]["model"] = "<synthetic>";
    appendLine(odder);
  }
  appendLine(userText("ok", "still read"));
  auto got = stream_->Refresh();
  // The test leaves open whether the odd lines produce entries. It only requires that the good
  // line after them is reached and comes last.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ID, "ok");
  // An empty ID is refused with a null pointer, unlike an unknown one, so callers must check the
  // result.
  EXPECT_EQ(newClaudeStream(home_, ""), nullptr);
}

}  // namespace
}  // namespace quillmoor::session::transcript
