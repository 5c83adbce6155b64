/*
 * Tests the catalog end to end: each fixture test writes text as agents.json in a temporary state
 * directory, loads it and checks the specs, defaults and notice that come out. Loading again in
 * the same test overwrites the file and replaces the whole catalog, so pointers and references
 * taken from Find must be fetched again afterwards. The last test needs no file and sends each
 * built-in through its JSON form and back.
 */
#include "agent/catalog.h"

#include <gtest/gtest.h>

#include "agent/builtins.h"
#include "agent/spec_json.h"
#include "base/fs.h"
#include "base/json.h"
#include "testsupport/temp_state.h"

namespace quillmoor::agent {
namespace {

class CatalogTest : public ::testing::Test {
 protected:
  Catalog load(const std::string& content) {
    // A failed write is recorded but does not stop the test, so the load below still runs and may
    // add failures of its own.
    EXPECT_TRUE(base::WriteFile(st_.root() + "/agents.json", content).has_value());
    return LoadFrom(st_.root());
  }
  testsupport::TempState st_;
};

TEST_F(CatalogTest, NoticeSentences) {
  struct Case {
    std::string content;
    std::string notice;
  };
  // The sentences are compared whole, so their order counts too. Agents and roles are numbered
  // from 1, and an unknown member is reported before a value of the wrong type, even if it comes
  // later in the file. The missing defaults start with the global one and go on by project key: /a
  // comes before /b although the file has /b first, because Projects is a sorted map.
  const std::vector<Case> cases = {
      {"", ""},
      {"[]",
       "parse agents.json: the file should be one object, {\"agents\": [ ... ]}, not a list or a "
       "single value"},
      {R"({"agents": [{"id": "a"}, {"name": "b"}, "c", {"id": ""}, {"id": 5}]})",
       "agents.json: agent 2 has no id; agent 3 has no id; agent 4 has no id; agent 5 has no id"},
      {R"({"agents": [{"id": "Claude", "exe": "c"}]})",
       "agents.json: agent \"Claude\" is a new agent, not \"claude\": ids are matched exactly"},
      {R"({"agents": [{"id": "x", "caps": {"hooks": "yes"}, "colour": 1}]})",
       "agents.json: agent \"x\": \"colour\" is not something an agent has; agent \"x\": "
       "\"caps.hooks\" cannot be string"},
      {R"({"defaults": {"agent": "ghost"}, "projects": {"/b": {"agent": "g2"}, "/a": {"agent": "g1"}}})",
       "agents.json: the default agent \"ghost\" is not one of the agents here; the default agent "
       "\"g1\" for /a is not one of the agents here; the default agent \"g2\" for /b is not one "
       "of the agents here"},
      {R"({"routing": "auto", "roles": [{"name": "x"}]})",
       "agents.json: routing could not be read (json: cannot unmarshal string into a routing "
       "policy), so routing is off there; role 1 has no id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.content).Notice, c.notice) << c.content;
  }
}

TEST_F(CatalogTest, BuiltinsAlone) {
  Catalog c = load("");
  // NewAgents relies on this count as well: with 13 built-ins, the file's own agents start at
  // index 13.
  ASSERT_EQ(c.Specs.size(), 13u);
  EXPECT_EQ(c.Roles.size(), 6u);
  EXPECT_EQ(c.StripEnv(), Builtins()[0].StripEnv);
  const Spec* google = c.Find("google");
  ASSERT_NE(google, nullptr);
  EXPECT_EQ(google->Args.size(), 9u);
  EXPECT_EQ(google->Args[5].Value, "GEMINI_API_KEY,GOOGLE_API_KEY");
  EXPECT_EQ(google->ResumeArgs.back().Value, "--resume");
  EXPECT_EQ(c.Find("Claude"), nullptr);  // ids match exactly
}

TEST_F(CatalogTest, EditsOfBuiltins) {
  Catalog c = load(R"({"agents": [{"id": "claude", "exe": "/opt/claude"}]})");
  const Spec* claude = c.Find("claude");
  ASSERT_NE(claude, nullptr);
  Spec want = Builtins()[0];
  // The expected entry is normalised before the new path goes in, so the comparison also shows
  // that the edit changed nothing but Exe.
  normalize(want);
  want.Exe = "/opt/claude";
  EXPECT_EQ(*claude, want);
  EXPECT_EQ(claude->Wake->Source, "built-in");

  // An empty list and null differ: the first clears the arguments, the second keeps those of the
  // built-in.
  c = load(R"({"agents": [{"id": "claude", "args": []}, {"id": "codex", "args": null}]})");
  EXPECT_TRUE(c.Find("claude")->Args.empty());
  EXPECT_EQ(c.Find("codex")->Args, Builtins()[1].Args);

  c = load(R"({"agents": [{"id": "claude", "wake": {"forbid": ["new one", "do you want"]}}]})");
  const WakeRule& w = *c.Find("claude")->Wake;
  // Forbidden phrases are added to the built-in ones instead of replacing them. "new one" is last
  // although "do you want" follows it in the entry, so a phrase the rule already has is not added
  // again.
  EXPECT_EQ(w.Forbid.size(), 12u);
  EXPECT_EQ(w.Forbid.back(), "new one");
  EXPECT_EQ(w.Source, "built-in, edited");
  // Editing the rule also drops its tested mark, since the mark belonged to the unedited phrases.
  EXPECT_FALSE(w.Tested);

  // For the wake rule null does remove it, unlike null for the arguments above.
  c = load(R"({"agents": [{"id": "claude", "wake": null}]})");
  EXPECT_FALSE(c.Find("claude")->Wake.has_value());

  // An edit that makes a built-in unusable leaves it as it was.
  c = load(R"({"agents": [{"id": "opencode-acp", "acp": {"adapter": "nope"}}]})");
  EXPECT_EQ(c.Find("opencode-acp")->ACP.Adapter, "opencode");
  EXPECT_NE(c.Notice.find("\"nope\" is not an adapter this build knows"), std::string::npos);
}

TEST_F(CatalogTest, NewAgents) {
  Catalog c = load(R"({"agents": [
      {"id": "local", "api": {"baseURL": "http://localhost:1/v1"}},
      {"id": "mine", "exe": "m", "wake": {"prompts": [">"]}},
      {"id": "mine", "name": "Mine"},
      {"id": "bad", "runner": "acp"}]})");
  // Four entries add only two agents, 13 + 2 = 15: the second "mine" edits the first, and "bad" is
  // left out because it asks for the acp runner without saying how to reach it.
  ASSERT_EQ(c.Specs.size(), 15u);
  const Spec& local = c.Specs[13];
  // The address alone is enough here: the runner, wire format, capabilities and chat arguments are
  // all filled in by the load.
  EXPECT_EQ(local.Runner, "api");
  EXPECT_EQ(local.API.Wire, "openai");
  EXPECT_EQ(local.Caps, (Caps{true, true, true, false, "hook", false}));
  EXPECT_TRUE(local.Models.empty());
  EXPECT_EQ(local.Args[4].Value, "--base-url");
  const Spec& mine = c.Specs[14];
  EXPECT_EQ(mine.Name, "Mine");  // the second entry edits the first
  EXPECT_EQ(mine.Wake->Source, "user");
  EXPECT_EQ(c.Find("bad"), nullptr);
}

TEST_F(CatalogTest, DefaultsAndResolve) {
  Catalog c = load(R"({"defaults": {"agent": "codex", "model": "gpt-5.6-sol"},
      "projects": {"/p/": {"model": "m"}, "/q": {"agent": "ghost"}, "/r": {"agent": "claude"}}})");
  EXPECT_EQ(c.DefaultsFor("").Agent, "codex");
  // The key "/p/" is found for "/p", so trailing slashes do not count. The project sets only a
  // model, so its agent comes from the global defaults.
  auto p = c.DefaultsFor("/p");
  EXPECT_EQ(p.Agent, "codex");
  EXPECT_EQ(p.Model, "m");
  EXPECT_EQ(c.DefaultsFor("/q").Model, "gpt-5.6-sol");  // unknown agent: global defaults
  auto r = c.DefaultsFor("/r//");
  EXPECT_EQ(r.Agent, "claude");
  // The global model was chosen for codex, so it is not handed to a project that names claude.
  EXPECT_EQ(r.Model, "");

  Resolved res = c.Resolve("/x", "", "");
  EXPECT_EQ(res.spec.ID, "codex");
  EXPECT_EQ(res.model, "gpt-5.6-sol");
  // An unknown agent name still gives a usable answer: claude, not the default codex, with the
  // requested model kept.
  res = c.Resolve("", "ghost", "mm");
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.spec.ID, "claude");
  EXPECT_EQ(res.model, "mm");
  res = c.Resolve("", "anthropic", "");
  EXPECT_EQ(res.model, "claude-sonnet-5");
  res = c.Resolve("", "gemini-acp", "");  // hidden, but named: used
  EXPECT_EQ(res.spec.ID, "gemini-acp");

  // With claude hidden and no default set, the choice moves to the next agent on offer and no
  // model is named.
  c = load(R"({"agents": [{"id": "claude", "hidden": true}]})");
  auto d = c.DefaultsFor("");
  EXPECT_EQ(d.Agent, "codex");
  EXPECT_EQ(d.Model, "");

  // With no specs at all there is nothing to start, yet the defaults still name an agent.
  Catalog empty;
  EXPECT_FALSE(empty.Resolve("", "", "").ok);
  EXPECT_EQ(empty.DefaultsFor("").Agent, "claude");
}

TEST_F(CatalogTest, StructuredAgentsAreListedOnlyWhenSwitchedOn) {
  Catalog c = load("");
  // The lambda holds the catalog by reference, so the switch below takes effect without loading
  // again.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const Spec& s : c.Visible()) out.push_back(s.ID);
    return out;
  };
  auto before = ids();
  EXPECT_EQ(std::count(before.begin(), before.end(), "opencode-acp"), 0);
  c.Structured = true;
  auto v = ids();
  EXPECT_EQ(std::count(v.begin(), v.end(), "opencode-acp"), 1);
  // Being hidden outweighs the switch, so this one stays off the list in both states.
  EXPECT_EQ(std::count(v.begin(), v.end(), "gemini-acp"), 0);
}

TEST(SpecJson, RoundTrip) {
  for (Spec s : Builtins()) {
    normalize(s);
    Spec back;
    ASSERT_FALSE(readSpec(specJson(s), back).has_value()) << s.ID;
    // The rule's source is copied over before comparing, so the round trip is judged only on the
    // other fields.
    if (back.Wake) back.Wake->Source = s.Wake->Source;
    EXPECT_EQ(back, s) << s.ID;
  }
  Spec x;
  x.ID = "x";
  base::Json j = specJson(x);
  // The id and name are written even when empty; other empty fields are left out.
  EXPECT_EQ(base::MarshalCompact(j), R"({"id":"x","name":""})");
}

}  // namespace
}  // namespace quillmoor::agent
