// The Anthropic Messages wire: the default, the only one that sends
// reasoning back (signed thinking blocks) and marks the prompt for caching.

#include <map>

#include "base/text.h"
#include "chat/wire_impl.h"

namespace quillmoor::chat {

namespace {

constexpr int64_t kDefaultMaxTokens = 32000;

using base::Json;

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

Json textBlock(const std::string& text) {
  Json b{{"type", "text"}};
  if (!text.empty()) b["text"] = text;
  return b;
}

// Builds the messages array, merging neighbours of the same role into one turn. Tool results go in
// as user blocks, so two tool results followed by a user text become one user turn with three
// blocks. An assistant message without thinking, text or calls adds nothing.
Json anthropicMessages(const std::vector<Message>& msgs) {
  Json out = Json::array();
  auto addTo = [&](std::string_view role, Json block) {
    if (out.empty() || out.back()["role"] != role) {
      out.push_back(Json{{"role", role}, {"content", Json::array()}});
    }
    out.back()["content"].push_back(std::move(block));
  };
  for (const auto& m : msgs) {
    if (m.role == kRoleAssistant) {
      std::vector<Json> blocks;
      // Thinking goes before the text and the calls, and its signature is sent back unchanged,
      // because the API checks it against the block.
      for (const auto& t : m.thinking) {
        if (!t.redacted.empty()) {
          blocks.push_back(Json{{"type", "redacted_thinking"}, {"data", t.redacted}});
        } else {
          Json b{{"type", "thinking"}, {"thinking", t.text}};
          if (!t.signature.empty()) b["signature"] = t.signature;
          blocks.push_back(std::move(b));
        }
      }
      if (!m.text.empty()) blocks.push_back(textBlock(m.text));
      for (const auto& c : m.calls) {
        Json b{{"type", "tool_use"}};
        if (!c.id.empty()) b["id"] = c.id;
        if (!c.name.empty()) b["name"] = c.name;
        // The arguments are kept as JSON text and go in through rawJSON, because the API takes
        // input as an object, not as a string.
        b["input"] = rawJSON(argsOrEmpty(c.args));
        blocks.push_back(std::move(b));
      }
      for (auto& b : blocks) addTo(kRoleAssistant, std::move(b));
    } else if (m.role == kRoleTool) {
      Json b{{"type", "tool_result"}};
      if (!m.call.id.empty()) b["tool_use_id"] = m.call.id;
      if (!m.text.empty()) b["content"] = m.text;
      addTo(kRoleUser, std::move(b));
    } else {
      addTo(kRoleUser, textBlock(m.text));
    }
  }
  return out;
}

std::string anthropicBody(const Request& req, int64_t max_tokens) {
  Json body{{"model", req.model}, {"max_tokens", max_tokens}};
  if (!req.system.empty()) {
    body["system"] =
        Json::array({Json{{"type", "text"}, {"text", req.system}, {"cache_control", ephemeral()}}});
  }
  Json msgs = anthropicMessages(req.messages);
  // Marks the last block of the last message, so that a later request with the same beginning can
  // read it from the cache. The system block carries its own mark. Without messages there is no
  // block to mark.
  if (!msgs.empty() && !msgs.back()["content"].empty()) {
    msgs.back()["content"].back()["cache_control"] = ephemeral();
  }
  body["messages"] = std::move(msgs);
  if (!req.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.tools) {
      Schema s = t->Describe();
      Json d{{"name", t->Name()}};
      if (!s.Description.empty()) d["description"] = s.Description;
      d["input_schema"] = rawJSON(toolParams(s));
      tools.push_back(std::move(d));
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = true;
  return base::Marshal(body, {.indent = "", .escape_html = false});
}

// The ceiling a refusal of max_tokens names, as in "max_tokens: 32000 > 8192";
// 0 when it names none.
int64_t loweredCeiling(std::string_view msg) {
  constexpr std::string_view kKey = "max_tokens: ";
  // In "max_tokens: 32000 > 8192", i stops after 32000, steps over " > " and 8192 is read. A
  // mention without digits or without " > " is passed over and the search goes on, so it does not
  // hide a later one that names the ceiling.
  for (size_t at = msg.find(kKey); at != std::string_view::npos; at = msg.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    size_t from = i;
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') ++i;
    if (i == from || msg.substr(i, 3) != " > ") continue;
    i += 3;
    from = i;
    int64_t n = 0;
    // The bound keeps n from overflowing: n is below 2^40 whenever a digit is added, so it stays
    // under about 1.1e13.
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9' && n < (int64_t{1} << 40)) {
      n = n * 10 + (msg[i++] - '0');
    }
    if (i > from && n > 0) return n;
  }
  return 0;
}

// What one streamed answer has gathered.
struct anthropicAnswer {
  int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
  // Keyed by content block index, since a delta names its block only by that. The ordered map also
  // returns the blocks in the order of the answer.
  std::map<int64_t, Thinking> thinking;
  std::map<int64_t, callBuffer> calls;
  std::string stop_reason;
  bool stopped = false;

  Usage usage() const {
    // The API's input_tokens leaves out cached tokens, so all three are added: 10 fresh, 900 read
    // and 90 written give 1000.
    return Usage{.in = input + cache_read + cache_creation,
                 .out = output,
                 .cache_read = cache_read,
                 .cache_write = cache_creation};
  }
};

// Applies one stream event to st and passes text and reasoning to the sink as they arrive. Calls
// are only gathered here, because their arguments come in fragments that need not parse on their
// own. Data that is not a JSON object, and event types not named below, are skipped without an
// error.
WireStatus anthropicEvent(anthropicAnswer& st, const EventSink& sink, std::string_view data) {
  auto parsed = base::Parse(data);
  if (!parsed || !parsed->is_object()) return {};
  const Json& ev = *parsed;
  const std::string type = jstr(ev, "type");
  const int64_t index = jint(ev, "index");
  if (type == "message_start") {
    const Json& u = jget(jget(ev, "message"), "usage");
    st.input = jint(u, "input_tokens");
    st.output = jint(u, "output_tokens");
    st.cache_read = jint(u, "cache_read_input_tokens");
    st.cache_creation = jint(u, "cache_creation_input_tokens");
  } else if (type == "content_block_start") {
    const Json& b = jget(ev, "content_block");
    const std::string kind = jstr(b, "type");
    if (kind == "thinking") {
      st.thinking[index] = Thinking{.text = jstr(b, "thinking"), .signature = jstr(b, "signature")};
      sink(Event{.kind = EventKind::EventReasoning});
    } else if (kind == "redacted_thinking") {
      st.thinking[index] = Thinking{.redacted = jstr(b, "data")};
      sink(Event{.kind = EventKind::EventReasoning});
    } else if (kind == "tool_use") {
      st.calls[index] = callBuffer{.id = jstr(b, "id"), .name = jstr(b, "name")};
    }
  } else if (type == "content_block_delta") {
    const Json& d = jget(ev, "delta");
    const std::string kind = jstr(d, "type");
    if (kind == "text_delta") {
      sink(Event{.kind = EventKind::EventText, .text = jstr(d, "text")});
    } else if (kind == "thinking_delta") {
      std::string piece = jstr(d, "thinking");
      // A delta whose index has no thinking block is not stored, though its text still reaches the
      // sink.
      if (auto it = st.thinking.find(index); it != st.thinking.end()) it->second.text += piece;
      sink(Event{.kind = EventKind::EventReasoning, .text = std::move(piece)});
    } else if (kind == "signature_delta") {
      if (auto it = st.thinking.find(index); it != st.thinking.end()) {
        it->second.signature += jstr(d, "signature");
      }
    } else if (kind == "input_json_delta") {
      if (auto it = st.calls.find(index); it != st.calls.end()) {
        it->second.args += jstr(d, "partial_json");
      }
    }
  } else if (type == "message_delta") {
    if (std::string r = jstr(jget(ev, "delta"), "stop_reason"); !r.empty()) st.stop_reason = r;
    const Json& u = jget(ev, "usage");
    // These counts are running totals, so they replace the earlier ones instead of adding to them.
    // A missing or zero count keeps what is there: 50 input tokens from message_start stay 50 when
    // this event names none.
    auto replace = [&](int64_t& kept, std::string_view key) {
      if (int64_t n = jint(u, key); n > 0) kept = n;
    };
    replace(st.input, "input_tokens");
    replace(st.output, "output_tokens");
    replace(st.cache_read, "cache_read_input_tokens");
    replace(st.cache_creation, "cache_creation_input_tokens");
  } else if (type == "message_stop") {
    st.stopped = true;
  } else if (type == "error") {
    const Json& e = jget(ev, "error");
    const std::string etype = jstr(e, "type");
    std::string msg = jstr(e, "message");
    if (msg.empty()) msg = etype;
    if (msg.empty()) msg = "the stream reported an error";
    // A type with a code becomes an API failure that keeps code and type. Code 0 or an empty type
    // gives a plain failure with the message alone.
    if (int code = streamErrorCode(etype); code != 0 && !etype.empty()) {
      return std::unexpected(Failure::API(APIError{.Code = code, .Status = etype, .Msg = msg}));
    }
    return std::unexpected(Failure::Plain(base::Error::New(maskKeys(msg))));
  }
  return {};
}

class anthropicWire : public Wire {
 public:
  anthropicWire(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}

  std::string_view Name() const override { return "anthropic"; }

  base::Result<std::vector<std::string>> ListModels(
      std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
    ModelLister l(ModelLister::Kind::kAnthropic, base_, key_);
    return l.ListModels(std::move(stop), deadline);
  }

  // Sends the request, at most twice, and reports how it ended. Text and reasoning reach the sink
  // while the stream runs; finished thinking blocks, then calls, then usage follow after it. A
  // request that was not accepted reports no usage.
  WireStatus Stream(std::stop_token stop, const Request& req, const EventSink& sink) override {
    if (req.model.empty()) {
      return std::unexpected(
          Failure::Plain(base::Error::New("the Anthropic API needs a model named: choose one "
                                          "with /model, for example /model claude-sonnet-5")));
    }
    const std::string url =
        joinEndpoint(base_, vendorBase("anthropic"), "v1", "/messages", VersionTest::kLastSegment);
    httpclient::Headers headers{{"anthropic-version", "2023-06-01"}};
    if (!key_.empty()) headers.emplace_back("x-api-key", key_);

    int64_t max_tokens = req.max_tokens > 0 ? req.max_tokens : kDefaultMaxTokens;
    anthropicAnswer st;
    bool accepted = false;
    // Each try starts with an empty answer. max_tokens is captured by reference, so a second try
    // sends the lowered value.
    auto send = [&] {
      st = anthropicAnswer{};
      SSEReader reader(
          [&](std::string_view, std::string_view data) { return anthropicEvent(st, sink, data); });
      return post(stop, url, headers, anthropicBody(req, max_tokens), reader, accepted);
    };
    WireStatus r = send();
    // Tries again only when the limit was the default; one set by the caller is not changed. An
    // accepted answer may already have sent text to the sink, and a second try would repeat it. A
    // 400 saying "max_tokens: 32000 > 8192" leads to one more try with 8192.
    if (!r && !accepted && req.max_tokens <= 0 && r.error().kind == Failure::Kind::kAPI &&
        r.error().api.Code == 400) {
      if (int64_t ceiling = loweredCeiling(r.error().api.Msg); ceiling > 0) {
        max_tokens = ceiling;
        r = send();
      }
    }
    if (!accepted) return r;

    // The stream failed after it was accepted, so thinking and calls may be half gathered and are
    // dropped. The tokens counted so far are still reported.
    if (!r) {
      sink(Event{.kind = EventKind::EventUsage, .usage = st.usage()});
      return r;
    }
    std::optional<Failure> failed;
    if (!st.stopped) {
      failed =
          Failure::Plain(base::Error::New("the connection closed before the answer was finished"));
    } else if (st.stop_reason == "max_tokens") {
      failed = Failure::CutOff(fmt::format(
          "the answer reached its limit of {} tokens and was cut off there", max_tokens));
    } else if (st.stop_reason == "refusal") {
      failed = Failure::Refusal("the model declined to go on with this");
    } else if (st.stop_reason == "model_context_window_exceeded") {
      failed = Failure::Plain(
          base::Error::New("the conversation has filled the model's context window"));
    }
    for (const auto& [index, t] : st.thinking) {
      // In a failed answer a block without a signature may be incomplete, so only signed and
      // redacted blocks are passed on.
      if (failed && t.signature.empty() && t.redacted.empty()) continue;
      sink(Event{.kind = EventKind::EventThinking, .thinking = t});
    }
    // An answer that was cut off can hold half of a call's arguments, so after a failure no call
    // is passed on to be run.
    if (!failed) {
      for (const auto& [index, c] : st.calls) {
        sink(Event{.kind = EventKind::EventCall, .call = c.done()});
      }
    }
    sink(Event{.kind = EventKind::EventUsage, .usage = st.usage()});
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  }

 private:
  std::string base_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Wire> newAnthropicWire(std::string base, std::string key) {
  return std::make_unique<anthropicWire>(std::move(base), std::move(key));
}

}  // namespace quillmoor::chat
