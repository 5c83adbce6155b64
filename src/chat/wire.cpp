/*
 * Turns a provider's HTTP answer into parsed events or a classified Failure, for the three wires
 * that NewWire picks from. post sends the request and feeds the body to an SSEReader, which cuts
 * it into lines, gathers them into events and hands each to its handler. Errors arrive either as
 * an HTTP status or inside a stream already accepted; streamFailure gives the second sort the same
 * status codes, so that tests such as busy judge both alike. The JSON readers at the end answer a
 * missing or mistyped member with an empty value instead of failing.
 */
#include "chat/wire.h"

#include <algorithm>

#include "agent/availability.h"
#include "base/json.h"
#include "base/text.h"
#include "chat/wire_impl.h"
#include "httpclient/http_client.h"

namespace quillmoor::chat {

namespace {

// The most bytes of a refused request's body that are kept for its message.
constexpr size_t kRefusalRead = 8192;

// What an on_body callback answers when the event reader failed; the
// reader's own failure is kept beside it.
const base::Error kErrReaderFailed = base::NewSentinel("the answer could not be read");

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Strips the quotes from a code taken as raw JSON, so "rate_limit_exceeded" in quotes matches the
// table while a bare 429 stays as it is.
std::string trimQuotes(std::string_view s) {
  std::string t = base::TrimSpace(s);
  while (!t.empty() && t.front() == '"') t.erase(0, 1);
  while (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

}  // namespace

void Usage::Add(const Usage& o) {
  in += o.in;
  out += o.out;
  cache_read += o.cache_read;
  cache_write += o.cache_write;
  reasoning += o.reasoning;
}

Failure Failure::API(APIError a) {
  Failure f;
  f.kind = Kind::kAPI;
  // The text has to be taken before a is moved into f.api on the next line.
  f.err = base::Error::New(a.Text());
  f.api = std::move(a);
  return f;
}

Failure Failure::CutOff(std::string text) {
  return Failure{Kind::kCutOff, base::Error::New(std::move(text)), {}};
}

Failure Failure::Refusal(std::string_view reason) {
  return Failure{Kind::kRefusal, base::Errorf("the request was refused: {}", reason), {}};
}

base::Result<std::unique_ptr<Wire>> NewWire(std::string_view name, std::string base,
                                            std::string key) {
  // The name is matched without regard to case or surrounding blanks, and an empty one means
  // anthropic.
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n.empty() || n == "anthropic") return newAnthropicWire(std::move(base), std::move(key));
  if (n == "openai" || n == "openai-compatible") {
    return newOpenAIWire(std::move(base), std::move(key));
  }
  if (n == "gemini" || n == "google") return newGeminiWire(std::move(base), std::move(key));
  return base::Unexpected(
      base::Errorf("unknown wire {}: it must be anthropic, openai or gemini", base::Quote(name)));
}

// ---- Failure tests ----

bool outOfCredit(const Failure& f) {
  if (f.kind != Failure::Kind::kAPI) return false;
  const std::string m = base::ToLowerASCII(f.api.Msg);
  // Judged by the message alone, whatever the status code, since an exhausted account can be
  // reported under the same 429 as a rate limit.
  return contains(m, "exceeded your current quota") || contains(m, "insufficient_quota") ||
         contains(m, "credit balance is too low");
}

bool busy(const Failure& f) {
  // An empty account is not busy: a 429 saying "exceeded your current quota" gives false here,
  // while a plain 429 gives true.
  if (f.kind != Failure::Kind::kAPI || outOfCredit(f)) return false;
  switch (f.api.Code) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

bool dropped(const Failure& f) {
  if (f.kind != Failure::Kind::kPlain) return false;
  // A lost connection is known by its sentinel or, failing that, by the wording of HTTP/2 errors.
  if (base::Is(f.err, httpclient::kErrDropped)) return true;
  const std::string& t = f.err.Text();
  return contains(t, "stream error: stream ID") || contains(t, "GOAWAY") ||
         contains(t, "http2: client connection lost");
}

bool unreachable(const Failure& f) {
  return f.kind == Failure::Kind::kPlain && base::Is(f.err, httpclient::kErrCouldNotConnect);
}

std::string proxyUnreached(const Failure& f) {
  if (f.kind != Failure::Kind::kPlain || !base::Is(f.err, httpclient::kErrProxyUnreached)) {
    return "";
  }
  std::string addr = httpclient::UnreachedProxy(f.err);
  if (auto scheme = addr.find("://"); scheme != std::string::npos) addr.erase(0, scheme + 3);
  while (addr.ends_with('/')) addr.pop_back();
  // The result is never empty for a proxy failure, because an empty string tells the caller that
  // the failure was something else.
  return addr.empty() ? "the address set" : addr;
}

bool refusedKey(const Failure& f) {
  if (f.kind != Failure::Kind::kAPI) return false;
  return f.api.Code == 401 ||
         (f.api.Code == 400 && contains(base::ToLowerASCII(f.api.Msg), "api key not valid"));
}

bool modelUnknown(const Failure& f) {
  if (f.kind != Failure::Kind::kAPI || (f.api.Code != 400 && f.api.Code != 404)) return false;
  const std::string m = base::ToLowerASCII(f.api.Msg);
  // A 404 may name just the model after "model:", without any of the phrases tested below.
  if (f.api.Code == 404 && m.starts_with("model:")) return true;
  return contains(m, "model") && (contains(m, "not found") || contains(m, "does not exist") ||
                                  contains(m, "invalid model"));
}

bool contextFull(const Failure& f) {
  // Looks at the text of any kind of failure, as this can come as a status or in the middle of a
  // stream.
  const std::string t = base::ToLowerASCII(f.Text());
  for (std::string_view p : {"context window", "prompt is too long", "maximum context length",
                             "input token count", "exceeds the context window"}) {
    if (contains(t, p)) return true;
  }
  return false;
}

bool untrustedCertificate(const Failure& f) {
  return f.kind == Failure::Kind::kPlain && base::Is(f.err, httpclient::kErrCertificate);
}

bool canceled(const Failure& f) { return base::Is(f.err, base::kErrCanceled); }

// ---- Shared pieces ----

std::chrono::seconds retryAfter(std::string_view header,
                                std::chrono::system_clock::time_point now) {
  const std::string h = base::TrimSpace(header);
  if (h.empty()) return std::chrono::seconds(0);
  int64_t n = 0;
  // The header holds seconds or an HTTP date: "120" gives 120 s and "-5" gives 0. A date 90.5 s
  // ahead gives 90, and one already past gives 0.
  if (base::ParseInt(h, &n)) return std::chrono::seconds(std::max<int64_t>(n, 0));
  if (auto when = httpclient::ParseHTTPDate(h); when && *when > now) {
    return std::chrono::duration_cast<std::chrono::seconds>(*when - now);
  }
  return std::chrono::seconds(0);
}

// Pieces may break anywhere. With "data: a\nda" and then "ta: b\n", the first call handles one
// line and keeps "da" in partial_; the second completes it to "data: b".
WireStatus SSEReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // Tested before anything is appended, so partial_ cannot outgrow the limit even if no line
    // feed ever comes.
    if (partial_.size() + take > kMaxStreamLine) {
      return std::unexpected(Failure::Plain(
          base::Errorf("the stream sent a line of more than {} bytes", kMaxStreamLine)));
    }
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return {};
    }
    WireStatus st;
    if (partial_.empty()) {
      // A line lying whole within the piece is read in place, without a copy.
      st = line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      st = line(partial_);
      // Cleared before st is looked at, so a failed line does not linger and run into the next
      // one.
      partial_.clear();
    }
    if (!st) return st;
    bytes.remove_prefix(nl + 1);
  }
  return {};
}

// Call once after the last piece. It handles a last line without a line feed, then an event whose
// closing blank line never came.
WireStatus SSEReader::Finish() {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto st = line(last); !st) return st;
  }
  if (has_data_) return dispatch();
  return {};
}

// A blank line ends the event and a leading colon marks a comment. Fields other than event and
// data are ignored.
WireStatus SSEReader::line(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) return dispatch();
  if (l.front() == ':') return {};
  if (l.starts_with("event:")) {
    event_ = base::TrimSpace(l.substr(6));
  } else if (l.starts_with("data:")) {
    std::string_view d = l.substr(5);
    // Just one space belongs to the field syntax; further ones are data.
    if (d.starts_with(' ')) d.remove_prefix(1);
    // Several data lines make one value joined by line feeds. The test is on has_data_ and not on
    // data_ being empty, so an empty first line still counts.
    if (has_data_) data_.push_back('\n');
    data_.append(d);
    has_data_ = true;
  }
  return {};
}

WireStatus SSEReader::dispatch() {
  WireStatus st;
  // An event name without data does not reach the handler. The state is reset either way, even
  // when the handler fails, so nothing leaks into the next event.
  if (has_data_) st = handler_(event_, data_);
  event_.clear();
  data_.clear();
  has_data_ = false;
  return st;
}

ToolCall callBuffer::done() const {
  ToolCall c{.id = id, .name = name};
  std::string trimmed = base::TrimSpace(args);
  // Arguments cut short, such as {"a":, become {} with the original kept in bad_args. Blank
  // arguments also become {}, but leave bad_args empty, which tells the two apart.
  if (trimmed.empty() || !base::Parse(trimmed)) {
    c.args = "{}";
    c.bad_args = trimmed;
  } else {
    c.args = std::move(trimmed);
  }
  return c;
}

// Gives the HTTP status that matches an error word in a stream, or 0 for an unknown word. Each
// code in the table is one that busy accepts.
int streamErrorCode(std::string_view key) {
  static constexpr std::pair<std::string_view, int> kCodes[] = {
      {"overloaded_error", 529}, {"api_error", 500},           {"rate_limit_error", 429},
      {"server_error", 500},     {"rate_limit_exceeded", 429}, {"RESOURCE_EXHAUSTED", 429},
      {"INTERNAL", 500},         {"UNAVAILABLE", 503},         {"DEADLINE_EXCEEDED", 504},
  };
  for (const auto& [k, code] : kCodes) {
    if (k == key) return code;
  }
  return 0;
}

std::optional<Failure> streamFailure(std::string_view message, std::string_view type,
                                     std::string_view status, std::string_view code_raw) {
  std::string code = trimQuotes(code_raw);
  // The code comes as raw JSON, where an explicit null is the word null.
  if (code == "null") code.clear();
  if (message.empty() && type.empty() && status.empty() && code.empty()) return std::nullopt;
  std::string msg;
  // The first text that is not empty serves as the message, from the most telling to the least.
  for (std::string_view s : {message, status, type, std::string_view(code)}) {
    if (!s.empty()) {
      msg = std::string(s);
      break;
    }
  }
  if (msg.empty()) msg = "the stream reported an error";
  // A known word decides before a number does: status UNAVAILABLE with code 500 gives 503.
  for (std::string_view key : {status, type, std::string_view(code)}) {
    if (key.empty()) continue;
    if (int c = streamErrorCode(key); c != 0) {
      return Failure::API(APIError{.Code = c, .Status = std::string(key), .Msg = msg});
    }
  }
  int64_t n = 0;
  // With no known word, a numeric code counts only as an HTTP error status; 503 passes, 13 falls
  // through to a plain failure.
  if (base::ParseInt(code, &n) && n >= 400 && n <= 599) {
    return Failure::API(
        APIError{.Code = static_cast<int>(n),
                 .Status = status.empty() ? statusLine(static_cast<int>(n)) : std::string(status),
                 .Msg = msg});
  }
  return Failure::Plain(base::Error::New(maskKeys(msg)));
}

// Explains a chunk that a wire could not use: text that is not JSON, or an object with an error.
// Nothing is returned for other JSON, which the caller may pass over.
std::optional<Failure> unreadChunk(std::string_view data) {
  auto v = base::Parse(data);
  if (!v) {
    return Failure::Plain(base::Errorf("the endpoint sent this in place of an answer: {}",
                                       maskKeys(apiMessage(data))));
  }
  if (v->is_object()) {
    const base::Json& e = jget(*v, "error");
    // A null or an empty string under "error" means that there was none.
    if (!e.is_null() && !(e.is_string() && e.get_ref<const std::string&>().empty())) {
      return Failure::Plain(base::Error::New(maskKeys(apiMessage(data))));
    }
  }
  return std::nullopt;
}

// Sends one request and streams its answer through reader. accepted tells whether the endpoint
// answered below 300, and stays true if the stream fails afterwards; it stays false when no head
// arrived.
WireStatus post(std::stop_token stop, const std::string& url, const httpclient::Headers& headers,
                const std::string& body, SSEReader& reader, bool& accepted) {
  accepted = false;
  httpclient::Request req{.method = "POST", .url = url, .headers = headers, .body = body};
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "text/event-stream");
  req.stop = std::move(stop);
  req.redirect_rule = keepToTheAddress;
  req.stall = kStreamStall;
  int status = 0;
  std::string retry;
  std::string refusal;
  std::optional<Failure> failed;
  // The callbacks share these locals by reference, and on_body relies on the status set here to
  // tell an answer from a refusal.
  req.on_head = [&](const httpclient::Response& r) {
    status = r.status;
    retry = r.Header("Retry-After");
    accepted = status < 300;
    return base::Ok();
  };
  req.on_body = [&](std::string_view piece) -> base::Status {
    if (status >= 300) {
      // The subtraction cannot wrap, as reading stops once refusal holds kRefusalRead bytes.
      refusal.append(piece.substr(0, kRefusalRead - refusal.size()));
      if (refusal.size() >= kRefusalRead) return base::Unexpected(httpclient::kErrStopReading);
      return base::Ok();
    }
    if (auto st = reader.Feed(piece); !st) {
      // The client can carry only a base::Error, so the full Failure is kept here and a sentinel
      // ends the transfer.
      failed = std::move(st.error());
      return base::Unexpected(kErrReaderFailed);
    }
    return base::Ok();
  };
  auto resp = httpclient::Do(req);
  // Comes before the test of resp, whose error would be just that sentinel and would hide the real
  // cause.
  if (failed) return std::unexpected(std::move(*failed));
  if (!resp) return std::unexpected(Failure::Plain(resp.error()));
  if (status >= 300) {
    return std::unexpected(
        Failure::API(APIError{.Code = status,
                              .Status = statusLine(status),
                              .Msg = apiMessage(refusal),
                              .RetryAfter = retryAfter(retry, std::chrono::system_clock::now())}));
  }
  return reader.Finish();
}

std::string toolParams(const Schema& s) {
  std::string t = base::TrimSpace(s.Params);
  // A tool with no parameters, or with a schema that does not parse, is declared as an object
  // without properties.
  if (!t.empty() && base::Parse(t)) return t;
  return R"({"type":"object","properties":{}})";
}

// ---- JSON reading shared by the wires ----

const base::Json& jget(const base::Json& obj, std::string_view key) {
  // Static, so that the reference returned for a missing member stays valid. A found member is a
  // reference into obj and lives only as long as obj does.
  static const base::Json kNull;
  const base::Json* v = obj.is_object() ? base::Find(obj, key) : nullptr;
  return v == nullptr ? kNull : *v;
}

std::string jstr(const base::Json& obj, std::string_view key) {
  const base::Json& v = jget(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t jint(const base::Json& obj, std::string_view key) {
  const base::Json& v = jget(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  // A count written as 12.0 is read as 12 and a fraction is cut off; a number inside a string
  // gives 0.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

bool jbool(const base::Json& obj, std::string_view key) {
  const base::Json& v = jget(obj, key);
  return v.is_boolean() && v.get<bool>();
}

std::string jraw(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::Find(obj, key) : nullptr;
  // A missing member gives an empty string, a null gives "null", and a string keeps its quotes,
  // which streamFailure allows for.
  return v == nullptr ? "" : base::MarshalCompact(*v);
}

std::optional<Failure> chunkError(const base::Json& chunk) {
  const base::Json& e = jget(chunk, "error");
  // Only an object is taken apart here; an error given as a bare string yields nothing.
  if (!e.is_object()) return std::nullopt;
  return streamFailure(jstr(e, "message"), jstr(e, "type"), jstr(e, "status"), jraw(e, "code"));
}

std::string argsOrEmpty(std::string_view args) {
  std::string t = base::TrimSpace(args);
  // Keeps the text as sent when it parses, so its member order and spacing survive.
  if (t.empty() || !base::Parse(t)) return "{}";
  return t;
}

base::Json rawJSON(std::string_view text) {
  auto v = base::Parse(text);
  // Text that does not parse becomes an empty object, not a null.
  return v ? std::move(*v) : base::Json::object();
}

std::string vendorBase(std::string_view wire) {
  return "https://" + std::string(agent::vendorHost(wire));
}

}  // namespace quillmoor::chat
