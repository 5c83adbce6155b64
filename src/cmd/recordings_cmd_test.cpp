// The recordings command against a private state folder and a real stored
// Claude Code conversation: the list in its three forms, and exports by
// conversation id and by saved pane, with their refusals.

#include "cmd/recordings_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/captured_test.h"
#include "cmd/failure.h"
#include "store/layout.h"
#include "store/projects.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;

// Serves as both the stored file's name and the conversation of each saved pane, so an export by
// conversation id and one by pane id reach the same file.
constexpr char kConv[] = "7e1d2c3b-0000-4000-8000-00000000000a";

// Runs the command with the real environment, apart from the reveal step and the error stream, on
// top of a temporary home and state folder.
class RecordingsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = temp_.root() + "/work/proj";
    ASSERT_TRUE(base::MkdirAll(project_, 0755).has_value());
    env_ = RealRecordingsEnv();
    // Replaced so that no file manager opens during a test; the paths it would have shown are kept
    // for checking.
    env_.reveal = [this](const std::string& p) {
      revealed_.push_back(p);
      return base::Ok();
    };
  }

  Captured run(std::vector<std::string> args) {
    return CaptureRun([&](std::FILE* out, std::FILE* err) {
      // A copy, because `err` belongs to this one capture and must not stay behind in env_ for the
      // next run.
      RecordingsEnv env = env_;
      env.err = err;
      return runRecordings(args, out, env);
    });
  }
  std::string recordings() const { return temp_.StateDir() + "/recordings"; }

  // Claude Code's stored conversation of the project: prompt and reply.
  void storeConversation(int prompts = 1) {
    // Claude Code names a project's folder after its path with separators replaced, so
    // /tmp/a.b/work/proj becomes -tmp-a-b-work-proj. The reader finds the conversation just when
    // this name matches.
    std::string slug = project_;
    for (char& c : slug) {
      if (c == '/' || c == '.') c = '-';
    }
    std::string file = temp_.home() + "/.claude/projects/" + slug + "/" + kConv + ".jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(file), 0700).has_value());
    std::string lines;
    // Each round adds two lines, a prompt and its reply. The file is written whole, so a later
    // call with a larger count extends the conversation and one with a smaller count cuts it.
    for (int i = 0; i < prompts; ++i) {
      base::Json user{{"type", "user"},
                      {"cwd", project_},
                      {"timestamp", "2026-03-14T09:05:00Z"},
                      {"message", {{"role", "user"}, {"content", "make the parser stream"}}}};
      base::Json reply{{"type", "assistant"},
                       {"cwd", project_},
                       {"timestamp", "2026-03-14T09:05:03Z"},
                       {"message",
                        {{"role", "assistant"},
                         {"model", "claude-x"},
                         {"content", base::Json::array({{{"type", "text"}, {"text", "done"}}})}}}};
      lines += base::MarshalCompact(user) + "\n" + base::MarshalCompact(reply) + "\n";
    }
    ASSERT_TRUE(base::WriteFile(file, lines).has_value());
  }

  // A saved layout of the project with one tab per pane (id, agent).
  void savePanes(const std::vector<std::pair<std::string, std::string>>& panes) {
    store::State st;
    for (const auto& [id, agent] : panes) {
      store::Tab tab;
      tab.Title = id;
      store::Node leaf;
      store::Pane p;
      p.ID = id;
      p.Kind = "agent";
      p.Agent = agent;
      p.Cwd = project_;
      // Every pane gets the same conversation, so a test's outcome depends on the agent and on
      // whether storeConversation was called.
      p.Conversation = kConv;
      leaf.Pane = p;
      tab.Root = leaf;
      st.Tabs.push_back(tab);
    }
    ASSERT_TRUE(store::Save(project_, st).has_value());
    // FindSavedPane starts from the recent projects; a layout that was saved but not listed there
    // would never be searched.
    ASSERT_TRUE(store::TouchRecents({project_}).has_value());
    store::FlushRecents();
  }

  testsupport::TempState temp_;
  std::string project_;
  RecordingsEnv env_;
  std::vector<std::string> revealed_;
};

// Checks both sides of each unit change, 1023 against 1024 and 1048575 against 1048576, plus zero
// and a fractional value.
TEST(ByteSizeTest, Units) {
  EXPECT_EQ(byteSize(0), "0 B");
  EXPECT_EQ(byteSize(1023), "1023 B");
  EXPECT_EQ(byteSize(1024), "1.0 KiB");
  EXPECT_EQ(byteSize(1536), "1.5 KiB");
  EXPECT_EQ(byteSize(1048575), "1024.0 KiB");
  EXPECT_EQ(byteSize(1048576), "1.0 MiB");
}

// The steps share one recordings folder that fills up as the test goes on, so their order matters:
// the empty forms must run before the first file is written.
TEST_F(RecordingsCmdTest, ListForms) {
  Captured empty = run({});
  ASSERT_TRUE(empty.st.has_value());
  EXPECT_EQ(empty.out, "no recordings; turn on recording for a pane to make one (folder: " +
                           recordings() + ")\n");
  EXPECT_EQ(run({"-json"}).out, "");
  EXPECT_EQ(run({"-dir"}).out, recordings() + "\n");

  // Since "export" is not the first word here, the list receives it as an argument and refuses it.
  Captured wrong = run({"-json", "export"});
  ASSERT_FALSE(wrong.st.has_value());
  EXPECT_EQ(wrong.st.error().Text(), "recordings takes no arguments, only flags");
  EXPECT_THAT(wrong.err, HasSubstr("Usage: quillmoor recordings [flags]"));
  EXPECT_THAT(wrong.err, HasSubstr("  -json\n    \tprint the list as JSON, one object per recording"));
  Captured bad = run({"-nope"});
  EXPECT_TRUE(base::Is(bad.st.error(), kErrAlreadyReported));
  EXPECT_TRUE(run({"-h"}).st.has_value());

  // The listing is expected to take the project, conversation and start time from this file's
  // first line, and to cut the conversation to "7e1d2c3b".
  const std::string started = recordings() + "/proj-1a2b/20260314-0905-7e1d2c3b.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::DirName(started), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(started,
                              R"({"v":2,"type":"recording_started","time":"2026-03-14T09:05:00Z",)"
                              R"("project":"proj","conversation":"7e1d2c3b-0000","agent":"claude"})"
                              "\n")
                  .has_value());
  // Holds no JSON, so its row must rely on fallbacks: the folder name for the project, "-" for the
  // conversation and the modification time for the date. Its 1024 bytes give exactly "1.0 KiB".
  const std::string odd = recordings() + "/other/odd.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::DirName(odd), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(odd, std::string(1024, 'x')).has_value());
  // The odd file is older, so it lists second.
  struct timespec times[2] = {{2 * 86400, 0}, {2 * 86400, 0}};
  // Two days after the epoch is 1970-01-03 00:00 UTC. The expected pattern allows the neighbouring
  // days because the list prints local time.
  ASSERT_EQ(::utimensat(AT_FDCWD, odd.c_str(), times, 0), 0);

  Captured listed = run({});
  ASSERT_TRUE(listed.st.has_value());
  std::istringstream lines(listed.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // "proj" is padded to 20 and followed by a separator, hence 16 + 1 = 17 spaces; the
  // eight-character id gives 12 + 1 = 13. The day may be 13, 14 or 15, depending on the time zone.
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         R"(2026-03-1[345] [0-9][0-9]:[0-9][0-9]  proj {17}7e1d2c3b {13} +[0-9]+ B  )" +
                         started));
  // "other" leaves 15 + 1 = 16 spaces. After "-" come 19 for padding, 1 separator and 1 more
  // because "1.0 KiB" is seven characters in a column of eight, 21 in all.
  EXPECT_THAT(second, ::testing::MatchesRegex(R"(1970-01-0[234] [0-9:]{5}  other {16}- {21}1\.0 KiB  )" +
                                              odd));
  Captured json = run({"-json"});
  std::istringstream jl(json.out);
  std::string j1;
  // The newest recording is listed first, so the first object is the one with a proper opening
  // line.
  std::getline(jl, j1);
  base::Json obj = base::Json::parse(j1);
  EXPECT_EQ(obj["path"], started);
  EXPECT_EQ(obj["project"], "proj");
  EXPECT_EQ(obj["version"], 2);

  // A project name with a terminal's control sequences in it is listed
  // without them.
  const std::string sly = recordings() + "/sly/20260314-0906-00000000.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::DirName(sly), 0700).has_value());
  ASSERT_TRUE(
      base::WriteFile(sly, R"({"v":2,"type":"recording_started","time":"2026-03-14T09:06:00Z",)"
                           R"("project":"sl\u001b]0;owned\u0007y\r\n\u001b[2Jx","agent":"claude"})"
                           "\n")
          .has_value());
  Captured clean = run({});
  // The escape, bell, carriage return and line feed are dropped, while the printable characters
  // around them stay.
  EXPECT_THAT(clean.out, HasSubstr("  sl]0;ownedy[2Jx "));
  EXPECT_EQ(clean.out.find_first_of("\x1b\x07\r"), std::string::npos) << clean.out;
  // Three files must give three rows; the line feed inside the project name would have made a
  // fourth.
  EXPECT_EQ(std::count(clean.out.begin(), clean.out.end(), '\n'), 3) << clean.out;  // a row each
}

// Exports one conversation three times to the default place as it grows from one prompt to two and
// is then cut back to one.
TEST_F(RecordingsCmdTest, ExportsAConversationAndReplacesItsEarlierExport) {
  storeConversation();
  Captured first = run({"export", kConv});
  ASSERT_TRUE(first.st.has_value()) << first.st.error().Text();
  EXPECT_THAT(first.out, ::testing::StartsWith("exported "));
  EXPECT_THAT(first.out, HasSubstr("(1 prompts, 1 messages, 0 tool calls) to " + recordings()));
  EXPECT_THAT(first.out,
              ::testing::EndsWith("it may contain secrets: common ones are removed, but that is "
                                  "best effort\n"));
  // The longer conversation still contains all that the first export had, so replacing that export
  // loses nothing.
  storeConversation(2);
  Captured second = run({"export", kConv, "-reveal"});
  ASSERT_TRUE(second.st.has_value()) << second.st.error().Text();
  EXPECT_THAT(second.out, HasSubstr("(2 prompts, 2 messages, 0 tool calls)"));
  EXPECT_THAT(second.out,
              HasSubstr("replaced the earlier export of this conversation, which had nothing this "
                        "one lacks\n"));
  // The first run had no -reveal, so exactly one path has been recorded by now.
  ASSERT_EQ(revealed_.size(), 1u);
  EXPECT_THAT(revealed_[0], ::testing::StartsWith(recordings() + "/"));

  // The stored conversation was cut: the earlier, longer export is kept.
  storeConversation(1);
  Captured cut = run({"export", kConv});
  ASSERT_FALSE(cut.st.has_value());
  EXPECT_THAT(cut.st.error().Text(), ::testing::StartsWith("not exported again: the earlier export at "));
}

TEST_F(RecordingsCmdTest, ExportToAChosenFileWithFlagsAfterTheId) {
  storeConversation();
  const std::string target = temp_.root() + "/out/t.jsonl";
  // The target's folder is created beforehand and lies beside the project, not in it, so the path
  // check lets it through.
  ASSERT_TRUE(base::MkdirAll(base::DirName(target), 0700).has_value());
  Captured r = run({"export", kConv, "-o", target, "-reveal"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  EXPECT_THAT(r.out, HasSubstr(" to " + target + "\n"));
  EXPECT_EQ(revealed_, std::vector<std::string>{target});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A chosen file is never replaced, unlike an export in the default place: the same command with
  // the same target must now fail.
  Captured again = run({"export", "-o", target, kConv});
  ASSERT_FALSE(again.st.has_value());
  EXPECT_THAT(again.st.error().Text(), HasSubstr("already exists"));
  Captured inside = run({"export", "-o", project_ + "/t.jsonl", kConv});
  ASSERT_FALSE(inside.st.has_value());
  EXPECT_THAT(inside.st.error().Text(), HasSubstr("is inside the project"));
}

// Writing the chosen file fails (here: past a file size limit, as on a full
// disk), part way or at its closing line: the command fails and leaves no
// half-written file behind.
TEST_F(RecordingsCmdTest, AFailedExportToAChosenFileLeavesNoFile) {
  // Twenty prompts make the transcript long enough for a 2048-byte limit to fall well inside it,
  // which the size assertion below confirms.
  storeConversation(20);
  const std::string whole = temp_.root() + "/out/whole.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::DirName(whole), 0700).has_value());
  ASSERT_TRUE(run({"export", kConv, "-o", whole}).st.has_value());
  auto text = base::ReadFile(whole);
  ASSERT_TRUE(text.has_value());
  ASSERT_GT(text->size(), 4096u);
  // The smaller limit stops the export part way. The other is ten bytes short of the full size, so
  // just the end of the file fails to fit.
  for (rlim_t limit : {rlim_t{2048}, static_cast<rlim_t>(text->size() - 10)}) {
    const std::string target = temp_.root() + "/out/f" + std::to_string(limit) + ".jsonl";
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Starting from the old values keeps the hard limit as it was, which is what allows the soft
    // limit to be raised again afterwards.
    struct rlimit small = old;
    small.rlim_cur = limit;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it leaves
    // the write failing with an error the command can handle.
    auto before = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Captured r = run({"export", kConv, "-o", target});
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler are process-wide, so both are restored before any expectation is
    // checked, and a failing one cannot leave them in place.
    std::signal(SIGXFSZ, before);
    EXPECT_FALSE(r.st.has_value()) << limit;
    EXPECT_FALSE(base::Lstat(target).has_value()) << "a half-written export was left at " << limit;
  }
}

TEST_F(RecordingsCmdTest, ExportRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Two different refusals: "codex" is in the catalog but has no reader, while "ghost" is not in
  // the catalog at all.
  savePanes({{"pane-codex", "codex"}, {"pane-ghost", "ghost"}});
  const std::vector<Case> cases = {
      {{"export"}, "export takes one pane or conversation id"},
      {{"export", "a", "b"}, "export takes one pane or conversation id"},
      {{"export", "pane-codex"},
       "Codex stores no conversation Quillmoor can read, so there is nothing to export"},
      {{"export", "pane-ghost"},
       "pane pane-ghost runs \"ghost\", which is not an agent in this machine's catalog, so its "
       "conversation cannot be read"},
      {{"export", "nothing-here"},
       "no pane or stored conversation \"nothing-here\" was found. A pane's id is in the saved "
       "layout and a conversation's is its file's name under ~/.claude/projects; agents other "
       "than Claude Code store nothing Quillmoor can read, so nothing can be exported for them"},
  };
  for (const Case& c : cases) {
    Captured r = run(c.args);
    // Must be an ASSERT, since the next line reads the error, which exists just when the run
    // failed.
    ASSERT_FALSE(r.st.has_value()) << c.want;
    EXPECT_EQ(r.st.error().Text(), c.want);
  }
  // Checks that the recordings folder itself does not exist, so a refusal may not even create it.
  EXPECT_NE(::access(recordings().c_str(), F_OK), 0);  // nothing was written
}

// The same pane is exported before and after its conversation is stored. The first message names
// the conversation, not the pane, because the pane's id has already been resolved by then.
TEST_F(RecordingsCmdTest, ExportBySavedPane) {
  savePanes({{"pane-claude", "claude"}});
  Captured missing = run({"export", "pane-claude"});
  ASSERT_FALSE(missing.st.has_value());
  EXPECT_EQ(missing.st.error().Text(),
            std::string("Claude Code has no stored conversation for ") + kConv +
                " on this machine, so nothing was exported");
  storeConversation();
  Captured r = run({"export", "pane-claude"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  EXPECT_THAT(r.out, HasSubstr("(1 prompts, 1 messages, 0 tool calls)"));
}

}  // namespace
}  // namespace quillmoor::cmd
