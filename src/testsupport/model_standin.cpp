/*
 * Answers one model request by choosing a canned reply and playing it back as server-sent events
 * in the vendor's own shape. ModelAnswer parses the body, scriptFor turns the last message into a
 * Script, and the request path decides which of the three stream writers gets it. The writers know
 * nothing of the prompt: they see a Script, a model name and a send callback, so a new kind of
 * reply starts in scriptFor. Nothing is kept between requests, so the same body on the same path
 * gives the same bytes.
 */
#include "testsupport/model_standin.h"

#include <string_view>

#include "base/json.h"

namespace quillmoor::testsupport {

namespace {

using base::Json;

// The stream writers test for kToolCall alone, to add the call and pick the finish reason.
// Reasoning is written whenever Script::reasoning is not empty, whatever the turn.
enum class Turn { kHello, kToolCall, kAfterTool, kThink, kLong };

// One vendor-neutral reply. The call and args defaults are filled in on every turn but count only
// on a kToolCall one. There args must be valid JSON text of at least 9 bytes, because two writers
// cut it at byte 9 and the Gemini one parses it.
struct Script {
  Turn turn = Turn::kHello;
  std::vector<std::string> text;
  std::string reasoning;
  std::string call = "read_file";  // the tool a kToolCall turn calls, and its arguments
  std::string args = R"({"path":"README.md"})";
};

// A data line of server-sent events ends at a line break, so the payload has to stay on one line.
// scriptFor also builds command arguments with this.
std::string compact(const Json& j) {
  return base::Marshal(j, {.indent = "", .escape_html = false});
}

// The text of the last message and whether it answers a tool call, in any
// of the three request shapes.
Script scriptFor(const Json& body) {
  // Stays empty when the last message holds no text, which is how a bare tool result is told from
  // one sent along with a new prompt.
  std::string last;
  bool tool_result = false;
  if (const Json* msgs = base::Find(body, "messages");
      msgs != nullptr && msgs->is_array() && !msgs->empty()) {
    const Json& m = msgs->back();
    // The key is checked first because reading a missing key of a const Json through [] is
    // undefined. Both arms yield a temporary, whose life the reference extends to the end of the
    // block.
    const Json& content = m.contains("content") ? m["content"] : Json();
    if (m.value("role", "") == "tool") {
      // The string content of a tool message is not copied to last, so tool output that happens to
      // say "use a tool" does not set off another call.
      tool_result = true;
    } else if (content.is_string()) {
      last = content.get<std::string>();
    }
    if (content.is_array()) {
      for (const auto& b : content) {
        if (b.value("type", "") == "tool_result") tool_result = true;
        // A later text block replaces an earlier one, so the last text in the message picks the
        // script.
        if (b.value("type", "") == "text") last = b.value("text", "");
      }
    }
  } else if (const Json* contents = base::Find(body, "contents");
             contents != nullptr && contents->is_array() && !contents->empty()) {
    for (const auto& p : contents->back().value("parts", Json::array())) {
      if (p.contains("functionResponse")) tool_result = true;
      if (p.contains("text")) last = p["text"].get<std::string>();
    }
  }
  Script s;
  // The tests run in a fixed order and the first match wins: "think, then use a tool" gives the
  // tool call and no reasoning. Text sent next to a tool result counts as a new prompt, hence the
  // check that last is empty.
  if (tool_result && last.empty()) {
    s.turn = Turn::kAfterTool;
    s.text = {"done: ", "tool ran"};
  } else if (last.find("use a tool") != std::string::npos) {
    s.turn = Turn::kToolCall;
    s.text = {"reading it"};
  } else if (const size_t at = last.find("run a command"); at != std::string::npos) {
    s.turn = Turn::kToolCall;
    s.text = {"running it"};
    s.call = "run_command";
    // "run a command: X" names the command; without one it is an echo.
    constexpr std::string_view kNamed = "run a command: ";
    // For "please run a command: ls", at is 7 and kNamed is 15 long, so the command is the text
    // from 22 on, "ls". When the prompt stops right after "command", compare sees a shorter run,
    // finds it unequal and the echo is used.
    const bool named = last.compare(at, kNamed.size(), kNamed) == 0;
    // Building the object through compact escapes quotes and backslashes in the command, which
    // pasting it into a literal would not.
    s.args = named ? compact(Json{{"command", last.substr(at + kNamed.size())}})
                   : R"({"command":"echo from the tool"})";
  } else if (last.find("long answer") != std::string::npos) {
    s.turn = Turn::kLong;
    for (int i = 1; i <= 200; ++i) s.text.push_back("line " + std::to_string(i) + "\n");
  } else {
    s.turn = last.find("think") != std::string::npos ? Turn::kThink : Turn::kHello;
    if (s.turn == Turn::kThink) s.reasoning = "let me see";
    s.text = {"hello", " from", " fake"};
  }
  return s;
}

// An empty name leaves out the event line, as the OpenAI format needs. The blank line at the end
// is what makes a client dispatch the event, and the whole event goes out in a single send.
void sseEvent(const HttpStandin::Send& send, std::string_view name, const Json& data) {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  out += "data: " + compact(data) + "\n\n";
  send(out);
}

void anthropicStream(const Script& s, const std::string& model, const HttpStandin::Send& send) {
  sseEvent(send, "message_start",
           Json{{"type", "message_start"},
                {"message",
                 {{"id", "msg_standin"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage",
                   {{"input_tokens", 12},
                    {"cache_creation_input_tokens", 2},
                    {"cache_read_input_tokens", 3},
                    {"output_tokens", 1}}}}}});
  // Numbers the content blocks in the order they open. A thinking turn has thinking at 0 and text
  // at 1; a tool turn has text at 0 and the call at 1.
  int index = 0;
  if (!s.reasoning.empty()) {
    sseEvent(send, "content_block_start",
             Json{{"type", "content_block_start"},
                  {"index", index},
                  {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
    sseEvent(send, "content_block_delta",
             Json{{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "thinking_delta"}, {"thinking", s.reasoning}}}});
    // The signature comes as a delta of its own after the thinking text and before the block
    // stops, so a client has to collect it separately from the text.
    sseEvent(send, "content_block_delta",
             Json{{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "signature_delta"}, {"signature", "c2lnbmVk"}}}});
    sseEvent(send, "content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  sseEvent(send, "content_block_start",
           Json{{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "text"}, {"text", ""}}}});
  // Sent inside an open block so that a client is seen to skip pings without losing its place.
  sseEvent(send, "ping", Json{{"type", "ping"}});
  for (const auto& piece : s.text) {
    sseEvent(send, "content_block_delta",
             Json{{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  }
  sseEvent(send, "content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
  if (s.turn == Turn::kToolCall) {
    ++index;
    sseEvent(send, "content_block_start",
             Json{{"type", "content_block_start"},
                  {"index", index},
                  {"content_block",
                   {{"type", "tool_use"},
                    {"id", "toolu_standin1"},
                    {"name", s.call},
                    {"input", Json::object()}}}});
    // Cutting at byte 9 leaves halves that are not JSON by themselves: {"path":" and then
    // README.md"}. A client must join them before parsing. The views point into s.args, which
    // outlives the loop.
    for (std::string_view part :
         {std::string_view(s.args).substr(0, 9), std::string_view(s.args).substr(9)}) {
      sseEvent(send, "content_block_delta",
               Json{{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
    }
    sseEvent(send, "content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
  }
  // This output count is the running total for the message, so it replaces the 1 from
  // message_start: the answer is 7 tokens, not 8.
  sseEvent(send, "message_delta",
           Json{{"type", "message_delta"},
                {"delta",
                 {{"stop_reason", s.turn == Turn::kToolCall ? "tool_use" : "end_turn"},
                  {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 7}}}});
  sseEvent(send, "message_stop", Json{{"type", "message_stop"}});
}

// finish is a Json so that it can be null on the chunks before the end and a string on the closing
// one.
Json openaiChunk(const std::string& model, Json delta, const Json& finish) {
  return Json{{"id", "chatcmpl-standin"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"logprobs", nullptr},
                                            {"finish_reason", finish}}})}};
}

void openaiStream(const Script& s, const std::string& model, bool usage,
                  const HttpStandin::Send& send) {
  sseEvent(send, "", openaiChunk(model, Json{{"role", "assistant"}, {"content", ""}}, nullptr));
  if (!s.reasoning.empty()) {
    sseEvent(send, "", openaiChunk(model, Json{{"reasoning_content", s.reasoning}}, nullptr));
  }
  for (const auto& piece : s.text) {
    sseEvent(send, "", openaiChunk(model, Json{{"content", piece}}, nullptr));
  }
  if (s.turn == Turn::kToolCall) {
    // The first chunk of the call brings the id and name with empty arguments. Those after it
    // carry just index 0 and a piece of the arguments, so a client has to match them by index.
    sseEvent(send, "",
             openaiChunk(
                 model,
                 Json{{"tool_calls",
                       Json::array({Json{{"index", 0},
                                         {"id", "call_standin1"},
                                         {"type", "function"},
                                         {"function", {{"name", s.call}, {"arguments", ""}}}}})}},
                 nullptr));
    for (std::string_view part :
         {std::string_view(s.args).substr(0, 9), std::string_view(s.args).substr(9)}) {
      sseEvent(send, "",
               openaiChunk(
                   model,
                   Json{{"tool_calls",
                         Json::array({Json{{"index", 0}, {"function", {{"arguments", part}}}}})}},
                   nullptr));
    }
  }
  // The finish reason travels alone with an empty delta, after all content.
  sseEvent(send, "",
           openaiChunk(model, Json::object(), s.turn == Turn::kToolCall ? "tool_calls" : "stop"));
  // The usage chunk has an empty choices array, so a client that reads choices[0] unchecked would
  // trip here. Its total is 12 + 7 = 19; the 2 reasoning tokens are part of the 7.
  if (usage) {
    Json u{{"id", "chatcmpl-standin"},
           {"object", "chat.completion.chunk"},
           {"created", 1700000000},
           {"model", model},
           {"choices", Json::array()},
           {"usage",
            {{"prompt_tokens", 12},
             {"completion_tokens", 7},
             {"total_tokens", 19},
             {"prompt_tokens_details", {{"cached_tokens", 3}}},
             {"completion_tokens_details", {{"reasoning_tokens", 2}}}}}};
    sseEvent(send, "", u);
  }
  // Written directly because the marker is not JSON: sseEvent would marshal it as a quoted string.
  send("data: [DONE]\n\n");
}

void geminiStream(const Script& s, const std::string& model, const HttpStandin::Send& send) {
  // Only the chunk marked last gets a finishReason. Its total is 12 prompt + 5 answer + 2 thought
  // tokens = 19.
  auto chunk = [&](Json parts, bool last) {
    Json cand{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
    if (last) cand["finishReason"] = "STOP";
    Json c{{"candidates", Json::array({cand})},
           {"usageMetadata",
            {{"promptTokenCount", 12},
             {"candidatesTokenCount", last ? 5 : 1},
             {"totalTokenCount", last ? 19 : 13},
             {"cachedContentTokenCount", 3},
             {"thoughtsTokenCount", 2}}},
           {"modelVersion", model},
           {"responseId", "standin"}};
    // Gemini ends its events with carriage returns too.
    send("data: " + compact(c) + "\r\n\r\n");
  };
  if (!s.reasoning.empty())
    chunk(Json::array({Json{{"text", s.reasoning}, {"thought", true}}}), false);
  for (size_t i = 0; i < s.text.size(); ++i) {
    // On a tool turn the call still follows, so no text piece is last and the stream carries one
    // STOP.
    const bool last = i + 1 == s.text.size() && s.turn != Turn::kToolCall;
    chunk(Json::array({Json{{"text", s.text[i]}}}), last);
  }
  if (s.turn == Turn::kToolCall) {
    // Unlike the other two formats, args goes out whole and as an object, hence the parse. The
    // finish reason is STOP here too, so a client learns of the call from the part itself.
    chunk(Json::array(
              {Json{{"functionCall", {{"name", s.call}, {"args", base::Parse(s.args).value()}}},
                    {"thoughtSignature", "c2lnbmVk"}}}),
          true);
  }
}

}  // namespace

// A body that is not a JSON object gets a 400 before the path is looked at; an unknown path gets a
// 404.
HttpStandin::Response ModelAnswer(const HttpStandin::Request& req) {
  auto parsed = base::Parse(req.body);
  if (!parsed || !parsed->is_object()) {
    return HttpStandin::Response{
        400,
        {{"Content-Type", "application/json"}},
        R"({"error":{"type":"invalid_request_error","message":"the body is not JSON"}})"};
  }
  const Json body = std::move(*parsed);
  const Script s = scriptFor(body);
  const std::string target = req.target;
  HttpStandin::Response r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // A prefix test, so a query string after the path does not matter.
  if (target.starts_with("/v1/messages")) {
    const std::string model = body.value("model", "");
    // The lambda copies what it needs because it is run from the returned Response, after the
    // locals here are gone.
    r.stream = [s, model](const HttpStandin::Send& send) { anthropicStream(s, model, send); };
    return r;
  }
  if (target.find("/chat/completions") != std::string::npos) {
    const std::string model = body.value("model", "");
    // The presence of stream_options is enough; its contents are not read.
    const bool usage = body.contains("stream_options");
    r.stream = [s, model, usage](const HttpStandin::Send& send) {
      openaiStream(s, model, usage, send);
    };
    return r;
  }
  if (auto at = target.find(":streamGenerateContent"); at != std::string::npos) {
    std::string model = target.substr(0, at);
    // "/v1beta/models/m1:streamGenerateContent?alt=sse" is cut at the colon and then after the
    // last slash, leaving "m1". With no slash, rfind gives npos, adding 1 wraps to 0, and the
    // whole string stays.
    model = model.substr(model.rfind('/') + 1);
    r.stream = [s, model](const HttpStandin::Send& send) { geminiStream(s, model, send); };
    return r;
  }
  return HttpStandin::Response{
      404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no such route"}})"};
}

ModelStandin::ModelStandin() { srv_.SetHandler(ModelAnswer); }

}  // namespace quillmoor::testsupport
