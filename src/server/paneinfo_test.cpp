/*
 * Builds two hand-made panes, an agent pane and a plain shell, and runs them through the pure
 * builders declared in paneinfo.h, so no hub or workspace is needed. The field and search tests
 * compare labels first through Labels and then single values. The JSON tests compare text exactly,
 * which pins the order of the keys and which keys are left out when empty.
 */
#include "server/paneinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::server {
namespace {

workspace::PaneDetails Agent() {
  workspace::PaneDetails d;
  d.ID = "4f1c2d3e-aaaa-4bbb-8ccc-000000000001";
  d.Agent = true;
  d.Name = "api";
  d.Cwd = "/home/u/proj/.worktrees/feat";
  d.Root = "/home/u/proj";
  d.Branch = "main";
  d.TabID = "tab-1";
  d.Tab = "Backend";
  d.AgentID = "claude";
  d.Model = "opus";
  d.Role = "builder";
  d.Conversation = "conv-9";
  d.Pid = 41234;
  d.PeerName = "alice";
  d.Status = "working";
  d.Recording = true;
  d.Transcribable = true;
  d.StoredPath = "/home/u/.claude/projects/x/conv-9.jsonl";
  d.TranscriptPath = "/state/recordings/x.jsonl";
  return d;
}

// Sets no branch, process id or peer name, so the field test can show what an unset detail looks
// like.
workspace::PaneDetails Shell() {
  workspace::PaneDetails d;
  d.ID = "shell-1";
  d.Name = "zsh";
  d.Cwd = "/home/u/other";
  d.Root = "/home/u/other";
  d.TabID = "tab-2";
  d.Tab = "Ops";
  d.Status = "exited";
  return d;
}

std::vector<std::string> Labels(const std::vector<PaneInfoField>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.label);
  return out;
}

TEST(PaneInfoTest, FieldsForShellAndAgent) {
  auto shell = paneInfoFields(Shell(), "other");
  // A shell still gets rows for details it lacks, such as Branch and Peer name; the row stays and
  // its value is empty.
  EXPECT_EQ(Labels(shell), (std::vector<std::string>{"Pane id", "Pane name", "Type", "Project",
                                                     "Project folder", "Directory", "Branch", "Tab",
                                                     "Process id", "Peer name", "Status"}));
  EXPECT_EQ(shell[2].value, "Shell");
  EXPECT_EQ(shell[8].value, "");  // no process
  // Shell() does not set Transcribable either, yet no transcriptOff may appear: the key depends on
  // more than that flag.
  EXPECT_EQ(PaneInfoJSON(Shell(), shell).find("transcriptOff"), std::string::npos);

  auto agent = paneInfoFields(Agent(), "proj");
  // Indexes differ from the shell's because agent rows come in between: Process id is at 8 for a
  // shell and at 12 here.
  EXPECT_EQ(agent.size(), 18u);
  EXPECT_EQ(agent[12].label, "Process id");
  EXPECT_EQ(agent[12].value, "41234");
  EXPECT_EQ(agent[15].label, "Recording");
  EXPECT_EQ(agent[15].value, "On");
  EXPECT_EQ(agent[17].label, "Stored conversation file");
  auto unreadable = Agent();
  unreadable.Transcribable = false;
  const std::string j = PaneInfoJSON(unreadable, paneInfoFields(unreadable, "proj"));
  // The first field carries a note and the second has none, so this prefix also pins that an empty
  // note leaves its key out.
  EXPECT_TRUE(j.starts_with(
      R"({"type":"paneInfo","id":"4f1c2d3e-aaaa-4bbb-8ccc-000000000001","name":"api","fields":[{"label":"Pane id","value":"4f1c2d3e-aaaa-4bbb-8ccc-000000000001","note":"What quillmoor commands take, and the pane field in transcript files"},{"label":"Pane name","value":"api"},)"))
      << j;
  EXPECT_TRUE(j.ends_with(
      R"("transcriptOff":"This agent stores no conversation Quillmoor can read, so it cannot be recorded or exported."})"))
      << j;
}

TEST(PaneInfoTest, ProjectLabel) {
  EXPECT_EQ(projectLabel("/home/u/proj", "My project"), "My project");
  EXPECT_EQ(projectLabel("/home/u/proj", ""), "proj");
}

TEST(FindPaneTest, EveryWordMustMatchSomeField) {
  auto a = Agent();
  auto b = Agent();
  // The second agent differs from the first only in id, branch and process id, so a query that
  // tells them apart must have matched one of those.
  b.ID = "second";
  b.Name = "api";
  b.Branch = "dev";
  b.Pid = 99;
  auto c = Shell();
  const std::vector<workspace::PaneDetails> panes = {a, b, c};
  // The listed name is empty, so the project becomes the last element of the root: "proj" for the
  // agents, "other" for the shell.
  const auto label = [](const workspace::PaneDetails& d) { return projectLabel(d.Root, ""); };

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> matched;  // labels per item
  };
  // Words match inside a value and without regard to case: "1234" is found within 41234, and "ba"
  // and "end" both within "Backend". In "CLAUDE main" both agents match the first word, but the
  // second agent's branch is "dev", so it drops out. A blank query keeps every pane, with no
  // matched labels.
  const std::vector<Case> cases = {
      {"CLAUDE main", {a.ID}, {{"Agent", "Branch"}}},
      {"api 1234", {a.ID}, {{"Name", "Process id"}}},
      {"", {a.ID, b.ID, c.ID}, {{}, {}, {}}},
      {"  \t ", {a.ID, b.ID, c.ID}, {{}, {}, {}}},
      {"nothing-like-this", {}, {}},
      // One field may match several words; it is listed once.
      {"ba end", {a.ID, b.ID}, {{"Tab"}, {"Tab"}}},
      {"OPS", {c.ID}, {{"Tab"}}},
  };
  for (const auto& k : cases) {
    auto items = searchPanes(panes, k.query, label);
    ASSERT_EQ(items.size(), k.ids.size()) << k.query;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].paneId, k.ids[i]) << k.query;
      EXPECT_EQ(Labels(items[i].matched), k.matched[i]) << k.query;
    }
  }
  // Matched values are shown as they are, not lower-cased.
  auto ops = searchPanes(panes, "ops", label);
  // Stops the test here on a wrong count, since the next lines read ops[0].
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].matched[0].value, "Ops");
  // The query is echoed with its spaces, and no matches still give an empty array.
  EXPECT_EQ(PaneMatchesJSON("  x ", {}), R"({"type":"paneMatches","query":"  x ","items":[]})");
  EXPECT_EQ(PaneMatchesJSON("ops", ops),
            R"({"type":"paneMatches","query":"ops","items":[{"paneId":"shell-1","tabId":"tab-2",)"
            R"("root":"/home/u/other","name":"zsh","project":"other","tab":"Ops",)"
            R"("matched":[{"label":"Tab","value":"Ops"}]}]})");
}

TEST(PaneSendTest, Answers) {
  // queued and shell are written even when false; waiting and routed appear only when true.
  EXPECT_EQ(PaneSendJSON("p", {}), R"({"type":"paneSend","id":"p","queued":false,"shell":false})");
  EXPECT_EQ(
      PaneSendJSON("p", {true, true, true, true}),
      R"({"type":"paneSend","id":"p","queued":true,"shell":true,"waiting":true,"routed":true})");
  // Of path and error, the empty one is left out.
  EXPECT_EQ(AttachImageResultJSON("p", "/x/1-a.png", ""),
            R"({"type":"attachImageResult","id":"p","path":"/x/1-a.png"})");
  EXPECT_EQ(
      AttachImageResultJSON("p", "", "too many pictures attached too quickly"),
      R"({"type":"attachImageResult","id":"p","error":"too many pictures attached too quickly"})");
}

}  // namespace
}  // namespace quillmoor::server
