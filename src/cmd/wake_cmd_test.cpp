// The wake command with its surroundings replaced: what it prints, what it
// refuses and in which order, and what it writes to prefs.json.
#include "cmd/wake_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "cmd/captured_test.h"
#include "cmd/failure.h"
#include "store/prefs.h"
#include "store/store.h"
#include "testsupport/temp_state.h"

namespace quillmoor::cmd {
namespace {

// The checks on the place and the event log are answered from fields read at the time of the call,
// so a test can change them between runs. Reading the preferences is left to the real store over a
// temporary state directory, so a switch set by one run is seen by the next.
class WakeCmdTest : public ::testing::Test {
 protected:
  WakeCmdTest() {
    d_.inPane = [this] { return in_pane_; };
    d_.readEvents = [this]() -> base::Result<std::vector<team::Event>> { return events_; };
    d_.isTerminal = [this] { return terminal_; };
    d_.hasPaneAPI = [this] { return pane_api_; };
    d_.readWake = store::ReadWake;
    // Stands in for the catalog: aider is the one agent offered text mode.
    d_.offersText = [](const std::string& id) { return id == "aider"; };
  }

  // Runs the command with both streams captured, so a test can tell what went to out from what
  // went to err.
  Captured run(std::vector<std::string> args) {
    return CaptureRun(
        [&](std::FILE* out, std::FILE* err) { return runWakeWith(d_, args, out, err); });
  }

  testsupport::TempState state_;
  WakeDeps d_;
  bool in_pane_ = false, terminal_ = true, pane_api_ = false;
  std::vector<team::Event> events_;
};

// Each case sets the surroundings and expects one exact message. The first breaks the rules on
// flags, pane, terminal and pane API at once and must report the flags, which fixes the order of
// the checks. The later cases for on break one rule each.
TEST_F(WakeCmdTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    bool in_pane, terminal, api;
    std::string error;
  } cases[] = {
      {{"on", "-agent", "a", "-pane", "p"}, true, false, true, "give -agent or -pane, not both"},
      {{"on"}, true, true, false,
       "this changes what is typed into panes, so it is not run from inside a pane; run it in a "
       "terminal outside Quillmoor"},
      {{"on"}, false, false, false,
       "on is run from a terminal you are typing in, and stdin here is not one"},
      {{"on"}, false, true, true,
       "this environment has a pane's API address or token, so on is refused; run it in a "
       "terminal outside Quillmoor"},
      {{"status", "-agent", "codex"}, false, true, false, "status takes no -agent or -pane"},
      {{"text", "on"}, false, true, false, "text takes on or off and -agent"},
      {{"text", "maybe", "-agent", "aider"}, false, true, false, "text takes on or off and -agent"},
      {{"text", "on", "-agent", "codex"}, false, true, false,
       "codex is not offered text mode: it is for an agent that cannot run commands, and the "
       "catalog entry for codex does not say it is one"},
      {{"sideways"}, false, true, false, "unknown action \"sideways\""},
  };
  for (const auto& c : cases) {
    in_pane_ = c.in_pane;
    terminal_ = c.terminal;
    pane_api_ = c.api;
    auto r = run(c.args);
    ASSERT_FALSE(r.st.has_value()) << c.error;
    EXPECT_EQ(r.st.error().Text(), c.error);
  }
  // The cases share one state directory, so this single look after the loop shows that none of
  // them saved a switch.
  EXPECT_NE(::access((state_.StateDir() + "/prefs.json").c_str(), F_OK), 0) << "nothing was written";
  // Misuse prints the usage on standard error and nothing more; help on out.
  for (const auto& args : std::vector<std::vector<std::string>>{{"on", "extra"}, {"-x"}}) {
    // A leftover word and an unknown flag both fail in flag parsing, before any check on the
    // place.
    auto r = run(args);
    ASSERT_FALSE(r.st.has_value());
    // The error carries the mark for failures the user has already been told about, as the usage
    // text is out by then.
    EXPECT_TRUE(base::Is(r.st.error(), kErrAlreadyReported));
    EXPECT_TRUE(r.err.starts_with("Usage: quillmoor wake [status] [-n count]\n"));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}}) {
    auto r = run(args);
    // Asking for help succeeds and prints to out, where misuse fails and prints to err.
    ASSERT_TRUE(r.st.has_value());
    EXPECT_TRUE(r.out.starts_with("Usage: quillmoor wake [status] [-n count]\n"));
    EXPECT_TRUE(r.out.ends_with("on and text on from a terminal you are typing in.\n"));
  }
}

// The runs build on each other: each switch stays in the preferences, and the status further down
// must show the sum of them. Moving a run changes what later ones print.
TEST_F(WakeCmdTest, SwitchesAndStatus) {
  terminal_ = false;  // off and text off work from a script
  auto r = run({"off"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  EXPECT_EQ(r.out, "Typed wake for everything: off\n");
  terminal_ = true;
  // The global switch is still off from the run before, so turning codex on is saved and yet has
  // no effect, which the second line of output says.
  r = run({"on", "-agent", "codex"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  EXPECT_EQ(r.out,
            "Typed wake for agent codex: on\n"
            "Still held off by another switch; wake status shows which.\n");
  ASSERT_TRUE(run({"off", "-pane", "p7"}).st.has_value());
  ASSERT_TRUE(run({"text", "on", "-agent", "aider"}).st.has_value());

  // Neither event is given a time, so both have the same one and only the order in the log can
  // separate them.
  team::Event a;
  a.Kind = "wake";
  a.ID = 12;
  a.Pane = "p1";
  a.Agent = "claude";
  a.Rule = "3";
  a.RuleSource = "built-in";
  // A copy of the first event that differs in its number and in the Enter not being sent.
  team::Event b = a;
  b.ID = 13;
  b.Unsubmitted = true;
  team::Event other;
  other.Kind = "message";
  other.ID = 14;
  // The message event stands between the two wakes and must not appear in the status.
  events_ = {a, other, b};
  r = run({});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  // codex is absent from the agent types off, because it was turned on. What holds it back is the
  // global switch.
  std::string head =
      "global: off\n"
      "agent types off: none\n"
      "panes off: p7\n"
      "message text typed for: aider\n"
      "A wake is typed only when every switch is on and the agent's wake rule is tested.\n"
      "A structured pane has no screen and no rule: it is woken with a prompt when it is idle.\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  // Each event line starts with a local time, so the checks below look for the text after it
  // instead of whole lines.
  std::string tail = r.out.substr(head.size());
  EXPECT_TRUE(tail.starts_with("last wake events:\n  ")) << tail;
  EXPECT_NE(tail.find("  pane p1  claude  message 12  rule built-in 3\n"), std::string::npos);
  EXPECT_NE(tail.find("message 13  rule built-in 3 (typed, Enter not sent)\n"), std::string::npos);
  EXPECT_LT(tail.find("message 12"), tail.find("message 13")) << "equal times keep log order";
  // Zero and a negative count both keep no events, though two wakes are in the log.
  for (const auto& n : {"0", "-2"}) {
    r = run({"-n", n});
    EXPECT_TRUE(r.out.ends_with("no wake events\n")) << n;
  }
  // Inside a pane the status still works.
  in_pane_ = true;
  EXPECT_TRUE(run({"status"}).st.has_value());
}

// While a damaged file's mark stands, the status says wake is off and still
// shows the switches the file holds, not the defaults.
TEST_F(WakeCmdTest, StatusAfterDamageShowsTheSwitchesThatCouldBeRead) {
  ASSERT_TRUE(store::Dir().has_value());
  const std::string dir = state_.StateDir();
  // This file is readable in itself and does not mention the global switch, so status prints
  // "global: on" even though wake is off because of the mark.
  ASSERT_TRUE(base::WriteFile(dir + "/prefs.json",
                              R"({"wake": {"agents": ["codex"], "panes": ["p1"]}})", 0600));
  // The presence of this second file is what makes the read report damage here.
  ASSERT_TRUE(base::WriteFile(dir + "/prefs.wake-damaged", "moved aside", 0600));
  auto r = run({"status"});
  ASSERT_TRUE(r.st.has_value()) << r.st.error().Text();
  EXPECT_TRUE(r.out.starts_with(
      "preferences damaged, wake is off for every pane until you set a switch again\n"
      "(the file may have been moved aside; switches below are what could be read from it)\n"
      "global: on\n"
      "agent types off: codex\n"
      "panes off: p1\n"))
      << r.out;
  // Two wake members: what the first gave, with the second laid over it.
  ::unlink((dir + "/prefs.wake-damaged").c_str());
  // The mark is gone, so the outcome rests on this file alone. The two names differ only in case
  // and both count: codex comes from the first, the global off from the second.
  ASSERT_TRUE(base::WriteFile(dir + "/prefs.json",
                              R"({"wake": {"agents": ["codex"]}, "Wake": {"off": true}})", 0600));
  r = run({"status"});
  // Looks for the lines anywhere in the output, so this check leaves open what status prints
  // before them.
  EXPECT_NE(r.out.find("global: off\nagent types off: codex\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillmoor::cmd
