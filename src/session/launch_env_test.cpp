/*
 * Checks how a pane's environment, a shell pane's arguments and the status-line command are put
 * together, and which argument templates ask for the settings file. Most tests walk a table of
 * cases through one function and compare the whole result, so the order of entries counts as much
 * as their values. Inputs are passed in where the function allows it: environment lists, a fake
 * variable lookup and a program search limited to a temporary folder. Two tests touch the real
 * process environment instead, and they set and remove their variables around the call under test.
 */
#include "session/launch_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lookpath.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session {
namespace {

using Env = std::vector<std::string>;

TEST(LaunchEnvTest, StrippingAndLayering) {
  struct Case {
    std::string name;
    Env inherited, strip, extra, want;
  };
  // In the "agent TERM wins" case the layered list is read backwards: Y=2, TERM=dumb, X=1 and
  // COLORTERM are taken, and TERM=xterm-256color is skipped because TERM was already seen. Turned
  // round, that gives COLORTERM, X, TERM, Y. TERM is then a layered name, so the inherited
  // TERM=screen goes too and only A=1 stands before them.
  const std::vector<Case> cases = {
      {"terminal identity and session variables removed",
       {"A=1", "TERM_PROGRAM=iTerm.app", "TMUX=/tmp/t,1,0", "CLAUDECODE=1", "STY=x",
        "QUILLMOOR_WIRE=openai", "VESKO_BASE_URL=u", "B=2"},
       {},
       {},
       {"A=1", "B=2", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {"inherited TERM moves after the inherited entries",
       {"TERM=screen", "A=1", "COLORTERM=24bit"},
       {},
       {},
       {"A=1", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {"agent TERM wins once, at its own place",
       {"TERM=screen", "A=1"},
       {},
       {"X=1", "TERM=dumb", "Y=2"},
       {"A=1", "COLORTERM=truecolor", "X=1", "TERM=dumb", "Y=2"}},
      {"a name set twice keeps the later value at the later place",
       {"A=1"},
       {},
       {"N=first", "M=m", "N=second"},
       {"A=1", "TERM=xterm-256color", "COLORTERM=truecolor", "M=m", "N=second"}},
      {"entries without = pass through where they stand",
       {"NOEQUALS", "A=1", "TMUX=x", "ALSO"},
       {},
       {"BARE"},
       {"NOEQUALS", "A=1", "ALSO", "TERM=xterm-256color", "COLORTERM=truecolor", "BARE"}},
      {"strip names of any agent removed, unless a pane entry sets them again",
       {"OTHER_AGENT_VAR=1", "SET_AGAIN=old", "KEEP=1"},
       {"OTHER_AGENT_VAR", "SET_AGAIN"},
       {"SET_AGAIN=new"},
       {"KEEP=1", "TERM=xterm-256color", "COLORTERM=truecolor", "SET_AGAIN=new"}},
      {"names compare exactly",
       {"tmux=1", "Term_Program=2"},
       {},
       {},
       {"tmux=1", "Term_Program=2", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {"an empty value is still a name",
       {"A=", "PANE="},
       {},
       {"PANE=p1"},
       {"A=", "TERM=xterm-256color", "COLORTERM=truecolor", "PANE=p1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envStrippingFrom(c.inherited, c.strip, c.extra), c.want) << c.name;
  }
}

TEST(LaunchEnvTest, LayerEnvAcrossLayers) {
  // Read from the end, B=3, A=2 and C=1 are taken first, so B=1 and A=1 in the first layer come
  // too late.
  EXPECT_EQ(layerEnv({{"A=1", "B=1"}, {"C=1", "A=2"}, {"B=3"}}), (Env{"C=1", "A=2", "B=3"}));
  // An entry without "=" has no name to compare, so even equal ones are both kept.
  EXPECT_EQ(layerEnv({{"X", "X"}, {}}), (Env{"X", "X"}));
  EXPECT_EQ(layerEnv({}), Env{});
}

// The real process environment: every inherited entry comes first, the two
// terminal variables right after them, and the pane's entries last.
TEST(LaunchEnvTest, EnvStrippingReadsTheProcessEnvironment) {
  const char* names[] = {"TERM",       "TERM_PROGRAM", "TMUX",
                         "CLAUDECODE", "QM_TEST_KEEP", "QM_TEST_STRIP"};
  // Holds only the variables that were set beforehand, so that the others can be left unset again
  // afterwards.
  std::map<std::string, std::string> saved;
  for (const char* n : names) {
    std::string v;
    if (base::LookupEnv(n, &v)) saved[n] = v;
  }
  setenv("TERM", "screen-256color", 1);
  setenv("TERM_PROGRAM", "vscode", 1);
  setenv("TMUX", "/tmp/tmux-0/default,1,0", 1);
  setenv("CLAUDECODE", "1", 1);
  setenv("QM_TEST_KEEP", "kept", 1);
  setenv("QM_TEST_STRIP", "gone", 1);

  const Env env = EnvStripping({"QM_TEST_STRIP"}, {"QUILLMOOR_PANE=p1"});

  // The environment is put back before the first check, because a failing ASSERT leaves the test
  // at once and would otherwise leak these values into later tests.
  for (const char* n : names) unsetenv(n);
  for (const auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);

  // The indexes below count back from the end; with fewer than three entries the unsigned
  // subtraction would wrap round.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 3], "TERM=xterm-256color");
  EXPECT_EQ(env[env.size() - 2], "COLORTERM=truecolor");
  EXPECT_EQ(env[env.size() - 1], "QUILLMOOR_PANE=p1");
  // What else the machine's environment holds is unknown, so the inherited part is checked by
  // searching it rather than by comparing it whole.
  int keep = 0;
  for (const std::string& e : env) {
    // The "=" ends the name, so "TMUX=" does not also match an entry for TMUX_PANE.
    for (const char* gone : {"TERM_PROGRAM=", "TMUX=", "CLAUDECODE=", "QM_TEST_STRIP="}) {
      EXPECT_FALSE(e.starts_with(gone)) << e;
    }
    if (e == "QM_TEST_KEEP=kept") ++keep;
    if (e.starts_with("TERM=")) {
      EXPECT_EQ(e, "TERM=xterm-256color");
    }
  }
  EXPECT_EQ(keep, 1);
}

TEST(LaunchEnvTest, ShellArgs) {
  testsupport::TempState state;
  const std::string bin = state.root() + "/bin";
  ASSERT_TRUE(base::MkdirAll(bin, 0755));
  ASSERT_TRUE(base::WriteFile(bin + "/myshell", "#!/bin/sh\n", 0755));
  // Present but without execute permission, to show that a file merely existing is not enough to
  // be taken as the shell.
  ASSERT_TRUE(base::WriteFile(bin + "/notexec", "", 0644));
  // The search covers only the temporary folder, so programs installed on the machine cannot
  // change the outcome.
  const LookPath look = [&](std::string_view name) { return base::LookPathIn(name, bin); };

  struct Case {
    std::string shell;
    Env want;
  };
  // A shell that is found is passed on as SHELL spelled it: "myshell" stays "myshell" and is not
  // replaced by the path the lookup found.
  const std::vector<Case> cases = {
      {"", {"/bin/sh"}},
      {"myshell", {"myshell", "-l"}},
      {bin + "/myshell", {bin + "/myshell", "-l"}},
      {"missing-shell", {"/bin/sh"}},
      {"notexec", {"/bin/sh"}},
      {bin + "/notexec", {"/bin/sh"}},
  };
  for (const auto& c : cases) {
    const Getenv getenv = [&](const char* name) {
      return std::string(name) == "SHELL" ? c.shell : std::string();
    };
    EXPECT_EQ(shellArgsFor(getenv, look), c.want) << c.shell;
  }
}

// With cond left empty, only the value can mention a token, since an empty If is not looked at.
agent::Arg val(std::string v, std::string cond = "") {
  agent::Arg a;
  a.Value = std::move(v);
  a.If = std::move(cond);
  return a;
}

// Sets nothing but the nested arguments, so a token can be found here only by descending into
// them.
agent::Arg group(std::vector<agent::Arg> args) {
  agent::Arg a;
  a.Args = std::move(args);
  return a;
}

TEST(LaunchEnvTest, WantsSettings) {
  using agent::Arg;
  struct Case {
    std::string name;
    std::vector<Arg> args, resume;
    bool want;
  };
  // For "settings", the search marks the session and model slots in turn, clears each when the
  // name does not resolve to the mark, and stops at the settings slot. The prompt, cwd and pane
  // slots are thus never marked, which is why templates that use only those must give false.
  const std::vector<Case> cases = {
      {"value holds the token", {val("--settings"), val("{{settings}}")}, {}, true},
      {"token inside a longer value", {val("--settings={{settings}}")}, {}, true},
      {"If names the token", {val("x", "settings")}, {}, true},
      {"deep in a nested group of resumeArgs",
       {val("{{model}}")},
       {group({val("-r"), group({val("{{settings}}")})})},
       true},
      {"If written with braces", {val("--x", "{{ settings }}")}, {}, true},
      {"white space inside the braces", {val("--settings"), val("{{ settings }}")}, {}, true},
      {"a name in another case is no token",
       {val("{{Settings}}"), val("x", "SETTINGS")},
       {},
       false},
      {"other tokens only", {val("{{model}}", "model")}, {val("{{session}}")}, false},
      {"tokens of the slots after the settings file",
       {val("-p"), val("{{prompt}}"), val("--cwd={{ cwd }}"), val("--pane", "pane")},
       {},
       false},
      {"no templates", {}, {}, false},
  };
  for (const auto& c : cases) {
    agent::Spec spec;
    // A token in either list is enough; the nested case has it in the resume arguments alone.
    spec.Args = c.args;
    spec.ResumeArgs = c.resume;
    EXPECT_EQ(WantsSettings(spec), c.want) << c.name;
  }
}

TEST(LaunchEnvTest, ChatExeIsThisProgram) {
  EXPECT_EQ(chatExeFor("/opt/quillmoor/bin/quillmoor"), "/opt/quillmoor/bin/quillmoor");
}

// The command runs the line through a real /bin/sh, with this process's
// environment, and gives back what the line printed.
TEST(LaunchEnvTest, ClaudeShellCommandRunsTheLine) {
  // No operand follows the line, so the shell reports its own args[0] as $0. The exit code 3 shows
  // that the line's own status comes through.
  proctree::Command cmd = ClaudeShellCommand("printf '%s|%s' \"$0\" \"$QM_SHELL_TEST\"; exit 3");
  EXPECT_EQ(cmd.path, "/bin/sh");
  ASSERT_EQ(cmd.args.size(), 3u);
  EXPECT_EQ(cmd.args[1], "-c");
  // An absent env means the child inherits this process's environment; an empty list would be a
  // different request.
  EXPECT_FALSE(cmd.env.has_value());

  // Set after the command was built but before it starts, which shows that the environment is not
  // captured when the command is made.
  setenv("QM_SHELL_TEST", "inherited", 1);
  const proctree::RunResult run =
      proctree::Output(cmd, std::chrono::seconds(20), std::chrono::seconds(5));
  unsetenv("QM_SHELL_TEST");
  // Output and status say something about the line only if the shell was started.
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "/bin/sh|inherited");
  // The exit code can be read from the wait status only after a normal exit, not after death by a
  // signal.
  EXPECT_TRUE(WIFEXITED(run.wait_status));
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 3);
}

}  // namespace
}  // namespace quillmoor::session
