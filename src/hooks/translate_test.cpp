/*
 * Checks the translation through its public functions, mostly with tables of JSON inputs and
 * expected results. Inputs for the event helpers go through payload, so those cases exercise
 * DecodeClaudePayload as well. Several expected values are worked out from the byte limits in the
 * header and have to be recalculated when a limit changes. Tests that compare whole JSON texts
 * also fix the order of the keys, which follows the order of insertion.
 */
#include "hooks/translate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillmoor::hooks {
namespace {

using base::Json;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed decode is
// reported and the test goes on with an empty payload instead of reading a missing value.
ClaudePayload payload(const Json& j) {
  auto p = DecodeClaudePayload(j);
  EXPECT_TRUE(p.has_value());
  return p.value_or(ClaudePayload{});
}

// Each row gives an event, its input, and the expected pair of action and item id; two empty texts
// mean that no background work was recognised.
TEST(Background, Recognition) {
  struct Case {
    std::string name, event;
    Json input;
    std::string background, id;
  };
  // The second and third rows show the choice of id: "b7" from the response wins over the tool
  // call's "tu1", which is used only when the response names no shell. A stop without an id
  // reports nothing, while a subagent stop without one still gives "agent:".
  const std::vector<Case> cases = {
      {"plain bash",
       "PostToolUse",
       {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}},
       "",
       ""},
      {"background bash",
       "PostToolUse",
       {{"tool_name", "Bash"},
        {"tool_input", {{"command", "sleep 9"}, {"run_in_background", true}}},
        {"tool_response", {{"backgroundTaskId", "b7"}}},
        {"tool_use_id", "tu1"}},
       "start",
       "shell:b7"},
      {"background bash without ids",
       "PostToolUse",
       {{"tool_name", "Bash"},
        {"tool_input", {{"run_in_background", true}}},
        {"tool_response", {{"stdout", ""}}},
        {"tool_use_id", "tu1"}},
       "start",
       "shell:tu1"},
      {"kill shell",
       "PostToolUse",
       {{"tool_name", "KillShell"}, {"tool_input", {{"shell_id", "s1"}}}},
       "end",
       "shell:s1"},
      {"task stop without ids",
       "PostToolUse",
       {{"tool_name", "TaskStop"}, {"tool_input", Json::object()}},
       "",
       ""},
      {"subagent start", "SubagentStart", {{"agent_id", "a1"}}, "start", "agent:a1"},
      {"subagent stop without id", "SubagentStop", Json::object(), "end", "agent:"},
      {"task notice",
       "UserPromptSubmit",
       {{"prompt",
         "<task-notification><task-id>abc</task-id><status>Completed</status></"
         "task-notification>"}},
       "end",
       "task:abc"},
      {"task notice still running",
       "UserPromptSubmit",
       {{"prompt",
         "<task-notification><task-id>abc</task-id><status>running</status></task-notification>"}},
       "",
       ""},
      {"other event", "Stop", {{"agent_id", "a1"}}, "", ""},
  };
  // The case name is added to the message because the loop makes every failure point at the same
  // lines.
  for (const auto& c : cases) {
    auto [bg, id] = backgroundOf(c.event, payload(c.input));
    EXPECT_EQ(bg, c.background) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(Background, StartDescriptions) {
  // The double space, the tab and the line break each fold to a single space.
  auto bash = backgroundInfoOf(
      "PostToolUse",
      payload({{"tool_name", "Bash"},
               {"tool_input", {{"command", "npm  run\twatch"}, {"description", "line\none"}}}}));
  ASSERT_TRUE(bash.has_value());
  EXPECT_EQ(*bash, (BackgroundInfo{"shell", "", "line one", "npm run watch"}));

  auto sub =
      backgroundInfoOf("SubagentStart", payload({{"agent_type", "Explore"}, {"description", 5}}));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, (BackgroundInfo{"subagent", "Explore", "", ""}));

  // A type alone describes nothing.
  EXPECT_FALSE(backgroundInfoOf("SubagentStart", payload(Json::object())).has_value());

  // 300 bytes exceed the limit of 200, so 197 are kept and the three-byte ellipsis fills the rest.
  std::string longText(300, 'x');
  std::string cut = backgroundText(longText);
  EXPECT_EQ(cut, std::string(197, 'x') + "…");
  EXPECT_EQ(cut.size(), 200u);
}

TEST(Background, Lists) {
  // An empty array is a valid report that nothing is running; the absent and malformed lists below
  // are no report at all.
  auto empty = backgroundTasksOf(Json::array());
  EXPECT_TRUE(empty.reported);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_TRUE(empty.info.empty());

  EXPECT_FALSE(backgroundTasksOf(std::nullopt).reported);
  EXPECT_FALSE(backgroundTasksOf(Json::object()).reported);
  // The first element is valid but the second has no id, and that rejects the whole list.
  EXPECT_FALSE(backgroundTasksOf(Json::array({{{"id", "a"}}, {{"type", "shell"}}})).reported);

  // 40 shells exceed the 32 descriptions that are kept, and the three items added after them bring
  // the ids to 43.
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) {
    many.push_back({{"id", "s" + std::to_string(i)},
                    {"type", "shell"},
                    {"command", "run " + std::to_string(i)}});
  }
  // One item for each remaining way to form an id: an unlisted type as its own prefix, subagent as
  // "agent:", and no type as "task:".
  many.push_back({{"id", "m1"}, {"type", "monitor"}});
  many.push_back({{"id", "x1"}, {"type", "subagent"}});
  many.push_back({{"id", "t1"}});
  auto list = backgroundTasksOf(many);
  ASSERT_TRUE(list.reported);
  ASSERT_EQ(list.ids.size(), 43u);
  EXPECT_EQ(list.ids[0], "shell:s0");
  EXPECT_EQ(list.ids[40], "monitor:m1");
  EXPECT_EQ(list.ids[41], "agent:x1");
  EXPECT_EQ(list.ids[42], "task:t1");
  // Shells 0 to 31 fill the map, so s31 is the last one described, while s32 still appears among
  // the ids.
  EXPECT_EQ(list.info.size(), 32u);
  EXPECT_EQ(list.info.at("shell:s31").Command, "run 31");
  EXPECT_EQ(list.info.count("shell:s32"), 0u);
}

TEST(ToolInput, Summary) {
  // Content alone does not say what the call is about; with a path, as in the next check, it is
  // kept.
  EXPECT_EQ(buildToolInput(Json{{"content", "only content"}}), "");
  EXPECT_EQ(buildToolInput(Json{{"file_path", "/a/b.go"}, {"content", "x"}}),
            R"({"filePath":"/a/b.go","content":"x"})");
  EXPECT_EQ(buildToolInput(Json{{"command", 5}}), "");
  EXPECT_EQ(buildToolInput(Json::array()), "");
  // The empty header and the empty description must be missing from the output, while question and
  // label stay.
  EXPECT_EQ(buildToolInput(Json{{"questions",
                                 {{{"question", "Which?"},
                                   {"header", ""},
                                   {"options", {{{"label", "A"}, {"description", ""}}}}}}}}),
            R"({"questions":[{"question":"Which?","options":[{"label":"A"}]}]})");

  // A command of 70,000 bytes whose 65,537th byte is inside a three-byte character.
  std::string cmd = std::string(65535, 'a') + "€" + std::string(4462, 'b');
  auto sum = base::Parse(buildToolInput(Json{{"command", cmd}}));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ((*sum)["command"].get<std::string>(), std::string(65535, 'a'));

  // Edits share one budget.
  Json edits = Json::array();
  // The old text takes 40000 of the 65536 bytes and leaves 25536 for the new text. Nothing is left
  // for the second edit, so the list has one entry.
  edits.push_back(
      {{"old_string", std::string(40000, 'o')}, {"new_string", std::string(40000, 'n')}});
  edits.push_back({{"old_string", "later"}, {"new_string", "later"}});
  auto e = base::Parse(buildToolInput(Json{{"file_path", "f"}, {"edits", edits}}));
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ((*e)["edits"].size(), 1u);
  EXPECT_EQ((*e)["edits"][0]["old_string"].get<std::string>().size(), 40000u);
  EXPECT_EQ((*e)["edits"][0]["new_string"].get<std::string>().size(), 65536u - 40000u);
}

TEST(Detail, Clipping) {
  // Each string is below the 16384 at which strings are clipped, but together they exceed 49152,
  // so this reaches the limit on the whole input and not the one on single strings.
  Json big = {{"a", std::string(16000, 'a')},
              {"b", std::string(16000, 'b')},
              {"c", std::string(16000, 'c')},
              {"d", std::string(16000, 'd')}};
  EXPECT_EQ(clipInput(big), std::string(kOmittedInput));
  EXPECT_EQ(kOmittedInput.size(), 34u);
  // 20000 less 16384 gives the 3616 bytes named in the mark, which is added on top of the kept
  // text.
  EXPECT_EQ(clipInput(Json{{"k", std::string(20000, 'k')}}),
            R"({"k":")" + std::string(16384, 'k') + "…[clipped 3616 bytes]\"}");
  // A string comes back without quotes, another value as compact JSON.
  EXPECT_EQ(clipResult(Json("plain text")), "plain text");
  EXPECT_EQ(clipResult(Json{{"stdout", "hi"}, {"n", 1}}), R"({"stdout":"hi","n":1})");
  EXPECT_EQ(clipResult(std::nullopt), "");

  struct Case {
    std::string event;
    Json input;
    std::optional<Detail> want;
  };
  // Every field is filled, so a row fails if an event copies a field that belongs to another
  // event.
  Json tool = {{"tool_use_id", "tu"}, {"tool_input", {{"command", "ls"}}}, {"tool_response", "ok"},
               {"error", "boom"},     {"last_assistant_message", "bye"},   {"prompt", "hello"}};
  // The texts of Detail stand in the order tool use id, input, result, error, message, prompt. The
  // last row has a known event with an empty payload, which gives no detail just as an unknown
  // event does.
  const std::vector<Case> cases = {
      {"PreToolUse", tool, Detail{"tu", R"({"command":"ls"})", "", "", "", ""}},
      {"PermissionRequest", tool, Detail{"tu", R"({"command":"ls"})", "", "", "", ""}},
      {"PostToolUse", tool, Detail{"tu", R"({"command":"ls"})", "ok", "", "", ""}},
      {"PostToolUseFailure", tool, Detail{"tu", R"({"command":"ls"})", "", "boom", "", ""}},
      {"Stop", tool, Detail{"", "", "", "", "bye", ""}},
      {"SubagentStop", tool, Detail{"", "", "", "", "bye", ""}},
      {"UserPromptSubmit", tool, Detail{"", "", "", "", "", "hello"}},
      {"Notification", tool, std::nullopt},
      {"SessionStart", tool, std::nullopt},
      {"PreCompact", tool, std::nullopt},
      {"Stop", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildDetail(c.event, payload(c.input)), c.want) << c.event;
  }
}

TEST(TaskNotification, Parse) {
  struct Case {
    std::string prompt;
    bool ok;
    std::string id, status;
  };
  // The accepted rows cover lower-casing, trimming of values and a tag after the status. The
  // refused ones each break one rule: order, a missing first task-id, an unknown tag before the
  // status, trailing text, a repeated status, a space in the id, 65 characters where 64 are
  // allowed, an upper-case tag name, and no block at all.
  const std::vector<Case> cases = {
      {"<task-notification><task-id>abc</task-id><status>Completed</status></task-notification>",
       true, "abc", "completed"},
      {"  <task-notification>\n <task-id> abc "
       "</task-id>\n<tool-use-id>t</tool-use-id><output-file>/o</output-file>"
       "<status> failed </status><summary>s</summary></task-notification>\n",
       true, "abc", "failed"},
      {"<task-notification><task-id>abc</task-id><output-file>o</output-file><tool-use-id>t</"
       "tool-use-id>"
       "<status>done</status></task-notification>",
       false, "", ""},
      {"<task-notification><status>done</status><task-id>abc</task-id></task-notification>", false,
       "", ""},
      {"<task-notification><task-id>abc</task-id><summary>s</summary><status>done</status></"
       "task-notification>",
       false, "", ""},
      {"<task-notification><task-id>abc</task-id><status>done</status></task-notification> more",
       false, "", ""},
      {"<task-notification><task-id>abc</task-id><status>done</status><status>x</status></"
       "task-notification>",
       false, "", ""},
      {"<task-notification><task-id>a b</task-id><status>done</status></task-notification>", false,
       "", ""},
      {"<task-notification><task-id>" + std::string(65, 'a') +
           "</task-id><status>done</status></task-notification>",
       false, "", ""},
      {"<task-notification><Task-Id>abc</Task-Id><status>done</status></task-notification>", false,
       "", ""},
      {"please do it", false, "", ""},
  };
  for (const auto& c : cases) {
    TaskNotice n = ParseTaskNotification(c.prompt);
    EXPECT_EQ(n.ok, c.ok) << c.prompt;
    // Id and status carry a meaning only when ok is true, so refused rows do not compare them.
    if (c.ok) {
      EXPECT_EQ(n.id, c.id) << c.prompt;
      EXPECT_EQ(n.status, c.status) << c.prompt;
    }
  }
}

TEST(EventJSON, RoundTripKeepsEmptyListAndOmitsEmptyKeys) {
  Event ev;
  ev.SessionID = "p1";
  ev.Name = "Stop";
  // Set but empty on purpose: the key must be written as [] and come back as an empty list, not as
  // an absent one.
  ev.BackgroundTasks = std::vector<std::string>{};
  Json j = EventJSON(ev, "tok");
  EXPECT_EQ(base::MarshalCompact(j),
            R"({"session":"p1","event":"Stop","backgroundTasks":[],"token":"tok"})");
  auto back = DecodeEvent(j);
  ASSERT_TRUE(back.has_value());
  // The token is in the JSON but has no field in Event, so it does not disturb the comparison.
  EXPECT_EQ(*back, ev);

  // Without a token or any content, just the two keys that are always written remain.
  Event bare;
  EXPECT_EQ(base::MarshalCompact(EventJSON(bare)), R"({"session":"","event":""})");
}

TEST(Payload, WrongTypeMakesItUnreadable) {
  // One wrong type is enough to refuse the input, for a text, for a flag and for the input as a
  // whole.
  EXPECT_FALSE(DecodeClaudePayload(Json{{"tool_name", 5}}).has_value());
  EXPECT_FALSE(DecodeClaudePayload(Json{{"is_interrupt", "yes"}}).has_value());
  EXPECT_FALSE(DecodeClaudePayload(Json::array()).has_value());
  // Keys it does not read may hold anything.
  EXPECT_TRUE(DecodeClaudePayload(Json{{"model", {{"id", 5}}}, {"tool_input", 5}}).has_value());
}

}  // namespace
}  // namespace quillmoor::hooks
