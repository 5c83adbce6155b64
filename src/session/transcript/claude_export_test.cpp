// The export follower over a transcript that grows, is cut short, vanishes
// and comes back while it is followed.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "session/transcript/claude.h"
#include "session/transcript/internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

using base::Json;

constexpr char kConversation[] = "c0ffee00-0000-4000-8000-000000000001";

// A line built without this helper has no timestamp, which the untimed cases rely on.
Json at(Json v, const std::string& ts) {
  v["timestamp"] = ts;
  return v;
}

Json prompt(const std::string& text) {
  return Json{{"type", "user"},
              {"cwd", "/w"},
              {"gitBranch", "main"},
              {"version", "2.1.346"},
              {"message", {{"role", "user"}, {"content", text}}}};
}

// An empty id, a null usage and an empty stop reason are left out, so the follower sees those keys
// as missing. Without an id it cannot tell that two lines belong to the same reply.
Json assistant(Json blocks, const std::string& id = "", Json usage = nullptr,
               const std::string& stop = "") {
  Json msg{{"role", "assistant"}, {"model", "claude-x"}, {"content", std::move(blocks)}};
  if (!id.empty()) msg["id"] = id;
  if (!usage.is_null()) msg["usage"] = std::move(usage);
  if (!stop.empty()) msg["stop_reason"] = stop;
  return Json{{"type", "assistant"}, {"cwd", "/w"}, {"message", std::move(msg)}};
}

Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

// What a poll handed out, in a form a test can compare.
struct Polled {
  std::vector<ExportEvent> events;
  int64_t skipped = 0;
  base::Error err;
};

// Gives each test a temporary Claude Code home and one follower that lives through the whole test,
// since much of what is tested is the state it keeps between polls. SetUp creates the folder but
// not the conversation file, so a poll before the first append finds no conversation.
class FollowerTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = state_.root() + "/claude";
    path_ = home_ + "/projects/-w/" + kConversation + ".jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(path_), 0700).has_value());
    follower_ = followClaude(home_, kConversation);
  }
  void append(const std::string& s) { ASSERT_TRUE(base::AppendFile(path_, s).has_value()); }
  void appendLine(const Json& v) { append(base::MarshalCompact(v) + "\n"); }
  // refuse_at is the zero-based number of the sink call to refuse: 1 accepts the first step and
  // refuses the second. The default -1 never matches, because n counts up from 0.
  Polled poll(int refuse_at = -1) {
    Polled p;
    int n = 0;
    auto [stats, st] = follower_->Poll([&](const ExportEvent& e) -> base::Status {
      if (n++ == refuse_at) return base::Unexpected(base::Error::New("sink full"));
      p.events.push_back(e);
      return base::Ok();
    });
    p.skipped = stats.Skipped;
    if (!st) p.err = st.error();
    return p;
  }
  // A step without text shows its tool name, so a call to Read compares as "Read".
  static std::vector<std::string> texts(const Polled& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events) out.push_back(e.Text.empty() ? e.Tool : e.Text);
    return out;
  }

  testsupport::TempState state_;
  std::string home_, path_;
  std::unique_ptr<Follower> follower_;
};

TEST_F(FollowerTest, FollowsAFileThatGrowsShrinksVanishesAndReturns) {
  // Finding nothing here leaves offset_ at 0 and last_ unset, so the file's first appearance
  // counts as new and not as a replacement.
  auto p = poll();
  EXPECT_TRUE(base::Is(p.err, kErrNoConversation));

  appendLine(at(prompt("one"), "2026-03-01T10:00:00Z"));
  appendLine(at(assistant(Json::array({text("reply one")})), "2026-03-01T10:00:01Z"));
  p = poll();
  EXPECT_TRUE(p.err.ok()) << p.err.Text();
  EXPECT_EQ(texts(p), (std::vector<std::string>{"one", "reply one"}));
  EXPECT_EQ(p.events[0].Kind, ExportKind::ExportPrompt);
  EXPECT_EQ(p.events[0].GitBranch, "main");
  EXPECT_EQ(p.events[0].AgentVersion, "2.1.346");
  EXPECT_EQ(p.events[1].Model, "claude-x");

  // Nothing new: nothing read, nothing made.
  p = poll();
  EXPECT_TRUE(p.err.ok());
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.skipped, 0);

  appendLine(at(prompt("two"), "2026-03-01T10:00:02Z"));
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"two"});

  // Cut below what was read: replaced, then read again from the start.
  ASSERT_TRUE(::truncate(path_.c_str(), 10) == 0);
  // The follower tells a cut only by comparing the size with offset_, so the new content must be
  // shorter than the three lines already read. One prompt line is; a longer text would be read on
  // from the old position.
  ASSERT_TRUE(
      base::WriteFile(path_, base::MarshalCompact(at(prompt("new"), "2026-03-02T00:00:00Z")) + "\n")
          .has_value());
  EXPECT_TRUE(base::Is(poll().err, kErrReplaced));
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"new"});

  // Gone, then back: replaced once before its steps.
  ASSERT_TRUE(base::Remove(path_).has_value());
  // The first of these polls fails at the open and clears path_, the second at the path lookup.
  // Both keep offset_ and last_, which is how the file's return is recognised as a replacement.
  EXPECT_TRUE(base::Is(poll().err, kErrNoConversation));
  EXPECT_TRUE(base::Is(poll().err, kErrNoConversation));
  appendLine(at(prompt("again"), "2026-03-03T00:00:00Z"));
  EXPECT_TRUE(base::Is(poll().err, kErrReplaced));
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"again"});
}

TEST_F(FollowerTest, LinesInPartsAndLinesWithoutTheirNewline) {
  const std::string first = base::MarshalCompact(at(prompt("split"), "2026-03-01T10:00:00Z"));
  // Fifteen bytes end inside the object, so the carried part does not parse and waits, uncounted,
  // for the rest.
  append(first.substr(0, 15));
  EXPECT_TRUE(poll().events.empty());
  append(first.substr(15) + "\n");
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"split"});
  // A whole object without its newline is handed out at once; the newline
  // that follows ends an empty line.
  append(base::MarshalCompact(at(prompt("whole"), "2026-03-01T10:00:01Z")));
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"whole"});
  append("\n");
  auto p = poll();
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.skipped, 0);
}

TEST_F(FollowerTest, LinesOverTheCapAreSkippedOnceEvenAcrossPolls) {
  // A prompt line of exactly the cap, and one a byte longer written in parts.
  Json base_line = at(prompt(""), "2026-03-01T10:00:00Z");
  // The size of everything but the text. Each plain letter adds one byte to the JSON, so kMaxLine
  // - overhead letters make a line of exactly kMaxLine bytes, its newline not counted.
  const size_t overhead = base::MarshalCompact(base_line).size();
  Json fits = at(prompt(std::string(kMaxLine - overhead, 'a')), "2026-03-01T10:00:00Z");
  ASSERT_EQ(base::MarshalCompact(fits).size(), kMaxLine);
  appendLine(fits);
  auto p = poll();
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].Text.size(), kMaxLine - overhead);
  EXPECT_EQ(p.skipped, 0);

  const std::string over = base::MarshalCompact(
      at(prompt(std::string(kMaxLine - overhead + 1, 'b')), "2026-03-01T10:00:01Z"));
  ASSERT_EQ(over.size(), kMaxLine + 1);
  // This part alone is below the cap and not valid JSON, so it is carried and nothing is counted
  // yet. The line passes the cap only in the next poll, which must drop it and go on at the line
  // after.
  append(over.substr(0, 5'000'000));
  p = poll();
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.skipped, 0);
  append(over.substr(5'000'000) + "\n");
  appendLine(at(prompt("after"), "2026-03-01T10:00:02Z"));
  p = poll();
  EXPECT_EQ(texts(p), std::vector<std::string>{"after"});
  EXPECT_EQ(p.skipped, 1);
}

// Five lines count: the broken JSON, the isMeta of the wrong type and the three lines without a
// time. The blank, sidechain and progress lines are passed over uncounted, since handleLine
// returns for them before it looks at a time.
TEST_F(FollowerTest, WhatCountsAsSkipped) {
  Json side = at(prompt("side"), "2026-03-01T10:00:00Z");
  side["isSidechain"] = true;
  append("{not json\n");
  append("   \n");
  appendLine(side);
  appendLine(at(Json{{"type", "progress"}}, "2026-03-01T10:00:00Z"));
  appendLine(Json{{"type", "user"}, {"isMeta", "yes"}});  // a known key of the wrong type
  // User, assistant and compaction lines before any usable time.
  appendLine(prompt("no time yet"));
  appendLine(assistant(Json::array({text("no time either")})));
  appendLine(Json{{"type", "system"}, {"subtype", "compact_boundary"}});
  auto p = poll();
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.skipped, 5);
}

TEST_F(FollowerTest, TimesNeverGoBackAndTitlesWaitForOne) {
  // Dropped because no time is known yet, and without being stored in title_. Otherwise the same
  // title further down would count as a repeat and not be handed out.
  appendLine(Json{{"type", "ai-title"}, {"aiTitle", "Early title"}});
  appendLine(at(prompt("first"), "2026-03-01T10:00:05Z"));
  appendLine(prompt("untimed"));
  appendLine(at(prompt("earlier"), "2026-03-01T09:00:00Z"));
  // Titles are trimmed before they are compared, so this line gives the step and the next, equal
  // to title_, gives none.
  appendLine(Json{{"type", "ai-title"}, {"aiTitle", " Early title "}});
  appendLine(Json{{"type", "ai-title"}, {"aiTitle", "Early title"}});
  appendLine(at(
      Json{{"type", "system"},
           {"subtype", "compact_boundary"},
           {"compactMetadata", {{"trigger", " auto "}, {"preTokens", 1234.9}, {"postTokens", -3}}}},
      "2026-03-01T10:00:09.5Z"));
  auto p = poll();
  ASSERT_EQ(p.events.size(), 5u);
  const auto t5 = base::ParseRFC3339("2026-03-01T10:00:05Z")->ToSys();
  EXPECT_EQ(p.events[0].Time, t5);
  EXPECT_EQ(p.events[1].Text, "untimed");
  EXPECT_EQ(p.events[1].Time, t5);
  EXPECT_EQ(p.events[2].Time, t5);
  EXPECT_EQ(p.events[3].Kind, ExportKind::ExportTitle);
  EXPECT_EQ(p.events[3].Text, "Early title");
  EXPECT_EQ(p.events[3].Time, t5);
  // The title line has no cwd of its own; the step takes the one remembered from the prompt before
  // it.
  EXPECT_EQ(p.events[3].Cwd, "/w");
  EXPECT_EQ(p.events[4].Kind, ExportKind::ExportCompaction);
  EXPECT_EQ(p.events[4].Trigger, "auto");
  // Fractions are cut off, not rounded: 1234.9 gives 1234. The negative count, -3, gives 0.
  EXPECT_EQ(p.events[4].TokensBefore, 1234);
  EXPECT_EQ(p.events[4].TokensAfter, 0);
  EXPECT_EQ(p.skipped, 0);
}

TEST_F(FollowerTest, AssistantTurnsCallsResultsAndUsage) {
  // A zero is a real count and is kept, while -1 counts as absent.
  Json usage{{"input_tokens", 10}, {"output_tokens", 0}, {"cache_read_input_tokens", -1}};
  appendLine(at(assistant(Json::array({text("A"), text(" "),
                                       Json{{"type", "tool_use"},
                                            {"id", "X"},
                                            {"name", "Bash"},
                                            {"input", {{"command", "ls <dir>"}}}},
                                       Json{{"type", "thinking"}, {"thinking", "hm"}}, text("B")}),
                          "msg_1", usage, "tool_use"),
                "2026-03-01T10:00:00Z"));
  appendLine(
      at(assistant(Json::array({text("C")}), "msg_1", usage, "tool_use"), "2026-03-01T10:00:01Z"));
  appendLine(
      at(Json{{"type", "user"},
              {"message",
               {{"content",
                 Json::array({Json{{"type", "tool_result"},
                                   {"tool_use_id", "X"},
                                   {"content", Json::array({text("a"), text(""), text("b")})}},
                              Json{{"type", "tool_result"},
                                   {"tool_use_id", "never-seen"},
                                   {"is_error", true},
                                   {"content", "Interrupted By User"}},
                              Json{{"type", "tool_result"},
                                   {"tool_use_id", "Y"},
                                   {"content", "interrupted by user"}}})}}}},
         "2026-03-01T10:00:02Z"));
  appendLine(at(prompt("[Request interrupted by user]"), "2026-03-01T10:00:03Z"));
  auto p = poll();
  // Seven steps: A, the call and B from the first line, C from the second, and three results. The
  // blank text, the thinking block and the interruption notice give none.
  ASSERT_EQ(p.events.size(), 7u);
  const auto& a = p.events[0];
  EXPECT_EQ(a.Kind, ExportKind::ExportAssistant);
  EXPECT_EQ(a.Text, "A");
  ASSERT_TRUE(a.Usage);
  EXPECT_EQ(a.Usage->InputTokens, 10);
  EXPECT_EQ(a.Usage->OutputTokens, 0);
  EXPECT_FALSE(a.Usage->CacheReadInputTokens);
  EXPECT_EQ(a.StopReason, "tool_use");
  EXPECT_EQ(p.events[1].Kind, ExportKind::ExportToolCall);
  EXPECT_EQ(p.events[1].Input, R"({"command":"ls <dir>"})");
  EXPECT_FALSE(p.events[1].Usage);
  EXPECT_EQ(p.events[2].Text, "B");
  EXPECT_EQ(p.events[2].Time, a.Time);
  // The same message again: no second usage or stop reason.
  EXPECT_EQ(p.events[3].Text, "C");
  EXPECT_FALSE(p.events[3].Usage);
  EXPECT_TRUE(p.events[3].StopReason.empty());
  // The result carries only the call's id; the tool name comes from names_, filled when the call's
  // line was read.
  EXPECT_EQ(p.events[4].Tool, "Bash");
  EXPECT_EQ(p.events[4].Output, "a\n\nb");
  EXPECT_FALSE(p.events[4].Interrupted);
  EXPECT_TRUE(p.events[5].Tool.empty());
  // Interrupted needs both is_error and the phrase, in any letter case. The last result has the
  // phrase without the flag and stays false.
  EXPECT_TRUE(p.events[5].Interrupted);
  EXPECT_FALSE(p.events[6].Interrupted);
}

TEST_F(FollowerTest, ARefusedStepIsHandedOutFirstNextTime) {
  appendLine(at(
      assistant(Json::array(
          {text("one"), Json{{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}}, text("three")})),
      "2026-03-01T10:00:00Z"));
  appendLine(at(prompt("later"), "2026-03-01T10:00:01Z"));
  // Refuses the call to Read. By then the whole line is split into steps and offset_ is past it,
  // so Read and three wait in pending_, while the prompt after it has not been handled.
  auto p = poll(1);
  EXPECT_EQ(p.err.Text(), "sink full");
  EXPECT_EQ(texts(p), std::vector<std::string>{"one"});
  p = poll();
  EXPECT_TRUE(p.err.ok());
  // The next poll empties pending_ before it reads the file, which keeps the order and neither
  // loses nor repeats a step.
  EXPECT_EQ(texts(p), (std::vector<std::string>{"Read", "three", "later"}));
  // A call without arguments records them as the empty string.
  EXPECT_EQ(p.events[0].Input, "\"\"");
}

TEST_F(FollowerTest, AnUnreadableFileIsReportedAndRetried) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  appendLine(at(prompt("one"), "2026-03-01T10:00:00Z"));
  ASSERT_TRUE(base::Chmod(path_, 0).has_value());
  auto p = poll();
  EXPECT_TRUE(base::Is(p.err, kErrUnreadable));
  EXPECT_TRUE(base::HasPrefix(p.err.Text(), "could not read the stored conversation: "));
  ASSERT_TRUE(base::Chmod(path_, 0600).has_value());
  // An unreadable file, unlike a missing one, leaves path_ set, so the next poll tries the open
  // again and reports no replacement.
  EXPECT_EQ(texts(poll()), std::vector<std::string>{"one"});
}

TEST_F(FollowerTest, TheReaderFollowsAndFindsTheWorkingFolder) {
  appendLine(at(prompt("hi"), "2026-03-01T10:00:00Z"));
  agent::Spec spec;
  spec.ID = "claude";
  spec.Exe = "claude";
  spec.Caps.Transcript = true;
  spec.Env = {"CLAUDE_CONFIG_DIR=" + home_};
  const Exporter* ex = ExporterFor(spec);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Cwd(spec, kConversation), "/w");
  EXPECT_EQ(ex->Cwd(spec, "missing"), "");
  auto f = ex->Follow(spec, kConversation);
  std::vector<std::string> got;
  auto [stats, st] = f->Poll([&](const ExportEvent& e) {
    got.push_back(e.Text);
    return base::Ok();
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
}

}  // namespace
}  // namespace quillmoor::session::transcript
