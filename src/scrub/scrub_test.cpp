#include "scrub/scrub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "scrub/detect.h"

namespace quillmoor::scrub {
namespace {

using namespace std::chrono_literals;

std::string scrubbed(std::string_view text, const Scrubber& s = Scrubber()) {
  return s.Scrub(text).Text;
}

TEST(Scrub, EmptyAndDeadline) {
  const Scrubber past = Scrubber().WithDeadline(std::chrono::system_clock::now() - 1s);
  EXPECT_EQ(past.Scrub("").Text, "");
  EXPECT_TRUE(past.Scrub("").Redactions.empty());
  Scrubbed late = past.Scrub("anything");
  EXPECT_EQ(late.Text, "[REDACTED: too-large-to-scrub]");
  EXPECT_EQ(late.Redactions, (std::vector<Redaction>{{"too-large-to-scrub", 1}}));
  const Scrubber future = Scrubber().WithDeadline(std::chrono::system_clock::now() + 1h);
  EXPECT_EQ(future.Scrub("plain words").Text, "plain words");
}

TEST(Scrub, ClipsOnlyPastOneMiB) {
  std::string exact(1'048'576, 'x');
  for (size_t i = 100; i < exact.size(); i += 100) exact[i] = '\n';
  EXPECT_EQ(Scrubber().Scrub(exact).Text, exact);
  std::string over = exact + "b";
  std::string out = Scrubber().Scrub(over).Text;
  const size_t mid = out.find("\n[clipped]\n");
  ASSERT_NE(mid, std::string::npos);
  EXPECT_LE(mid, 524'288u);
  EXPECT_EQ(over[mid], '\n');  // the head stopped before a newline
  EXPECT_TRUE(out.ends_with("b"));
  // A head whose only newline is its first byte keeps all its bytes.
  std::string one = "\n" + std::string(1'048'576, 'x');
  std::string r = Scrubber().Scrub(one).Text;
  EXPECT_EQ(r.find("\n[clipped]\n"), 524'288u);
}

TEST(Scrub, KnownValues) {
  Scrubber s = NewScrubber({"  Seven77 ", "Eight888", "Eight888", "\tsk-live-Abc123xyz\n"});
  EXPECT_EQ(s.exact(), (std::vector<std::string>{"sk-live-Abc123xyz", "Eight888"}));
  EXPECT_EQ(scrubbed("x Seven77 y", s), "x Seven77 y");
  Scrubbed r = s.Scrub("use Eight888 now");
  EXPECT_EQ(r.Text, "use [REDACTED: known-secret] now");
  EXPECT_EQ(r.Redactions, (std::vector<Redaction>{{"known-secret", 1}}));
  // Broken over a line with a backslash and indentation: one mark.
  EXPECT_EQ(scrubbed("key sk-live-Abc\\\n    123xyz done", s), "key [REDACTED: known-secret] done");
  // A value with a no-break space is found with a plain space, and the other way.
  Scrubber nb = NewScrubber({"open\u00a0sesame99"});
  EXPECT_EQ(scrubbed("say open sesame99!", nb), "say [REDACTED: known-secret]!");
  Scrubber sp = NewScrubber({"open sesame99"});
  EXPECT_EQ(scrubbed("say open\u00a0sesame99!", sp), "say [REDACTED: known-secret]!");
  // Any Unicode white space in a value, not only ASCII, may be left out where
  // it stands in the text.
  Scrubber em = NewScrubber({"open\u2003sesame99", "shut\u2009sesame99"});
  EXPECT_EQ(scrubbed("say opensesame99 or shut\n    sesame99!", em),
            "say [REDACTED: known-secret] or [REDACTED: known-secret]!");
  // Known value and detector on the same bytes: the known kind wins.
  Scrubber both = NewScrubber({"sk-ant-aB3dE5fG7hJ9kL1mN2pQ4"});
  EXPECT_EQ(scrubbed("k=sk-ant-aB3dE5fG7hJ9kL1mN2pQ4 ", both), "k=[REDACTED: known-secret] ");
}

TEST(Scrub, GroupsRunOnsAndMarks) {
  // A token shape stops before "-x_1"; the mark runs on over it.
  EXPECT_EQ(scrubbed("AKIAABCDEFGHIJKLMNOP-x_1 end"), "[REDACTED: aws-key] end");
  // Two spans from one byte: the longer gives the kind.
  EXPECT_EQ(scrubbed("ghp_aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY2zA4-x_1 end"),
            "[REDACTED: high-entropy] end");
  // A recognised mark stays; letters glued to it become a second mark.
  EXPECT_EQ(scrubbed("a [REDACTED: jwt] b"), "a [REDACTED: jwt] b");
  EXPECT_EQ(scrubbed("a [REDACTED: jwt]abc b"), "a [REDACTED: jwt][REDACTED: secret-value] b");
  // A foreign mark becomes a mark of ours; a stray prefix is defused.
  EXPECT_EQ(scrubbed("a [REDACTED: password] b"), "a [REDACTED: secret-value] b");
  EXPECT_EQ(scrubbed("a [REDACTED: ] b"), "a [REDACTED: secret-value] b");
  EXPECT_EQ(scrubbed("a [REDACTED: rest of line\nb"), "a (REDACTED: rest of line\nb");
  // Prefixes that nothing on their line closes, then a foreign mark on the
  // next line: each is still judged on its own line.
  EXPECT_EQ(scrubbed("a [REDACTED: x [REDACTED: y\n[REDACTED: other] [REDACTED: z"),
            "a (REDACTED: x (REDACTED: y\n[REDACTED: secret-value] (REDACTED: z");
  Scrubbed r = Scrubber().Scrub("Authorization: Token abc t0k3n");
  EXPECT_EQ(r.Text, "Authorization: Token [REDACTED: auth-credential] t0k3n");
}

TEST(Scrub, SettlingRules) {
  EXPECT_TRUE(needsSettling("x(REDACTED: y"));
  EXPECT_TRUE(needsSettling("a[REDACTED: jwt] b"));
  EXPECT_TRUE(needsSettling("a [REDACTED: jwt]b"));
  EXPECT_FALSE(needsSettling("-p[REDACTED: jwt] b"));
  EXPECT_TRUE(needsSettling("x-[REDACTED: jwt] b"));
  EXPECT_TRUE(needsSettling("a [REDACTED: jwt], b"));
  std::string longText(70'000, 'a');
  EXPECT_FALSE(needsSettling(longText + " [REDACTED: jwt], b"));
  EXPECT_FALSE(needsSettling("a [REDACTED: jwt] b"));
  EXPECT_TRUE(needsSettling("my token [REDACTED: jwt] b"));
  EXPECT_TRUE(needsSettling("curl [REDACTED: jwt] b"));
  EXPECT_FALSE(needsSettling("plain"));
}

struct TestBaton {
  std::string ID, Title, FromPane, FromAgent, FromModel, Cwd, Branch, BaseCommit;
  std::chrono::system_clock::time_point Created;
  std::vector<std::string> Derived;
  std::map<std::string, std::string> Sections;
  std::vector<Redaction> Redactions;
};

TEST(Scrub, Baton) {
  TestBaton b;
  b.ID = "b1";
  b.Title = std::string(4095, 'x') + "\u00e9" + std::string(900, 'y');
  b.Cwd = "/home/dev/proj";
  b.Branch = "main\u200b";
  b.Derived = {"old [REDACTED: jwt]"};
  b.Sections["Notes"] = "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n";
  b.Sections["Plan"] = "nothing secret";
  b.Created = std::chrono::system_clock::now();
  TestBaton out = Scrubber().ScrubBaton(b);
  EXPECT_EQ(out.Title.size(), 4095u);  // cut back to a code-point boundary
  EXPECT_EQ(out.Branch, "main");
  EXPECT_EQ(out.Created, b.Created);
  EXPECT_EQ(out.Sections["Plan"], "nothing secret");
  EXPECT_NE(out.Sections["Notes"].find("[REDACTED: "), std::string::npos);
  EXPECT_EQ(b.Sections["Plan"], "nothing secret");  // the input is left alone
  ASSERT_FALSE(out.Redactions.empty());
  bool jwt = false;
  for (const auto& r : out.Redactions) jwt |= r.Kind == "jwt";
  EXPECT_TRUE(jwt);

  TestBaton late = Scrubber().WithDeadline(std::chrono::system_clock::now() - 1s).ScrubBaton(b);
  EXPECT_EQ(late.Sections["Plan"], "[REDACTED: too-large-to-scrub]");
  EXPECT_EQ(late.Cwd, "/home/dev/proj");
}

TEST(MarkKindsTest, TheOrderAWindowCountsIn) {
  const std::vector<std::string> want = {
      "private-key",     "bearer-token",      "url-credential",     "secret-value",
      "anthropic-key",   "api-key",           "github-token",       "gitlab-token",
      "aws-key",         "slack-token",       "google-key",         "npm-token",
      "sendgrid-key",    "stripe-key",        "huggingface-token",  "digitalocean-token",
      "twilio-key",      "jwt",               "known-secret",       "secret-flag",
      "key-file-path",   "high-entropy",      "auth-credential",    "db-password",
      "registry-token",  "block-secret",      "env-secret",         "too-large-to-scrub"};
  EXPECT_EQ(MarkKinds(), want);
}

TEST(KnownValues, Environment) {
  EXPECT_EQ(EnvValues({"PATH=/usr/bin", "GITHUB_TOKEN= ghp_x ", "NOEQUALS", "DB_PASSWORD=a=b"}),
            (std::vector<std::string>{" ghp_x ", "a=b"}));
  // The shell's working folders are not passwords, though "pwd" in a longer
  // name still is one.
  EXPECT_EQ(EnvValues({"PWD=/home/u/project", "OLDPWD=/home/u/elsewhere", "DB_PWD=hunter2x",
                       "pwd=lowercase-is-not-the-shell"}),
            (std::vector<std::string>{"hunter2x", "lowercase-is-not-the-shell"}));
  EXPECT_EQ(envValue(" \"quoted # kept\" rest"), "quoted # kept");
  EXPECT_EQ(envValue("'never closed"), "never closed");
  EXPECT_EQ(envValue("plain value # comment"), "plain value");
  EXPECT_EQ(envValue("plain value#not"), "plain value#not");
}

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qm-scrub-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << body;
  }
  std::filesystem::path root_;
};

TEST_F(EnvFiles, ReadsAssignments) {
  write(root_ / ".env",
        "# comment\nexport API=abcdefgh12\nexport\tTABBED=tabbedvalue1\nDIGITS=12345678\n"
        "LOWER=abcdefghijklmnopqrst\nLONGLOWER=abcdefghijklmnopqrstu\nQ=\"with # hash\"\n"
        "C=plainvalue1 # note\nNOEQ\n");
  write(root_ / ".env.local", "Z=zzzzzzzz1\n");
  write(root_ / "env", "NOT=readfromhere1\n");
  std::filesystem::create_symlink(root_ / ".env.local", root_ / ".envlink");
  write(root_ / ".env.big", "BIG=" + std::string(1'048'577, 'x'));
  auto got = EnvFileValuesIn({root_.string()});
  // "export" and a tab is no prefix, but the line is still an assignment.
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh12", "tabbedvalue1", "abcdefghijklmnopqrstu",
                                           "with # hash", "plainvalue1", "zzzzzzzz1"}));
}

TEST_F(EnvFiles, ReadsTheWorkingTreeTopOnce) {
  write(root_ / ".env", "TOP=topvalue123\n");
  write(root_ / "sub" / ".env", "SUB=subvalue123\n");
  const std::string top = root_.string();
  RootFinder finder = [&](const std::string& dir) -> std::optional<std::string> {
    if (dir.starts_with(top)) return top;
    return std::nullopt;
  };
  EXPECT_EQ(EnvFileValues((root_ / "sub").string(), finder),
            (std::vector<std::string>{"subvalue123", "topvalue123"}));
  EXPECT_EQ(EnvFileValues(top, finder), (std::vector<std::string>{"topvalue123"}));
  EXPECT_EQ(EnvFileValues((root_ / "sub").string(), nullptr),
            (std::vector<std::string>{"subvalue123"}));
}

}  // namespace
}  // namespace quillmoor::scrub
