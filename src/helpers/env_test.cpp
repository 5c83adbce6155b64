#include "helpers/env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmoor::helpers {
namespace {

Entry builtinLike() {
  Entry e;
  e.ID = "tarn";
  e.Args = {"serve", "--host", "127.0.0.1", "--port", "{port}"};
  e.Env = {{"PORT", "{port}"},
           {"HOST", "{host}"},
           {"DATA_DIR", "{data_dir}"},
           {"ALLOWED_HOSTS", "{allowed_hosts}"},
           {"LOG_FILE", "-"}};
  return e;
}

const EnvVars kVars{"8123", "127.0.0.1", "/home/u/.config/quillmoor/apps/tarn/data", "127.0.0.1"};

TEST(HelperEnv, OnlyAllowedParentVariablesAndTheEntrysOwn) {
  const std::vector<std::string> parent = {
      "QUILLMOOR_TOKEN=secret", "ANTHROPIC_API_KEY=sk-ant-x",        "PATH=/usr/bin:/bin",
      "OPENAI_API_KEY=sk-y",    "QUILLMOOR_API=http://127.0.0.1:1/", "GITHUB_TOKEN=ghp"};
  auto env = BuildEnv(parent, builtinLike(), kVars);
  ASSERT_TRUE(env) << env.error().Text();
  const std::vector<std::string> want = {
      "ALLOWED_HOSTS=127.0.0.1", "DATA_DIR=/home/u/.config/quillmoor/apps/tarn/data",
      "HOST=127.0.0.1",          "LOG_FILE=-",
      "PATH=/usr/bin:/bin",      "PORT=8123"};
  EXPECT_EQ(*env, want);
}

TEST(HelperEnv, LetterCaseAndPrecedence) {
  const std::vector<std::string> parent = {"no_proxy=localhost",
                                           "PORT=9999",
                                           "port=7777",
                                           "Path=C:\\bin",
                                           "HOME=/home/u",
                                           "HOME=/home/v",
                                           "=broken",
                                           "NOEQUALS",
                                           "LANG=C.UTF-8",
                                           "lc_all=C",
                                           "HTTPS_PROXY=http://user:pw@proxy:3128"};
  auto env = BuildEnv(parent, builtinLike(), kVars);
  ASSERT_TRUE(env) << env.error().Text();
  auto has = [&](const std::string& kv) {
    return std::find(env->begin(), env->end(), kv) != env->end();
  };
  EXPECT_TRUE(has("no_proxy=localhost"));
  EXPECT_TRUE(has("PORT=8123"));
  EXPECT_FALSE(has("PORT=9999"));
  EXPECT_FALSE(has("port=7777"));
  EXPECT_TRUE(has("Path=C:\\bin"));
  EXPECT_TRUE(has("HOME=/home/v"));
  EXPECT_FALSE(has("HOME=/home/u"));
  EXPECT_TRUE(has("LANG=C.UTF-8"));
  EXPECT_TRUE(has("lc_all=C"));
  EXPECT_TRUE(has("HTTPS_PROXY=http://user:pw@proxy:3128"));
  for (const auto& kv : *env) {
    EXPECT_NE(kv.find('='), 0u) << kv;
    EXPECT_NE(kv, "NOEQUALS");
  }
  EXPECT_TRUE(std::is_sorted(env->begin(), env->end()));
  auto again = BuildEnv(parent, builtinLike(), kVars);
  ASSERT_TRUE(again);
  EXPECT_EQ(*env, *again);
}

TEST(HelperEnv, EntryNamesAreUpperCasedAndTheirErrorsNamed) {
  Entry e;
  e.Env = {{"Mixed_Name", "{host}"}};
  auto env = BuildEnv({"MIXED_NAME=parent"}, e, kVars);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(*env, std::vector<std::string>{"MIXED_NAME=127.0.0.1"});

  e.Env = {{"Bad", "x{nope}"}};
  auto bad = BuildEnv({}, e, kVars);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Bad: \"x{nope}\" has a placeholder that is not known");
}

TEST(HelperEnv, ExpandTemplates) {
  struct Case {
    std::string tmpl, want, err;
  };
  const EnvVars braces{"8123", "127.0.0.1", "/tmp/a{b}c/{port}", "127.0.0.1"};
  const std::vector<Case> cases = {
      {"--port={port}", "--port=8123", ""},
      {"{host}:{port}", "127.0.0.1:8123", ""},
      {"{port}{port}", "81238123", ""},
      {"plain", "plain", ""},
      {"", "", ""},
      {"{data_dir}", "/tmp/a{b}c/{port}", ""},
      {"--allow={allowed_hosts}", "--allow=127.0.0.1", ""},
      {"{ports}", "", "\"{ports}\" has a placeholder that is not known"},
      {"{", "", "\"{\" has a placeholder that is not known"},
      {"}", "", "\"}\" has a placeholder that is not known"},
      {"{{port}}", "", "\"{{port}}\" has a placeholder that is not known"},
      {"{PORT}", "", "\"{PORT}\" has a placeholder that is not known"},
      {"a\"b{x}", "", "\"a\\\"b{x}\" has a placeholder that is not known"},
  };
  for (const auto& c : cases) {
    auto r = expand(braces, c.tmpl);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.tmpl << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(r) << c.tmpl;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(HelperEnv, ExpandArgsKeepsOrderAndStopsAtTheFirstError) {
  auto args = ExpandArgs(builtinLike().Args, "8123", "127.0.0.1", "/d", "127.0.0.1");
  ASSERT_TRUE(args) << args.error().Text();
  EXPECT_EQ(*args, (std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", "8123"}));

  auto bad = ExpandArgs({"ok", "{one}", "{two}"}, "1", "h", "/d", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"{one}\" has a placeholder that is not known");
}

}  // namespace
}  // namespace quillmoor::helpers
