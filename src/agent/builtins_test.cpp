/*
 * Pins down the shipped agent records and the chat command's argument templates. The tests call
 * Builtins directly, without the catalog, so they see records before normalize has filled in
 * templates or defaults. Most checks look an agent up by id through find, while the order and
 * independence tests use positions, which ties them to the sequence of the list. Template checks
 * flatten nested arguments to strings first, so that conditions and values can be compared in one
 * go.
 */
#include "agent/builtins.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/availability.h"

namespace quillmoor::agent {
namespace {

// The reference points into the caller's vector, so that vector must outlive it; the tests keep it
// in a local for this reason.
const Spec& find(const std::vector<Spec>& all, std::string_view id) {
  for (const Spec& s : all) {
    if (s.ID == id) return s;
  }
  // Static, so that a reference can be returned when the id is missing. ADD_FAILURE records the
  // failure without leaving the test, so the caller still needs a valid Spec.
  static const Spec none;
  ADD_FAILURE() << "no " << id;
  return none;
}

TEST(Builtins, OrderIdentityAndRunners) {
  struct Row {
    std::string id, name, runner, exe;
    bool hidden;
  };
  // Exe equals the id for the command-line agents and is empty for the rest. The last column is
  // true just for the Gemini and Codex structured agents.
  const std::vector<Row> want = {
      {"claude", "Claude Code", "cli", "claude", false},
      {"codex", "Codex", "cli", "codex", false},
      {"gemini", "Gemini CLI", "cli", "gemini", false},
      {"aider", "Aider", "cli", "aider", false},
      {"opencode", "opencode", "cli", "opencode", false},
      {"cursor-agent", "Cursor Agent", "cli", "cursor-agent", false},
      {"opencode-acp", "opencode (structured)", "acp", "", false},
      {"gemini-acp", "Gemini CLI (structured)", "acp", "", true},
      {"codex-acp", "Codex (structured)", "acp", "", true},
      {"anthropic", "Claude API", "api", "", false},
      {"openai", "OpenAI API", "api", "", false},
      {"google", "Gemini API", "api", "", false},
      {"openai-compatible", "OpenAI-compatible endpoint", "api", "", false},
  };
  std::vector<Spec> got = Builtins();
  // Fatal on purpose: the loop indexes both vectors by the size of want, so a shorter result would
  // be read past its end.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Adds the agent's id to each failure in this round, since the checks themselves name fields
    // and not agents.
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].ID, want[i].id);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Runner, want[i].runner);
    EXPECT_EQ(got[i].Exe, want[i].exe);
    EXPECT_EQ(got[i].Hidden, want[i].hidden);
    EXPECT_FALSE(got[i].Install.empty());
    // API agents get their templates from the catalog's normalisation.
    if (got[i].Runner != kRunnerCLI) {
      EXPECT_TRUE(got[i].Args.empty() && got[i].ResumeArgs.empty());
    }
  }
}

TEST(Builtins, CallsShareNothing) {
  std::vector<Spec> a = Builtins();
  std::vector<Spec> b = Builtins();
  ASSERT_EQ(a, b);
  // Changes reach into nested vectors and the optional wake rule, because a shallow copy would
  // show there first. Index 6 is opencode-acp and 9 is anthropic.
  a[0].Args[0].Args[0].Value = "changed";
  a[0].Models.clear();
  a[0].StripEnv.push_back("X");
  a[0].Wake->Forbid.clear();
  a[6].ACP.PassEnv.clear();
  a[9].Wake->Prompts.clear();
  // Compares both an earlier result and a fresh one, so a change leaking into either the second
  // vector or the source of later calls would show.
  EXPECT_EQ(b, Builtins());
  // Each API agent has a wake rule of its own.
  a = Builtins();
  // Indexes 9 and 10 are neighbours from the same call, so this covers sharing within one result,
  // where the checks above cover sharing between two calls.
  a[9].Wake->Tested = true;
  EXPECT_FALSE(a[10].Wake->Tested);
}

TEST(Builtins, Capabilities) {
  std::vector<Spec> all = Builtins();
  const Spec& claude = find(all, "claude");
  EXPECT_TRUE(claude.Caps.Hooks && claude.Caps.Resume && claude.Caps.Transcript &&
              claude.Caps.Trust && !claude.Caps.TextWake);
  EXPECT_EQ(claude.Caps.Context, "hook");
  EXPECT_EQ(find(all, "codex").Caps.Context, "prompt");
  EXPECT_EQ(find(all, "aider").Caps.Context, "task");
  EXPECT_TRUE(find(all, "aider").Caps.TextWake);
  // These three pass the prompt as the value of a flag. The ones in the next loop pass it as a
  // positional argument.
  for (const char* id : {"gemini", "aider", "opencode"})
    EXPECT_TRUE(find(all, id).NoDashDash) << id;
  for (const char* id : {"claude", "codex", "cursor-agent"}) {
    EXPECT_FALSE(find(all, id).NoDashDash) << id;
  }
  EXPECT_EQ(claude.StripEnv,
            (std::vector<std::string>{"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION",
                                      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID",
                                      "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_DONT_INHERIT_ENV"}));
  for (const Spec& s : all) {
    if (s.Runner == kRunnerCLI) {
      // An API agent may name a default model; a command-line agent leaves it empty so that the
      // tool's own setting applies.
      EXPECT_TRUE(s.DefaultModel.empty()) << s.ID;
    }
    if (s.Runner == kRunnerAPI) {
      EXPECT_TRUE(s.Caps.Hooks && s.Caps.Resume && s.Caps.Transcript && !s.Caps.Trust &&
                  !s.Caps.TextWake && s.Caps.Context == "hook")
          << s.ID;
      // No address is set on any shipped API agent, not even the compatible endpoint, whose
      // install text asks the user for one.
      EXPECT_TRUE(s.API.BaseURL.empty()) << s.ID;
    }
  }
  // The structured opencode adapter opens the MCP servers; the others do not.
  EXPECT_TRUE(find(all, "opencode-acp").ACP.MCP);
  EXPECT_EQ(find(all, "opencode-acp").ACP.Auth, "none");
  EXPECT_EQ(find(all, "gemini-acp").ACP.Auth, "external");
  EXPECT_EQ(find(all, "codex-acp").ACP.Login, "Run `codex login` in a terminal.");
  EXPECT_EQ(find(all, "opencode-acp").Install, find(all, "opencode").Install);
  EXPECT_EQ(find(all, "codex-acp").ACP.PassEnv.size(), 8u);
}

TEST(Builtins, Models) {
  std::vector<Spec> all = Builtins();
  const Spec& claude = find(all, "claude");
  // Fatal, because the checks below index up to 4.
  ASSERT_EQ(claude.Models.size(), 5u);
  EXPECT_EQ(claude.Models[0], (Model{"", "Default", "whatever the CLI is set to", ""}));
  EXPECT_EQ(claude.Models[4],
            (Model{"opusplan", "Opus plan", "Opus to plan, Sonnet to carry it out", ""}));
  const Spec& gemini = find(all, "gemini");
  ASSERT_EQ(gemini.Models.size(), 4u);
  EXPECT_EQ(gemini.Models[1].Tier, "");
  EXPECT_EQ(gemini.Models[2], (Model{"gemini-2.5-pro", "Gemini 2.5 Pro", "", "top"}));
  // The note for this model differs between the two lists: "coding" for the Codex tool, "work" for
  // the API agent below.
  EXPECT_EQ(find(all, "codex").Models[2].Note, "for complex coding");
  EXPECT_EQ(find(all, "openai").Models[1].Note, "for complex work");
  EXPECT_TRUE(find(all, "opencode").Models.empty());
  EXPECT_EQ(find(all, "aider").Models.size(), 1u);
  EXPECT_EQ(find(all, "anthropic").DefaultModel, "claude-sonnet-5");
  EXPECT_EQ(find(all, "openai").DefaultModel, "gpt-5.6-terra");
  EXPECT_EQ(find(all, "google").DefaultModel, "gemini-3.8-flash");
  EXPECT_EQ(find(all, "google").Models[2].ID, "gemini-3.1-flash-lite");
  EXPECT_TRUE(find(all, "openai-compatible").DefaultModel.empty());
  // The accepted tier names, with the empty string for entries that have no tier, such as
  // "Default" or "Auto". A misspelt tier in any shipped list fails with the agent and model named.
  const std::set<std::string> tiers = {"", "small", "mid", "top"};
  for (const Spec& s : all) {
    for (const Model& m : s.Models) EXPECT_TRUE(tiers.count(m.Tier)) << s.ID << " " << m.ID;
  }
}

TEST(Builtins, WakeRules) {
  std::vector<Spec> all = Builtins();
  // Dereferences the optional directly, so this test relies on Claude Code having a wake rule.
  const WakeRule& cw = *find(all, "claude").Wake;
  EXPECT_EQ(cw.Version, "claude-code-untested-1");
  EXPECT_EQ(cw.Source, "built-in");
  EXPECT_FALSE(cw.Tested);
  // The bytes are the UTF-8 form of U+276F. Spelling them out checks the encoding that the escape
  // in the builtins produces.
  EXPECT_EQ(cw.Prompts, (std::vector<std::string>{">", "\xE2\x9D\xAF"}));
  EXPECT_TRUE(cw.Boxed && cw.RequireFooter && !cw.StatusLine);
  // The count comes before front and back, which must not be called on an empty vector. An added
  // or removed phrase has to be matched here.
  ASSERT_EQ(cw.Forbid.size(), 11u);
  EXPECT_EQ(cw.Forbid.front(), "esc to interrupt");
  EXPECT_EQ(cw.Forbid.back(), "-- insert --");
  for (const char* id : {"codex", "gemini", "aider", "opencode", "cursor-agent", "opencode-acp"}) {
    // An empty optional means the agent has no rule at all, which differs from a rule with empty
    // lists.
    EXPECT_FALSE(find(all, id).Wake) << id;
  }
  for (const char* id : {"anthropic", "openai", "google", "openai-compatible"}) {
    const WakeRule& w = *find(all, id).Wake;
    EXPECT_EQ(w.Version, "quillmoor-chat-untested-1");
    EXPECT_EQ(w.Prompts, std::vector<std::string>{"you >"});
    EXPECT_TRUE(w.StatusLine && !w.Boxed && !w.RequireFooter && !w.Tested && w.Footers.empty());
    EXPECT_EQ(w.Forbid, (std::vector<std::string>{"[y] yes", "[n] no (enter)",
                                                  "or type what to do instead"}));
  }
}

TEST(ChatArgs, Template) {
  // Turns each top-level argument into one string: a plain one gives its Value, a group gives "if
  // model: --model {{model}}", so a lost condition shows up as a difference.
  auto values = [](const std::vector<Arg>& args) {
    std::vector<std::string> out;
    for (const Arg& a : args) {
      std::string v = a.If.empty() ? a.Value : "if " + a.If + ":";
      for (const Arg& g : a.Args) v += " " + g.Value;
      out.push_back(v);
    }
    return out;
  };
  // A fresh start with an empty address: --base-url is missing altogether, and both key variables
  // are joined in one argument.
  EXPECT_EQ(
      values(chatArgs("google", "gemini", "", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}, false)),
      (std::vector<std::string>{"--agent", "google", "--wire", "gemini", "--key-env",
                                "GEMINI_API_KEY,GOOGLE_API_KEY", "if model: --model {{model}}",
                                "if session: --session {{session}}", "{{prompt}}"}));
  // An empty wire passes no --wire; its vendor's variable (Anthropic's) is
  // still kept from an agent pointed elsewhere.
  EXPECT_EQ(
      values(chatArgs("mine", "", "http://127.0.0.1:8080/v1",
                      {"openai_api_key", "ANTHROPIC_API_KEY", "MY_KEY"}, true)),
      (std::vector<std::string>{"--agent", "mine", "--base-url", "http://127.0.0.1:8080/v1",
                                "--key-env", "openai_api_key,MY_KEY", "if model: --model {{model}}",
                                "if session: --session {{session}}", "--resume"}));
}

}  // namespace
}  // namespace quillmoor::agent
