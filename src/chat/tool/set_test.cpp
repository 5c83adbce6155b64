/*
 * Builds the tool set on a temporary working directory and checks it from both sides: as the set's
 * own tools, and as the wrapped tools a chat session receives. The wrapped ones are driven only
 * through the chat interfaces, so their names, schemas, questions, runs and keys all pass through
 * the adapter. The order of the list matters, since the tests pick tools by index.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

using SetTest = ToolTest;

TEST_F(SetTest, TheSevenToolsInOrder) {
  auto set = New(dir_);
  ASSERT_TRUE(set);
  std::vector<std::string> names;
  for (auto& t : set->Tools()) {
    names.push_back(t->Name());
    // A tool states its name in two places, and nothing else ties them together.
    EXPECT_EQ(t->Describe().Name, t->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir",
                                             "glob", "grep", "run_command"}));
  EXPECT_EQ(set->root().Dir(), dir_);
  // The error from Root::Make comes through New unchanged.
  auto bad = New("  ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no working directory for the tools");
}

TEST_F(SetTest, ParametersAsCompactJSON) {
  Params p;
  // Added as b, a, c but expected as a, b, c.
  p.Properties["b"] = {.Type = "integer", .Description = "B"};
  p.Properties["a"] = {.Type = "string", .Enum = {"x", "y"}};
  p.Properties["c"] = {.Type = "array",
                       .Items = std::make_shared<Property>(Property{.Type = "string"})};
  p.Required = {"b"};
  EXPECT_EQ(
      ParamsJSON(p),
      R"({"type":"object","properties":{"a":{"type":"string","enum":["x","y"]},)"
      R"("b":{"type":"integer","description":"B"},"c":{"type":"array","items":{"type":"string"}}},)"
      R"("required":["b"]})");
  // An empty "properties" is still written, while an empty "required" is left out.
  EXPECT_EQ(ParamsJSON(Params{}), R"({"type":"object","properties":{}})");
}

// What the chat session is handed: each tool under its name, its schema as
// JSON, its question, its run and its "always" key passed straight through.
TEST_F(SetTest, TheChatSessionsTools) {
  put("a.txt", "hello\n");
  std::vector<std::string> hide = {"QM_NOT_SET"};
  auto tools = ChatTools(dir_, hide, stderr);
  ASSERT_EQ(tools.size(), 7u);
  auto& read = *tools[0];
  EXPECT_EQ(read.Name(), "read_file");
  auto schema = read.Describe();
  // Only the first 36 characters are compared, so the rest of the description is free to change.
  EXPECT_EQ(schema.Description.substr(0, 36), "Read a file from the working directo");
  auto params = base::Parse(schema.Params);
  ASSERT_TRUE(params);
  EXPECT_EQ((*params)["required"][0], "path");
  // The output puts the line number and a tab before each line.
  EXPECT_EQ(*read.Run({}, R"({"path":"a.txt"})"), "1\thello\n");
  auto* always = dynamic_cast<chat::AlwaysApprover*>(tools[1].get());
  ASSERT_NE(always, nullptr);
  EXPECT_EQ(always->AlwaysKey(R"({"path":"b.txt","content":"x"})"), "edits to files");
  // read_file has no prefix of its own, yet the cast succeeds because the wrapper carries the
  // interface; the key is just empty.
  EXPECT_EQ(dynamic_cast<chat::AlwaysApprover*>(tools[0].get())->AlwaysKey("{}"), "");
  EXPECT_EQ(
      dynamic_cast<chat::AlwaysApprover*>(tools[6].get())->AlwaysKey(R"({"command":"git status"})"),
      "git status");
  EXPECT_EQ(tools[6]->Approval(R"({"command":"ls"})"), "Run `ls` in " + dir_ + "?");

  std::string err = state_.root() + "/err.txt";
  std::FILE* f = std::fopen(err.c_str(), "w");
  EXPECT_TRUE(ChatTools(dir_ + "/missing", hide, f).empty());
  // Closing flushes the buffered message to disk, so it has to come before the file is read back.
  std::fclose(f);
  EXPECT_EQ(*base::ReadFile(err),
            "quillmoor chat: no tools in this pane: working directory: stat " + dir_ +
                "/missing: no such file or directory\n");
}

}  // namespace
}  // namespace quillmoor::chat::tool
