// The pane commands: their parsing, their printed lines and exit statuses,
// and a shell pane of a real instance running them against its own instance.
#include "cmd/pane_cmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "cmd/failure.h"
#include "cmd/quillmoor_runner.h"
#include "store/layout.h"

namespace quillmoor::cmd {
namespace {

using ::testing::HasSubstr;
using testing::User;

// Checks the spawn, close and peer-name commands at two levels. The parsing tests call the
// argument functions directly, and spawn requests are checked against the fixed catalogue built
// here: one agent with one model, and two roles, so refusals that list choices have a known text.
// The process tests run the built program, first with no instance around it, then from a script
// standing in as the shell of a running instance's pane. That script leaves output and exit status
// in files, which the test reads once a marker file appears.
hooks::CatalogReaders fixtureCatalog() {
  hooks::CatalogReaders c;
  c.catalogAgents = [] {
    agent::Spec codex;
    codex.ID = "codex";
    codex.Name = "Codex";
    agent::Model m;
    m.ID = "gpt-5";
    codex.Models = {m};
    return hooks::VisibleAgents{{codex}, "codex", ""};
  };
  c.catalogRoles = [] {
    agent::Role w;
    w.ID = "worker";
    agent::Role r;
    r.ID = "reviewer";
    return std::make_pair(std::vector<agent::Role>{w, r}, std::string());
  };
  c.available = [](const agent::Spec&) { return true; };
  return c;
}

// Each case pairs the typed arguments with the order expected back: flags with their values first,
// then "--", then the task words. Words after a typed "--" stay words even when they look like
// flags, and a lone "-" is a word too. A last flag lacking its value comes back alone, without the
// task, so no task word can pass for the value.
TEST(SpawnArgs, FlagsMayFollowTheTask) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ordered;
  } cases[] = {
      {{"fix", "the", "login", "form", "-agent", "codex", "-split"},
       {"-agent", "codex", "-split", "--", "fix", "the", "login", "form"}},
      {{"fix", "--", "-agent", "codex"}, {"--", "fix", "-agent", "codex"}},
      {{"--tab=Review", "x", "-", "y"}, {"--tab=Review", "--", "x", "-", "y"}},
      {{"fix", "-model"}, {"-model"}},
      {{"-x", "fix"}, {"-x", "--", "fix"}},
      // Only dashes: no name, left for the parser to refuse.
      {{"fix", "---"}, {"---", "--", "fix"}},
  };
  std::string w, a, m, t;
  bool s = false;
  // The reordering needs the defined flags to tell which ones take a value: "codex" moves along
  // with -agent, while -split is a Bool and stands alone. -x is left undefined here, and it still
  // goes ahead of the task.
  base::FlagSet fs("spawn");
  fs.String(&a, "agent", "", "");
  fs.String(&m, "model", "", "");
  fs.String(&t, "tab", "", "");
  fs.Bool(&s, "split", false, "");
  for (const auto& c : cases) EXPECT_EQ(orderSpawnArgs(fs, c.args), c.ordered);
}

TEST(SpawnArgs, RequestsAndRefusals) {
  auto cat = fixtureCatalog();
  auto same1 = parseSpawn({"-agent", "codex", "fix", "it"}, cat);
  auto same2 = parseSpawn({"fix", "it", "-agent", "codex"}, cat);
  ASSERT_TRUE(same1.has_value() && same2.has_value());
  EXPECT_EQ(same1->Task, "fix it");
  EXPECT_EQ(same1->Agent, "codex");
  EXPECT_EQ(same2->Task, same1->Task);
  EXPECT_EQ(same2->Agent, same1->Agent);
  // The "--" is used up by the parser and does not reach the task, while the words after it do.
  // Agent stays empty because the parser does not fill in the catalogue's default.
  auto dashed = parseSpawn({"fix", "--", "-agent", "codex"}, cat);
  ASSERT_TRUE(dashed.has_value());
  EXPECT_EQ(dashed->Task, "fix -agent codex");
  EXPECT_EQ(dashed->Agent, "");
  auto shell = parseSpawn({"-shell"}, cat);
  ASSERT_TRUE(shell.has_value());
  EXPECT_TRUE(shell->Shell);
  // Spaces around the tab's title are trimmed, those inside the quotes included.
  auto tab = parseSpawn({"-tab", "  Review  ", "x"}, cat);
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->Tab, "Review");

  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: kErrAlreadyReported
  } cases[] = {
      {{}, "a task is required"},
      {{"fix", "-model"}, ""},
      {{"-x", "fix"}, ""},
      {{"-baton-send-elsewhere", "fix"},
       "-baton-send-elsewhere is for -baton, and no -baton was given"},
      {{"-shell", "-baton", "self"},
       "-shell starts a shell, which a baton has nothing to brief, so it cannot also take -baton"},
      {{"-shell", "-agent", "codex"},
       "-shell starts a shell, so it cannot also take -agent or -model"},
      {{"-shell", "-record"},
       "-shell starts a shell, which reports no events, so it cannot also take -record"},
      {{"-shell", "-role", "worker"},
       "-shell starts a shell, which has no role, so it cannot also take -role"},
      // The tab is checked before the agent is looked up.
      {{"-tab", std::string(61, 't'), "-agent", "nosuch", "x"},
       "-tab names a tab, and 61 characters is too long for a title; the limit is 60"},
      {{"-agent", "codex", "-model", "o9", "x"},
       "codex has no model called \"o9\"; it offers gpt-5"},
      {{"-role", "boss", "x"},
       "no role called \"boss\"; the roles are worker, reviewer (run `quillmoor agents` for what "
       "each of them does)"},
  };
  // The expected texts are compared whole, so a change of wording in the parser must be made here
  // too. The lists in them follow the catalogue's order: worker comes before reviewer, as in
  // fixtureCatalog.
  for (const auto& c : cases) {
    auto r = parseSpawn(c.args, cat);
    // This stops the test on an unexpected success, since the lines below read the error, which a
    // parsed request does not have.
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(base::Is(r.error(), kErrAlreadyReported)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Asking for help also comes back as an error, but a different one from a usage mistake. The
  // process test below expects exit status 0 for -h and 1 for a mistake.
  auto help = parseSpawn({"-h"}, cat);
  ASSERT_FALSE(help.has_value());
  EXPECT_TRUE(base::Is(help.error(), kErrUsageShown));
}

TEST(SpawnArgs, BatonReferences) {
  std::string dir = testsupport::MakeTempDir("baton");
  std::string notes = dir + "/notes.md";
  // The file has to exist before batonRef sees its path: an existing file gets the "path:" prefix,
  // while a directory or an unknown word comes back as it was given.
  ASSERT_TRUE(base::WriteFile(notes, "x", 0600).has_value());
  EXPECT_EQ(batonRef(" self "), "self");
  EXPECT_EQ(batonRef("20260101-120000-abc123"), "20260101-120000-abc123");
  EXPECT_EQ(batonRef(notes), "path:" + notes);
  EXPECT_EQ(batonRef(dir), dir);
  EXPECT_EQ(batonRef("some-pane-id"), "some-pane-id");
}

TEST(CloseArgs, RequestsAndUsage) {
  auto named = parseClose({"-force", "abc"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->Target, "abc");
  EXPECT_TRUE(named->Force);
  auto fin = parseClose({"-finished"});
  ASSERT_TRUE(fin.has_value());
  EXPECT_TRUE(fin->Finished);
  EXPECT_EQ(fin->Target, "");
  // Refused here are -finished together with an id or with -force, a flag placed after the id, no
  // arguments, and a blank id. Unlike spawn, close does not move late flags forward.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-finished", "x"}, {"-finished", "-force"}, {"abc", "-force"}, {}, {" "}}) {
    auto r = parseClose(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrAlreadyReported)) << ::testing::PrintToString(args);
  }
}

TEST(CloseArgs, FinishedLine) {
  struct Case {
    // The first two count what was closed, the last what a lock kept open. With 3, 1 and 2 the
    // line names three panes, one tab and the two left; with no pane closed, a locked one changes
    // the wording instead of adding a clause.
    int64_t panes, tabs, locked;
    std::string line;
  } cases[] = {
      {0, 0, 0, "no finished panes to close"},
      {0, 0, 1, "no finished panes closed: 1 locked"},
      {1, 0, 0, "closed 1 finished pane"},
      {2, 2, 0, "closed 2 finished panes and 2 empty tabs"},
      {3, 1, 2, "closed 3 finished panes and 1 empty tab; 2 left open because locked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closedFinishedMessage(c.panes, c.tabs, c.locked), c.line);
  }
}

TEST(PaneCommands, UsageExitsAndOutsideAPane) {
  // The environment this user passes lists only HOME, XDG_CONFIG_HOME, PATH and LANG, so the pane
  // variables of a terminal running the tests are not handed on.
  User u;
  // Help that was asked for goes to standard error, yet exits 0.
  auto help = u.Run({"help", "spawn"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, ::testing::StartsWith("Usage: quillmoor spawn [flags] <task>\n\nStarts "
                                              "another agent, working on <task>.\n\nFlags:\n"));
  EXPECT_THAT(help.err, HasSubstr("  -agent id\n    \tid of the agent to start; quillmoor agents "
                                  "lists them\n"));
  EXPECT_EQ(u.Run({"close", "-h"}).status, 0);
  EXPECT_EQ(u.Run({"peer-name", "-h"}).status, 0);

  const std::string outside =
      "this only works inside a quillmoor pane, which is started with QUILLMOOR_API and "
      "QUILLMOOR_TOKEN set, and they are not set here; from any other terminal, run `quillmoor` "
      "to open the window and start the agent there\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"spawn", "fix", "it"}, "quillmoor spawn: " + outside},
      {{"peer-name", "lead"}, "quillmoor peer-name: " + outside},
      {{"close", "-finished"}, "quillmoor close: " + outside},
  };
  for (const auto& c : cases) {
    auto r = u.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  // Usage errors exit 1 with the usage and no further line.
  auto two = u.Run({"peer-name", "build", "lead"});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.err, ::testing::StartsWith("Usage: quillmoor peer-name <name>\n"));
  auto late = u.Run({"close", "abc", "-force"});
  EXPECT_EQ(late.status, 1);
  EXPECT_THAT(late.err, ::testing::StartsWith("Usage: quillmoor close [-force] <pane-id>\n"));
}

// A shell pane of a real instance runs the commands against its own instance.
TEST(PaneCommands, AShellPaneSpawnsNamesAndCloses) {
  User u;
  const std::string bin = u.state().root() + "/bin";
  const std::string out = u.state().root() + "/out";
  ASSERT_TRUE(base::MkdirAll(bin, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(out, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(u.state().StateDir(), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(bin + "/fakeagent",
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OUT/agent.argv\"\nexec sleep "
                              "600\n",
                              0755)
                  .has_value());
  // This must be in place before the instance starts. The prompt is handed over as a single
  // argument, and the program is named without a folder, so it is found through the PATH given
  // below.
  ASSERT_TRUE(base::WriteFile(u.state().StateDir() + "/agents.json",
                              R"({"defaults": {"agent": "fake"}, "agents": [
                                 {"id": "fake", "name": "Fake", "exe": "fakeagent",
                                  "args": [{"value": "{{prompt}}", "if": "prompt"}]}]})",
                              0600)
                  .has_value());
  // The first pane's shell: it runs the commands once, as an agent would, and
  // keeps what each printed and its exit status.
  const std::string q = testing::QuillmoorPath();
  // The marker file makes a second start of this shell only sleep, so the commands cannot run
  // twice and overwrite their results.
  std::string script = "#!/bin/sh\n[ -e \"$OUT/ran\" ] && exec sleep 600\ntouch \"$OUT/ran\"\n";
  // The status has to be echoed straight after the command, because $? holds only the last one's
  // result.
  auto step = [&](const std::string& name, const std::string& cmd) {
    script += cmd + " > \"$OUT/" + name + ".out\" 2> \"$OUT/" + name + ".err\"; echo $? > \"$OUT/" +
              name + ".rc\"\n";
  };
  step("spawn", q + " spawn write the parser tests -split -agent fake");
  // The third word of "started agent <id> in <folder>" is the new pane's id, which the later steps
  // use.
  script += "helper=$(cut -d' ' -f3 \"$OUT/spawn.out\")\n";
  step("peer", q + " peer-name build-lead");
  step("working", q + " close \"$helper\"");
  step("unknown", q + " close no-such-pane");
  step("finished", q + " close -finished");
  // The forced close comes last: the refusal and the -finished step before it need the helper
  // still running.
  step("forced", q + " close -force \"$helper\"");
  // The marker is written only after the last step, so seeing it means the result files are
  // complete. The sleep then keeps the shell's pane open until the instance is stopped.
  script += "touch \"$OUT/done\"\nexec sleep 600\n";
  ASSERT_TRUE(base::WriteFile(bin + "/agentish-sh", script, 0755).has_value());

  // SHELL puts the script in the first pane, and OUT reaches both scripts through the instance's
  // environment. This PATH replaces the user's default one, so the system folders are named again.
  auto inst = u.Start({"-no-window", "-shell"}, {"SHELL=" + bin + "/agentish-sh", "OUT=" + out,
                                                 "PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(inst->WaitForOut("Press Ctrl+C")) << inst->Err();
  bool done = false;
  // 1200 tries 100 ms apart give the script about two minutes.
  for (int i = 0; i < 1200 && !done; ++i) {
    done = ::access((out + "/done").c_str(), F_OK) == 0;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << inst->Err();
  // A file that cannot be read gives "?", which matches no expected text, so the comparison fails
  // and shows it.
  auto read = [&](const std::string& f) { return base::ReadFile(out + "/" + f).value_or("?"); };

  EXPECT_EQ(read("spawn.rc"), "0\n") << read("spawn.err");
  const std::string spawned = read("spawn.out");
  EXPECT_THAT(spawned,
              ::testing::MatchesRegex("started agent [0-9a-f-]{36} in " + u.work() + "\n"));
  // "started agent " is 14 characters long, and the id after it is 36.
  const std::string helper = spawned.substr(14, 36);
  // A single line shows that the task's words arrived joined as one argument, without the flags
  // typed after them.
  EXPECT_EQ(read("agent.argv"), "write the parser tests\n");

  EXPECT_EQ(read("peer.rc"), "0\n") << read("peer.err");
  EXPECT_EQ(read("peer.out"), "reported peer name build-lead\n");
  EXPECT_EQ(read("working.rc"), "1\n");
  EXPECT_EQ(read("working.err"), "quillmoor close: pane \"" + helper +
                                     "\" is still working; pass -force to close it anyway, or wait "
                                     "until it is idle\n");
  EXPECT_EQ(read("unknown.rc"), "1\n");
  EXPECT_EQ(read("unknown.err"), "quillmoor close: no pane \"no-such-pane\" is open here\n");
  EXPECT_EQ(read("finished.rc"), "0\n") << read("finished.err");
  EXPECT_EQ(read("finished.out"), "no finished panes to close\n");
  EXPECT_EQ(read("forced.rc"), "0\n") << read("forced.err");
  EXPECT_EQ(read("forced.out"), "closed pane " + helper + "\n");

  inst->Signal(SIGTERM);
  // This checks that the instance ended within a minute, not with which status. The layout is read
  // only after that, as saving is part of the shutdown.
  EXPECT_TRUE(inst->Wait().has_value());
  // The helper is gone again: the saved tab holds the shell alone.
  auto layout = store::Peek(u.work());
  ASSERT_TRUE(layout.has_value() && layout->has_value());
  ASSERT_EQ((*layout)->Tabs.size(), 1u);
  // A pane directly at the root means the tab is no longer split.
  ASSERT_TRUE((*layout)->Tabs[0].Root && (*layout)->Tabs[0].Root->Pane);
  EXPECT_EQ((*layout)->Tabs[0].Root->Pane->Kind, "shell");
}

}  // namespace
}  // namespace quillmoor::cmd
