// The chat agent's side of a model API: the records that cross between the
// session and a wire (the conversation, the streamed events, the usage), the
// Wire interface the three request shapes answer (Anthropic Messages, OpenAI
// chat completions and the servers that copy it, Gemini streamGenerateContent),
// and how a failed request is told apart so the session can retry it or say
// what to do.
//
//   auto wire = chat::NewWire("openai", "http://127.0.0.1:11434", key);
//   chat::Request req{.model = "qwen3", .system = sys, .messages = msgs, .tools = tools};
//   auto st = (*wire)->Stream(stop, req, [&](const chat::Event& ev) { ... });
//   if (!st && chat::busy(st.error())) ...  // retry later
//
// Stream posts the request, reads the answer's server-sent events as they
// arrive and calls back once per event, in order, on the calling thread. Text
// and reasoning come as soon as they are read; tool calls only once the
// answer has ended well.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/models.h"
#include "chat/tool.h"

namespace quillmoor::chat {

// Authors of a message.
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct ToolCall {
  std::string id{};         // as the API gave it; the function's name on Gemini, which has none
  std::string name{};       // the tool's
  std::string args{};       // raw JSON, always valid; "{}" when none or unreadable
  std::string signature{};  // Gemini's thought signature, sent back with the call
  std::string bad_args{};   // the argument text as streamed when it was not JSON
};

// A reasoning block of an answer, sent back with it (Anthropic only).
struct Thinking {
  std::string text{};
  std::string signature{};
  std::string redacted{};  // the opaque data of a redacted block; text and signature then empty
};

struct Message {
  std::string role{};
  std::string text{};                // the prompt, the answer or the tool's result
  std::vector<ToolCall> calls{};     // an assistant answer's calls
  ToolCall call{};                   // on a "tool" message, the call it answers
  std::vector<Thinking> thinking{};  // an assistant answer's reasoning blocks
};

struct Usage {
  // in counts every input token, the cached ones too; cache_read and
  // cache_write are parts of it, reasoning a part of out.
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t reasoning = 0;
  void Add(const Usage& o);
  bool operator==(const Usage&) const = default;
};

struct Request {
  std::string model{};
  std::string system{};  // may be empty
  std::vector<Message> messages{};
  std::span<const std::shared_ptr<Tool>> tools{};
  int64_t max_tokens = 0;  // 0 or less: the wire's default
};

enum class EventKind {
  EventText = 0,       // a piece of the answer's text
  EventReasoning = 1,  // a piece of visible reasoning; empty text starts a block
  EventCall = 2,       // one complete tool call, once the stream has ended well
  EventUsage = 3,      // the whole request's counts, once, on every path of an accepted stream
  EventThinking = 4,   // one complete reasoning block to keep with the answer
  EventNotice = 5,     // an information line for the user
};

struct Event {
  EventKind kind = EventKind::EventText;
  std::string text{};
  ToolCall call{};
  Usage usage{};
  Thinking thinking{};
};

// Why a request failed, as the session tells failures apart.
struct Failure {
  enum class Kind {
    kPlain,    // err says it; transport failures keep their classes (httpclient)
    kAPI,      // the API refused: api holds its status and message
    kCutOff,   // the answer stopped at its length limit
    kRefusal,  // the model or a filter refused
  };
  Kind kind = Kind::kPlain;
  base::Error err{};  // the text of every kind; the cause of a plain failure
  APIError api{};

  static Failure Plain(base::Error e) { return Failure{Kind::kPlain, std::move(e), {}}; }
  static Failure API(APIError a);
  static Failure CutOff(std::string text);
  // "the request was refused: " and the reason.
  static Failure Refusal(std::string_view reason);
  const std::string& Text() const { return err.Text(); }
};
using WireStatus = std::expected<void, Failure>;

using EventSink = std::function<void(const Event&)>;

class Wire {
 public:
  virtual ~Wire() = default;
  // "anthropic", "openai" or "gemini".
  virtual std::string_view Name() const = 0;
  // Sends the request and streams the answer to sink; ok when it is complete.
  // stop ends the request or the reading with base::kErrCanceled.
  virtual WireStatus Stream(std::stop_token stop, const Request& req, const EventSink& sink) = 0;
  // The models the endpoint offers (Anthropic's in its order, the others sorted).
  virtual base::Result<std::vector<std::string>> ListModels(
      std::stop_token stop, std::chrono::steady_clock::time_point deadline) = 0;
};

// The wire of a name, trimmed and lower-cased: "anthropic" or empty (the
// default), "openai" or "openai-compatible", "gemini" or "google"; any other
// is "unknown wire %q: it must be anthropic, openai or gemini". base is the
// endpoint's root as the user gave it (empty: the vendor's own), key may be
// empty for a server that needs none.
base::Result<std::unique_ptr<Wire>> NewWire(std::string_view name, std::string base,
                                            std::string key);

// ---- Failure tests, for the session's retries and explanations ----

// A refusal worth retrying later: 429, 500, 502, 503, 504 or 529, unless the
// account is out of credit.
bool busy(const Failure& f);
bool outOfCredit(const Failure& f);
// The connection broke or stalled part-way, or the stream ended early.
bool dropped(const Failure& f);
// Nothing could be dialled, or the name not looked up.
bool unreachable(const Failure& f);
// The proxy that could not be reached, the host of a failed look-up, "the
// address set" for another failure of either kind; empty otherwise.
std::string proxyUnreached(const Failure& f);
bool refusedKey(const Failure& f);
bool modelUnknown(const Failure& f);
bool contextFull(const Failure& f);
// The server's certificate is signed by an authority this machine does not trust.
bool untrustedCertificate(const Failure& f);
// The request was stopped by the caller.
bool canceled(const Failure& f);

// ---- Pieces shared by the wires, exposed for their tests ----

// The wait a Retry-After header asks for: whole seconds, or an HTTP date
// after now; zero otherwise.
std::chrono::seconds retryAfter(std::string_view header, std::chrono::system_clock::time_point now);

// Reads a server-sent event stream as its bytes arrive: comment lines are
// passed over, "event:" names the event, "data:" lines are gathered (joined
// by line feeds) and an empty line hands the event to the handler when it
// has data. A line longer than 8 MiB fails the stream.
class SSEReader {
 public:
  using Handler = std::function<WireStatus(std::string_view event, std::string_view data)>;
  explicit SSEReader(Handler h) : handler_(std::move(h)) {}
  // The next bytes of the body; the handler's failure ends the reading.
  WireStatus Feed(std::string_view bytes);
  // The end of the body: a last line without its line feed, and data still
  // gathered, are handed over.
  WireStatus Finish();

 private:
  WireStatus line(std::string_view l);
  WireStatus dispatch();

  Handler handler_;
  std::string partial_{};  // a line not yet ended
  std::string event_{};
  std::string data_{};
  bool has_data_ = false;
};

// The longest line a stream may send.
inline constexpr size_t kMaxStreamLine = 8 << 20;

// A tool call being streamed.
struct callBuffer {
  std::string id{};
  std::string name{};
  std::string args{};
  // The finished call: args trimmed, "{}" with bad_args set when not JSON.
  ToolCall done() const;
};

// The error an "error" object inside a stream stands for (OpenAI, Gemini),
// or nothing when it names none; code_raw is the raw JSON of its "code",
// which may be a string or a number.
std::optional<Failure> streamFailure(std::string_view message, std::string_view type,
                                     std::string_view status, std::string_view code_raw);
// A chunk that is not the wire's: data that is not JSON at all ends the
// stream; JSON with an "error" member ends it with that message; other
// JSON is passed over (nothing).
std::optional<Failure> unreadChunk(std::string_view data);

// The status code an error type or status stands for (as "overloaded_error"
// for 529), 0 for one outside the table.
int streamErrorCode(std::string_view type_or_status);

// Posts body (JSON text) to url with the wire's headers and feeds the
// answer's body to reader as it arrives; accepted says whether the answer
// was one below 300 (the stream then counts as begun). A status of 300 or
// more becomes an API failure with the message of the first 8192 bytes of
// its body and the wait its Retry-After asks for. Transport failures come
// back with their classes; reader's failure comes back as it is.
WireStatus post(std::stop_token stop, const std::string& url, const httpclient::Headers& headers,
                const std::string& body, SSEReader& reader, bool& accepted);

// No byte of an answer for this long ends it as dropped: a model can think
// for minutes before it sends the first token, so it is long.
inline constexpr std::chrono::minutes kStreamStall{10};

// A tool's parameter schema as the wires declare it: the tool's own when it
// is a JSON value, else an object without properties. Raw JSON text.
std::string toolParams(const Schema& s);

}  // namespace quillmoor::chat
