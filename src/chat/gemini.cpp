// The Gemini streamGenerateContent wire, read as server-sent events. Gemini
// names no tool calls, sends function calls whole, attaches thought
// signatures that must come back with the conversation, and reports
// refusals as finish or block reasons.

#include "base/text.h"
#include "chat/wire_impl.h"

namespace quillmoor::chat {

namespace {

using base::Json;

// The comparison is exact and case-sensitive. A reason missing from this list is not lost:
// geminiStopped reports it as a plain failure instead of a refusal.
bool refusalReason(std::string_view r) {
  for (std::string_view s :
       {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"}) {
    if (r == s) return true;
  }
  return false;
}

// Turns the conversation into Gemini's alternating "user" and "model" entries. Tool results count
// as user parts, and neighbours of the same role are merged: an answer with two calls, their two
// results and a new prompt become one model entry and one user entry with three parts.
Json geminiContents(const std::vector<Message>& msgs) {
  Json out = Json::array();
  auto addTo = [&](std::string_view role, Json part) {
    if (out.empty() || out.back()["role"] != role) {
      out.push_back(Json{{"role", role}, {"parts", Json::array()}});
    }
    out.back()["parts"].push_back(std::move(part));
  };
  for (const auto& m : msgs) {
    if (m.role == kRoleAssistant) {
      if (!m.text.empty()) addTo("model", Json{{"text", m.text}});
      for (const auto& c : m.calls) {
        Json fc;
        if (!c.name.empty()) fc["name"] = c.name;
        fc["args"] = rawJSON(argsOrEmpty(c.args));
        Json part{{"functionCall", std::move(fc)}};
        // The signature belongs beside functionCall in the part, not inside it. That is also where
        // geminiData reads it from.
        if (!c.signature.empty()) part["thoughtSignature"] = c.signature;
        addTo("model", std::move(part));
      }
    } else if (m.role == kRoleTool) {
      // Gemini pairs a result with its call by function name, so the name is preferred and the id
      // only stands in when there is none.
      const std::string& name = m.call.name.empty() ? m.call.id : m.call.name;
      Json fr;
      if (!name.empty()) fr["name"] = name;
      fr["response"] = Json{{"output", m.text}};
      addTo("user", Json{{"functionResponse", std::move(fr)}});
    } else {
      Json part = Json::object();
      if (!m.text.empty()) part["text"] = m.text;
      addTo("user", std::move(part));
    }
  }
  return out;
}

std::string geminiBody(const Request& req) {
  Json body{{"contents", geminiContents(req.messages)}};
  if (!req.system.empty()) {
    // The system prompt travels outside contents, which has only the user and model roles.
    body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", req.system}}})}};
  }
  if (!req.tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : req.tools) {
      Schema s = t->Describe();
      Json d{{"name", t->Name()}};
      if (!s.Description.empty()) d["description"] = s.Description;
      d["parameters"] = rawJSON(toolParams(s));
      decls.push_back(std::move(d));
    }
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(decls)}}});
  }
  // Zero or less leaves the limit out, and the endpoint applies its own.
  if (req.max_tokens > 0) body["generationConfig"] = Json{{"maxOutputTokens", req.max_tokens}};
  return base::Marshal(body, {.indent = "", .escape_html = false});
}

// What has to be remembered across the chunks of one stream. Text is passed on as it arrives, but
// the calls, the usage and the reason for stopping are held until Stream can judge the whole
// answer.
struct geminiAnswer {
  Usage usage;
  std::string finish;
  std::string block;
  std::vector<ToolCall> calls;
};

// Handles one server-sent event. It sends text to the sink straight away and stores the rest in
// st. An unexpected result reports a failure found in the data itself.
WireStatus geminiData(geminiAnswer& st, const EventSink& sink, std::string_view data) {
  auto parsed = base::Parse(data);
  if (!parsed || !parsed->is_object()) {
    // Data that is not a JSON object is passed to unreadChunk, which decides whether it counts as
    // a failure; if not, the chunk is skipped.
    if (auto f = unreadChunk(data)) return std::unexpected(std::move(*f));
    return {};
  }
  const Json& chunk = *parsed;
  if (auto f = chunkError(chunk)) return std::unexpected(std::move(*f));
  const Json& u = jget(chunk, "usageMetadata");
  const int64_t prompt = jint(u, "promptTokenCount");
  const int64_t candidates = jint(u, "candidatesTokenCount");
  // Counts replace the earlier ones and are not added up, and a chunk without them leaves the last
  // known values in place.
  if (prompt > 0 || candidates > 0) {
    const int64_t thoughts = jint(u, "thoughtsTokenCount");
    // Thought tokens are part of .out and also given in .reasoning: 50 candidate tokens and 30
    // thought tokens give .out 80 and .reasoning 30. Adding the two fields would count the
    // thoughts twice.
    st.usage = Usage{.in = prompt,
                     .out = candidates + thoughts,
                     .cache_read = jint(u, "cachedContentTokenCount"),
                     .reasoning = thoughts};
  }
  if (std::string b = jstr(jget(chunk, "promptFeedback"), "blockReason"); !b.empty()) st.block = b;
  const Json& cands = jget(chunk, "candidates");
  // No candidates is not an error: a chunk may carry just usage or a block reason, both already
  // stored above.
  if (!cands.is_array()) return {};
  for (const auto& c : cands) {
    if (std::string r = jstr(c, "finishReason"); !r.empty()) st.finish = r;
    const Json& parts = jget(jget(c, "content"), "parts");
    if (!parts.is_array()) continue;
    for (const auto& p : parts) {
      if (std::string text = jstr(p, "text"); !text.empty()) {
        sink(Event{.kind = jbool(p, "thought") ? EventKind::EventReasoning : EventKind::EventText,
                   .text = std::move(text)});
      }
      const Json& fc = jget(p, "functionCall");
      if (fc.is_object()) {
        const std::string name = jstr(fc, "name");
        const Json& args = jget(fc, "args");
        // As there is no id on the wire, the name serves as one, so two calls of the same tool in
        // one answer share an id. Missing arguments become an empty object.
        st.calls.push_back(
            ToolCall{.id = name,
                     .name = name,
                     .args = args.is_null() ? "{}" : argsOrEmpty(base::MarshalCompact(args)),
                     .signature = jstr(p, "thoughtSignature")});
      }
    }
  }
  return {};
}

// Decides whether the stream ended well, and returns nullopt only for STOP. The block reason is
// tested first because a blocked prompt may bring no finish reason, and would otherwise be
// reported as a closed connection.
std::optional<Failure> geminiStopped(const geminiAnswer& st) {
  if (!st.block.empty())
    return Failure::Refusal(fmt::format("Gemini blocked the prompt ({})", st.block));
  if (refusalReason(st.finish)) {
    return Failure::Refusal(fmt::format("Gemini stopped the answer ({})", st.finish));
  }
  if (st.finish.empty()) {
    return Failure::Plain(base::Error::New("the connection closed before the answer was finished"));
  }
  if (st.finish == "MAX_TOKENS") {
    return Failure::CutOff(
        "the answer reached the model's limit on its length and was cut off there");
  }
  if (st.finish == "MALFORMED_FUNCTION_CALL") {
    return Failure::Plain(base::Error::New("the model wrote a tool call that could not be read"));
  }
  if (st.finish == "STOP") return std::nullopt;
  return Failure::Plain(base::Errorf("Gemini stopped the answer ({})", st.finish));
}

class geminiWire : public Wire {
 public:
  geminiWire(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}

  std::string_view Name() const override { return "gemini"; }

  base::Result<std::vector<std::string>> ListModels(
      std::stop_token stop, std::chrono::steady_clock::time_point deadline) override {
    ModelLister l(ModelLister::Kind::kGemini, base_, key_);
    return l.ListModels(std::move(stop), deadline);
  }

  WireStatus Stream(std::stop_token stop, const Request& req, const EventSink& sink) override {
    if (req.model.empty()) {
      return std::unexpected(Failure::Plain(
          base::Error::New("the Gemini API needs a model named: choose one with /model, for "
                           "example /model gemini-2.5-pro")));
    }
    std::string_view model = req.model;
    // The path below adds "models/" itself, so a name given in the full form "models/x" must lose
    // its 7-character prefix or it would appear twice.
    if (model.starts_with("models/")) model.remove_prefix(7);
    const std::string path =
        "/models/" + base::PathEscape(model) + ":streamGenerateContent?alt=sse";
    const std::string url =
        joinEndpoint(base_, vendorBase("gemini"), "v1beta", path, VersionTest::kLastSegment);
    httpclient::Headers headers;
    // The key goes into a header, not the URL, and without a key the header is left out.
    if (!key_.empty()) headers.emplace_back("x-goog-api-key", key_);

    geminiAnswer st;
    bool accepted = false;
    // The reader keeps references to st and sink, so both must outlive it; st is declared before
    // it for that reason.
    SSEReader reader(
        [&](std::string_view, std::string_view data) { return geminiData(st, sink, data); });
    WireStatus r = post(stop, url, headers, geminiBody(req), reader, accepted);
    // A request that was not accepted has produced no answer, so its result is returned with no
    // usage event.
    if (!accepted) return r;
    // Past this point each way out sends the usage once, failures included, so tokens spent on a
    // broken or refused answer are still counted.
    auto usage = [&] { sink(Event{.kind = EventKind::EventUsage, .usage = st.usage}); };
    if (!r) {
      usage();
      return r;
    }
    if (auto f = geminiStopped(st)) {
      usage();
      return std::unexpected(std::move(*f));
    }
    // Calls are released only after geminiStopped has found a proper end. An answer that was cut
    // off or refused therefore never leads to a tool being run, even if whole calls had already
    // arrived.
    for (const auto& c : st.calls) sink(Event{.kind = EventKind::EventCall, .call = c});
    usage();
    return {};
  }

 private:
  std::string base_;
  std::string key_;
};

}  // namespace

std::unique_ptr<Wire> newGeminiWire(std::string base, std::string key) {
  return std::make_unique<geminiWire>(std::move(base), std::move(key));
}

}  // namespace quillmoor::chat
