/*
 * Checks the protocol records through their public functions, feeding literal JSON and comparing
 * fields, raw text and error messages. The DecodeUpdate tests pin what survives when parts of an
 * update are odd, while the permission and initialize tests pin what is refused and under which
 * path. The last tests cover error texts, the lookup of a wrapped cause, and the exact JSON
 * written for an MCP server. Sizes and optionals are checked with ASSERT before elements are used,
 * because ASSERT leaves the test on failure and EXPECT does not.
 */
#include "acp/types.h"

#include <gtest/gtest.h>

namespace quillmoor::acp {
namespace {

TEST(DecodeUpdateTest, ToolContentOnlyFromALeadingList) {
  struct Case {
    std::string content;
    size_t items;
  };
  // The first three contents are valid JSON but no list, so they must give no items without
  // disturbing the other fields. The last puts blanks, a newline and a tab before the bracket,
  // which must still count as a list.
  const Case cases[] = {
      {R"({"type":"content"})", 0},
      {R"("just text")", 0},
      {"null", 0},
      {" \n\t [{\"type\":\"diff\",\"path\":\"/a\",\"oldText\":\"\",\"newText\":\"x\"}]", 1},
  };
  for (const auto& c : cases) {
    const std::string raw = R"({"sessionUpdate":"tool_call_update","toolCallId":"t1",)"
                            R"("title":"Edit","kind":"edit","status":"completed",)"
                            R"("rawInput":{"a": 1},"rawOutput":"out",)"
                            R"("locations":[{"path":"/a","line":3},{"path":"/b"}],"content":)" +
                            c.content + "}";
    Update u = DecodeUpdate("s1", raw);
    // Names the failing content in the output, since every case runs the same checks.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(u.SessionID, "s1");
    EXPECT_EQ(u.Kind, "tool_call_update");
    EXPECT_EQ(u.Raw, raw);
    EXPECT_EQ(u.ToolCallID, "t1");
    EXPECT_EQ(u.Title, "Edit");
    EXPECT_EQ(u.ToolKind, "edit");
    EXPECT_EQ(u.Status, "completed");
    EXPECT_EQ(u.RawInput, R"({"a": 1})");  // the exact bytes
    EXPECT_EQ(u.RawOutput, R"("out")");
    ASSERT_EQ(u.Locations.size(), 2u);
    // Line is an optional, and comparing it with 3 also fails when it is unset.
    EXPECT_EQ(u.Locations[0].Line, 3);
    EXPECT_FALSE(u.Locations[1].Line.has_value());
    ASSERT_EQ(u.Contents.size(), c.items);
    if (c.items == 1) {
      EXPECT_EQ(u.Contents[0].Type, "diff");
      ASSERT_TRUE(u.Contents[0].OldText.has_value());  // present although empty
      EXPECT_EQ(*u.Contents[0].OldText, "");
      EXPECT_EQ(u.Contents[0].NewText, "x");
    }
  }
}

// Covers both sides of the optional fields: a diff without oldText leaves OldText unset, and a
// nested content object is read into Content. The bare 7 is not an object, yet it still takes its
// place in the list, and the blank before it is not part of its Raw.
TEST(DecodeUpdateTest, OldTextAbsentIsNotEmpty) {
  Update u =
      DecodeUpdate("s", R"({"sessionUpdate":"tool_call","content":[{"type":"diff","newText":"n"},)"
                        R"({"type":"content","content":{"type":"text","text":"hi"}}, 7]})");
  ASSERT_EQ(u.Contents.size(), 3u);
  EXPECT_FALSE(u.Contents[0].OldText.has_value());
  ASSERT_TRUE(u.Contents[1].Content.has_value());
  EXPECT_EQ(u.Contents[1].Content->Text, "hi");
  EXPECT_EQ(u.Contents[2].Raw, "7");  // kept, although nothing could be read
}

TEST(DecodeUpdateTest, KindsAndTheirContainers) {
  // An object where the list of entries belongs leaves the plan empty, but the kind is still
  // reported.
  Update plan = DecodeUpdate("s", R"({"sessionUpdate":"plan","entries":{"content":"x"}})");
  EXPECT_EQ(plan.Kind, "plan");
  EXPECT_TRUE(plan.Plan.empty());
  plan = DecodeUpdate("s", R"({"sessionUpdate":"plan","entries":[{"content":"a",)"
                           R"("priority":"high","status":"pending"},{"content":"b"}]})");
  // The second entry has no priority or status; missing strings are no error, so it does not cost
  // the plan its first entry.
  ASSERT_EQ(plan.Plan.size(), 2u);
  EXPECT_EQ(plan.Plan[0].Priority, "high");
  EXPECT_EQ(plan.Plan[1].Content, "b");

  // A count that was not sent must stay unset rather than become 0, and the same goes for the
  // cost.
  Update used = DecodeUpdate("s", R"({"sessionUpdate":"usage_update","used":1200})");
  EXPECT_EQ(used.Used, 1200);
  EXPECT_FALSE(used.Size.has_value());
  EXPECT_FALSE(used.UsageCost.has_value());
  Update all = DecodeUpdate("s", R"({"sessionUpdate":"usage_update","used":1,"size":200000,)"
                                 R"("cost":{"amount":0.25,"currency":"USD"}})");
  EXPECT_EQ(all.Size, 200000);
  ASSERT_TRUE(all.UsageCost.has_value());
  EXPECT_DOUBLE_EQ(all.UsageCost->Amount, 0.25);
  EXPECT_EQ(all.UsageCost->Currency, "USD");
  // One wrong type discards the whole usage record: size is a valid 3 here, yet it is unset
  // because used is a string.
  Update bad = DecodeUpdate("s", R"({"sessionUpdate":"usage_update","used":"many","size":3})");
  EXPECT_FALSE(bad.Used.has_value());
  EXPECT_FALSE(bad.Size.has_value());

  // Neither an unknown kind nor a missing one is an error. The expected Kind is worked out from
  // the input: the first text contains "invented", the second has no sessionUpdate and must give
  // "".
  for (const char* raw : {R"({"sessionUpdate":"invented_kind","x":1})", R"({"other":1})"}) {
    Update u = DecodeUpdate("s", raw);
    EXPECT_EQ(u.Raw, raw);
    EXPECT_EQ(u.Kind,
              std::string(raw).find("invented") != std::string::npos ? "invented_kind" : "");
  }

  // The text is a number, so Text stays empty, but mimeType after it is still read and Raw keeps
  // the 5 that Text could not hold.
  Update chunk = DecodeUpdate(
      "s", R"({"SESSIONUPDATE":"agent_message_chunk","content":{"type":"text","text":5,)"
           R"("mimeType":"text/plain"}})");
  EXPECT_EQ(chunk.Kind, "agent_message_chunk");  // keys are matched regardless of case
  ASSERT_TRUE(chunk.Content.has_value());
  EXPECT_EQ(chunk.Content->Type, "text");
  EXPECT_EQ(chunk.Content->Text, "");
  EXPECT_EQ(chunk.Content->MimeType, "text/plain");
  EXPECT_EQ(chunk.Content->Raw, R"({"type":"text","text":5,"mimeType":"text/plain"})");
  EXPECT_FALSE(DecodeUpdate("s", R"({"sessionUpdate":"user_message_chunk"})").Content);
}

// Pins the strict reader's good and bad paths: absent options are accepted as an empty list, while
// a wrong type at any of the tried depths gives an error with the full path to it.
TEST(PermissionRequestTest, StrictParameters) {
  auto ok = ReadPermissionRequest(
      R"({"sessionId":"s1","toolCall":{"toolCallId":"c1","title":"touch x","kind":"execute",)"
      R"("rawInput":{"command":"touch x"}},"options":[{"optionId":"allow","name":"Allow",)"
      R"("kind":"allow_once"}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->SessionID, "s1");
  EXPECT_EQ(ok->Call.RawInput, R"({"command":"touch x"})");
  ASSERT_EQ(ok->Options.size(), 1u);
  EXPECT_EQ(ok->Options[0].Kind, "allow_once");

  auto none = ReadPermissionRequest(R"({"sessionId":"s1","toolCall":{"toolCallId":"c"}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Options.empty());

  struct Case {
    const char* raw;
    const char* error;
  };
  // Each message is compared in full, so the wording of paths and kinds is part of the contract.
  // In the last case options[0] lacks name and kind and passes; the string "b" at index 1 is what
  // fails.
  const Case bad[] = {
      {R"([1,2])", R"("params" cannot be array)"},
      {R"({"sessionId":3})", R"("params.sessionId" cannot be number)"},
      {R"({"toolCall":{"title":true}})", R"("params.toolCall.title" cannot be bool)"},
      {R"({"options":[{"optionId":"a"},"b"]})", R"("params.options[1]" cannot be string)"},
  };
  for (const auto& c : bad) {
    auto r = ReadPermissionRequest(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The strict reader still takes a sign-in method with a numeric id: the entry is kept with an
// empty ID and its own JSON text, so the list has two items.
TEST(InitResultTest, ReadsAgentAndMethods) {
  auto r = ReadInitResult(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},)"
      R"("agentInfo":{"name":"a","version":"1.0"},"authMethods":[{"id":"login","name":"Log in"},)"
      R"({"id":7}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ProtocolVersion, 1);
  EXPECT_EQ(r->AgentCapabilities, R"({"loadSession":true})");
  ASSERT_TRUE(r->Agent.has_value());
  EXPECT_EQ(r->Agent->Version, "1.0");
  ASSERT_EQ(r->AuthMethods.size(), 2u);
  EXPECT_EQ(r->AuthMethods[0].Name, "Log in");
  EXPECT_EQ(r->AuthMethods[1].ID, "");
  EXPECT_EQ(r->AuthMethods[1].Raw, R"({"id":7})");
  // A version sent as the string "1" is refused, not converted.
  EXPECT_FALSE(ReadInitResult(R"({"protocolVersion":"1"})").has_value());
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(MakeError(ExitError{}).Text(), "acp: the agent closed its output");
  // The captured output is appended as it is, including its final newline.
  EXPECT_EQ(MakeError(ExitError{"boom\n"}).Text(),
            "acp: the agent closed its output; stderr: boom\n");
  EXPECT_EQ(MakeError(UnsupportedVersionError{2}).Text(),
            "acp: the agent speaks protocol version 2, this client speaks 1");
  EXPECT_EQ(MakeError(RPCError{-32603, "internal", ""}).Text(), "rpc error -32603: internal");

  AuthRequiredError a;
  a.Method = "session/new";
  a.Message = "Please log in";
  a.Methods = {AuthMethod{"login", "Log in", "", "{}"}};
  a.Err = RPCError{kCodeAuthRequired, "Please log in", ""};
  // Wrapping adds a prefix to the text but must not hide the records. Finding the RPCError means
  // passing through two layers, the wrapper and the AuthRequiredError whose cause it is.
  base::Error e = base::Errorf("structured: {}", MakeError(a));
  EXPECT_EQ(e.Text(), "structured: authentication required (session/new): Please log in");
  const auto* auth = base::As<AuthRequiredError>(e);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Methods.size(), 1u);
  const auto* rpc = base::As<RPCError>(e);  // the unwrapped cause
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32000);
  EXPECT_EQ(rpc->Message, "Please log in");
}

TEST(MCPServerTest, ListsAreAlwaysArrays) {
  // The comparison is literal, so it fixes the order of the keys as well as the empty lists.
  EXPECT_EQ(MarshalMCPServer({"files", "/usr/bin/mcp-files", {}, {}}),
            R"({"name":"files","command":"/usr/bin/mcp-files","args":[],"env":[]})");
  EXPECT_EQ(MarshalMCPServer({"x", "/x", {"--a"}, {{"K", "v<"}}}),
            R"({"name":"x","command":"/x","args":["--a"],"env":[{"name":"K","value":"v\u003c"}]})");
}

}  // namespace
}  // namespace quillmoor::acp
