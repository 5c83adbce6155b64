#include "acp/manifest/node.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::acp::manifest {
namespace {

Adapter gemini() {
  auto m = Parse(kManifest);
  EXPECT_TRUE(m.has_value());
  return *m->Lookup("gemini");
}

// A probe whose node is found at found and prints printed (or fails with
// failure).
Probe fakeProbe(std::string found, std::string printed, std::string failure = "",
                int* looked = nullptr) {
  Probe p;
  p.LookPath = [found, looked](std::string_view name) -> base::Result<std::string> {
    if (looked) ++*looked;
    EXPECT_EQ(name, "node");
    if (found.empty())
      return base::Unexpected(base::Error::New("executable file not found in $PATH"));
    return found;
  };
  p.Output = [printed, failure](std::stop_token, const std::string& path,
                                const std::vector<std::string>& args) -> base::Result<std::string> {
    EXPECT_EQ(args, std::vector<std::string>{"--version"});
    EXPECT_FALSE(path.empty());
    if (!failure.empty()) return base::Unexpected(base::Error::New(failure));
    return printed;
  };
  return p;
}

const char kFix[] =
    "Install Node.js 20 or newer from https://nodejs.org/en/download (Quillmoor does not include "
    "it), then restart Quillmoor.";

TEST(CheckNodeTest, Outcomes) {
  struct Case {
    std::string found, printed, failure;
    std::string problem, text;  // empty problem: passes
  };
  const Case cases[] = {
      {"/usr/bin/node", "v20.0.0\n", "", "", ""},
      {"/usr/bin/node", "v22.1.0\n", "", "", ""},
      {"", "", "", "missing",
       "Gemini CLI needs Node.js 20.0.0 or newer; node was not found on PATH"},
      // A relative result would run whatever the current folder holds.
      {"bin/node", "v22.1.0", "", "missing",
       "Gemini CLI needs Node.js 20.0.0 or newer; node was not found on PATH"},
      {"/usr/bin/node", "v18.19.0\n", "", "too old",
       "Gemini CLI needs Node.js 20.0.0 or newer; found 18.19.0"},
      {"/usr/bin/node", "v20.0.0-pre\n", "", "too old",
       "Gemini CLI needs Node.js 20.0.0 or newer; found 20.0.0-pre"},
      {"/usr/bin/node", "", "exit status 1", "unusable",
       "Gemini CLI needs Node.js 20.0.0 or newer; node did not run: exit status 1"},
      {"/usr/bin/node", "hello\x01there\n", "", "unusable",
       "Gemini CLI needs Node.js 20.0.0 or newer; node did not run: no version in "
       "\"hello\\x01there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed + c.found);
    auto st = CheckNode({}, fakeProbe(c.found, c.printed, c.failure), gemini());
    if (c.problem.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.text);
    const auto* e = base::As<NodeRequiredError>(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Problem, c.problem);
    EXPECT_EQ(e->Adapter, "gemini");
    EXPECT_EQ(e->Need, "20.0.0");
    EXPECT_EQ(e->Fix, kFix);
  }
}

TEST(CheckNodeTest, NoNodeNeededLooksNothingUp) {
  auto m = Parse(kManifest);
  ASSERT_TRUE(m.has_value());
  int looked = 0;
  EXPECT_TRUE(CheckNode({}, fakeProbe("", "", "", &looked), *m->Lookup("opencode")).has_value());
  EXPECT_EQ(looked, 0);
}

TEST(CheckNodeTest, DetailIsMadeSafeAndCut) {
  std::string failure = "signal:\tkilled\x1b[31m";
  for (int i = 0; i < 40; ++i) failure += " word\xff\xfe";
  auto st = CheckNode({}, fakeProbe("/usr/bin/node", "", failure), gemini());
  ASSERT_FALSE(st.has_value());
  const auto* e = base::As<NodeRequiredError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Detail.size(), 203u);
  EXPECT_TRUE(e->Detail.starts_with("signal: killed [31m word word"));
  EXPECT_TRUE(e->Detail.ends_with("..."));
  EXPECT_EQ(safeText("  a\x85\xc2\x85 b\xef\xbf\xbd c  ", 100), "a b c");
  EXPECT_EQ(safeText("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9...");  // never half a character
}

TEST(NodeFixTest, MajorVersion) {
  EXPECT_EQ(nodeFix("20.0.0"), kFix);
  EXPECT_NE(nodeFix("22").find("Node.js 22 or newer"), std::string::npos);
  EXPECT_NE(nodeFix(".5").find("Node.js .5 or newer"), std::string::npos);
}

TEST(MinimalEnvFromTest, OnlyPathInAnyCase) {
  EXPECT_EQ(minimalEnvFrom({"HOME=/root", "PATH=/usr/bin", "Path=/x", "path", "KEY=sk", "PATHX=1"}),
            (std::vector<std::string>{"PATH=/usr/bin", "Path=/x"}));
}

// The real probe against small programs standing in for node.
class SystemProbeTest : public ::testing::Test {
 protected:
  std::string node(const std::string& body) {
    const std::string path = state_.root() + "/bin/node";
    (void)base::MkdirAll(state_.root() + "/bin", 0700);
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700).has_value());
    return path;
  }
  base::Status check(const std::string& path) {
    Probe p = SystemProbe();
    p.LookPath = [path](std::string_view) { return base::Result<std::string>(path); };
    return CheckNode({}, p, gemini());
  }
  testsupport::TempState state_;
};

TEST_F(SystemProbeTest, OnlyPathReachesNode) {
  ::setenv("QM_PROBE_SECRET", "sk-ant-leak", 1);
  // Prints the version only when nothing but PATH came through.
  auto st = check(node(R"(test -z "$QM_PROBE_SECRET" && test -n "$PATH" && echo v22.1.0)"));
  ::unsetenv("QM_PROBE_SECRET");
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  auto out = SystemProbe().Output({}, node("env"), {});
  ASSERT_TRUE(out.has_value());
  for (const auto& line : base::Split(base::TrimSpace(*out), "\n")) {
    EXPECT_TRUE(line.starts_with("PATH=") || line.starts_with("PWD=")) << line;
  }
}

TEST_F(SystemProbeTest, FailuresAreUnusable) {
  auto st = check(node("echo v20.1.0; exit 3"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "Gemini CLI needs Node.js 20.0.0 or newer; node did not run: exit status 3");
  // A flood is cut, never waited for.
  auto flood = check(node("echo v20.2.0; head -c 3000000 /dev/zero | tr '\\0' x"));
  EXPECT_TRUE(flood.has_value()) << flood.error().Text();
}

TEST_F(SystemProbeTest, AHangingNodeIsStopped) {
  auto st = check(node("exec sleep 60"));
  ASSERT_FALSE(st.has_value());
  const auto* e = base::As<NodeRequiredError>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Problem, "unusable");
  EXPECT_EQ(e->Detail, "it did not answer within 5s");
}

}  // namespace
}  // namespace quillmoor::acp::manifest
