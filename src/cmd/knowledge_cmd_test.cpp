// The knowledge command with a stand-in for the pane test and for GitHub's
// answer, and a real git repository for the project root.
#include "cmd/knowledge_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "cmd/captured_test.h"
#include "cmd/failure.h"
#include "gitx/run.h"
#include "store/prefs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

// Runs the command against replaced surroundings. The lambdas capture the fixture and read its
// fields when called, so a test may change in_pane_, visibility_ or root_ after construction and
// the next run sees the new value. The preferences are still read and written through the store.
class KnowledgeCmdTest : public ::testing::Test {
 protected:
  KnowledgeCmdTest() {
    root_ = state_.root() + "/proj";
    EXPECT_TRUE(base::MkdirAll(root_ + "/sub", 0700).has_value());
    d_.inPane = [this] { return in_pane_; };
    // Answers root_ for whatever directory is passed, so a run on root_/sub shares its setting
    // with root_.
    d_.projectRoot = [this](const std::string&) -> base::Result<std::string> { return root_; };
    d_.visibility = [this](const std::string&) -> base::Result<std::string> {
      // An empty visibility_ stands for a failed lookup, not for a lookup that succeeds with an
      // empty answer.
      if (visibility_.empty()) return base::Unexpected(base::Error::New("gh is not installed"));
      return visibility_;
    };
  }

  Captured run(std::vector<std::string> args) {
    return CaptureRun([&](std::FILE* out, std::FILE* err) {
      return runKnowledgeWith(d_, args, out, err);
    });
  }

  // Declared first, so it is destroyed after the other fields.
  testsupport::TempState state_;
  KnowledgeDeps d_;
  std::string root_;
  bool in_pane_ = false;
  std::string visibility_;
};

// Each case pairs an argument list with the kind of ending it must have. Help succeeds on standard
// output, a parse mistake puts the usage on standard error, and an unknown action or a change from
// inside a pane fails with an exact sentence.
TEST_F(KnowledgeCmdTest, UsageAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    bool in_pane;
    std::string error;  // "" ok; "reported": usage on standard error only
    bool usage_out;
  } cases[] = {
      {{"-h"}, false, "", true},
      {{"help"}, false, "", true},
      {{"-project", "/x", "on"}, false, "reported", false},
      {{"-bogus"}, false, "reported", false},
      {{"status", "extra"}, false, "reported", false},
      {{"maybe"}, false, "unknown action \"maybe\"", false},
      {{"on"}, true, "this changes what is offered to agents, so it is not run from inside a "
                     "pane; run it in a terminal outside Quillmoor", false},
      {{"off", "-project", "/x"}, true, "this changes what is offered to agents, so it is not "
                                        "run from inside a pane; run it in a terminal outside "
                                        "Quillmoor", false},
  };
  for (const auto& c : cases) {
    in_pane_ = c.in_pane;
    Captured r = run(c.args);
    std::string label = c.args.front();
    if (c.error.empty()) {
      EXPECT_TRUE(r.st.has_value()) << label;
    } else if (c.error == "reported") {
      ASSERT_FALSE(r.st.has_value()) << label;
      // The usage is already on standard error here, so the error must be the marker for that and
      // not a new sentence.
      EXPECT_TRUE(base::Is(r.st.error(), kErrAlreadyReported)) << label;
      EXPECT_TRUE(r.err.starts_with("Usage: quillmoor knowledge")) << label;
    } else {
      ASSERT_FALSE(r.st.has_value()) << label;
      EXPECT_EQ(r.st.error().Text(), c.error) << label;
    }
    // Checked for failures as well: the usage may reach standard output only when it was asked
    // for.
    EXPECT_EQ(r.out.starts_with("Usage: quillmoor knowledge"), c.usage_out) << label;
  }
  // status works inside a pane.
  in_pane_ = true;
  EXPECT_TRUE(run({"status", "-project", root_}).st.has_value());
}

// Goes through the unknown, private, public and internal answers without a setting, then shows
// that a setting overrules both a private repository and an unknown one.
TEST_F(KnowledgeCmdTest, StatusSaysWhyThePointerIsOnOrOff) {
  struct Case {
    std::string visibility, setting, want;
  } cases[] = {
      {"", "", "pointer: ask, off until answered (repository visibility is unknown)\n"},
      {"private", "", "pointer: on (default, repository is private)\n"},
      {"public", "", "pointer: ask, off until answered (repository is public)\n"},
      {"internal", "", "pointer: ask, off until answered (repository is internal)\n"},
      {"private", "off", "pointer: off (set by you)\n"},
      {"", "on", "pointer: on (set by you)\n"},
  };
  for (const auto& c : cases) {
    visibility_ = c.visibility;
    // The preferences outlive one round of the loop, so a case without a setting must clear what
    // an earlier case stored. The callback then returns whether there was anything to clear.
    ASSERT_TRUE(store::UpdatePrefs([&](store::Prefs& p) {
                  if (c.setting.empty()) {
                    bool had = !p.knowledge.empty();
                    p.knowledge.clear();
                    return had;
                  }
                  return p.SetKnowledge(root_, c.setting);
                }).has_value());
    // No action word is given, which also covers status being the default.
    Captured r = run({"-project", root_});
    ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
    EXPECT_EQ(r.out, "project: " + root_ + "\nbundle: none in this directory\n" + c.want)
        << c.visibility << " " << c.setting;
  }
  // The bundle line looks in the folder asked about, not at the root.
  ASSERT_TRUE(base::MkdirAll(root_ + "/sub/.quillmoor/knowledge", 0700).has_value());
  ASSERT_TRUE(base::WriteFile(root_ + "/sub/.quillmoor/knowledge/index.md", "#", 0600).has_value());
  EXPECT_NE(run({"status", "-project", root_ + "/sub"}).out.find(
                "bundle: .quillmoor/knowledge/index.md\n"),
            std::string::npos);
  EXPECT_NE(run({"status", "-project", root_}).out.find("bundle: none in this directory\n"),
            std::string::npos);
}

// Storing the same answer again must leave the preferences file alone, yet still tell the user
// what holds.
TEST_F(KnowledgeCmdTest, OnTwiceWritesOnceAndConfirmsBothTimes) {
  Captured first = run({"on", "-project", root_});
  ASSERT_TRUE(first.st.has_value()) << first.st.error().Text();
  EXPECT_EQ(first.out, "Agents in " + root_ + ": bundle pointer on\n");
  std::string prefs = state_.StateDir() + "/prefs.json";
  struct stat before {};
  ASSERT_EQ(::stat(prefs.c_str(), &before), 0);
  auto before_text = base::ReadFile(prefs);
  Captured second = run({"on", "-project", root_});
  ASSERT_TRUE(second.st.has_value());
  EXPECT_EQ(second.out, first.out);
  struct stat after {};
  ASSERT_EQ(::stat(prefs.c_str(), &after), 0);
  // A replaced file would normally show another inode, and the text comparison below covers a
  // change made in place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten";
  // The two fallbacks differ on purpose: if both reads failed, "" against "-" would still fail the
  // test.
  EXPECT_EQ(base::ReadFile(prefs).value_or(""), before_text.value_or("-"));
  auto p = store::ReadPrefs();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->KnowledgeSetting(root_), "on");
}

// A folder's name reaches the terminal without its control characters.
TEST_F(KnowledgeCmdTest, FolderNamesArePrintedWithoutControlCharacters) {
  // The name holds an escape sequence that sets a terminal's title, closed by a bell, and then a
  // newline. Only the escape, bell and newline characters are dropped, so the printable rest
  // "]0;owned" stays and the j joins it on the same line.
  root_ = state_.root() + "/pro\x1b]0;owned\x07\nj";
  ASSERT_TRUE(base::MkdirAll(root_, 0700).has_value());
  const std::string shown = state_.root() + "/pro]0;ownedj";
  EXPECT_EQ(run({"on", "-project", root_}).out, "Agents in " + shown + ": bundle pointer on\n");
  // The 10 is the nine characters of "project: " plus the newline after the name.
  EXPECT_EQ(run({"-project", root_}).out.substr(0, 10 + shown.size()), "project: " + shown + "\n");
}

// Asked from a linked worktree, projectRootOf must answer the main checkout, so that both share
// one setting.
TEST(ProjectRootOfTest, AWorktreeBelongsToItsMainCheckout) {
  testsupport::TempState state;
  std::string main = state.root() + "/repo";
  std::string tree = state.root() + "/tree";
  ASSERT_TRUE(base::MkdirAll(main, 0700).has_value());
  auto git = [](const std::string& dir, std::vector<std::string> args) {
    return gitx::RunCapture({}, gitx::kQueryLimit, dir, std::move(args));
  };
  ASSERT_TRUE(git(main, {"init", "-q", "-b", "main"}).has_value());
  // The name and mail address are passed on the command line so the commit does not depend on the
  // machine's git configuration. The commit itself gives the new worktree's branch something to
  // start from.
  ASSERT_TRUE(git(main, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q",
                         "--allow-empty", "-m", "start"})
                  .has_value());
  ASSERT_TRUE(git(main, {"worktree", "add", "-q", "-b", "side", tree}).has_value());
  auto root = projectRootOf(tree);
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(*root, main);
  // The parent folder holds both checkouts but lies in neither, and git searches upwards only, so
  // no repository is found.
  auto none = projectRootOf(state.root());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            state.root() + " is not in a project Quillmoor has opened or in a git repository");
}

}  // namespace
}  // namespace quillmoor::cmd
