/*
 * Drives runHelpersWith in process against a store in a temporary state directory, with lambdas in
 * place of the lookup of the running instance and the request to it. A test sets instance_ and
 * answer_, calls run() with the words after `helpers`, then checks the captured streams, the
 * status and asked_, the log of requests that were made. list and uninstall work on real files,
 * which installed() lays down, so the runs within one test build on each other's leftovers.
 * HelperRequest is tested apart, without the fixture.
 */
#include "cmd/helpers_cmd.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/captured_test.h"
#include "cmd/failure.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

class HelpersCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<helpers::Store>(state_.StateDir() + "/apps");
    installer_ =
        std::make_unique<helpers::Installer>(helpers::InstallerOptions{.store = store_.get()});
  }
  // Runs one command line with answer as its standard input. interactive is passed by hand because
  // a temporary file is not a terminal; uninstall asks when it is true and otherwise wants -yes.
  Captured run(std::vector<std::string> args, std::string answer = "", bool interactive = false) {
    return CaptureRun([&](std::FILE* out, std::FILE* err) {
      std::FILE* in = std::tmpfile();
      std::fputs(answer.c_str(), in);
      // The write left the position at the end of the file, so without this the command would meet
      // end of file instead of the answer.
      std::rewind(in);
      helperCLI c;
      c.out = out;
      c.errOut = err;
      c.in = in;
      c.interactive = interactive;
      c.store = store_.get();
      c.installer = installer_.get();
      // instance_ is read when the command asks, so a test can bring the instance up between two
      // runs.
      c.findInstance = [this]() -> base::Result<std::pair<std::string, std::string>> {
        if (!instance_) return std::pair<std::string, std::string>{};
        return std::pair<std::string, std::string>{"http://127.0.0.1:1", "tok"};
      };
      c.request = [this](const std::string&, const std::string&, const std::string& action,
                         const std::string& id) -> base::Result<helpers::Status> {
        asked_.push_back(action + " " + id);
        return answer_;
      };
      auto st = runHelpersWith(c, args);
      std::fclose(in);
      return st;
    });
  }
  // Lays down tarn 1.0.0 as the store expects it: the program in its version folder, install.json
  // beside it, and the current file naming that version. The program's content is a dummy, since
  // start is answered by the lambda and never runs it.
  void installed() {
    const std::string dir = store_->versionDir("tarn", "1.0.0");
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(base::WriteFile(dir + "/tarn", "x", 0755));
    ASSERT_TRUE(base::WriteFile(dir + "/install.json", "{\"version\":\"1.0.0\"}"));
    ASSERT_TRUE(base::WriteFile(store_->currentFile("tarn"), "{\"version\":\"1.0.0\"}"));
  }

  // Members are destroyed in reverse order, so the installer goes before the store it was given a
  // pointer to, and the temporary directory goes last.
  testsupport::TempState state_;
  std::unique_ptr<helpers::Store> store_;
  std::unique_ptr<helpers::Installer> installer_;
  bool instance_ = false;
  helpers::Status answer_;
  std::vector<std::string> asked_;
};

TEST_F(HelpersCmdTest, CommandLineMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string errStarts;
    bool reported;
  };
  // Flags belong before the helper's name, so `install tarn -yes` is refused although -yes is a
  // real flag. The hint appears when the stray word lacks only its dash, as with `yes`. The texts
  // list every known helper, so adding one changes them.
  const std::vector<Case> cases = {
      {{}, "Usage:\n", true},
      {{"frob"}, "quillmoor helpers: unknown command \"frob\"\n\nUsage:\n", true},
      {{"install", "tarn", "-yes"},
       "quillmoor helpers install: unexpected \"-yes\"\n\nUsage:",
       true},
      {{"install", "tarn", "yes"},
       "quillmoor helpers install: unexpected \"yes\"\nDid you mean -yes?\n\nUsage:",
       true},
      {{"install"}, "quillmoor helpers install: which helper? One of: tarn\n\nUsage:", true},
      {{"uninstall", "tarn", "purge-data"},
       "quillmoor helpers uninstall: unexpected \"purge-data\"\nDid you mean -purge-data?\n",
       true},
      {{"start"}, "quillmoor helpers start: which helper? One of: tarn\n", true},
      {{"list", "extra"}, "quillmoor helpers list: unexpected \"extra\"\n\nUsage:", true},
      {{"list", "-nope"}, "", true},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.st) << base::Join(c.args, " ");
    EXPECT_TRUE(base::Is(r.st.error(), kErrAlreadyReported)) << base::Join(c.args, " ");
    EXPECT_TRUE(r.err.starts_with(c.errStarts)) << base::Join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  // Help that was asked for succeeds on standard output, while -h after a subcommand comes back as
  // kErrUsageShown, apart from the kErrAlreadyReported of real mistakes.
  auto help = run({"help"});
  EXPECT_TRUE(help.st);
  EXPECT_TRUE(help.out.starts_with("Usage:\n  quillmoor helpers list [-check]\n"));
  EXPECT_TRUE(help.out.ends_with("deletes it too.\n"));
  auto flagHelp = run({"install", "-h"});
  ASSERT_FALSE(flagHelp.st);
  EXPECT_TRUE(base::Is(flagHelp.st.error(), kErrUsageShown));
  // An unknown name travels in the returned error. No instance is running here, yet the error is
  // about the name, so the name is checked first.
  auto unknown = run({"start", "nope"});
  ASSERT_FALSE(unknown.st);
  EXPECT_EQ(unknown.st.error().Text(),
            "\"nope\" is not a helper Quillmoor knows; the helpers are: tarn");
}

TEST_F(HelpersCmdTest, ListShowsWhatIsInstalled) {
  auto r = run({"list"});
  ASSERT_TRUE(r.st);
  // Each column but the last is as wide as its widest cell plus two spaces: `not installed` makes
  // STATUS 15 wide, `stopped` below makes it 9. Rows without notes therefore end in two spaces.
  EXPECT_EQ(r.out,
            "HELPER  INSTALLED  STATUS         NOTES\n"
            "tarn    -          not installed  \n");
  installed();
  r = run({"list"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out,
            "HELPER  INSTALLED  STATUS   NOTES\n"
            "tarn    1.0.0      stopped  \n");
}

TEST_F(HelpersCmdTest, Uninstall) {
  auto r = run({"uninstall", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "tarn is not installed.\n");

  installed();
  ASSERT_TRUE(base::MkdirAll(store_->DataDir("tarn"), 0700));
  r = run({"uninstall", "tarn"});
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Text(),
            "this is not an interactive terminal; pass -yes to go on without asking");
  // The refusal must come before anything is deleted.
  EXPECT_TRUE(store_->Current("tarn").second);

  // Declining is a success. The prompt and the reply share a line because the newline a user types
  // is echoed by the terminal, not written by the command.
  r = run({"uninstall", "tarn"}, "n\n", true);
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "Remove tarn? [y/N] Not removed.\n");

  // The answer counts as yes despite its spaces and capitals.
  r = run({"uninstall", "tarn"}, " YES \n", true);
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "Remove tarn? [y/N] Removed tarn.\nIts data is kept in " +
                       store_->DataDir("tarn") +
                       "\nDelete it too with: quillmoor helpers uninstall -purge-data tarn\n");
  EXPECT_FALSE(store_->Current("tarn").second);

  // Nothing installed, but the data folder left: the purge asks and removes it.
  r = run({"uninstall", "-purge-data", "-yes", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "Removed tarn.\nIts data folder was deleted.\n");
  EXPECT_FALSE(base::IsDir(store_->DataDir("tarn")));
  // Neither -yes nor a terminal is given, yet this succeeds: with nothing left to remove, the
  // command ends before it would ask.
  r = run({"uninstall", "-purge-data", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "tarn is not installed.\n");
}

TEST_F(HelpersCmdTest, StartStopOpenAskTheRunningInstance) {
  auto r = run({"start", "tarn"});
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().Text(),
            "Quillmoor is not running. The running Quillmoor is what starts and watches tarn, so "
            "open it first, then run this again");
  EXPECT_TRUE(asked_.empty());

  instance_ = true;
  // An Owner of `unverified` adds the closing note about the port to the output of start.
  answer_ = {.ID = "tarn",
             .State = "running",
             .Port = 4100,
             .URL = "http://127.0.0.1:4100/",
             .Owner = "unverified"};
  r = run({"start", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out,
            "Starting tarn...\ntarn is running at http://127.0.0.1:4100/\nOpen it with: quillmoor "
            "helpers open tarn\nPort owner not verified: this platform cannot confirm which "
            "process holds the port.\n");
  r = run({"open", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "Opened http://127.0.0.1:4100/ in your browser.\n");

  // The request itself succeeds here, but a failed state still makes the command fail. In the log
  // line the escape byte becomes `?` and the tab a space, so a helper's output cannot steer the
  // terminal.
  answer_ = {.ID = "tarn",
             .State = "failed",
             .Err = "it printed nothing in 20s, so Quillmoor cannot tell what it is",
             .Log = {"\x1b[31mboom\tnow"}};
  r = run({"start", "tarn"});
  ASSERT_FALSE(r.st);
  EXPECT_TRUE(base::Is(r.st.error(), kErrAlreadyReported));
  EXPECT_EQ(r.out,
            "Starting tarn...\ntarn is failed.\n  it printed nothing in 20s, so Quillmoor cannot "
            "tell what it is\n  | ?[31mboom now\n");

  answer_ = {.ID = "tarn", .State = "stopped"};
  r = run({"stop", "tarn"});
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.out, "tarn is stopped.\n");
  // Five runs leave four requests, because the first start found no instance and sent nothing.
  EXPECT_EQ(asked_,
            (std::vector<std::string>{"start tarn", "open tarn", "start tarn", "stop tarn"}));
}

TEST(HelperRequestTest, RefusesOtherActionsAndMasksTheToken) {
  auto r = HelperRequest("http://127.0.0.1:1", "s3cr/et", "restart", "tarn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown helper action \"restart\"");
  // Nothing listens on port 1: the failure names the address without the token.
  r = HelperRequest("http://127.0.0.1:1", "s3cr/et", "stop", "tarn");
  ASSERT_FALSE(r);
  // Only the part before the slash is searched for, so the check also catches the token in its
  // URL-encoded form, `s3cr%2Fet`.
  EXPECT_EQ(r.error().Text().find("s3cr"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace quillmoor::cmd
