/*
 * Pins down how an agent's spec, environment and settings files turn into either a provider or a
 * reason phrase. The plain tests feed specs and strings straight to the functions. The fixture
 * tests first clear the gateway variables and point the managed settings at a temporary folder,
 * then write files there and ask BatonProviderWith again. They rely on each call reading its
 * sources afresh, so a file written, replaced or removed between two calls changes the next
 * answer. Files left from an earlier step of a test still count in later ones, so the order of
 * steps matters.
 */
#include "workspace/provider.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/test_env.h"
#include "base/fs.h"
#include "testsupport/temp_state.h"
#include "workspace/readlimited.h"

namespace quillmoor::workspace {
namespace {

// ID and Name are the same, so a row's label in a failed expectation is also the agent's name. An
// empty exe leaves the ID as the only source of the program name, as the row "mine" shows.
agent::Spec cliSpec(std::string id, std::string exe, std::vector<std::string> env = {}) {
  agent::Spec s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Runner = std::string(agent::kRunnerCLI);
  s.Exe = std::move(exe);
  s.Env = std::move(env);
  return s;
}

// Every variable and file the provider reads, pointed into a temporary home.
class ProviderTest : public ::testing::Test {
 protected:
  // The variable names come from gatewayVars itself, so a row added to a vendor's table is cleared
  // here too. Without this, a gateway set on the developer's machine would change the expected
  // answers.
  void SetUp() override {
    for (const auto& rows : {"claude", "codex", "gemini"}) {
      for (const auto& row : gatewayVars(rows)) {
        cleared_.push_back(std::make_unique<agent::ScopedEnv>(row.name.c_str(), nullptr));
      }
    }
    // These two variables move the vendors' own configuration folders. While they are unset, the
    // Claude tests can place user settings at home/.claude under the temporary root.
    cleared_.push_back(std::make_unique<agent::ScopedEnv>("CLAUDE_CONFIG_DIR", nullptr));
    cleared_.push_back(std::make_unique<agent::ScopedEnv>("CODEX_HOME", nullptr));
    managed_ = state_.root() + "/etc/managed-settings.json";
    // The lambda keeps its own copy of the path and not a pointer to the fixture. Files in the
    // managed-settings.d folder beside this path are read as well, which the tests below use.
    setManagedSettingsList([m = managed_] { return std::vector<std::string>{m}; });
    project_ = state_.root() + "/project";
    ASSERT_TRUE(base::MkdirAll(project_ + "/sub", 0700).has_value());
    // An empty .git folder is enough to mark the top of the checkout, where the climb from
    // project/sub ends.
    ASSERT_TRUE(base::MkdirAll(project_ + "/.git", 0700).has_value());
  }
  // The list is set outside the fixture and would outlast it, naming a path of a test that is
  // over.
  void TearDown() override { setManagedSettingsList(nullptr); }

  // Takes a path relative to the temporary root and returns the full one, which the tests expect
  // to find inside the reason phrase.
  std::string write(const std::string& rel, const std::string& data) {
    return state_.WriteFile(rel, data);
  }
  // Starts in project/sub and not in project, so settings written to project/.claude count only if
  // the climb to the checkout's top works.
  ProviderAnswer claude(std::vector<std::string> env = {}) {
    return BatonProviderWith(project_ + "/sub", cliSpec("claude", "claude", std::move(env)), {}, {},
                             "");
  }

  // Members are destroyed in reverse order of declaration, so the ScopedEnv objects in cleared_ go
  // before the temporary state does.
  testsupport::TempState state_;
  std::vector<std::unique_ptr<agent::ScopedEnv>> cleared_;
  std::string managed_, project_;
};

TEST(ProviderWordsTest, AgentsWithoutSettings) {
  agent::Spec api;
  api.ID = "local";
  api.Runner = std::string(agent::kRunnerAPI);
  api.API.Wire = "openai";
  api.API.BaseURL = "http://LocalHost:11434/v1";
  agent::Spec bare = api;
  bare.API.BaseURL = "";
  agent::Spec odd = api;
  odd.API.BaseURL = "http://[oops";
  agent::Spec neither;
  struct Case {
    agent::Spec spec;
    ProviderAnswer want;
    std::string shown;
  };
  const Case cases[] = {
      {api, {"openai via http://LocalHost:11434/v1", ""}, "openai via localhost"},
      {bare, {"openai", ""}, "openai"},
      {odd, {"openai via http://[oops", ""}, "openai via a custom endpoint"},
      {cliSpec("aider", "aider"), {"aider", ""}, "aider"},
      {cliSpec("mine", ""), {"mine", ""}, "mine"},
      {cliSpec("Mine", "/opt/bin/Tool.EXE"), {"tool", ""}, "tool"},
      {neither, {"", "not known"}, ""},
  };
  for (const auto& c : cases) {
    // The folder need not exist, because none of these specs carries a vendor word and the answer
    // comes from the spec's own fields.
    EXPECT_EQ(BatonProviderWith("/nowhere", c.spec, {}, {}, ""), c.want) << c.spec.ID;
    EXPECT_EQ(ProviderHost(c.want.first), c.shown) << c.spec.ID;
  }
}

TEST(ProviderWordsTest, VendorWords) {
  struct Case {
    agent::Spec spec;
    std::string vendor;
  };
  // The vendor word may come from the ID or from the program's file name, and either is enough. In
  // the ID it must stand as a whole word before a separator: "codex.fast" matches and "claudette"
  // does not. Backslash paths and endings such as .EXE and .cmd are understood on this platform
  // too.
  const Case cases[] = {
      {cliSpec("Claude-Work", "/usr/local/bin/wrapper"), "claude"},
      {cliSpec("mine", "C:\\Tools\\CODEX.EXE"), "codex"},
      {cliSpec("gemini", ""), "gemini"},
      {cliSpec("codex.fast", "x"), "codex"},
      {cliSpec("claudette", "x"), ""},
      {cliSpec("other", "gemini.cmd"), "gemini"},
  };
  for (const auto& c : cases) EXPECT_EQ(vendorOf(c.spec), c.vendor) << c.spec.ID;
}

TEST(ProviderWordsTest, HostOf) {
  struct Case {
    std::string in, want;
  };
  // The rows cover trimming, the trailing dot, brackets, port and user part. A space inside the
  // host makes it unreadable and gives "", not a part of it. The last row shows the cut: 100
  // letters come back as 80.
  const Case cases[] = {
      {"  Api.Example.COM.  ", "api.example.com"},
      {"[::1]:8080", "::1"},
      {"https://GW.Example.com:8443/v1/x", "gw.example.com"},
      {"http://user:pw@host.example/", "host.example"},
      {"", ""},
      {"https://", ""},
      {"http://bad host/", ""},
      {std::string(100, 'h'), std::string(80, 'h')},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.in), c.want) << c.in;
}

TEST_F(ProviderTest, ClaudeGatewaysFromEveryPlace) {
  EXPECT_EQ(claude(), ProviderAnswer("anthropic", ""));
  // The agent's own entries: host in lower case, without port.
  EXPECT_EQ(claude({"ANTHROPIC_BASE_URL=https://GW.Example.com:8443/v1"}),
            ProviderAnswer("", "through a gateway or proxy (gw.example.com)"));
  // The process environment's name in lower case counts while the exact one
  // is unset, and gives way to the exact one once it is set.
  {
    agent::ScopedEnv lower("anthropic_base_url", "http://Lower.Example:9/v1");
    EXPECT_EQ(claude(), ProviderAnswer("", "through a gateway or proxy (lower.example)"));
    // Declared after lower in the same block, so both variables are set during the next call and
    // the exact name has to win.
    agent::ScopedEnv exact("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
    EXPECT_EQ(claude(), ProviderAnswer("anthropic", ""));
  }
  // The official host in the environment does not hide a project's own address.
  agent::ScopedEnv official("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  EXPECT_EQ(claude(), ProviderAnswer("anthropic", ""));
  // The file lies in the parent of the start folder, so this also shows that a gateway found in
  // any one source outweighs an official host in another.
  write("project/.claude/settings.local.json",
        R"({"env": {"ANTHROPIC_BASE_URL": "http://proxy.local:3128"}})");
  EXPECT_EQ(claude(), ProviderAnswer("", "through a gateway or proxy (proxy.local)"));
}

TEST_F(ProviderTest, SwitchVariables) {
  // Off words are matched without regard to case, and a blank value counts as off. The switch then
  // leaves the provider named.
  for (const char* off : {"0", "no", "OFF", "False", "", "  "}) {
    agent::ScopedEnv v("CLAUDE_CODE_USE_BEDROCK", off);
    EXPECT_EQ(claude(), ProviderAnswer("anthropic", "")) << off;
  }
  for (const char* on : {"1", "true", "yes"}) {
    agent::ScopedEnv v("CLAUDE_CODE_USE_BEDROCK", on);
    EXPECT_EQ(claude(),
              ProviderAnswer("", "through a cloud's copy of the model (CLAUDE_CODE_USE_BEDROCK)"))
        << on;
  }
  // A lower-case name in the environment counts when the exact one is unset.
  {
    agent::ScopedEnv v("claude_code_use_vertex", "1");
    EXPECT_EQ(claude().second, "through a cloud's copy of the model (CLAUDE_CODE_USE_VERTEX)");
  }
  // JSON true in a settings file counts; the number 0 does not.
  write("home/.claude/settings.json", R"({"env": {"CLAUDE_CODE_USE_VERTEX": 0}})");
  // The number becomes the text "0", which is one of the off words, and so it is judged like an
  // environment value.
  EXPECT_EQ(claude(), ProviderAnswer("anthropic", ""));
  write("home/.claude/settings.json", R"({"env": {"CLAUDE_CODE_USE_VERTEX": true}})");
  EXPECT_EQ(claude().second, "through a cloud's copy of the model (CLAUDE_CODE_USE_VERTEX)");
}

TEST_F(ProviderTest, SettingsFilesThatCannotBeRead) {
  struct Case {
    std::string rel, content, reason;
  };
  // One byte over the limit and nothing but spaces, so size alone can be the cause of the refusal.
  const std::string big(kSettingsFileLimit + 1, ' ');
  // A member that equals env only when case is ignored, a repeated env, trailing text and a
  // top-level array each make the whole file unreadable. The answer is then an empty provider, not
  // the vendor's name.
  const Case cases[] = {
      {"project/.claude/settings.json", R"({"ENV": {}})", "is not JSON that can be read"},
      {"project/.claude/settings.json", R"({"env": {}, "env": {}})",
       "is not JSON that can be read"},
      {"project/.claude/settings.json", R"({"env": {"A": "x"} "more"})",
       "is not JSON that can be read"},
      {"project/sub/.claude/settings.local.json", big, "is too large"},
      {"etc/managed-settings.json", "[1]", "is not JSON that can be read"},
      {"etc/managed-settings.d/10-team.json", "{", "is not JSON that can be read"},
  };
  for (const auto& c : cases) {
    std::string path = write(c.rel, c.content);
    EXPECT_EQ(claude(), ProviderAnswer("", "its Claude Code settings could not be read (" + path +
                                               " " + c.reason + ")"))
        << c.rel;
    // Each row must be the only bad file on disk, since the answer reports just the first problem
    // met.
    ASSERT_TRUE(base::Remove(path).has_value());
  }
  // Accepted and empty: an empty file, comments only, JSONC, UTF-16, editors' files.
  write("project/.claude/settings.json", "");
  write("project/sub/.claude/settings.json", "// nothing\n/* at all */");
  write("home/.claude/settings.json", "{\"env\": {\"X\": 1,},\n}");
  // This file and the next hold "{", which was refused above in 10-team.json. The anthropic answer
  // below therefore shows that hidden files and editors' copies are skipped, not parsed.
  write("etc/managed-settings.d/.hidden.json", "{");
  write("etc/managed-settings.d/edit.json~", "{");
  // A UTF-16 little-endian byte order mark followed by an empty object. The length 6 is needed
  // because the literal holds zero bytes, at the first of which a plain conversion would stop.
  write("etc/managed-settings.d/20.JSON", std::string("\xFF\xFE{\0}\0", 6));
  EXPECT_EQ(claude(), ProviderAnswer("anthropic", ""));
  // A branch's file that does not parse, and a branch problem passed in.
  auto spec = cliSpec("claude", "claude");
  // The files left above are harmless, so the problem can only come from the branch's text. It has
  // no path on disk, and the phrase names the branch instead.
  EXPECT_EQ(BatonProviderWith(project_, spec, {}, {"{nope"}, ""),
            ProviderAnswer("",
                           "its Claude Code settings could not be read (the settings.json a "
                           "branch holds)"));
  EXPECT_EQ(BatonProviderWith(project_, spec, {}, {}, "the settings the commit x holds are odd"),
            ProviderAnswer("",
                           "its Claude Code settings could not be read (the settings the "
                           "commit x holds are odd)"));
  EXPECT_EQ(
      BatonProviderWith(project_, spec, {},
                        {R"({"env": {"ANTHROPIC_BEDROCK_BASE_URL": "https://b.example"}})"}, ""),
      ProviderAnswer("", "through a gateway or proxy (b.example)"));
}

TEST_F(ProviderTest, SettingsDirsFollowTheCheckout) {
  // Every folder from the start folder up to the one holding .git counts.
  EXPECT_EQ(settingsDirs(project_ + "/sub/"),
            (std::vector<std::string>{project_ + "/sub", project_}));
  // A folder not made yet (a planned worktree) counts alone.
  EXPECT_EQ(settingsDirs(project_ + "/later/x"), std::vector<std::string>{project_ + "/later/x"});
  EXPECT_TRUE(settingsDirs("").empty());
  // Extra folders' project settings count too, each folder once.
  std::string other = state_.root() + "/other";
  // A Gemini address says nothing about a Claude agent, so the answer has to come from the local
  // file written next.
  write("other/.claude/settings.json", R"({"env": {"GOOGLE_GEMINI_BASE_URL": "x"}})");
  write("other/.claude/settings.local.json",
        R"({"env": {"ANTHROPIC_VERTEX_BASE_URL": "https://v.example"}})");
  EXPECT_EQ(BatonProviderWith(project_, cliSpec("claude", "claude"), {other, project_}, {}, ""),
            ProviderAnswer("", "through a gateway or proxy (v.example)"));
}

TEST_F(ProviderTest, CodexConfiguration) {
  // The folder does not exist yet, so the first call shows that a missing config.toml leaves the
  // provider at openai.
  agent::ScopedEnv home("CODEX_HOME", (state_.root() + "/codex").c_str());
  auto codex = [&] { return BatonProviderWith(project_, cliSpec("codex", "codex"), {}, {}, ""); };
  EXPECT_EQ(codex(), ProviderAnswer("openai", ""));
  struct Case {
    std::string toml, reason;
  };
  // Empty or blank strings count as not set, while a value of the wrong type is a reason of its
  // own. A selected profile overrides the top level: w's openai beats the outer azure. The odd
  // version number and the repeated table are tolerated, but a bare word as model_provider makes
  // the file unreadable.
  const Case cases[] = {
      {"model = 'o4'\n", ""},
      {"profile = 'work'\n",
       "its Codex config.toml selects the profile work, which it does not define"},
      {"profile = 3\n", "its Codex config.toml names a profile that is not a string"},
      {"profile = ''\nmodel_provider = 'openai'\n", ""},
      {"model_provider = \"ollama\"\n", "through a model provider other than OpenAI (ollama)"},
      {"model_provider = 1\n", "its Codex config.toml has a model_provider that is not a string"},
      {"oss_provider = ''\n", ""},
      {"oss_provider = 'lmstudio'\n", "through an open-source model provider"},
      {"oss_provider = false\n", "through an open-source model provider"},
      {"openai_base_url = 'https://api.openai.com/v1'\n", ""},
      {"openai_base_url = 'https://gw.example/v1'\n", "through a gateway or proxy (gw.example)"},
      {"openai_base_url = 5\n", "its Codex config.toml has a base URL that is not a string"},
      {"openai_base_url = '  '\n", ""},
      {"[model_providers.openai]\nbase_url = 'http://[x'\n", "through a gateway or proxy"},
      {"profile = 'w'\nmodel_provider = 'azure'\n[profiles.w]\nmodel_provider = 'openai'\n", ""},
      {"profile = 'w'\n[profiles.w]\noss_provider = 'ollama'\n",
       "through an open-source model provider"},
      {"version = 1.2.3\n[profiles.a]\n[profiles.a]\n", ""},
      {"model_provider = ollama\n", "its Codex config.toml could not be read as TOML"},
  };
  for (const auto& c : cases) {
    write("codex/config.toml", c.toml);
    EXPECT_EQ(codex(),
              c.reason.empty() ? ProviderAnswer("openai", "") : ProviderAnswer("", c.reason))
        << c.toml;
  }
  // A key of 300,000 parts, under the size limit, that an agent can write to
  // crash whoever reads it: the baton path refuses it as a reader's error.
  std::string deep = "k";
  // The key is 1 + 2 * 299,999 = 599,999 bytes long. The text written after it adds five, and the
  // check counts four with a strict comparison, so the file still fits the limit and is refused
  // for its depth, not its size.
  for (int i = 1; i < 300000; ++i) deep += ".k";
  ASSERT_LT(deep.size() + 4, kSettingsFileLimit);
  write("codex/config.toml", deep + " = 1\n");
  EXPECT_EQ(codex(), ProviderAnswer("", "its Codex config.toml could not be read as TOML"));
  // A file of comment signs is valid TOML, so only its size can lead to this answer.
  write("codex/config.toml", std::string(kSettingsFileLimit + 1, '#'));
  EXPECT_EQ(codex(), ProviderAnswer("", "its Codex config.toml is too large"));
  // The configuration is judged before the variables.
  write("codex/config.toml", "model_provider = 'x'\n");
  agent::ScopedEnv url("OPENAI_BASE_URL", "https://gw.example");
  EXPECT_EQ(codex().second, "through a model provider other than OpenAI (x)");
  // With the file gone the same variable decides, which proves it was set all along and merely
  // came second.
  ASSERT_TRUE(base::Remove(state_.root() + "/codex/config.toml").has_value());
  EXPECT_EQ(codex().second, "through a gateway or proxy (gw.example)");
}

TEST(ParseSettingsEnvTest, Values) {
  auto [env, ok] = parseSettingsEnv(
      R"({"other": [1, {"env": 2}], "env": {"S": "text", "T": true, "F": false, "N": 1, "R": 1.5,
          "E": 1e21, "Z": null, "A": [1], "O": {}, "D": "", "D": "second", "D": "third"}})");
  ASSERT_TRUE(ok);
  // Scalars become text, 1e21 written out in full, while null, arrays and objects are left out. Of
  // the three D members the first non-empty one wins. The env inside "other" is not at the top
  // level and does not count.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"S", "text"},
                                                     {"T", "true"},
                                                     {"F", "false"},
                                                     {"N", "1"},
                                                     {"R", "1.5"},
                                                     {"E", "1000000000000000000000"},
                                                     {"D", "second"}}));
  // An env that is not an object still leaves the file readable, with no variables in it.
  EXPECT_EQ(parseSettingsEnv(R"({"env": "x"})"),
            std::make_pair(std::map<std::string, std::string>{}, true));
  EXPECT_FALSE(parseSettingsEnv(R"({"Env": {}})").second);
  EXPECT_FALSE(parseSettingsEnv(R"({} {})").second);
}

}  // namespace
}  // namespace quillmoor::workspace
