// The chat agent's transcripts: listing, replies, the live view and the
// attribution of a stored chat to a catalog agent.

#include "session/transcript/chat.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "base/fs.h"
#include "base/json.h"
#include "session/transcript/internal.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

using base::Json;

// Builds a catalog entry on the API runner that can show transcripts and resume. Each model's id
// doubles as its name. An empty model leaves the agent without a default, which the HeldBy table
// relies on for "plain".
agent::Spec chatAgent(const std::string& id, const std::string& model = "",
                      std::vector<std::string> models = {}) {
  agent::Spec s;
  s.ID = id;
  s.Runner = std::string(agent::kRunnerAPI);
  s.Caps.Transcript = s.Caps.Resume = true;
  s.DefaultModel = model;
  for (auto& m : models) s.Models.push_back({.ID = m, .Name = m, .Note = "", .Tier = ""});
  return s;
}

// Makes one stored record. The cwd and the extra key are written only when given, so a test can
// tell a record that lacks the key from one that holds it. The fixed time has a fraction and an
// offset, so a later check can see that the live view passes it on unchanged.
std::string chatLine(const std::string& type, const std::string& text, const std::string& cwd = "",
                     const std::string& extra_key = "", const std::string& extra = "") {
  Json v{{"type", type}, {"text", text}, {"ts", "2026-03-01T10:00:00.5+01:00"}};
  if (!cwd.empty()) v["cwd"] = cwd;
  if (!extra_key.empty()) v[extra_key] = extra;
  return base::MarshalCompact(v) + "\n";
}

// The tests and chat_ meet only through files under the state directory of state_. That member is
// declared first, so it is built before chat_ and destroyed after it.
class ChatTest : public testing::Test {
 protected:
  std::string chats() const { return state_.StateDir() + "/chats"; }
  std::string put(const std::string& id, const std::string& text, time_t mtime = 1'700'000'000) {
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // path can't do.
    EXPECT_TRUE(base::MkdirAll(chats(), 0700).has_value());
    const std::string path = chats() + "/" + id + ".jsonl";
    EXPECT_TRUE(base::WriteFile(path, text, 0600).has_value());
    // The time is set after the write, which would otherwise stamp the current one. Files put with
    // the default share one time, so listing order depends only on what a test passes.
    struct utimbuf t {
      mtime, mtime
    };
    ::utime(path.c_str(), &t);
    return path;
  }
  // Appends without creating the folder or fixing the time, so a put must come first. A failed
  // ASSERT here leaves this helper, not the calling test.
  void add(const std::string& id, const std::string& text) {
    ASSERT_TRUE(base::AppendFile(chats() + "/" + id + ".jsonl", text).has_value());
  }

  testsupport::TempState state_;
  Chat chat_;
  agent::Spec spec_ = chatAgent("chat");
};

TEST_F(ChatTest, ListsTheFoldersSessionsNewestFirst) {
  auto none = chat_.Conversations(spec_, "/w");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The first working directory decides, even when a later line names ours.
  put("elsewhere", chatLine("user", "x", "/other") + chatLine("user", "y", "/w"), 1'700'000'300);
  // A prompt that cleans to nothing gives way to the next one.
  put("b",
      chatLine("user", "<command-name>/x</command-name>", "/w/") +
          chatLine("assistant", "ok", "", "model", "m1") + chatLine("user", "second"),
      1'700'000'100);
  // No user line, so the summary falls back to the placeholder. The clear line still counts as a
  // message, making three.
  put("a", chatLine("assistant", "hi", "/w") + chatLine("tool", "t") + chatLine("clear", ""),
      1'700'000'100);
  // The closing {} has no newline and yet counts as the third message.
  put("newest", chatLine("user", "three lines", "/w") + chatLine("assistant", "r") + "{}",
      1'700'000'200);
  put("empty", "");
  put("nocwd", chatLine("user", "where"));
  ASSERT_TRUE(base::MkdirAll(chats() + "/dir.jsonl", 0700).has_value());

  auto list = chat_.Conversations(spec_, "/w");
  ASSERT_TRUE(list.has_value());
  // Three of the seven entries remain. "elsewhere" has the latest time but another directory; the
  // empty file, the chat without a cwd and the directory named like a chat are left out.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "newest");
  EXPECT_EQ((*list)[0].Messages, 3);
  EXPECT_EQ((*list)[0].Summary, "three lines");
  EXPECT_EQ((*list)[0].Agent, "chat");
  EXPECT_EQ((*list)[0].Cwd, "/w");
  // Equal times: ascending ids.
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[1].Summary, "(no prompt recorded)");
  EXPECT_EQ((*list)[1].Messages, 3);
  // Its cwd was recorded as "/w/", so a trailing slash does not separate it from "/w".
  EXPECT_EQ((*list)[2].ID, "b");
  EXPECT_EQ((*list)[2].Summary, "second");

  // Rows come in the same order as the conversations: index 2 is "b", the one chat with a model
  // recorded.
  auto rows = chatRows("/w");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[2].model, "m1");
}

TEST_F(ChatTest, PathsAndReplies) {
  put("s1", chatLine("user", "q", "/w") + chatLine("assistant", "A") +
                chatLine("assistant", "  B  ") + chatLine("tool", "out") + chatLine("user", "q2") +
                chatLine("assistant", "C"));
  EXPECT_EQ(chat_.Path(spec_, "s1"), chats() + "/s1.jsonl");
  EXPECT_EQ(chat_.Path(spec_, "../s1"), "");
  EXPECT_EQ(chat_.Path(spec_, "missing"), "");
  // Newest turn first. Assistant texts under one prompt are trimmed and joined by a blank line, so
  // "A" and "  B  " become one reply; the tool output adds nothing.
  EXPECT_EQ(chat_.Replies(spec_, "s1", 5), (std::vector<std::string>{"C", "A\n\nB"}));
  EXPECT_EQ(chat_.Replies(spec_, "s1", 1), std::vector<std::string>{"C"});
  EXPECT_TRUE(chat_.Replies(spec_, "s1", 0).empty());
  // The old lines stay in the file, but replies before a clear no longer count.
  add("s1", chatLine("clear", ""));
  EXPECT_TRUE(chat_.Replies(spec_, "s1", 5).empty());
  put("blank", "");
  EXPECT_EQ(chat_.Path(spec_, "blank"), "");
}

// Strings pass through as written, while numbers are read as seconds or milliseconds by their
// size: 1700000000 and 1700000000000 give the same instant. Milliseconds keep their fraction, but
// the .75 of a fractional number is dropped. Other types and out-of-range numbers give an empty
// string.
TEST(ChatTimestamp, Table) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("2026-03-01T10:00:00.5+01:00")", "2026-03-01T10:00:00.5+01:00"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000123", "2023-11-14T22:13:20.123Z"},
      {"1700000000.75", "2023-11-14T22:13:20Z"},
      {"true", ""},
      {"null", ""},
      {"-9223372036854775808", ""},
      {"-62135596801", ""},
      {"9223372036854775807", ""},
  };
  for (const auto& c : cases) {
    auto v = base::Parse(c.raw);
    ASSERT_TRUE(v.has_value()) << c.raw;
    EXPECT_EQ(chatTimestamp(&*v), c.want) << c.raw;
  }
  EXPECT_EQ(chatTimestamp(nullptr), "");
}

// A known tool's name is replaced by a verb and the rest of the call is kept. An unknown tool's
// call stays as it is, with the name put in front only when the call does not begin with it.
TEST(ChatToolLabel, Table) {
  struct Case {
    std::string tool, call, want;
  } cases[] = {
      {"grep", "grep \"TODO\" in src", "Searched for \"TODO\" in src"},
      {"glob", "glob *.go", "Searched for *.go"},
      {"list_dir", "list_dir", "Listed the directory"},
      {"list_dir", "list_dir src", "Listed src"},
      {"edit_file", "edit_file main.go", "Edited main.go"},
      {"read_file", "read_file a.txt", "Read a.txt"},
      {"write_file", "write_file b.txt", "Wrote b.txt"},
      {"run_command", "run_command make test", "Ran make test"},
      {"fetch", "fetch https://x", "fetch https://x"},
      {"fetch", "fetch", "fetch"},
      {"fetch", "other words", "fetch other words"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatToolLabel(c.tool, c.call), c.want) << c.call;
}

TEST_F(ChatTest, LiveViewMakesPromptsRepliesAndTools) {
  EXPECT_EQ(chat_.OpenStream(spec_, ".."), nullptr);
  EXPECT_EQ(chat_.OpenStream(spec_, "a/b"), nullptr);
  auto s = chat_.OpenStream(spec_, "live");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Refresh().empty());  // the file need not exist yet

  const std::string many = "l1\nl2\nl3";
  // Seven lines give five entries: the blank reply and the broken line are skipped without using
  // up an id, so "done" is c4 and the next entry c5.
  put("live", chatLine("user", " go ", "/w") + chatLine("assistant", "  ") +
                  chatLine("tool", "not run: refused", "", "tool", "run_command") +
                  chatLine("tool", "it said not run: here", "", "tool", "run_command") +
                  chatLine("tool", many, "", "call", "list_dir") + "{broken\n" +
                  chatLine("assistant", "done"));
  auto got = s->Refresh();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].ID, "c0");
  EXPECT_EQ(got[0].Kind, "prompt");
  EXPECT_EQ(got[0].Text, "go");
  EXPECT_EQ(got[0].Ts, "2026-03-01T10:00:00.5+01:00");
  // "not run:" marks an error only at the start of the output; the same words further in leave the
  // next entry "ok".
  EXPECT_EQ(got[1].Status, "error");
  EXPECT_EQ(got[2].Status, "ok");
  EXPECT_EQ(got[3].ID, "c3");
  EXPECT_EQ(got[3].Summary, "l1 (3 lines)");
  EXPECT_TRUE(got[3].HasDetail);
  // The summary shows the first line and the line count, and the full text is kept as detail.
  // One-line output such as c1 has none.
  EXPECT_EQ(s->DetailOf("c3")->Text, many);
  EXPECT_FALSE(s->DetailOf("c1"));
  EXPECT_EQ(got[4].Markdown, "done");
  EXPECT_EQ(s->EntryCount(), 5);
  EXPECT_FALSE(s->Reset());

  // A line in two parts comes once, with its newline.
  const std::string next = chatLine("user", "more");
  add("live", next.substr(0, 7));
  EXPECT_TRUE(s->Refresh().empty());
  add("live", next.substr(7));
  got = s->Refresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "c5");

  // Clearing empties the view once; ids go on counting.
  add("live", chatLine("clear", "") + chatLine("user", "fresh"));
  got = s->Refresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "c6");
  // Reading the flag clears it, so a caller must act on the first true.
  EXPECT_TRUE(s->Reset());
  EXPECT_FALSE(s->Reset());
  EXPECT_EQ(s->Snapshot(), got);
  EXPECT_FALSE(s->DetailOf("c3"));
}

TEST_F(ChatTest, LeavingLightModeRereadsFromTheStart) {
  put("l", chatLine("user", "one", "/w") + chatLine("tool", "x\ny", "", "tool", "grep"));
  auto s = chat_.OpenStream(spec_, "l");
  auto first = s->Refresh();
  ASSERT_EQ(first.size(), 2u);
  // Light mode drops the kept entries and details but not the reading position: the next refresh
  // returns just the appended line, still numbered c2, and stores nothing.
  s->SetLight(true);
  EXPECT_TRUE(s->Snapshot().empty());
  EXPECT_FALSE(s->DetailOf("c1"));
  add("l", chatLine("assistant", "two"));
  auto light = s->Refresh();
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].ID, "c2");
  EXPECT_EQ(s->EntryCount(), 0);
  // The reread numbers from c0 again, so the entries equal those first returned and the details
  // are back.
  s->SetLight(false);
  auto again = s->Refresh();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1], first[1]);
  EXPECT_EQ(again[2].ID, "c2");
  EXPECT_EQ(s->DetailOf("c1")->Text, "x\ny");
}

TEST(HeldBy, Table) {
  const agent::Spec plain = chatAgent("plain");
  const agent::Spec gpt = chatAgent("gpt", "gpt-5", {"gpt-5-mini"});
  const agent::Spec gemini = chatAgent("gemini", "gemini-pro");
  // The order matters: "gpt" comes first and "plain" second, so the last-resort case and the
  // no-model case give different answers.
  const std::vector<const agent::Spec*> agents = {&gpt, &plain, &gemini};
  struct Case {
    std::string agent, model, want;
  } cases[] = {
      {"gemini", "gpt-5", "gemini"},     // the recorded agent first
      {"gone", "gpt-5-mini", "gpt"},     // else the model, listed ones too
      {"", "gemini-pro", "gemini"},      // a default model
      {"", "", "plain"},                 // no model: the one without a default
      {"gone", "unknown-model", "gpt"},  // else the first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heldBy(agents, c.agent, c.model).ID, c.want) << c.agent << " " << c.model;
  }
}

// Both agents read the same chats folder, so a listing per agent would show the chat twice. The
// agent recorded on the reply decides the owner, though "first" leads the list.
TEST_F(ChatTest, AllListsChatsOnceForEveryChatAgent) {
  put("s", chatLine("user", "hi", "/w") + chatLine("assistant", "yo", "", "agent", "second"));
  const agent::Spec one = chatAgent("first"), two = chatAgent("second");
  auto [list, err] = All({one, two}, "/w");
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Agent, "second");
  EXPECT_EQ(StreamFor(two, "s")->Refresh().size(), 2u);
  // The path depends on the shared folder, so "first" finds a chat attributed to "second".
  EXPECT_EQ(For(one).Path(one, "s"), chats() + "/s.jsonl");
}

}  // namespace
}  // namespace quillmoor::session::transcript
