/*
 * Checks how an agent record and a set of tokens become an argument list, and how variables and
 * the home directory are filled into a string. The argument tests take a built-in record through
 * normalisedBuiltin or put a small one together with leaf and grp, pass it to BuildArgv with
 * tokens and compare the whole list, so order and left-out arguments count as well. The expansion
 * tests set up the environment before they call anything, since their results depend on it.
 */
#include "agent/spec.h"

#include <gtest/gtest.h>

#include "agent/builtins.h"
#include "agent/test_env.h"
#include "testsupport/temp_state.h"

namespace quillmoor::agent {
namespace {

using Argv = std::vector<std::string>;

// Finds a built-in by ID and gives an API agent its argument lists, the last argument of chatArgs
// choosing between a new and a resumed session. An unknown id records a failure and returns an
// empty record, so the other cases still run.
Spec normalisedBuiltin(std::string_view id) {
  for (Spec& s : Builtins()) {
    if (s.ID == id) {
      // What the catalog's normalisation gives an API agent.
      if (s.Runner == kRunnerAPI) {
        s.Args = chatArgs(s.ID, s.API.Wire, s.API.BaseURL, s.API.KeyEnv, false);
        s.ResumeArgs = chatArgs(s.ID, s.API.Wire, s.API.BaseURL, s.API.KeyEnv, true);
      }
      return s;
    }
  }
  // FAIL() would not compile here: it returns without a value, which a function returning a Spec
  // does not allow.
  ADD_FAILURE() << "no built-in " << id;
  return {};
}

// All four parameters are strings, so swapping two still compiles and shows up only as a wrong
// argument list. Cwd and Pane keep their defaults.
Tokens tokens(std::string session, std::string settings, std::string model, std::string prompt) {
  Tokens t;
  t.Session = std::move(session);
  t.Settings = std::move(settings);
  t.Model = std::move(model);
  t.Prompt = std::move(prompt);
  return t;
}

// want holds the executable too, where the runner puts one in the list; an empty want means that
// BuildArgv must give nothing at all.
struct BuiltinCase {
  std::string agent;
  bool resume;
  Tokens tok;
  Argv want;
};

// The prompts that begin with "-" show the two ways to keep them from being read as options.
// claude, codex and cursor-agent get "--" in front, as in "claude -- -rf", while gemini, aider and
// opencode pass the prompt right after a flag of their own and need no "--". The "-acp" agents
// expect an empty list whatever the tokens hold.
TEST(BuildArgv, BuiltinAgents) {
  const std::vector<BuiltinCase> cases = {
      {"claude",
       false,
       tokens("S", "/s.json", "opus", "hello"),
       {"claude", "--session-id", "S", "--settings", "/s.json", "--model", "opus", "hello"}},
      {"claude",
       true,
       tokens("S", "/s.json", "opus", ""),
       {"claude", "--resume", "S", "--settings", "/s.json", "--model", "opus"}},
      // Resuming never passes a prompt, even when one is filled in.
      {"claude", true, tokens("S", "", "", "hello"), {"claude", "--resume", "S"}},
      {"claude", false, tokens("", "", "", ""), {"claude"}},
      {"claude", false, tokens("", "", "", "-rf"), {"claude", "--", "-rf"}},
      {"codex",
       false,
       tokens("", "", "gpt-5.6-sol", "-v"),
       {"codex", "--model", "gpt-5.6-sol", "--", "-v"}},
      {"codex", true, tokens("", "", "", "go"), {"codex", "go"}},  // no resumeArgs: args
      {"gemini", false, tokens("", "", "", ""), {"gemini"}},
      {"gemini", false, tokens("", "", "", "hi"), {"gemini", "-i", "hi"}},
      {"gemini", false, tokens("", "", "auto", "-x"), {"gemini", "--model", "auto", "-i", "-x"}},
      {"aider", false, tokens("", "", "", "-x"), {"aider", "--message", "-x"}},
      {"opencode", false, tokens("", "", "", "-x"), {"opencode", "--prompt", "-x"}},
      {"cursor-agent", false, tokens("", "", "", "-x"), {"cursor-agent", "--", "-x"}},
      {"cursor-agent", false, tokens("", "", "", "x"), {"cursor-agent", "x"}},
      {"opencode-acp", false, tokens("S", "", "m", "hi"), {}},
      {"codex-acp", true, tokens("S", "", "m", "hi"), {}},
      {"anthropic",
       false,
       tokens("S", "", "claude-sonnet-5", "hi"),
       {"--agent", "anthropic", "--wire", "anthropic", "--key-env", "ANTHROPIC_API_KEY", "--model",
        "claude-sonnet-5", "--session", "S", "hi"}},
      {"anthropic",
       false,
       tokens("", "", "", "-x"),
       {"--agent", "anthropic", "--wire", "anthropic", "--key-env", "ANTHROPIC_API_KEY", "--",
        "-x"}},
      {"anthropic",
       true,
       tokens("S", "", "", "hi"),
       {"--agent", "anthropic", "--wire", "anthropic", "--key-env", "ANTHROPIC_API_KEY",
        "--session", "S", "--resume"}},
      {"openai",
       false,
       tokens("", "", "gpt-5.6-luna", ""),
       {"--agent", "openai", "--wire", "openai", "--key-env", "OPENAI_API_KEY", "--model",
        "gpt-5.6-luna"}},
      {"google",
       false,
       tokens("", "", "", "hi"),
       {"--agent", "google", "--wire", "gemini", "--key-env", "GEMINI_API_KEY,GOOGLE_API_KEY",
        "hi"}},
      {"openai-compatible",
       true,
       tokens("S", "", "llama", ""),
       {"--agent", "openai-compatible", "--wire", "openai", "--model", "llama", "--session", "S",
        "--resume"}},
  };
  for (const BuiltinCase& c : cases) {
    // Several cases share an agent and all of them fail on the same line, so the trace also gives
    // the mode and the prompt.
    SCOPED_TRACE(c.agent + (c.resume ? " resume" : " new") + " prompt=" + c.tok.Prompt);
    EXPECT_EQ(BuildArgv(c.resume, normalisedBuiltin(c.agent), c.tok), c.want);
  }
}

// The same agent with its own address passes "--key-env ANTHROPIC_API_KEY", as the table above
// shows. Given another base address, chatArgs must leave that pair out and write "--base-url"
// instead.
TEST(BuildArgv, APIAgentPointedElsewhereLosesVendorKeyVariable) {
  Spec s = normalisedBuiltin("anthropic");
  s.Args = chatArgs(s.ID, s.API.Wire, "https://proxy.example/v1", s.API.KeyEnv, false);
  // The inner parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the commas in the list.
  EXPECT_EQ(BuildArgv(false, s, Tokens{}), (Argv{"--agent", "anthropic", "--wire", "anthropic",
                                                 "--base-url", "https://proxy.example/v1"}));
}

// One argument with an optional condition. Args stays empty, which is what tells it from a group.
Arg leaf(std::string v, std::string cond = "") {
  Arg a;
  a.Value = std::move(v);
  a.If = std::move(cond);
  return a;
}

// A group whose condition decides for all its members at once, so a flag and its value are kept or
// dropped together. An empty condition keeps the group.
Arg grp(std::string cond, std::vector<Arg> args) {
  Arg a;
  a.If = std::move(cond);
  a.Args = std::move(args);
  return a;
}

// want begins with "x", the executable that the loop below gives each record.
struct TemplateCase {
  std::string name;
  std::vector<Arg> args;
  bool no_dash_dash;
  Argv want;
};

// A prompt gets "--" when it begins with "-" and stands first in its own list. Alone, "{{prompt}}"
// gives "--", "-p"; behind "--message" in a group it is at index 1 and stays "-p". The value must
// be the prompt token and nothing more, so a leading space in the template turns the rule off.
TEST(BuildArgv, Templates) {
  // Tokens used by every case: model empty, prompt begins with "-".
  Tokens t;
  t.Prompt = "-p";
  t.Cwd = "/w";
  t.Pane = "P1";
  t.Session = "S";
  const std::vector<TemplateCase> cases = {
      {"white space inside braces", {leaf("{{ pane }}")}, false, {"x", "P1"}},
      {"several tokens and text", {leaf("{{cwd}}/{{pane}}.log")}, false, {"x", "/w/P1.log"}},
      {"other case stays", {leaf("{{Pane}}")}, false, {"x", "{{Pane}}"}},
      {"unknown name stays", {leaf("{{nope}}")}, false, {"x", "{{nope}}"}},
      {"empty token leaves nothing", {leaf("{{model}}")}, false, {"x"}},
      {"text around empty token stays", {leaf("--model={{model}}")}, false, {"x", "--model="}},
      {"group dropped whole", {grp("model", {leaf("--model"), leaf("{{model}}")})}, false, {"x"}},
      {"if with braces", {leaf("--s", "{{ session }}")}, false, {"x", "--s"}},
      {"if unknown drops", {leaf("--s", "bogus")}, false, {"x"}},
      {"top-level prompt gets --", {leaf("{{prompt}}")}, false, {"x", "--", "-p"}},
      {"spaced prompt token still a prompt", {leaf("{{ prompt }}")}, false, {"x", "--", "-p"}},
      {"noDashDash", {leaf("{{prompt}}")}, true, {"x", "-p"}},
      {"leading space: not a prompt argument", {leaf(" {{prompt}}")}, false, {"x", " -p"}},
      {"prompt after a flag in a group",
       {grp("", {leaf("--message"), leaf("{{prompt}}")})},
       false,
       {"x", "--message", "-p"}},
      {"prompt first in a group",
       {grp("", {leaf("{{prompt}}"), leaf("--end")})},
       false,
       {"x", "--", "-p", "--end"}},
      {"nested group keeps its own index",
       {grp("", {leaf("-a"), grp("", {leaf("{{prompt}}")})})},
       false,
       {"x", "-a", "--", "-p"}},
      {"value of a group ignored",
       {[] {
         // grp cannot set a value, so it is added here to make a group that has both. The members
         // must win and "ignored" must not appear.
         Arg a = grp("", {leaf("-a")});
         a.Value = "ignored";
         return a;
       }()},
       false,
       {"x", "-a"}},
      {"empty value skipped", {leaf("")}, false, {"x"}},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps the arguments and the NoDashDash flag of one case out of
    // the next.
    Spec s;
    s.Runner = "cli";
    s.Exe = "x";
    s.Args = c.args;
    s.NoDashDash = c.no_dash_dash;
    EXPECT_EQ(BuildArgv(false, s, t), c.want);
  }
}

// The steps share one record and build on each other, so their order matters: the first check
// needs Exe still empty, and the last one adds ResumeArgs. With Exe set, "api" still lists the
// arguments alone, and an empty runner acts like "cli".
TEST(BuildArgv, RunnersAndExecutable) {
  Spec s;
  s.Args = {leaf("a")};
  s.Runner = "cli";
  EXPECT_EQ(BuildArgv(false, s, Tokens{}), Argv{"a"});  // empty exe: arguments alone
  s.Exe = "prog";
  s.Runner = "api";
  EXPECT_EQ(BuildArgv(false, s, Tokens{}), Argv{"a"});
  s.Runner = "acp";
  EXPECT_EQ(BuildArgv(false, s, Tokens{}), Argv{});
  s.Runner = "";
  EXPECT_EQ(BuildArgv(false, s, Tokens{}), (Argv{"prog", "a"}));
  // Once ResumeArgs is filled, resuming uses it in place of Args, so "a" is gone from the result.
  s.ResumeArgs = {leaf("r")};
  EXPECT_EQ(BuildArgv(true, s, Tokens{}), (Argv{"prog", "r"}));
}

// Value accepts a name with braces and blanks around it, but case must match and a blank inside
// the name finds nothing.
TEST(Tokens, ValueAndExpand) {
  Tokens t;
  t.Model = "m";
  EXPECT_EQ(t.Value("model"), "m");
  EXPECT_EQ(t.Value("{{ model }}"), "m");
  EXPECT_EQ(t.Value("{model}"), "m");
  EXPECT_EQ(t.Value(" model "), "m");
  EXPECT_EQ(t.Value("Model"), "");
  EXPECT_EQ(t.Value("mod el"), "");
  EXPECT_EQ(t.Expand("{{model}}{{model}} {{ model}}"), "mm m");
  // The inner two braces on each side form the token and the outer one stays as text; in the next
  // check an unclosed token is left as written.
  EXPECT_EQ(t.Expand("{{{model}}}"), "{m}");
  EXPECT_EQ(t.Expand("{{model"), "{{model");
}

TEST(Spec, OffersWakeText) {
  Spec s;
  EXPECT_FALSE(s.OffersWakeText());
  s.Caps.TextWake = true;
  EXPECT_TRUE(s.OffersWakeText());
  // Cleared again so that the last check rests on the runner alone.
  s.Caps.TextWake = false;
  s.Runner = "acp";
  EXPECT_TRUE(s.OffersWakeText());
}

// A variable that is set but empty expands to nothing, so "a$QMT_EMPTY.b" becomes "a.b", while a
// reference to an unset one stays as written.
TEST(Expand, Variables) {
  ScopedEnv a("QMT_A", "/opt/a");
  ScopedEnv e("QMT_EMPTY", "");
  ScopedEnv p("QMT_P(x86)", "/pf");
  ScopedEnv u("QMT_UNSET", nullptr);
  // Has to be unset for its case to mean something: reading only QMT_A from "$QMT_A_DIR" would
  // give "/opt/a_DIR".
  ScopedEnv ad("QMT_A_DIR", nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$QMT_A/bin", "/opt/a/bin"},
      {"${QMT_A}x", "/opt/ax"},
      {"%QMT_A%\\x", "/opt/a\\x"},
      {"%QMT_P(x86)%/y", "/pf/y"},
      {"$QMT_UNSET/z", "$QMT_UNSET/z"},
      {"${QMT_UNSET}", "${QMT_UNSET}"},
      {"a$QMT_EMPTY.b", "a.b"},
      {"$QMT_A_DIR", "$QMT_A_DIR"},  // the longest name, not QMT_A
      {"100%", "100%"},
      {"50% of $", "50% of $"},
      {"$QMT_A$QMT_A", "/opt/a/opt/a"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expandVars(in), want) << in;
}

// "~" expands only at the start, and only when it is the whole text or a slash or backslash
// follows.
TEST(Expand, Executable) {
  testsupport::TempState st;
  ScopedEnv a("QMT_A", "v");
  const std::string home = st.home();
  EXPECT_EQ(expandExe("~"), home);
  EXPECT_EQ(expandExe("~/bin/agent"), home + "/bin/agent");
  EXPECT_EQ(expandExe("~\\bin"), home + "\\bin");
  EXPECT_EQ(expandExe("~bob/bin"), "~bob/bin");
  EXPECT_EQ(expandExe("/x/~/y"), "/x/~/y");
  EXPECT_EQ(expandExe("~/$QMT_A"), home + "/v");
  // Comes last because the checks above need a home directory; without one the "~" stays.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(expandExe("~/bin"), "~/bin");
}

}  // namespace
}  // namespace quillmoor::agent
