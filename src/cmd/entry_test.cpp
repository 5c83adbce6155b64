// The process entry, run as a real process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "cmd/quillmoor_runner.h"
#include "help/help.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::User;

constexpr const char* kUsageHead = "quillmoor runs your coding agents on hardware you control.\n";

// The version is answered before stray words are looked at, so `extra` does no harm; on its own it
// would end with 2.
TEST(Entry, VersionIgnoresStrayWords) {
  User u;
  auto r = u.Run({"-version", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quillmoor dev (linux/amd64)\n");
}

TEST(Entry, HelpPrintsTheMainUsage) {
  User u;
  // Five ways to the same text: no word, an unknown word, a table word with an empty usage, and
  // the two help flags, which take the flag parser's route instead.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"help", "bogus"}, {"help", "hook"}, {"-h"}, {"-help"}}) {
    auto r = u.Run(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_THAT(r.err, StartsWith(kUsageHead)) << args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, MainUsageLayout) {
  User u;
  auto r = u.Run({"help"});
  EXPECT_THAT(r.err, HasSubstr("Usage:\n  quillmoor [flags]\n\nFlags:\n"
                               "  -C directory\n"
                               "    \tdirectory to open the workspace on\n"
                               "    \t(default: $QUILLMOOR_DIR if set, else the working directory) "
                               "(default \".\")\n"
                               "  -agent id\n"));
  // Spans the end of one section and the start of the next, so it also pins -version as the last
  // flag and spawn as the first subcommand.
  EXPECT_THAT(r.err, HasSubstr("  -version\n    \tprint the version and exit\n\nSubcommands:\n"
                               "  spawn [-worktree <branch>]"));
  EXPECT_THAT(r.err, HasSubstr("  help [<subcommand>]\n        this usage, or a subcommand's own\n"
                               "\nEnvironment:\n  QUILLMOOR_UPDATE=off\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "\nRunning it again attaches to an instance that is already going.\n"
                         "Press F1 in the window for the help: the shortcuts, and how the rest of "
                         "it works.\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("  hook")));
}

TEST(Entry, EnvironmentDefaultsShowInTheUsage) {
  User u;
  struct Case {
    std::string env;
    bool on;
  };
  // The value is trimmed and lower-cased before it is compared, so ` TRUE ` turns the default on,
  // while `yes` is not one of the two accepted words.
  for (const Case& c : std::vector<Case>{{"QUILLMOOR_FRESH= TRUE ", true},
                                         {"QUILLMOOR_FRESH=1", true},
                                         {"QUILLMOOR_FRESH=yes", false}}) {
    auto r = u.Run({"-h"}, {c.env});
    // The flag set adds `(default true)` after the flag's own text only when the default is on,
    // which makes the environment's effect visible without starting anything.
    bool shown = r.err.find("(default: $QUILLMOOR_FRESH if set to 1 or true) (default true)") !=
                 std::string::npos;
    EXPECT_EQ(shown, c.on) << c.env;
  }
  auto r = u.Run({"-h"}, {"QUILLMOOR_DIR=/srv/code"});
  EXPECT_THAT(r.err, HasSubstr("else the working directory) (default \"/srv/code\")\n"));
}

TEST(Entry, BadFlagsExitTwo) {
  User u;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-new=maybe"}, "invalid boolean value \"maybe\" for -new: parse error\n"},
      {{"-C"}, "flag needs an argument: -C\n"},
  };
  for (const auto& c : cases) {
    auto r = u.Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.first_line.size() + std::string(kUsageHead).size()),
              c.first_line + kUsageHead);
  }
}

TEST(Entry, StrayArgumentsExitTwoWithAHint) {
  // The two directories are what earns `proj` and `my proj` the -C hint; `nothing` matches neither
  // a directory nor a flag and gets no hint line.
  User u;
  (void)base::MkdirAll(u.work() + "/proj", 0755);
  (void)base::MkdirAll(u.work() + "/my proj", 0755);
  struct Case {
    std::string word;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"quit", "quillmoor: unrecognised argument \"quit\"\nDid you mean -quit?\n\n"},
      {"no-window", "quillmoor: unrecognised argument \"no-window\"\nDid you mean -no-window?\n\n"},
      {"proj",
       "quillmoor: unrecognised argument \"proj\"\nTo open that directory: quillmoor -C "
       "proj\n\n"},
      {"my proj",
       "quillmoor: unrecognised argument \"my proj\"\nTo open that directory: "
       "quillmoor -C \"my proj\"\n\n"},
      {"nothing", "quillmoor: unrecognised argument \"nothing\"\n\n"},
  };
  for (const auto& c : cases) {
    auto r = u.Run({"-new", c.word, "other"});
    EXPECT_EQ(r.status, 2) << c.word;
    // True exactly when the output starts with c.head, since the rest is compared with itself; a
    // failure prints both texts in full.
    EXPECT_EQ(r.err, c.head + r.err.substr(c.head.size())) << c.word;
    EXPECT_THAT(r.err.substr(c.head.size()), StartsWith(kUsageHead)) << c.word;
  }
}

// The main usage marks a subcommand as missing from this build exactly when
// running it answers so.
TEST(Entry, TheUsageMarksTheSubcommandsThisBuildLacks) {
  User u;
  const std::string usage = u.Run({"help"}).err;
  const std::string head = "\nSubcommands:\n";
  const auto from = usage.find(head);
  const auto to = usage.find("\nEnvironment:\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Each subcommand's block starts with a line of two blanks and its name.
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const auto& line :
       base::Split(usage.substr(from + head.size(), to - from - head.size()), "\n")) {
    // Exactly two blanks start a subcommand's own line; description lines are indented deeper and
    // are added to the block being built.
    if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      const std::string name = base::Fields(line)[0];
      // Consecutive lines with the same name stay in one block, so a subcommand with several forms
      // is run once.
      if (blocks.empty() || blocks.back().first != name) blocks.emplace_back(name, "");
    }
    if (!blocks.empty()) blocks.back().second += line + "\n";
  }
  // Guards against a changed layout: with no or few blocks found, the loop below would pass
  // without testing much.
  ASSERT_GT(blocks.size(), 15u);
  int marked_count = 0;
  for (const auto& [name, block] : blocks) {
    if (name == "help") continue;
    const bool lacking =
        u.Run({name, "-h"}).err.find("not available in this build") != std::string::npos;
    const bool marked = block.ends_with("        this build does not have it yet\n");
    marked_count += marked ? 1 : 0;
    EXPECT_EQ(lacking, marked) << block;
  }
  // With the equality above, 0 means that no subcommand may answer that it is not available.
  EXPECT_EQ(marked_count, 0);
}

// The window's help names the subcommands the program has; those it lists
// as missing from this build must be exactly the ones that answer so.
TEST(Entry, TheHelpSaysWhichSubcommandsThisBuildLacks) {
  auto pages = help::Pages();
  ASSERT_TRUE(pages) << pages.error().Text();
  std::string text;
  for (const auto& p : **pages) {
    if (p.slug == "cli") text = p.text;
  }
  // Its plain text runs on: "Subcommands spawn, ..., update and help. ..."
  const std::string list_from = "Subcommands ";
  const std::string lacks = " says that this build does not have it yet.";
  const auto list_at = text.find(list_from);
  const auto lacks_at = text.find(lacks);
  ASSERT_NE(list_at, std::string::npos) << text;
  const auto list_from_end = list_at + list_from.size();
  // The list runs to the first full stop followed by a blank, so `Subcommands spawn, update and
  // help. More` gives `spawn, update and help`.
  const std::string listed = text.substr(list_from_end, text.find(". ", list_at) - list_from_end);
  // Every subcommand is in this build: the page names none as missing.
  const std::string before = lacks_at == std::string::npos ? "" : text.substr(0, lacks_at);
  // With such a sentence on the page, this is its part between the previous full stop and the
  // phrase, which holds the names; without one it is empty, and so is missing.
  const std::string said_lacking =
      lacks_at == std::string::npos ? "" : before.substr(before.rfind(". ") + 2);
  // Takes words apart at blanks, strips commas and full stops from their ends and drops `and`:
  // `spawn, update and help` gives spawn, update, help.
  auto names = [](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& w : base::Fields(s)) {
      std::string n = w;
      while (!n.empty() && (n.back() == ',' || n.back() == '.')) n.pop_back();
      if (!n.empty() && n != "and") out.push_back(n);
    }
    return out;
  };
  const auto all = names(listed);
  const auto missing = names(said_lacking);
  ASSERT_GT(all.size(), 10u) << listed;
  ASSERT_EQ(all.back(), "help") << listed;
  User u;
  for (const auto& name : all) {
    if (name == "help") continue;
    auto r = u.Run({name, "-h"});
    const bool lacking = r.err.find("not available in this build") != std::string::npos;
    const bool said = std::find(missing.begin(), missing.end(), name) != missing.end();
    EXPECT_EQ(lacking, said) << name << ": " << r.err;
  }
}

TEST(Entry, QuitWithNothingRunning) {
  User u;
  auto r = u.Run({"-quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quillmoor: nothing is running, so there is nothing to stop\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, MissingStartDirectoryFailsAndIsLogged) {
  User u;
  auto r = u.Run({"-C", "~/nowhere", "-no-window"});
  EXPECT_EQ(r.status, 1);
  // No shell expands the `~` here, so the program has to do it: the message must name the home
  // directory in full.
  std::string want = u.state().home() + "/nowhere does not exist";
  EXPECT_EQ(r.err, "quillmoor: " + want + "\n");
  auto log = base::ReadFile(u.state().StateDir() + "/error.log");
  ASSERT_TRUE(log);
  // The leading blank lets the log put something before the message on its line; the newline
  // requires the message to end that line.
  EXPECT_THAT(*log, HasSubstr(" " + want + "\n"));
}

}  // namespace
}  // namespace quillmoor::cmd
