#include "chat/wire.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "testsupport/http_standin.h"
#include "testsupport/model_standin.h"

namespace quillmoor::chat {
namespace {

using testsupport::HttpStandin;
using testsupport::ModelStandin;

// What a stream delivered, in order.
struct Seen {
  std::string text;
  std::string reasoning;
  int reasoning_starts = 0;
  std::vector<ToolCall> calls;
  std::vector<Thinking> thinking;
  std::vector<Usage> usages;
  std::vector<std::string> notices;
  std::vector<EventKind> order;
  EventSink sink() {
    return [this](const Event& e) {
      order.push_back(e.kind);
      switch (e.kind) {
        case EventKind::EventText:
          text += e.text;
          break;
        case EventKind::EventReasoning:
          if (e.text.empty()) ++reasoning_starts;
          reasoning += e.text;
          break;
        case EventKind::EventCall:
          calls.push_back(e.call);
          break;
        case EventKind::EventUsage:
          usages.push_back(e.usage);
          break;
        case EventKind::EventThinking:
          thinking.push_back(e.thinking);
          break;
        case EventKind::EventNotice:
          notices.push_back(e.text);
          break;
      }
    };
  }
};

class FakeTool : public Tool {
 public:
  std::string Approval(std::string_view) override { return ""; }
  Schema Describe() override {
    return {"reads a file", R"({"type":"object","properties":{"path":{"type":"string"}}})"};
  }
  std::string Name() override { return "read_file"; }
  base::Result<std::string> Run(std::stop_token, std::string_view) override { return "x"; }
};

std::unique_ptr<Wire> wireFor(std::string_view name, const std::string& base,
                              const std::string& key = "") {
  auto w = NewWire(name, base, key);
  EXPECT_TRUE(w.has_value());
  return std::move(*w);
}

Request ask(std::string prompt, std::string model = "m") {
  Request r;
  r.model = std::move(model);
  r.messages.push_back(Message{.role = "user", .text = std::move(prompt)});
  return r;
}

base::Json bodyOf(const HttpStandin::Request& r) { return base::Parse(r.body).value(); }

// Each wire against the stand-in of its API: the scripted answers come
// through as the events the session reads, with the vendor's usage.
TEST(Wires, StreamEachVendorsAnswers) {
  ModelStandin apis;
  struct Vendor {
    std::string wire;
    std::string base;
    Usage usage;
  } vendors[] = {
      {"anthropic", apis.URL(), {.in = 17, .out = 7, .cache_read = 3, .cache_write = 2}},
      {"openai", apis.URL() + "/v1", {.in = 12, .out = 7, .cache_read = 3, .reasoning = 2}},
      {"gemini", apis.URL(), {.in = 12, .out = 7, .cache_read = 3, .reasoning = 2}},
  };
  auto tools = std::vector<std::shared_ptr<Tool>>{std::make_shared<FakeTool>()};
  for (const auto& v : vendors) {
    SCOPED_TRACE(v.wire);
    auto wire = wireFor(v.wire, v.base);
    Seen hello;
    ASSERT_TRUE(wire->Stream({}, ask("hi"), hello.sink()));
    EXPECT_EQ(hello.text, "hello from fake");
    ASSERT_EQ(hello.usages.size(), 1u);
    EXPECT_EQ(hello.usages[0], v.usage);
    EXPECT_EQ(hello.order.back(), EventKind::EventUsage);

    Request req = ask("please use a tool");
    req.tools = tools;
    Seen call;
    ASSERT_TRUE(wire->Stream({}, req, call.sink()));
    EXPECT_EQ(call.text, "reading it");
    ASSERT_EQ(call.calls.size(), 1u);
    EXPECT_EQ(call.calls[0].name, "read_file");
    EXPECT_EQ(call.calls[0].args, R"({"path":"README.md"})");
    EXPECT_EQ(call.calls[0].bad_args, "");
    // Calls come after the text, before the usage.
    EXPECT_EQ(call.order[call.order.size() - 2], EventKind::EventCall);

    req.messages.push_back(Message{.role = "assistant", .text = "reading it", .calls = call.calls});
    req.messages.push_back(Message{.role = "tool", .text = "# readme", .call = call.calls[0]});
    Seen after;
    ASSERT_TRUE(wire->Stream({}, req, after.sink()));
    EXPECT_EQ(after.text, "done: tool ran");

    Seen think;
    ASSERT_TRUE(wire->Stream({}, ask("think first"), think.sink()));
    EXPECT_EQ(think.reasoning, "let me see");
    EXPECT_EQ(think.text, "hello from fake");
  }
  // The tool declared, and the call and its result sent back, in each shape.
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 12u);
  const base::Json a = bodyOf(reqs[2]);
  EXPECT_EQ(a["tools"][0]["input_schema"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(a["messages"][1]["content"][1]["type"], "tool_use");
  EXPECT_EQ(a["messages"][1]["content"][1]["input"]["path"], "README.md");
  EXPECT_EQ(a["messages"][2]["content"][0]["tool_use_id"], "toolu_standin1");
  const base::Json o = bodyOf(reqs[6]);
  EXPECT_EQ(o["tools"][0]["function"]["parameters"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(o["messages"][1]["tool_calls"][0]["function"]["arguments"], R"({"path":"README.md"})");
  EXPECT_EQ(o["messages"][2]["tool_call_id"], "call_standin1");
  const base::Json g = bodyOf(reqs[10]);
  EXPECT_EQ(reqs[10].target, "/v1beta/models/m:streamGenerateContent?alt=sse");
  EXPECT_EQ(g["contents"][1]["parts"][1]["functionCall"]["name"], "read_file");
  EXPECT_EQ(g["contents"][1]["parts"][1]["thoughtSignature"], "c2lnbmVk");
  EXPECT_EQ(g["contents"][2]["parts"][0]["functionResponse"]["response"]["output"], "# readme");
  // The Anthropic wire keeps the signed reasoning block.
  auto wire = wireFor("anthropic", apis.URL());
  Seen think;
  ASSERT_TRUE(wire->Stream({}, ask("think"), think.sink()));
  ASSERT_EQ(think.thinking.size(), 1u);
  EXPECT_EQ(think.thinking[0].text, "let me see");
  EXPECT_EQ(think.thinking[0].signature, "c2lnbmVk");
  EXPECT_EQ(think.reasoning_starts, 1);
}

// Keys go in each vendor's own header, and no header at all without a key.
TEST(Wires, KeysTravelInTheVendorsHeaderOnly) {
  ModelStandin apis;
  struct Case {
    std::string wire, base, header, value;
  } cases[] = {
      {"anthropic", apis.URL(), "x-api-key", "sk-ant-1"},
      {"openai", apis.URL() + "/v1", "Authorization", "Bearer sk-ant-1"},
      {"gemini", apis.URL(), "x-goog-api-key", "sk-ant-1"},
  };
  for (const auto& c : cases) {
    for (const std::string key : {"sk-ant-1", ""}) {
      Seen s;
      ASSERT_TRUE(wireFor(c.wire, c.base, key)->Stream({}, ask("hi"), s.sink()));
      auto r = apis.Requests().back();
      EXPECT_EQ(r.Header(c.header), key.empty() ? "" : c.value) << c.wire;
      EXPECT_EQ(r.Header("Accept"), "text/event-stream");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(apis.Requests()[0].Header("anthropic-version"), "2023-06-01");
}

TEST(Wires, ModelIsRequiredWhereTheAPINeedsOne) {
  Seen s;
  auto r = wireFor("anthropic", "http://127.0.0.1:1")->Stream({}, ask("hi", ""), s.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the Anthropic API needs a model named: choose one with /model, for example /model "
            "claude-sonnet-5");
  r = wireFor("gemini", "http://127.0.0.1:1")->Stream({}, ask("hi", ""), s.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "the Gemini API needs a model named: choose one with /model, for example /model "
            "gemini-2.5-pro");
  EXPECT_TRUE(s.order.empty());
}

TEST(Wires, UnknownWireIsRefused) {
  auto w = NewWire("  Cohere ", "", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(),
            R"(unknown wire "  Cohere ": it must be anthropic, openai or gemini)");
  for (const char* name : {"", "Anthropic", "openai-compatible", "GOOGLE"}) {
    EXPECT_TRUE(NewWire(name, "", "").has_value()) << name;
  }
}

// The Anthropic conversation: tool results and the next prompt travel in
// one user message, reasoning is sent back first, the cache marks sit on
// the system block and the last block.
TEST(AnthropicWire, ConversationShape) {
  ModelStandin apis;
  Request req;
  req.model = "m";
  req.system = "be brief";
  ToolCall c1{.id = "t1", .name = "a", .args = R"({"x":1})"};
  ToolCall c2{.id = "t2", .name = "b", .args = "not json"};
  req.messages = {
      Message{.role = "user", .text = "go"},
      Message{.role = "assistant",
              .text = "ok",
              .calls = {c1, c2},
              .thinking = {Thinking{.text = "", .signature = "s"}, Thinking{.redacted = "opaque"}}},
      Message{.role = "tool", .text = "r1", .call = c1},
      Message{.role = "tool", .text = "r2", .call = c2},
      Message{.role = "user", .text = "next"},
      Message{.role = "assistant"},  // nothing to send
  };
  Seen s;
  ASSERT_TRUE(wireFor("anthropic", apis.URL())->Stream({}, req, s.sink()));
  const base::Json b = bodyOf(apis.Requests()[0]);
  EXPECT_EQ(base::MarshalCompact(b["system"]),
            R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])");
  EXPECT_EQ(b["max_tokens"], 32000);
  ASSERT_EQ(b["messages"].size(), 3u);
  EXPECT_EQ(base::Marshal(b["messages"][1], {.indent = "", .escape_html = false}),
            R"({"role":"assistant","content":[{"type":"thinking","thinking":"","signature":"s"},)"
            R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"ok"},)"
            R"({"type":"tool_use","id":"t1","name":"a","input":{"x":1}},)"
            R"({"type":"tool_use","id":"t2","name":"b","input":{}}]})");
  EXPECT_EQ(base::Marshal(b["messages"][2], {.indent = "", .escape_html = false}),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"r2"},)"
            R"({"type":"text","text":"next","cache_control":{"type":"ephemeral"}}]})");
  EXPECT_FALSE(b.contains("tools"));
  EXPECT_EQ(b["stream"], true);
}

// A refusal naming a lower ceiling on max_tokens is followed once, with
// that ceiling, only while the default was in use.
TEST(AnthropicWire, MaxTokensLoweredOnce) {
  ModelStandin apis;
  const std::string refusal =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: 32000 > 8192, which is the maximum allowed number of output tokens for m"}})";
  apis.server().Push({400, {{"Content-Type", "application/json"}}, refusal});
  Seen s;
  ASSERT_TRUE(wireFor("anthropic", apis.URL())->Stream({}, ask("hi"), s.sink()));
  ASSERT_EQ(apis.Requests().size(), 2u);
  EXPECT_EQ(bodyOf(apis.Requests()[1])["max_tokens"], 8192);

  apis.server().Push({400, {{"Content-Type", "application/json"}}, refusal});
  Request mine = ask("hi");
  mine.max_tokens = 32000;
  auto r = wireFor("anthropic", apis.URL())->Stream({}, mine, s.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().api.Code, 400);
  EXPECT_EQ(apis.Requests().size(), 3u);
}

// Endings of a stream read from raw event texts.
TEST(AnthropicWire, Endings) {
  auto ev = [](std::string type, std::string rest = "") {
    return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + rest + "}\n\n";
  };
  const std::string start =
      ev("message_start", R"(,"message":{"usage":{"input_tokens":5,"output_tokens":1}})");
  const std::string text =
      ev("content_block_start", R"(,"index":1,"content_block":{"type":"text","text":""})") +
      ev("content_block_delta", R"(,"index":1,"delta":{"type":"text_delta","text":"part"})");
  const std::string signed_think =
      ev("content_block_start", R"(,"index":0,"content_block":{"type":"thinking","thinking":""})") +
      ev("content_block_delta",
         R"(,"index":0,"delta":{"type":"signature_delta","signature":"s"})") +
      ev("content_block_start", R"(,"index":3,"content_block":{"type":"thinking","thinking":""})");
  const std::string calls =
      ev("content_block_start",
         R"(,"index":5,"content_block":{"type":"tool_use","id":"b","name":"nb"})") +
      ev("content_block_start",
         R"(,"index":4,"content_block":{"type":"tool_use","id":"a","name":"na"})") +
      ev("content_block_delta",
         R"(,"index":5,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"})") +
      ev("content_block_delta",
         R"(,"index":4,"delta":{"type":"input_json_delta","partial_json":"{}"})");
  auto delta = [&](std::string reason, int in) {
    return ev("message_delta", R"(,"delta":{"stop_reason":")" + reason +
                                   R"("},"usage":{"input_tokens":)" + std::to_string(in) +
                                   R"(,"output_tokens":9})");
  };
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: complete
    size_t calls;
    size_t thinking;
  } cases[] = {
      {"complete, calls by block index",
       start + signed_think + calls + delta("tool_use", 0) + ev("message_stop"), "", 2, 2},
      {"cut before message_stop", start + text + calls,
       "the connection closed before the answer was finished", 0, 0},
      {"length", start + signed_think + text + delta("max_tokens", 0) + ev("message_stop"),
       "the answer reached its limit of 32000 tokens and was cut off there", 0, 1},
      {"refusal", start + delta("refusal", 0) + ev("message_stop"),
       "the request was refused: the model declined to go on with this", 0, 0},
      {"context", start + delta("model_context_window_exceeded", 0) + ev("message_stop"),
       "the conversation has filled the model's context window", 0, 0},
      {"overloaded",
       start + text + ev("error", R"(,"error":{"type":"overloaded_error","message":"Overloaded"})"),
       "overloaded_error: Overloaded", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin srv;
    srv.Push({200, {{"Content-Type", "text/event-stream"}}, c.body});
    Seen s;
    auto r = wireFor("anthropic", srv.URL())->Stream({}, ask("hi"), s.sink());
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    ASSERT_EQ(s.usages.size(), 1u);
    EXPECT_EQ(s.usages[0].in, 5) << "a zero in message_delta keeps message_start's count";
    EXPECT_EQ(s.calls.size(), c.calls);
    EXPECT_EQ(s.thinking.size(), c.thinking);
    if (c.calls == 2) {
      EXPECT_EQ(s.calls[0].id, "a");
      EXPECT_EQ(s.calls[1].args, "{}");
      EXPECT_EQ(s.calls[1].bad_args, R"({"x":)");
    }
  }
  // The overloaded stream error is busy, like a 529 over HTTP.
  HttpStandin srv;
  srv.Push({200, {}, start + ev("error", R"(,"error":{"type":"overloaded_error","message":"x"})")});
  Seen s;
  auto r = wireFor("anthropic", srv.URL())->Stream({}, ask("hi"), s.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().api.Code, 529);
  EXPECT_TRUE(busy(r.error()));
}

// A server that refuses the usage option and then tools is asked three
// times; the wire then remembers that it takes no tools.
TEST(OpenAIWire, RetriesWithoutUsageOptionThenWithoutTools) {
  ModelStandin apis;
  apis.server().Push(
      {400, {}, R"({"error":{"message":"Unrecognized request argument: stream_options"}})"});
  apis.server().Push({400, {}, R"({"error":{"message":"this model does not support tools"}})"});
  auto tools = std::vector<std::shared_ptr<Tool>>{std::make_shared<FakeTool>()};
  Request req = ask("hi");
  req.tools = tools;
  req.system = "sys";
  auto wire = wireFor("openai", apis.URL());
  Seen s;
  ASSERT_TRUE(wire->Stream({}, req, s.sink()));
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_TRUE(bodyOf(reqs[0]).contains("stream_options"));
  EXPECT_TRUE(bodyOf(reqs[1]).contains("tools"));
  EXPECT_FALSE(bodyOf(reqs[1]).contains("stream_options"));
  EXPECT_FALSE(bodyOf(reqs[2]).contains("tools"));
  EXPECT_EQ(bodyOf(reqs[2])["messages"][0]["role"], "system");
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0], "this model does not take tools, so it is answering without them");
  EXPECT_EQ(s.usages.at(0), Usage{}) << "the stand-in sends no usage without the option";
  Seen again;
  ASSERT_TRUE(wire->Stream({}, req, again.sink()));
  EXPECT_FALSE(bodyOf(apis.Requests().back()).contains("tools"));
  EXPECT_TRUE(again.notices.empty());
}

TEST(OpenAIWire, Endings) {
  auto data = [](std::string j) { return "data: " + j + "\n\n"; };
  auto delta = [&](std::string d, std::string finish = "null") {
    return data(R"({"choices":[{"index":0,"delta":)" + d + R"(,"finish_reason":)" + finish + "}]}");
  };
  const std::string usage =
      data(R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})") +
      data(R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})");
  const std::string two_calls_at_zero =
      delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"a","arguments":"{}"}}]})") +
      delta(
          R"({"tool_calls":[{"index":0,"id":"c2","function":{"name":"b","arguments":"{\"y\":2}"}}]})") +
      delta(R"({"tool_calls":[{"index":3,"function":{"arguments":"{}"}}]})");
  struct Case {
    std::string name, body, error, text, reasoning;
    size_t calls;
  } cases[] = {
      {"done without a finish reason", delta(R"({"content":"hi"})") + usage + "data: [DONE]\n\n",
       "", "hi", "", 0},
      {"finish without done", delta(R"({"content":"hi"})", R"("stop")") + usage, "", "hi", "", 0},
      {"neither", delta(R"({"content":"hi"})") + usage,
       "the connection closed before the answer was finished", "hi", "", 0},
      {"calls numbered 0 told apart, a nameless one dropped",
       two_calls_at_zero + delta("{}", R"("tool_calls")") + usage, "", "", "", 2},
      {"reasoning under either name",
       delta(R"({"reasoning":"r1"})") + delta(R"({"reasoning_content":"r2"})") +
           delta("{}", R"("stop")") + usage,
       "", "", "r1r2", 0},
      {"length", delta(R"({"content":"hi"})", R"("length")") + usage,
       "the answer reached the model's limit on its length and was cut off there", "hi", "", 0},
      {"filter", delta("{}", R"("content_filter")") + usage,
       "the request was refused: the endpoint's content filter stopped the answer", "", "", 0},
      {"plain text", usage + "data: upstream timed out\n\n",
       "the endpoint sent this in place of an answer: upstream timed out", "", "", 0},
      {"error chunk", usage + data(R"({"error":{"message":"slow down","code":"429"}})"),
       "429 Too Many Requests: slow down", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin srv;
    srv.Push({200, {{"Content-Type", "text/event-stream"}}, c.body});
    Seen s;
    auto r = wireFor("openai", srv.URL())->Stream({}, ask("hi"), s.sink());
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.reasoning, c.reasoning);
    ASSERT_EQ(s.calls.size(), c.calls);
    if (c.calls == 2) {
      EXPECT_EQ(s.calls[0].id, "c1");
      EXPECT_EQ(s.calls[1].args, R"({"y":2})");
    }
    ASSERT_EQ(s.usages.size(), 1u);
    EXPECT_EQ(s.usages[0].in, 4) << "a chunk of zeros keeps the usage before it";
  }
}

TEST(GeminiWire, ConversationAndAddress) {
  ModelStandin apis;
  Request req;
  req.model = "models/tuned/x";
  ToolCall call{.id = "lookup", .name = "", .args = "", .signature = "sig"};
  req.messages = {Message{.role = "user", .text = "go"},
                  Message{.role = "assistant", .calls = {call}},
                  Message{.role = "tool", .text = "out", .call = call},
                  Message{.role = "user", .text = "next"}};
  req.max_tokens = 100;
  Seen s;
  auto r = wireFor("gemini", apis.URL() + "/?key=1")->Stream({}, req, s.sink());
  auto reqs = apis.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models/tuned%2Fx:streamGenerateContent?key=1&alt=sse");
  const base::Json b = bodyOf(reqs[0]);
  EXPECT_EQ(
      base::Marshal(b["contents"], {.indent = "", .escape_html = false}),
      R"([{"role":"user","parts":[{"text":"go"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"args":{}},"thoughtSignature":"sig"}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"output":"out"}}},{"text":"next"}]}])");
  EXPECT_EQ(b["generationConfig"]["maxOutputTokens"], 100);
  EXPECT_FALSE(b.contains("systemInstruction"));
}

TEST(GeminiWire, Endings) {
  auto chunk = [](std::string cands, std::string extra = "") {
    return "data: {\"candidates\":" + cands + extra +
           ",\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":1}}\r\n\r\n";
  };
  auto part = [](std::string parts, std::string finish = "") {
    return R"([{"content":{"parts":)" + parts + "}" +
           (finish.empty() ? "" : R"(,"finishReason":")" + finish + "\"") + "}]";
  };
  const std::string zeros = "data: {\"usageMetadata\":{\"promptTokenCount\":0}}\n\n";
  struct Case {
    std::string name, body, error;
    size_t calls;
  } cases[] = {
      {"stop with a call after the text",
       chunk(part(R"([{"text":"a"}])")) + zeros +
           chunk(part(R"([{"functionCall":{"name":"f","args":{"q":1}},"thoughtSignature":"s"}])",
                      "STOP")),
       "", 1},
      {"safety", chunk(part(R"([{"text":"a"}])", "SAFETY")),
       "the request was refused: Gemini stopped the answer (SAFETY)", 0},
      {"other", chunk(part(R"([{"text":"a"}])", "OTHER")), "Gemini stopped the answer (OTHER)", 0},
      {"block wins",
       chunk(part("[]", "STOP"), R"(,"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"})"),
       "the request was refused: Gemini blocked the prompt (PROHIBITED_CONTENT)", 0},
      {"no finish", chunk(part(R"([{"text":"a"}])")),
       "the connection closed before the answer was finished", 0},
      {"max tokens", chunk(part(R"([{"text":"a"}])", "MAX_TOKENS")),
       "the answer reached the model's limit on its length and was cut off there", 0},
      {"malformed call", chunk(part("[]", "MALFORMED_FUNCTION_CALL")),
       "the model wrote a tool call that could not be read", 0},
      {"stream error",
       chunk(part("[]")) +
           "data: {\"error\":{\"code\":503,\"message\":\"busy\",\"status\":\"UNAVAILABLE\"}}\n\n",
       "UNAVAILABLE: busy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandin srv;
    srv.Push({200, {}, c.body});
    Seen s;
    auto r = wireFor("gemini", srv.URL())->Stream({}, ask("hi"), s.sink());
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    ASSERT_EQ(s.calls.size(), c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(s.calls[0].id, "f");
      EXPECT_EQ(s.calls[0].args, R"({"q":1})");
      EXPECT_EQ(s.calls[0].signature, "s");
    }
    ASSERT_EQ(s.usages.size(), 1u);
    EXPECT_EQ(s.usages[0].in, 3);
  }
}

// Refusals over HTTP become API failures the session sorts.
TEST(Post, RefusalsBecomeAPIFailures) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string text;
    bool busy, key, credit, model, context;
    int64_t wait;
  } cases[] = {
      {503,
       {},
       "<!DOCTYPE html><html><head><title>Service\n Unavailable</title></head></html>",
       "503 Service Unavailable: Service Unavailable",
       true,
       false,
       false,
       false,
       false,
       0},
      {429,
       {{"Retry-After", "30"}},
       R"({"error":{"message":"slow down"}})",
       "429 Too Many Requests: slow down",
       true,
       false,
       false,
       false,
       false,
       30},
      {429,
       {},
       R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})",
       "429 Too Many Requests: You exceeded your current quota",
       false,
       false,
       true,
       false,
       false,
       0},
      {401,
       {},
       R"({"error":{"message":"invalid x-api-key sk-ant-api03-abcdefgh"}})",
       "401 Unauthorized: invalid x-api-key [a key]",
       false,
       true,
       false,
       false,
       false,
       0},
      {400,
       {},
       R"([{"error":{"message":"API key not valid. Please pass a valid API key."}}])",
       "400 Bad Request: API key not valid. Please pass a valid API key.",
       false,
       true,
       false,
       false,
       false,
       0},
      {404,
       {},
       R"({"error":{"message":"model: claude-x"}})",
       "404 Not Found: model: claude-x",
       false,
       false,
       false,
       true,
       false,
       0},
      {400,
       {},
       R"({"error":{"message":"The model `x` does not exist"}})",
       "400 Bad Request: The model `x` does not exist",
       false,
       false,
       false,
       true,
       false,
       0},
      {400,
       {},
       R"({"error":{"message":"prompt is too long: 210000 tokens"}})",
       "400 Bad Request: prompt is too long: 210000 tokens",
       false,
       false,
       false,
       false,
       true,
       0},
      {501,
       {},
       "",
       "501 Not Implemented: no explanation given",
       false,
       false,
       false,
       false,
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HttpStandin srv;
    srv.Push({c.status, c.headers, c.body});
    Seen s;
    auto r = wireFor("openai", srv.URL())->Stream({}, ask("hi"), s.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::kAPI);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(busy(r.error()), c.busy);
    EXPECT_EQ(refusedKey(r.error()), c.key);
    EXPECT_EQ(outOfCredit(r.error()), c.credit);
    EXPECT_EQ(modelUnknown(r.error()), c.model);
    EXPECT_EQ(contextFull(r.error()), c.context);
    EXPECT_EQ(r.error().api.RetryAfter.count(), c.wait);
    EXPECT_TRUE(s.usages.empty()) << "a refused request sends no usage";
  }
}

// Transport failures keep their classes: nothing listening is unreachable,
// a stream cut part-way has dropped, a stop is a cancellation.
TEST(Post, TransportFailures) {
  // What the stand-in's last answer waits on outlives its thread.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Seen s;
  auto r =
      wireFor("openai", "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()))
          ->Stream({}, ask("hi"), s.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(unreachable(r.error())) << r.error().Text();
  EXPECT_FALSE(dropped(r.error()));
  EXPECT_EQ(proxyUnreached(r.error()), "");

  HttpStandin srv;
  srv.Push({.stream =
                [](const HttpStandin::Send& send) {
                  send("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n");
                },
            .cut = true});
  Seen part;
  r = wireFor("openai", srv.URL())->Stream({}, ask("hi"), part.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(dropped(r.error())) << r.error().Text();
  EXPECT_EQ(part.text, "par");
  EXPECT_EQ(part.usages.size(), 1u);

  std::stop_source stop;
  srv.Push({.stream = [&](const HttpStandin::Send& send) {
    send("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }});
  Seen cut;
  auto sink = cut.sink();
  r = wireFor("openai", srv.URL())->Stream(stop.get_token(), ask("hi"), [&](const Event& e) {
    sink(e);
    if (e.kind == EventKind::EventText) stop.request_stop();
  });
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(canceled(r.error())) << r.error().Text();
  EXPECT_EQ(cut.text, "a");
}

// The first piece of the answer reaches the caller while the server still
// holds back the rest.
TEST(Post, TextArrivesBeforeTheStreamEnds) {
  std::mutex mu;  // declared first: the stand-in's thread waits on them
  std::condition_variable cv;
  bool seen = false;
  HttpStandin srv;
  srv.Push({.stream = [&](const HttpStandin::Send& send) {
    send("data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n");
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen; });
    send(
        "data: {\"choices\":[{\"delta\":{\"content\":\" "
        "second\"},\"finish_reason\":\"stop\"}]}\n\n");
  }});
  bool first_alone = false;
  std::string text;
  auto r = wireFor("openai", srv.URL())->Stream({}, ask("hi"), [&](const Event& e) {
    if (e.kind != EventKind::EventText) return;
    text += e.text;
    if (text == "first") first_alone = true;
    std::lock_guard lock(mu);
    seen = true;
    cv.notify_all();
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(first_alone);
  EXPECT_EQ(text, "first second");
}

TEST(KeepToTheAddress, Table) {
  struct Case {
    std::string first, to;
    int made;
    std::string error;
  } cases[] = {
      {"http://h:1/a", "http://h:1/b", 1, ""},
      {"http://h:1/a", "https://H:1/b", 3, ""},
      {"http://h:1/a", "http://h:2/b", 1,
       "the endpoint redirected to h:2, which is not followed: the key would be sent there"},
      {"https://api.x.com/a", "http://api.x.com/b", 1,
       "the endpoint redirected from https to plain http, which is not followed: the key would "
       "be sent unencrypted"},
      {"http://h:1/a", "http://h:1/b", 10, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto st = keepToTheAddress(httpclient::Redirect{
        .status = 302, .first = c.first, .from = c.first, .to = c.to, .made = c.made});
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.to;
  }
  // Through a real chain: the eleventh request is never made.
  HttpStandin srv;
  srv.SetHandler([](const HttpStandin::Request&) {
    return HttpStandin::Response{307, {{"Location", "/again"}}, ""};
  });
  Seen s;
  auto r = wireFor("openai", srv.URL())->Stream({}, ask("hi"), s.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stopped after 10 redirects");
  EXPECT_EQ(srv.Count(), 10u);
}

TEST(RetryAfter, Table) {
  using namespace std::chrono;
  const auto now = sys_days(year(2026) / 1 / 1) + hours(12);
  struct Case {
    std::string header;
    int64_t want;
  } cases[] = {
      {"120", 120},
      {" 30 ", 30},
      {"0", 0},
      {"-5", 0},
      {"", 0},
      {"soon", 0},
      {"Thu, 01 Jan 2026 12:01:00 GMT", 60},
      {"Thu, 01 Jan 2026 11:00:00 GMT", 0},
      {"Thursday, 01-Jan-26 12:00:10 GMT", 10},
      {"Thu Jan  1 12:00:05 2026", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.header, now).count(), c.want) << c.header;
}

TEST(StreamFailure, Table) {
  struct Case {
    std::string message, type, status, code;
    bool none;
    Failure::Kind kind;
    int api_code;
    std::string text;
    bool busy;
  } cases[] = {
      {"", "", "", "", true, Failure::Kind::kPlain, 0, "", false},
      {"", "", "", "null", true, Failure::Kind::kPlain, 0, "", false},
      {"", "overloaded_error", "", "", false, Failure::Kind::kAPI, 529,
       "overloaded_error: overloaded_error", true},
      {"slow", "", "", R"("429")", false, Failure::Kind::kAPI, 429, "429 Too Many Requests: slow",
       true},
      {"tea", "", "", "418", false, Failure::Kind::kAPI, 418, "418 I'm a teapot: tea", false},
      {"odd", "", "", "600", false, Failure::Kind::kPlain, 0, "odd", false},
      {"word sk-abcdefgh", "weird", "", "", false, Failure::Kind::kPlain, 0, "word [a key]", false},
      {"", "", "", "", true, Failure::Kind::kPlain, 0, "", false},
      {"x", "", "RESOURCE_EXHAUSTED", "429", false, Failure::Kind::kAPI, 429,
       "RESOURCE_EXHAUSTED: x", true},
  };
  for (const auto& c : cases) {
    auto f = streamFailure(c.message, c.type, c.status, c.code);
    ASSERT_EQ(!f.has_value(), c.none) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->api.Code, c.api_code) << c.text;
    EXPECT_EQ(f->Text(), c.text);
    EXPECT_EQ(busy(*f), c.busy) << c.text;
  }
}

TEST(SSEReader, EventsLinesAndLimits) {
  std::vector<std::pair<std::string, std::string>> got;
  SSEReader r([&](std::string_view ev, std::string_view data) -> WireStatus {
    got.emplace_back(ev, data);
    return {};
  });
  // Fed a byte at a time: the same events as fed whole.
  const std::string stream =
      ": comment\nevent: one\ndata: a\ndata:b\r\n\nevent: nothing\n\nid: 3\ndata: last";
  for (char c : stream) ASSERT_TRUE(r.Feed(std::string_view(&c, 1)));
  ASSERT_TRUE(r.Finish());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"one", "a\nb"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"", "last"}));

  // A 7 MiB line is read; a 9 MiB line ends the stream.
  got.clear();
  SSEReader big([&](std::string_view, std::string_view data) -> WireStatus {
    got.emplace_back("", std::string(data.substr(0, 3)));
    return {};
  });
  // Fed in 64 KiB pieces, as the client hands them over.
  auto feed = [&](const std::string& text) -> WireStatus {
    for (size_t i = 0; i < text.size(); i += 65536) {
      if (auto st = big.Feed(std::string_view(text).substr(i, 65536)); !st) return st;
    }
    return {};
  };
  ASSERT_TRUE(feed("data: " + std::string(7 << 20, 'x') + "\n\n"));
  EXPECT_EQ(got.size(), 1u);
  WireStatus st = feed(std::string(9 << 20, 'y'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the stream sent a line of more than 8388608 bytes");

  // The handler's failure ends the reading.
  int calls = 0;
  SSEReader stops([&](std::string_view, std::string_view) -> WireStatus {
    ++calls;
    return std::unexpected(Failure::Plain(base::Error::New("enough")));
  });
  auto f = stops.Feed("data: 1\n\ndata: 2\n\n");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "enough");
  EXPECT_EQ(calls, 1);
}

TEST(CallBuffer, Done) {
  struct Case {
    std::string args, want, bad;
  } cases[] = {
      {R"( {"a":1} )", R"({"a":1})", ""},
      {"", "{}", ""},
      {R"({"a":)", "{}", R"({"a":)"},
  };
  for (const auto& c : cases) {
    ToolCall t = callBuffer{.id = "i", .name = "n", .args = c.args}.done();
    EXPECT_EQ(t.args, c.want);
    EXPECT_EQ(t.bad_args, c.bad);
    EXPECT_EQ(t.id, "i");
  }
}

TEST(Usage, AddSumsEveryCount) {
  Usage total;
  total.Add({.in = 10, .out = 2, .cache_read = 3, .cache_write = 4, .reasoning = 1});
  total.Add({.in = 5, .out = 1, .cache_read = 0, .cache_write = 1, .reasoning = 0});
  EXPECT_EQ(total, (Usage{.in = 15, .out = 3, .cache_read = 3, .cache_write = 5, .reasoning = 1}));
}

TEST(FailureTests, DroppedAndProxyAndCertificate) {
  EXPECT_TRUE(dropped(Failure::Plain(base::Error::New("read: GOAWAY received"))));
  EXPECT_FALSE(dropped(Failure::API(APIError{.Code = 500, .Status = "x", .Msg = "GOAWAY"})));
  auto proxy = Failure::Plain(base::Error::Wrap(
      "POST https://api.x.com: Couldn't connect",
      base::Error::Wrap("http://proxy.lan:3128", httpclient::kErrProxyUnreached)));
  EXPECT_EQ(proxyUnreached(proxy), "proxy.lan:3128");
  EXPECT_TRUE(unreachable(proxy));
  auto cert =
      Failure::Plain(base::Error::Wrap("SSL peer certificate", httpclient::kErrCertificate));
  EXPECT_TRUE(untrustedCertificate(cert));
  EXPECT_FALSE(untrustedCertificate(proxy));
  EXPECT_TRUE(contextFull(
      Failure::Plain(base::Error::New("the conversation has filled the model's context window"))));
}

}  // namespace
}  // namespace quillmoor::chat
