// Bounded mutation runs over every reader of outside input the instance has:
// control frames, hook bodies, the task board and message files, saved
// layouts and JSON itself. Run under the sanitizers, a fault shows as their
// report; the readers' answers (refusals) are fine.
#include <gtest/gtest.h>

#include "base/json.h"
#include "hooks/translate.h"
#include "server/commands.h"
#include "store/layout.h"
#include "tasks/file_form.h"
#include "tasks/records.h"
#include "team/members.h"
#include "team/messages.h"
#include "testsupport/mutate.h"

namespace quillmoor::server {
namespace {

using testsupport::FuzzFor;

// The results are thrown away: only the count from FuzzFor is checked, and it must be above zero.
// The seeds include an escape, an exponent, nesting, an empty string and a repeated key, so
// mutations start close to these cases.
TEST(Fuzz, JSONText) {
  EXPECT_GT(FuzzFor("json", {R"({"a":[1,2.5,-3e4,"x\u00e9\n",true,null,{"b":{}}]})", "[]", "\"\"",
                              R"({"k":"v","k":"w"})"},
                    [](std::string_view in) {
                      // What parses is also written out again, which takes the writer through
                      // mutated values as well.
                      if (auto v = base::Parse(in)) (void)base::MarshalCompact(*v);
                      size_t used = 0;
                      (void)base::ParsePrefix(in, &used);
                      (void)base::ScanObject(in);
                    }),
            0);
}

// Frames are only decoded; no command handler runs, so a mutated paneSend reaches no pane.
TEST(Fuzz, ControlFrames) {
  EXPECT_GT(FuzzFor("control frames",
                    {R"({"cmd":"paneSend","id":"p1","data":"ls\r"})",
                     R"({"cmd":"newTab","kind":"shell"})",
                     R"({"cmd":"resize","id":"p1","cols":80,"rows":24})",
                     R"({"cmd":"setPref","key":"theme","value":"dark"})",
                     R"({"cmd":"moveTab","id":"t1","to":3,"seq":7})"},
                    [](std::string_view in) { (void)DecodeCommand(in); }),
            0);
}

TEST(Fuzz, HookBodies) {
  hooks::Event ev;
  ev.SessionID = "5f3c1d2e-0000-4000-8000-000000000001";
  ev.Name = "PostToolUse";
  ev.Tool = "Bash";
  ev.Background = "start";
  ev.BackgroundID = "shell:b1";
  // This seed comes from the program's own writer, so it keeps to the current event format when
  // that changes.
  std::string event = base::MarshalCompact(hooks::EventJSON(ev, "0123456789abcdef"));
  // The seeds have different shapes: an encoded event, a tool call payload and a prompt holding a
  // task notification. Each input that parses goes to both decoders, whichever shape it began as.
  EXPECT_GT(FuzzFor("hook bodies",
                    {event,
                     R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                     R"("tool_input":{"command":"ls -la","run_in_background":true},)"
                     R"("cwd":"/tmp","transcript_path":"/tmp/s1.jsonl","permission_mode":"default"})",
                     R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"<task-notification><task-id>b1</task-id><status>completed</status></task-notification>"})"},
                    [](std::string_view in) {
                      // Text that is not JSON ends here; broken syntax is the business of the JSON
                      // test above.
                      auto v = base::Parse(in);
                      if (!v) return;
                      (void)hooks::DecodeClaudePayload(*v);
                      if (auto e = hooks::DecodeEvent(*v)) (void)hooks::EventJSON(*e);
                      if (v->is_object()) {
                        // Mutation can turn the prompt into another type, such as a number, and
                        // get<std::string>() would throw on that, so only strings go on to the
                        // notification reader.
                        if (const base::Json* p = base::Find(*v, "prompt"); p && p->is_string()) {
                          (void)hooks::ParseTaskNotification(p->get<std::string>());
                        }
                      }
                    }),
            0);
}

TEST(Fuzz, TaskBoardFiles) {
  tasks::Task t;
  t.ID = "T1";
  t.Title = "parser tests";
  t.Body = "cover the edge cases";
  t.OwnerRole = "worker";
  tasks::BoardFile f;
  f.Next = 2;
  f.Tasks.push_back(t);
  // One seed is a whole board and the other a single task, and both readers see both, so each also
  // meets well-formed JSON of the wrong shape. A board that decodes is encoded again.
  EXPECT_GT(FuzzFor("task board", {tasks::encodeBoard(f), tasks::TaskJSON(t)},
                    [](std::string_view in) {
                      if (auto b = tasks::decodeBoard(in)) (void)tasks::encodeBoard(*b);
                      (void)tasks::DecodeTask(in);
                    }),
            0);
}

TEST(Fuzz, MessageFiles) {
  team::Store store;
  ASSERT_TRUE(store.Send({.Pane = "p-a", .Role = "worker", .Name = "alpha"}, "p-b", "hello").has_value());
  // The second message comes from the user and carries angle brackets, an ampersand and quotes, so
  // the snapshot used as seed holds text with special characters.
  ASSERT_TRUE(store.Send({.Pane = "", .Role = "", .Name = "the user", .User = true}, "p-a", "<b> & \"q\"").has_value());
  auto snapshot = store.Snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_GT(FuzzFor("message files", {*snapshot},
                    [](std::string_view in) {
                      // A new store for each input keeps one input's messages from affecting the
                      // next.
                      team::Store s;
                      // Only a store that loaded is used further, while the two record decoders
                      // below get every input, including those Load refused.
                      if (s.Load(in)) {
                        (void)s.Snapshot();
                        (void)s.List("p-b", true);
                        // A store read from a file keeps taking new messages.
                        (void)s.Send({.Pane = "", .Role = "", .Name = "the user", .User = true}, "p-b", "next");
                      }
                      (void)team::DecodeMessage(in);
                      (void)team::DecodeMember(in);
                    }),
            0);
}

TEST(Fuzz, SavedLayouts) {
  store::State st;
  st.Version = 2;
  st.Root = "/home/u/project";
  store::Tab tab;
  tab.Title = "project";
  tab.Focus = "p1";
  store::Node leaf;
  // Pane has to be given a value before its ID can be set through it.
  leaf.Pane = store::Pane{};
  leaf.Pane->ID = "p1";
  store::Node split;
  split.Dir = "h";
  split.Children = {leaf, leaf};
  // Both children start from the same leaf with ID p1, so the second is renamed to give the split
  // two distinct panes.
  split.Children[1].Pane->ID = "p2";
  // The two equal weights add up to 1, half the split for each pane.
  split.Children[0].Weight = split.Children[1].Weight = 0.5;
  tab.Root = split;
  st.Tabs.push_back(tab);
  // Encoding can fail, and the seed is read from bytes below, so the test stops here if there is
  // none.
  auto bytes = store::encodeLayout(st);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  EXPECT_GT(FuzzFor("saved layouts", {*bytes},
                    [](std::string_view in) {
                      // A layout that decodes is migrated and then encoded, so mutated values
                      // reach those steps too. A refusal from either is ignored.
                      if (auto s = store::decodeLayout(in)) {
                        (void)store::migrate(*s);
                        (void)store::encodeLayout(*s);
                      }
                    }),
            0);
}

}  // namespace
}  // namespace quillmoor::server
