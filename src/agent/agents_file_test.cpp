/*
 * Runs the agents.json code against a real file in a temporary state directory. A test writes a
 * starting text, calls SetDefaults or SetBaseURL, then compares the raw text for layout and key
 * order, or reads it back through ReadConfig for meaning. The expected error strings are whole
 * sentences, so rewording one in the code means changing it here too. The line counting, address
 * and entry checks are called directly on values.
 */
#include "agent/agents_file.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::agent {
namespace {

class AgentsFileTest : public ::testing::Test {
 protected:
  std::string dir() const { return st_.root(); }
  // A failed ASSERT leaves only this helper, not the test that called it, so a test carries on
  // after a failed write.
  void write(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(dir() + "/agents.json", content).has_value());
  }
  // The marker for an unreadable file makes a comparison fail with a legible difference instead of
  // dereferencing an error.
  std::string read() const {
    auto r = base::ReadFile(dir() + "/agents.json");
    return r ? *r : std::string("<missing>");
  }
  bool exists() const { return base::Stat(dir() + "/agents.json").has_value(); }

  testsupport::TempState st_;
};

TEST_F(AgentsFileTest, BrokenFilesExplainThemselves) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The column points at the last byte of a wrong string or number and at the opening bracket of a
  // wrong object or list: in {"version": "1"} the closing quote of "1" is byte 15, while the [ of
  // "/p" is byte 21. A syntax error points at the offending byte itself. A top level that is not
  // an object gets a sentence without a position.
  const std::vector<Case> cases = {
      {"[1, 2]",
       "parse agents.json: the file should be one object, {\"agents\": [ ... ]}, not a list or a "
       "single value"},
      {"  \"agents\"",
       "parse agents.json: the file should be one object, {\"agents\": [ ... ]}, not a list or a "
       "single value"},
      {"{\"version\": \"1\"}",
       "parse agents.json: line 1, column 15: \"version\" cannot be string"},
      {"{\n  \"defaults\": {\"agent\": 5}\n}",
       "parse agents.json: line 2, column 25: \"defaults.agent\" cannot be number"},
      {"{\n  \"agents\": {}\n}",
       "parse agents.json: line 2, column 13: \"agents\" cannot be object"},
      {"{\"projects\": {\"/p\": []}}",
       "parse agents.json: line 1, column 21: \"projects./p\" cannot be array"},
      {"{\n  \"agents\": [\n    {\"id\": \"x\",}\n  ]\n}",
       "parse agents.json: line 3, column 16: invalid character '}' looking for beginning of "
       "object key string"},
  };
  for (const Case& c : cases) {
    write(c.content);
    auto f = ReadConfig(dir());
    ASSERT_FALSE(f.has_value()) << c.content;
    EXPECT_EQ(f.error().Text(), c.want) << c.content;
  }
}

TEST_F(AgentsFileTest, LineCol) {
  const std::string text = "ab\ncd\xC3\xA9x";
  struct Case {
    size_t offset;
    int line, col;
  };
  // The offset is one past the byte it reports. The text has 8 bytes, so offset 8 means the final
  // x: after c, d and the two bytes of é it is column 5. Offset 0 reads like 1, and 100 is held to
  // the end of the text.
  for (const Case& c : std::vector<Case>{{0, 1, 1},
                                         {1, 1, 1},
                                         {2, 1, 2},
                                         {4, 2, 1},  // just past the first byte of line 2
                                         {8, 2, 5},  // é counts two columns
                                         {100, 2, 5}}) {
    EXPECT_EQ(lineCol(text, c.offset), std::make_pair(c.line, c.col)) << c.offset;
  }
}

TEST_F(AgentsFileTest, BlankFilesAndTheFirstWrite) {
  EXPECT_EQ(ReadConfig(dir())->Version, 1);  // missing
  write("\xEF\xBB\xBF \n\t");
  auto f = ReadConfig(dir());
  ASSERT_TRUE(f.has_value());
  File want;
  want.Version = 1;
  EXPECT_EQ(*f, want);
  // Any white space, not only what JSON allows between tokens.
  write("\f\n\u00a0\u3000\v");
  f = ReadConfig(dir());
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(*f, want);
  // The first write turns a blank file into version 1 with two-space indents and a final newline;
  // the empty model is left out.
  ASSERT_TRUE(SetDefaults(dir(), "", Defaults{"claude", "", std::nullopt}).has_value());
  EXPECT_EQ(read(), "{\n  \"version\": 1,\n  \"defaults\": {\n    \"agent\": \"claude\"\n  }\n}\n");
}

TEST_F(AgentsFileTest, UnknownKeysSurviveARewrite) {
  write(R"({"version": 1, "theme": {"dark":   true},
  "agents": [{"id": "codex", "foo": [1.50, "a<b"], "exe": "/x"}],
  "defaults": {"agent": "codex", "colour": "red"},
  "projects": {"/p": {"model": "m", "extra": 1}}})");
  // An unknown top-level key makes the whole file come out with its top-level keys sorted, hence
  // "version" last. Entries keep their raw spelling apart from white space, so 1.50 does not
  // become 1.5 and < is not escaped. Unknown keys inside "defaults" and "projects" ("colour",
  // "extra") are dropped, because those values are typed records.
  ASSERT_TRUE(SetDefaults(dir(), "", Defaults{"claude", "opus", std::nullopt}).has_value());
  EXPECT_EQ(read(), R"({
  "agents": [
    {
      "id": "codex",
      "foo": [
        1.50,
        "a<b"
      ],
      "exe": "/x"
    }
  ],
  "defaults": {
    "agent": "claude",
    "model": "opus"
  },
  "projects": {
    "/p": {
      "model": "m"
    }
  },
  "theme": {
    "dark": true
  },
  "version": 1
}
)");
  // Without unknown keys the typed order stands.
  write(R"({"routing": {"mode": "auto"}, "version": 2, "roles": [{"id": "qa"}]})");
  // "defaults" is written even when empty, and a stored version other than 0 is kept.
  ASSERT_TRUE(SetDefaults(dir(), "", Defaults{}).has_value());
  EXPECT_EQ(read(), R"({
  "version": 2,
  "defaults": {},
  "roles": [
    {
      "id": "qa"
    }
  ],
  "routing": {
    "mode": "auto"
  }
}
)");
}

TEST_F(AgentsFileTest, SetDefaultsForAProjectMovesItsRouting) {
  write(
      R"({"projects": {"/p": {"agent": "codex", "routing": {"mode": "auto"}}, "/q": {"model": "x"}}})");
  // "/p/" and the stored "/p" clean to the same directory, so the old entry is replaced and its
  // key becomes the spelling just given. The routing passed in is absent, yet the stored routing
  // has to move to the new key.
  ASSERT_TRUE(SetDefaults(dir(), "/p/", Defaults{"claude", "", std::nullopt}).has_value());
  auto f = ReadConfig(dir());
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->Projects.contains("/p"));
  const Defaults& p = f->Projects.at("/p/");
  EXPECT_EQ(p.Agent, "claude");
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(compactRaw(p.Routing.value_or("")), R"({"mode":"auto"})");
  // Clearing a project without routing removes it.
  ASSERT_TRUE(SetDefaults(dir(), "/q", Defaults{}).has_value());
  EXPECT_FALSE(ReadConfig(dir())->Projects.contains("/q"));
}

TEST_F(AgentsFileTest, CheckBaseURL) {
  struct Case {
    std::string address;
    std::string want;  // empty: accepted
  };
  const std::string not_addr =
      " is not an address an endpoint can have: type the whole address, starting http:// or "
      "https://, as in http://127.0.0.1:11434/v1";
  const std::vector<Case> cases = {
      {"", ""},
      {"http://localhost:11434/v1", ""},
      {"HTTPS://api.example.com/v1", ""},
      {"localhost:11434",
       "\"localhost:11434\" has no http:// in front: type http://localhost:11434"},
      {"127.0.0.1:11434",
       "\"127.0.0.1:11434\" has no http:// in front: type http://127.0.0.1:11434"},
      {"ftp://example.com", "\"ftp://example.com\"" + not_addr},
      {"http://", "\"http://\"" + not_addr},
      {"local host", "\"local host\"" + not_addr},
      {"http://me:pw@example.com",
       "the address has a name or password in it; give it without one, and set the key under "
       "API keys\u2026 instead"},
  };
  for (const Case& c : cases) {
    auto st = CheckBaseURL(c.address);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.address << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.address;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  // A refused address is refused before the file is read or written.
  EXPECT_FALSE(SetBaseURL(dir(), "openai", "localhost:1").has_value());
  EXPECT_FALSE(exists());
}

TEST_F(AgentsFileTest, SetBaseURL) {
  // No entry and no address: nothing written.
  ASSERT_TRUE(SetBaseURL(dir(), "openai", "").has_value());
  EXPECT_FALSE(exists());
  // The address is trimmed, and an id without an entry gets a new one holding just the id and the
  // address.
  ASSERT_TRUE(SetBaseURL(dir(), "openai", " http://h:1/v1 ").has_value());
  EXPECT_EQ(compactRaw(ReadConfig(dir())->Agents.at(0)),
            R"({"api":{"baseURL":"http://h:1/v1"},"id":"openai"})");

  // Two entries of one id: only the later keeps an address; members sorted.
  write(R"({"agents": [{"id": "x", "api": {"baseurl": "http://old", "wire": "openai"}},
                       {"name": "X", "id": "x"}, {"id": "y", "api": {"wire": "gemini"}}]})");
  // The first entry loses its address although the key is spelled "baseurl": member names match in
  // any case. Leaving it there would give one agent two addresses.
  ASSERT_TRUE(SetBaseURL(dir(), "x", "https://new").has_value());
  auto f = ReadConfig(dir());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(compactRaw(f->Agents[0]), R"({"api":{"wire":"openai"},"id":"x"})");
  EXPECT_EQ(compactRaw(f->Agents[1]), R"({"api":{"baseURL":"https://new"},"id":"x","name":"X"})");
  // Removing an address that was never there leaves the entry's text alone.
  EXPECT_EQ(compactRaw(f->Agents[2]), R"({"id":"y","api":{"wire":"gemini"}})");
  ASSERT_TRUE(SetBaseURL(dir(), "y", "").has_value());
  EXPECT_EQ(compactRaw(ReadConfig(dir())->Agents[2]), R"({"id":"y","api":{"wire":"gemini"}})");
  // With nothing to remove, the text comes back byte for byte, spaces and member order included;
  // an entry that is changed is written with sorted members.
  EXPECT_EQ(withBaseURL(R"({"id": "y", "api": {"wire": "gemini"}})", "").value_or(""),
            R"({"id": "y", "api": {"wire": "gemini"}})");

  // An entry naming its id twice, in two spellings, is the agent the
  // catalog reads it as: the last one.
  write(R"({"agents": [{"id": "openai", "ID": "other"}]})");
  // The existing entry counts as "other", so "openai" has no entry yet and one is appended at the
  // end.
  ASSERT_TRUE(SetBaseURL(dir(), "openai", "http://127.0.0.1:5/v1").has_value());
  EXPECT_EQ(compactRaw(ReadConfig(dir())->Agents[0]), R"({"id":"openai","ID":"other"})");
  EXPECT_EQ(compactRaw(ReadConfig(dir())->Agents.back()),
            R"({"api":{"baseURL":"http://127.0.0.1:5/v1"},"id":"openai"})");

  // Removing the last member of "api" removes "api".
  write(R"({"agents": [{"id": "z", "api": {"baseURL": "http://a"}}]})");
  ASSERT_TRUE(SetBaseURL(dir(), "z", "").has_value());
  EXPECT_EQ(compactRaw(ReadConfig(dir())->Agents[0]), R"({"id":"z"})");

  // An "api" that is not an object: refused, file unchanged.
  const std::string bad = R"({"agents": [{"id": "z", "api": "http://a"}]})";
  write(bad);
  auto st = SetBaseURL(dir(), "z", "http://b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "agent \"z\" in agents.json: its \"api\" is not an object, so the address was not "
            "written");
  EXPECT_EQ(read(), bad);

  // A file that does not parse is never written over.
  write("{oops");
  EXPECT_FALSE(SetBaseURL(dir(), "z", "http://b").has_value());
  EXPECT_EQ(read(), "{oops");
}

TEST_F(AgentsFileTest, EntryChecks) {
  // Notices come sorted rather than in the order of the entry: "wire" is first in the text and
  // last here. "API" and "keyenv" pass in another case, while an unknown name is quoted as the
  // user spelled it.
  EXPECT_EQ(unknownFields("a", R"({"id": "a", "wire": "x", "Colour": 1, "switch": true,
                                   "API": {"exe": 1, "bogus": 2, "keyenv": []}})"),
            (std::vector<std::string>{
                "agent \"a\": \"Colour\" is not something an agent has",
                "agent \"a\": \"bogus\" in \"api\" is not something an endpoint has; it takes "
                "wire, baseURL and keyEnv",
                "agent \"a\": \"exe\" belongs beside \"api\", not inside it",
                "agent \"a\": \"wire\" belongs inside \"api\"",
            }));
  EXPECT_TRUE(unknownFields("a", "\"str\"").empty());

  Spec s;
  s.ID = "a";
  // The runner is trimmed and lowercased in place, which later exact comparisons with the runner
  // names rely on. An unknown one is reported and then cleared.
  s.Runner = " CLI ";
  EXPECT_TRUE(checkRunner(s).empty());
  EXPECT_EQ(s.Runner, "cli");
  s.Runner = "Docker";
  EXPECT_EQ(checkRunner(s), std::vector<std::string>{
                                "agent \"a\": runner \"docker\" is none of \"cli\", \"api\" and "
                                "\"acp\""});
  EXPECT_EQ(s.Runner, "");

  // Tiers follow the same pattern: " Top " is stored as "top", and the unknown "large" is reported
  // and cleared.
  s.Models = {{"m1", "", "", " Top "}, {"m2", "", "", "large"}};
  EXPECT_EQ(checkTiers(s),
            std::vector<std::string>{
                "agent \"a\": model \"m2\" has tier \"large\"; the tiers are small, mid and top"});
  EXPECT_EQ(s.Models[0].Tier, "top");
  EXPECT_EQ(s.Models[1].Tier, "");

  // Token names are trimmed but keep their case, so "Model" is not model. It occurs in two
  // arguments and is reported once; the empty {{}} is not reported. "ghost" sits in an argument
  // nested inside ResumeArgs, so the check has to descend.
  s.Args = {{"--m={{ Model }}", "", {}}, {"{{}}", "{{ Model }}", {}}, {"{{prompt}}", "", {}}};
  s.ResumeArgs = {{"", "", {{"{{cwd}} {{ghost}}", "", {}}}}};
  EXPECT_EQ(checkTokens(s),
            (std::vector<std::string>{
                "agent \"a\": \"Model\" is not a token; the tokens are session, model, settings, "
                "prompt, cwd and pane",
                "agent \"a\": \"ghost\" is not a token; the tokens are session, model, settings, "
                "prompt, cwd and pane"}));
}

}  // namespace
}  // namespace quillmoor::agent
