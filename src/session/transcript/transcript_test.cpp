/*
 * Checks the choice of reader, the JSON forms, the comparison of token counts and the listing of
 * stored conversations. The first tests work on values built in memory. The Store fixture writes
 * Claude Code conversation files below a temporary state root, and the agents reach them through
 * CLAUDE_CONFIG_DIR in their Env. Modification times are set by hand, so the order of a listing
 * does not depend on when the test runs.
 */
#include "session/transcript/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/json.h"
#include "session/transcript/chat.h"
#include "session/transcript/claude.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

// Resume is on from the start, so a test of Exists has to switch it off to see the refusal.
agent::Spec spec(std::string id, std::string exe, bool transcript = true) {
  agent::Spec s;
  s.ID = std::move(id);
  s.Exe = std::move(exe);
  s.Caps.Transcript = transcript;
  s.Caps.Resume = true;
  return s;
}

bool isClaude(const Reader& r) { return dynamic_cast<const Claude*>(&r) != nullptr; }

TEST(NullReader, StoresNothing) {
  Null n;
  agent::Spec s = spec("x", "x");
  auto list = n.Conversations(s, "/tmp");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(n.Path(s, "abc"), "");
  EXPECT_TRUE(n.Replies(s, "abc", 5).empty());
}

TEST(EntryJSON, WritesOnlyWhatIsSet) {
  Entry compaction;
  compaction.ID = "c1";
  compaction.Kind = "compaction";
  compaction.Ts = "2026-01-01T00:00:00Z";
  EXPECT_EQ(base::MarshalCompact(EntryJSON(compaction)),
            R"({"id":"c1","kind":"compaction","ts":"2026-01-01T00:00:00Z"})");
  Entry tool;
  tool.ID = "t";
  tool.Kind = "tool";
  tool.Ts = "x";
  tool.Name = "Bash";
  tool.Status = "ok";
  EXPECT_EQ(base::MarshalCompact(EntryJSON(tool)),
            R"({"id":"t","kind":"tool","ts":"x","name":"Bash","status":"ok"})");
  Entry image;
  image.ID = "i";
  image.Kind = "image";
  image.Ts = "x";
  // An optional holding zero must still be written, while Height, a plain number left at zero,
  // must not appear.
  image.Seconds = 0;
  image.HasDetail = true;
  image.MediaType = "image/png";
  image.Bytes = 10;
  image.Width = 2;
  EXPECT_EQ(base::MarshalCompact(EntryJSON(image)),
            R"({"id":"i","kind":"image","ts":"x","seconds":0,"hasDetail":true,)"
            R"("mediaType":"image/png","bytes":10,"width":2})");
  Detail d;
  d.Entries = {compaction};
  d.Data = "AA==";
  EXPECT_EQ(base::MarshalCompact(DetailJSON(d)),
            R"({"entries":[{"id":"c1","kind":"compaction","ts":"2026-01-01T00:00:00Z"}],)"
            R"("data":"AA=="})");
}

// A zero count against an absent one is tried from both sides, since Same must give one answer
// whichever record it is called on.
TEST(ExportUsage, AbsentIsNotZero) {
  ExportUsage a;
  a.InputTokens = 5;
  a.OutputTokens = 0;
  ExportUsage b;
  b.InputTokens = 5;
  EXPECT_FALSE(a.Same(b));
  EXPECT_FALSE(b.Same(a));
  ExportUsage c = a;
  EXPECT_TRUE(a.Same(c));
  EXPECT_TRUE(ExportUsage{}.Same(ExportUsage{}));
}

// Each row fixes one rule of the choice: a path and a Windows ending are stripped, "claude-code"
// is no match for "claude", an id standing in for the program keeps its case, and the missing
// capability outweighs both program and runner.
TEST(For, ChoosesByProgramNameAndRunner) {
  enum Want { kNull, kClaude, kChat };
  struct Case {
    std::string id, exe;
    bool transcript;
    std::string runner;
    Want want;
  } cases[] = {
      {"a", "claude", true, "", kClaude},
      {"a", "/opt/x/claude", true, "", kClaude},
      {"a", R"(C:\tools\Claude.EXE)", true, "", kClaude},
      {"a", "claude.cmd", true, "", kClaude},
      {"a", "claude-code", true, "", kNull},
      {"claude", "", true, "", kClaude},
      {"Claude", "", true, "", kNull},
      {"a", "claude", false, "", kNull},
      // The chat agent's transcripts, whatever its program is called.
      {"a", "claude", true, "api", kChat},
      {"a", "", false, "api", kNull},
  };
  for (const auto& c : cases) {
    agent::Spec s = spec(c.id, c.exe, c.transcript);
    s.Runner = c.runner;
    const Reader& r = For(s);
    EXPECT_EQ(isClaude(r), c.want == kClaude) << c.id << " " << c.exe;
    EXPECT_EQ(dynamic_cast<const Chat*>(&r) != nullptr, c.want == kChat) << c.id << " " << c.exe;
    // Only the Claude Code rows expect an exporter, so the chat reader must not pass as one.
    EXPECT_EQ(ExporterFor(s) != nullptr, c.want == kClaude) << c.id << " " << c.exe;
    if (c.want == kNull) {
      EXPECT_EQ(StreamFor(s, "x"), nullptr);
      EXPECT_EQ(For(s).Path(s, "x"), "");
    }
  }
}

class Store : public testing::Test {
 protected:
  // A conversation file of a Claude Code home, with a modification time.
  std::string put(const std::string& home, const std::string& folder, const std::string& id,
                  const std::string& text, time_t mtime) {
    // The path is relative to the state root, whereas the agents' Env needs the absolute form,
    // root() plus the same home name.
    std::string rel = home + "/projects/" + folder + "/" + id + ".jsonl";
    std::string path = state_.WriteFile(rel, text);
    // The two values are the access and modification times in seconds; the listing sorts by the
    // second.
    struct utimbuf t {
      mtime, mtime
    };
    utime(path.c_str(), &t);
    return path;
  }
  // Both arguments are pasted into the JSON unescaped, so they must hold no quotes, backslashes or
  // line breaks. The closing newline makes the record one whole line of the file.
  static std::string prompt(const std::string& text, const std::string& cwd) {
    return R"({"type":"user","cwd":")" + cwd + R"(","message":{"role":"user","content":")" + text +
           "\"}}\n";
  }
  testsupport::TempState state_;
};

TEST_F(Store, AllListsEachHomeOnceNewestFirst) {
  const std::string dir = "/w/app";
  // This is the folder name used for "/w/app" under projects, with each slash turned into a dash;
  // the two must be changed together.
  const std::string slug = "-w-app";
  const std::string a = state_.root() + "/ha", b = state_.root() + "/hb";
  put("ha", slug, "id-2", prompt("two", dir), 2000);
  put("ha", slug, "id-1", prompt("one", dir), 2000);
  put("hb", slug, "id-3", prompt("three", dir), 3000);
  agent::Spec first = spec("claude", "claude");
  first.Env = {"CLAUDE_CONFIG_DIR=" + a};
  agent::Spec same = spec("claude2", "claude");
  // The trailing slash spells the first agent's home differently. Without cleaning, id-1 and id-2
  // would be listed twice, giving five rows instead of three.
  same.Env = {"CLAUDE_CONFIG_DIR=" + a + "/"};
  agent::Spec other = spec("claude3", "claude");
  other.Env = {"CLAUDE_CONFIG_DIR=" + b};
  // No reader is registered for this program, so it must add neither rows nor an error.
  agent::Spec none = spec("codex", "codex");
  auto [list, err] = All({first, same, none, other}, dir);
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "id-3");
  EXPECT_EQ(list[0].Agent, "claude3");
  // Equal times: ascending ids.
  EXPECT_EQ(list[1].ID, "id-1");
  EXPECT_EQ(list[2].ID, "id-2");
  // The shared home is credited to the agent that comes first in the list, not to "claude2".
  EXPECT_EQ(list[1].Agent, "claude");
}

TEST_F(Store, ExistsNeedsResumeAndBytes) {
  agent::Spec s = spec("claude", "claude");
  s.Env = {"CLAUDE_CONFIG_DIR=" + state_.root() + "/h"};
  put("h", "-w", "full", prompt("hi", "/w"), 1000);
  put("h", "-w", "empty", "", 1000);
  EXPECT_TRUE(Exists(s, "full"));
  EXPECT_FALSE(Exists(s, "empty"));
  EXPECT_FALSE(Exists(s, "missing"));
  EXPECT_FALSE(Exists(s, "../w/full"));
  // The file is the one accepted above, so the capability alone makes the difference.
  s.Caps.Resume = false;
  EXPECT_FALSE(Exists(s, "full"));
}

}  // namespace
}  // namespace quillmoor::session::transcript
