/*
 * Checks how ParseArgs fills Options and what it writes to its error stream. The tests set
 * environment variables where they need them, call parse with a list of arguments, and compare the
 * returned status, record and captured text. The environment is shared by the whole process, so
 * the fixture clears the variables used here before and after each test. The cases cover flags
 * against environment, the warning for a former name, the splitting and joining of words, and
 * failed parses.
 */
#include "chat/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quillmoor::chat {
namespace {

// Runs ParseArgs with what it wrote to its error output.
struct Parsed {
  base::Status st;
  Options opts;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  p.st = ParseArgs(args, f, p.opts);
  // Closing must come before the read, as buf and len are only brought up to date by a flush or
  // close. The stream allocated the buffer, but freeing it is left to this function.
  std::fclose(f);
  p.err.assign(buf, len);
  std::free(buf);
  return p;
}

class ChatOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) ::unsetenv(n);
  }
  // Clearing again afterwards keeps one test's variables away from other suites in the same
  // process.
  void TearDown() override { SetUp(); }
  static constexpr const char* kNames[] = {
      "QUILLMOOR_AGENT",    "VESKO_AGENT",       "QUILLMOOR_MODEL", "QUILLMOOR_WIRE",
      "QUILLMOOR_BASE_URL", "QUILLMOOR_KEY_ENV", "QUILLMOOR_API",   "QUILLMOOR_TOKEN",
      "QUILLMOOR_PANE",     "VESKO_PANE"};
};

TEST_F(ChatOptions, FlagsWinOverTheEnvironment) {
  ::setenv("QUILLMOOR_MODEL", "from-env", 1);
  ::setenv("QUILLMOOR_WIRE", "gemini", 1);
  ::setenv("QUILLMOOR_API", "http://127.0.0.1:9/", 1);
  ::setenv("QUILLMOOR_TOKEN", "tok", 1);
  auto p = parse({"-wire", "openai"});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.Model, "from-env");
  EXPECT_EQ(p.opts.Wire, "openai");
  EXPECT_EQ(p.opts.API, "http://127.0.0.1:9/");
  EXPECT_EQ(p.opts.Token, "tok");
  // The environment is the same but the flags differ: the wire now comes from its variable, the
  // model from the empty flag.
  p = parse({"-model="});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.Model, "") << "a flag given empty still wins";
  EXPECT_EQ(p.opts.Wire, "gemini");
}

TEST_F(ChatOptions, FormerVariableWarnsOncePerName) {
  ::setenv("VESKO_AGENT", "claude-api", 1);
  auto p = parse({});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.Agent, "claude-api");
  EXPECT_EQ(p.err,
            "quillmoor: VESKO_AGENT is deprecated and will be removed after 17 April 2027; set "
            "QUILLMOOR_AGENT instead\n");
  // The value is still read from the former name, but the warning is remembered from the first
  // call, so nothing is written.
  p = parse({});
  EXPECT_EQ(p.opts.Agent, "claude-api");
  EXPECT_EQ(p.err, "");
}

TEST_F(ChatOptions, KeyEnvTaskAndSession) {
  auto p = parse({"-key-env", " A, ,B ", "-resume", "-max-tokens", "900", "fix", "the", "bug "});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.KeyEnv, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(p.opts.Task, "fix the bug");
  EXPECT_TRUE(p.opts.Resume);
  EXPECT_EQ(p.opts.MaxTokens, 900);
  EXPECT_EQ(p.opts.Session, "");
  // After -- the word -model is plain text: it joins the task, and Model stays empty.
  p = parse({"-agent", "x", "--", "-model", "is", "a", "word"});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.Task, "-model is a word");
  EXPECT_EQ(p.opts.Model, "");
  ::setenv("QUILLMOOR_PANE", "p-7", 1);
  EXPECT_EQ(parse({}).opts.Session, "p-7");
  EXPECT_EQ(parse({"-session", "s-1"}).opts.Session, "s-1");
}

TEST_F(ChatOptions, UsageAndBadFlags) {
  auto p = parse({"-h"});
  ASSERT_FALSE(p.st);
  EXPECT_TRUE(base::Is(p.st.error(), kErrUsageShown));
  EXPECT_EQ(p.st.error().Text(), "usage shown");
  EXPECT_TRUE(
      p.err.starts_with("Usage: quillmoor chat [flags] [--] [task]\n\nHolds a conversation"))
      << p.err;
  EXPECT_NE(p.err.find("Flags:\n  -agent string\n    \tthe agent id this pane was started as\n"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("  -max-tokens int\n"), std::string::npos) << p.err;
  EXPECT_TRUE(
      p.err.ends_with("models, /output and /history to read back what went by, /clear, /exit.\n"));

  // An unknown flag, a word where a number is due and a bad boolean all end in the same error.
  // Each element spells out its type because nested braces alone give the loop nothing to deduce
  // one from.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"-nope"}, std::vector<std::string>{"-max-tokens", "many"},
        std::vector<std::string>{"-resume=maybe"}}) {
    p = parse(bad);
    ASSERT_FALSE(p.st) << bad[0];
    EXPECT_EQ(p.st.error().Text(), "run `quillmoor chat -h` for the flags it takes");
    EXPECT_NE(p.err.find("Usage: quillmoor chat"), std::string::npos) << p.err;
  }
  // The parser's own complaint comes ahead of the usage text.
  EXPECT_TRUE(parse({"-nope"}).err.starts_with("flag provided but not defined: -nope\n"));
}

}  // namespace
}  // namespace quillmoor::chat
