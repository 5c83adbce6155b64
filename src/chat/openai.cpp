// The OpenAI chat completions wire, for the vendor's API and the many
// servers that copy it. Those servers differ in what they accept, so a
// refused request is sent again without the usage option, then without
// tools, and a server that takes no tools is remembered for the wire's life.

#include <map>

#include "base/text.h"
#include "chat/wire_impl.h"

namespace quillmoor::chat {

namespace {

using base::Json;

// The system prompt goes first, then the conversation in its own order. Empty text leaves the
// "content" field out instead of sending an empty string, as in an assistant turn made only of
// calls. A tool result carries the id of the call it answers, and any role other than tool or
// assistant is sent as "user".
Json openaiMessages(const Request& req) {
  Json out = Json::array();
  if (!req.system.empty()) out.push_back(Json{{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) {
    if (m.role == kRoleTool) {
      Json j{{"role", "tool"}};
      if (!m.text.empty()) j["content"] = m.text;
      if (!m.call.id.empty()) j["tool_call_id"] = m.call.id;
      out.push_back(std::move(j));
    } else if (m.role == kRoleAssistant) {
      Json j{{"role", "assistant"}};
      if (!m.text.empty()) j["content"] = m.text;
      if (!m.calls.empty()) {
        Json calls = Json::array();
        for (const auto& c : m.calls) {
          calls.push_back(
              Json{{"id", c.id},
                   {"type", "function"},
                   {"function", {{"name", c.name}, {"arguments", argsOrEmpty(c.args)}}}});
        }
        j["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(j));
    } else {
      Json j{{"role", "user"}};
      if (!m.text.empty()) j["content"] = m.text;
      out.push_back(std::move(j));
    }
  }
  return out;
}

// The two flags let Stream repeat a refused request with less in it. An empty tool list leaves
// "tools" out altogether, and a max_tokens of 0 or less sends no limit. "stream" is set in every
// case because the answer is read as server-sent events.
std::string openaiBody(const Request& req, bool with_tools, bool with_options) {
  Json body{{"model", req.model}, {"messages", openaiMessages(req)}};
  if (with_tools && !req.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.tools) {
      Schema s = t->Describe();
      Json f{{"name", t->Name()}};
      if (!s.Description.empty()) f["description"] = s.Description;
      f["parameters"] = rawJSON(toolParams(s));
      tools.push_back(Json{{"type", "function"}, {"function", std::move(f)}});
    }
    body["tools"] = std::move(tools);
  }
  if (req.max_tokens > 0) body["max_completion_tokens"] = req.max_tokens;
  body["stream"] = true;
  if (with_options) body["stream_options"] = Json{{"include_usage", true}};
  return base::Marshal(body, {.indent = "", .escape_html = false});
}

// What one attempt has gathered so far. by_index maps the server's call number to the position in
// calls of the latest call under that number; calls itself keeps the order in which calls first
// appeared.
struct openaiAnswer {
  Usage usage;
  std::string finish;
  bool done = false;
  std::vector<callBuffer> calls;
  std::map<int64_t, size_t> by_index;
};

// Joins the fragments of a streamed tool call. Pieces at index 0 with id "a" and arguments {"x"
// and then :1} without an id build {"x":1}. A later piece at index 0 with id "b" opens a second
// call and moves index 0 to it, so pieces without an id that follow go to "b".
void addPiece(openaiAnswer& st, const Json& piece) {
  const int64_t index = jint(piece, "index");
  const std::string id = jstr(piece, "id");
  auto it = st.by_index.find(index);
  // Servers that number every call 0 are told apart by their ids.
  if (it == st.by_index.end() ||
      (!id.empty() && !st.calls[it->second].id.empty() && st.calls[it->second].id != id)) {
    st.calls.emplace_back();
    st.by_index[index] = st.calls.size() - 1;
    it = st.by_index.find(index);
  }
  // Taken only after the possible emplace_back above, which may move the vector's elements and
  // leave an earlier reference dangling.
  callBuffer& c = st.calls[it->second];
  if (!id.empty()) c.id = id;
  const Json& f = jget(piece, "function");
  if (std::string name = jstr(f, "name"); !name.empty()) c.name = name;
  // Arguments arrive in fragments and are appended, whereas an id or name replaces the one before.
  c.args += jstr(f, "arguments");
}

// Handles the data of one event: text and reasoning go to the sink at once, while usage, finish
// reason and call pieces are kept in st for Stream to judge at the end.
WireStatus openaiData(openaiAnswer& st, const EventSink& sink, std::string_view data) {
  // The end marker is not JSON, so it has to be caught before parsing.
  if (base::TrimSpace(data) == "[DONE]") {
    st.done = true;
    return {};
  }
  auto parsed = base::Parse(data);
  if (!parsed || !parsed->is_object()) {
    if (auto f = unreadChunk(data)) return std::unexpected(std::move(*f));
    return {};
  }
  const Json& chunk = *parsed;
  if (auto f = chunkError(chunk)) return std::unexpected(std::move(*f));
  const Json& u = jget(chunk, "usage");
  const int64_t prompt = jint(u, "prompt_tokens");
  const int64_t completion = jint(u, "completion_tokens");
  // Counts replace the earlier ones rather than adding to them, and a chunk without counts leaves
  // the stored ones alone.
  if (prompt > 0 || completion > 0) {
    st.usage = Usage{.in = prompt,
                     .out = completion,
                     .cache_read = jint(jget(u, "prompt_tokens_details"), "cached_tokens"),
                     .reasoning = jint(jget(u, "completion_tokens_details"), "reasoning_tokens")};
  }
  const Json& choices = jget(chunk, "choices");
  // Usage is stored before this return, so a chunk that carries counts but no choices still
  // counts.
  if (!choices.is_array()) return {};
  for (const auto& choice : choices) {
    if (std::string r = jstr(choice, "finish_reason"); !r.empty()) st.finish = r;
    const Json& delta = jget(choice, "delta");
    if (std::string text = jstr(delta, "content"); !text.empty()) {
      sink(Event{.kind = EventKind::EventText, .text = std::move(text)});
    }
    // Servers use either field name; the second is read only when the first is empty, so reasoning
    // sent under both is not shown twice.
    std::string reasoning = jstr(delta, "reasoning_content");
    if (reasoning.empty()) reasoning = jstr(delta, "reasoning");
    if (!reasoning.empty())
      sink(Event{.kind = EventKind::EventReasoning, .text = std::move(reasoning)});
    const Json& pieces = jget(delta, "tool_calls");
    if (pieces.is_array()) {
      for (const auto& p : pieces) addPiece(st, p);
    }
  }
  return {};
}

// True only for a 400 from the API before any answer was accepted, whose message contains one of
// the phrases. The message is lower-cased first, so the phrases must be given in lower case.
// Success is tested first because r.error() may be read only on failure.
bool refusedFor(const WireStatus& r, bool accepted, std::initializer_list<std::string_view> says) {
  if (r || accepted || r.error().kind != Failure::Kind::kAPI || r.error().api.Code != 400) {
    return false;
  }
  const std::string m = base::ToLowerASCII(r.error().api.Msg);
  for (std::string_view s : says) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

class openaiWire : public Wire {
 public:
  openaiWire(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}

  std::string_view Name() const override { return "openai"; }

  base::Result<std::vector<std::string>> ListModels(
      std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
    ModelLister l(ModelLister::Kind::kOpenAI, base_, key_);
    return l.ListModels(std::move(stop), deadline);
  }

  // Sends at most three requests: the full one, one without stream_options, and one without tools.
  // Once an answer is accepted, every way out reports usage, failures included.
  WireStatus Stream(std::stop_token stop, const Request& req, const EventSink& sink) override {
    const std::string url =
        joinEndpoint(base_, vendorBase("openai"), "v1", "/chat/completions", VersionTest::kAnyPath);
    httpclient::Headers headers;
    if (!key_.empty()) headers.emplace_back("Authorization", "Bearer " + key_);
    bool with_options = true;
    openaiAnswer st;
    // Shared by all attempts: once it is set, refusedFor returns false, so an answer that has
    // begun is never requested again.
    bool accepted = false;
    auto send = [&] {
      // Each attempt starts from an empty answer, so nothing left by a refused one mixes into the
      // next.
      st = openaiAnswer{};
      SSEReader reader(
          [&](std::string_view, std::string_view data) { return openaiData(st, sink, data); });
      return post(stop, url, headers, openaiBody(req, !no_tools_, with_options), reader, accepted);
    };
    WireStatus r = send();
    // with_options is local, so the next Stream tries the usage option again, while no_tools_
    // lasts. Within this call it stays off for the retry without tools too.
    if (refusedFor(r, accepted, {"stream_options"})) {
      with_options = false;
      r = send();
    }
    if (!req.tools.empty() && !no_tools_ &&
        refusedFor(r, accepted, {"does not support tools", "tools are not supported"})) {
      // Must be set before send(), which reads it when building the body.
      no_tools_ = true;
      sink(Event{.kind = EventKind::EventNotice,
                 .text = "this model does not take tools, so it is answering without them"});
      r = send();
    }
    if (!accepted) return r;

    auto usage = [&] { sink(Event{.kind = EventKind::EventUsage, .usage = st.usage}); };
    if (!r) {
      usage();
      return r;
    }
    // Either a finish reason or the [DONE] marker is enough to show that the answer ended.
    if (st.finish.empty() && !st.done) {
      usage();
      return std::unexpected(
          Failure::Plain(base::Error::New("the connection closed before the answer was finished")));
    }
    // Checked before the calls are reported, because a call cut off at the limit may hold only
    // half its arguments.
    if (st.finish == "length") {
      usage();
      return std::unexpected(Failure::CutOff(
          "the answer reached the model's limit on its length and was cut off there"));
    }
    if (st.finish == "content_filter") {
      usage();
      return std::unexpected(Failure::Refusal("the endpoint's content filter stopped the answer"));
    }
    // Calls reach the sink only once the whole answer has ended well, in the order they first
    // appeared; one that never got a name is dropped.
    for (const auto& c : st.calls) {
      if (c.name.empty()) continue;
      sink(Event{.kind = EventKind::EventCall, .call = c.done()});
    }
    usage();
    return {};
  }

 private:
  std::string base_;
  std::string key_;
  bool no_tools_ = false;
};

}  // namespace

std::unique_ptr<Wire> newOpenAIWire(std::string base, std::string key) {
  return std::make_unique<openaiWire>(std::move(base), std::move(key));
}

}  // namespace quillmoor::chat
