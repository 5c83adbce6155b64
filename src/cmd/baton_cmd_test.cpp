// `baton list` and `baton show` against a real store in a private state
// directory: the listing's columns, the usage and its exits, and what showing
// prints and counts.
#include "cmd/baton_cmd.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/captured_test.h"
#include "baton/store.h"
#include "cmd/failure.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

Captured runBatonCmd(const std::vector<std::string>& args) {
  return CaptureRun([&](std::FILE* out, std::FILE* err) { return runBatonIn(args, out, err); });
}

// Saves through a store opened here, so the command under test has to find the baton on disk. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
baton::Baton savedBaton(const std::string& id, const std::string& title, const std::string& agent,
                        base::Time created) {
  baton::Baton b;
  b.ID = id;
  b.Title = title;
  b.FromAgent = agent;
  b.Created = created;
  b = b.Set(baton::kGoal, "Fix the login form.");
  auto store = baton::Open();
  EXPECT_TRUE(store.has_value());
  EXPECT_TRUE(store->Save(b).has_value());
  return b;
}

// The test framework builds a new fixture for each test, so state_ is in place before the body
// runs and batons saved by one test do not show up in another's listing.
class BatonCmdTest : public ::testing::Test {
 protected:
  testsupport::TempState state_;
};

TEST_F(BatonCmdTest, UsageAndItsExits) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // "" for kErrAlreadyReported or no error
  } cases[] = {
      {{}, false, ""},
      {{"-h"}, true, ""},
      {{"--help"}, true, ""},
      {{"list", "extra"}, false, "baton list takes no arguments"},
      {{"frob"}, false, "baton has no subcommand \"frob\""},
  };
  // Whatever the outcome, err must carry the general usage from its first line to its last; a bad
  // argument to list prints it too.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Captured r = runBatonCmd(c.args);
    EXPECT_EQ(r.st.has_value(), c.ok);
    EXPECT_NE(r.err.find("Usage: quillmoor baton list\n"), std::string::npos);
    EXPECT_NE(r.err.find("`quillmoor spawn -baton <self | pane-id | baton-id | file> <task>`."),
              std::string::npos);
    // The error may be read only when the status holds no value, so successful cases stop here.
    if (!c.ok) {
      if (c.error.empty()) {
        EXPECT_TRUE(base::Is(r.st.error(), kErrAlreadyReported));
      } else {
        EXPECT_EQ(r.st.error().Text(), c.error);
      }
    }
  }
}

TEST_F(BatonCmdTest, EmptyStoreSaysWhereBatonsWouldBe) {
  Captured r = runBatonCmd({"list"});
  ASSERT_TRUE(r.st.has_value());
  EXPECT_EQ(r.out, "no batons; make one from a pane with Make baton in the command palette "
                   "(folder: " +
                       state_.StateDir() + "/batons)\n");
}

TEST_F(BatonCmdTest, ListsNewestFirstOnOneLineEach) {
  // Saved first but expected last. Its title holds a newline, a tab and double spaces to be
  // folded, and its empty agent and zero time must both show as dashes.
  savedBaton("20260101-100000-aaaaaa", "Older\n  work\ton  login", "", base::Time{});
  base::Time made = base::Time::FromSys(std::chrono::system_clock::from_time_t(1767261600));
  savedBaton("20260102-100000-bbbbbb", "Newer", "claude", made);
  Captured r = runBatonCmd({"list"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  std::time_t secs = 1767261600;
  std::tm tm{};
  // The expected time goes through the same local conversion as the listing, so the test holds in
  // whatever zone the machine uses.
  localtime_r(&secs, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  // The agent column is 12 wide plus one space: "claude" is followed by 7 spaces and "-" by 12.
  EXPECT_EQ(r.out, "20260102-100000-bbbbbb  " + std::string(when) + "  claude       Newer\n" +
                       "20260101-100000-aaaaaa  -  -            Older work on login\n");
}

TEST_F(BatonCmdTest, ShowPrintsTheDocumentOrItsPathAndCountsAUse) {
  baton::Baton b = savedBaton("20260102-100000-cccccc", "Login", "claude", base::Time{});
  Captured doc = runBatonCmd({"show", "20260102-100000-cccccc"});
  ASSERT_TRUE(doc.st.has_value());
  // The expected text comes from the stored baton, not from b, so it includes whatever saving and
  // loading do to the fields. Equality also shows that cleaning leaves an ordinary document
  // unchanged.
  EXPECT_EQ(doc.out, baton::Render(*baton::Open()->Load(b.ID)));
  EXPECT_NE(doc.out.find("Fix the login form."), std::string::npos);

  // The spaces around the id check that it is trimmed; the output must be the path and a newline,
  // with nothing from the document.
  Captured path = runBatonCmd({"show", "-path", " 20260102-100000-cccccc "});
  ASSERT_TRUE(path.st.has_value());
  EXPECT_EQ(path.out, state_.StateDir() + "/batons/20260102-100000-cccccc.md\n");
  // A use is recorded, which pruning reads.
  EXPECT_TRUE(base::Stat(state_.StateDir() + "/batons/used.json").has_value());
}

TEST_F(BatonCmdTest, ShowRefusals) {
  Captured unknown = runBatonCmd({"show", "20990101-000000-abcdef"});
  ASSERT_FALSE(unknown.st.has_value());
  EXPECT_EQ(unknown.st.error().Text(),
            "no baton \"20990101-000000-abcdef\"; quillmoor baton list shows what there is");
  // An id shaped like a path gets the same answer as one that is merely unknown, quoted as it was
  // given.
  Captured mangled = runBatonCmd({"show", "../etc/passwd"});
  ASSERT_FALSE(mangled.st.has_value());
  EXPECT_EQ(mangled.st.error().Text(),
            "no baton \"../etc/passwd\"; quillmoor baton list shows what there is");

  // Without an id the complaint is the usage itself, including the flag list, so the status
  // carries no text of its own to compare.
  Captured none = runBatonCmd({"show"});
  ASSERT_FALSE(none.st.has_value());
  EXPECT_TRUE(base::Is(none.st.error(), kErrAlreadyReported));
  EXPECT_NE(none.err.find("Usage: quillmoor baton show [-path] <baton-id>\n"), std::string::npos);
  EXPECT_NE(none.err.find("  -path\n    \tprint the file the baton is kept in"), std::string::npos);

  // Help succeeds without an id because the parse answers before the words are counted.
  Captured help = runBatonCmd({"show", "-h"});
  EXPECT_TRUE(help.st.has_value());
}

}  // namespace
}  // namespace quillmoor::cmd
