// Asking a model API which models it offers, and through that whether it
// takes a key. The three request shapes the program speaks (Anthropic's
// Messages API, OpenAI's chat completions and the servers that copy it,
// Gemini) each list their models with a plain GET under the same headers that
// carry the key on every request, so a listing is the cheapest question an
// endpoint answers only for a key it accepts.
//
//   auto lister = NewModelLister("openai", "http://127.0.0.1:11434/v1", key);
//   auto ids = lister->ListModels(stop, deadline);
//   auto st = CheckKey(stop, "anthropic", "", key);  // the `keys check` question
//
// Requests go through the program's one HTTP client. A redirect is followed
// only to the same host and never from https down to plain http, so the key
// is never sent anywhere the user did not name.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/http_client.h"

namespace quillmoor::chat {

// The fixed answers of CheckKey: the endpoint refused the key (the error's
// text then adds the answer's status line in parentheses), or it could not be
// reached at all. Matched with base::Is.
extern const base::Error kErrKeyRefused;
extern const base::Error kErrUnreachable;

// A refusal from the API: the HTTP status and the message of its body.
struct APIError {
  int Code = 0;
  std::string Status{};  // the status line, as "401 Unauthorized"
  std::string Msg{};
  // The wait its Retry-After header asked for; 0 when none.
  std::chrono::seconds RetryAfter{0};
  // Status, ": " and the message with key-like runs masked.
  std::string Text() const;
};

// The model list of one endpoint under one key.
class ModelLister {
 public:
  enum class Kind { kAnthropic, kOpenAI, kGemini };

  ModelLister(Kind kind, std::string base, std::string key)
      : kind_(kind), base_(std::move(base)), key_(std::move(key)) {}

  // "anthropic", "openai" or "gemini".
  std::string_view Name() const;
  // The ids the endpoint offers: Anthropic's in the order given, the others
  // sorted; Gemini's only those that generate content, without "models/".
  // A refusal of the API is told apart by refusal().
  base::Result<std::vector<std::string>> ListModels(std::stop_token stop,
                                                    std::chrono::steady_clock::time_point deadline);
  // The API's refusal behind the last failed ListModels, if it was one.
  const std::optional<APIError>& refusal() const { return refusal_; }

  // The address the listing asks.
  std::string ListAddress() const;
  // The headers that carry the key; none for an empty key, as a server on
  // this machine may need none.
  httpclient::Headers headers() const;

 private:
  Kind kind_;
  std::string base_{};
  std::string key_{};
  std::optional<APIError> refusal_;
};

// The lister of a wire by name, trimmed and lower-cased: "anthropic" or empty,
// "openai" or "openai-compatible", "gemini" or "google"; any other name is
// "unknown wire %q: it must be anthropic, openai or gemini".
base::Result<ModelLister> NewModelLister(std::string_view wire, std::string base, std::string key);

// Asks the endpoint of that wire to list its models with the key: no error
// when it answers; kErrKeyRefused (with the status) when the key is refused;
// kErrUnreachable when nothing answers; any other failure as it came.
base::Status CheckKey(std::stop_token stop, std::string_view wire, const std::string& base,
                      const std::string& key, std::chrono::steady_clock::time_point deadline);

// ---- Pieces shared by the wires, exposed for their tests ----

// Whether a base address already names an API version: the Anthropic and
// Gemini wires look at the last path segment (v1, v1beta, v2alpha3), the
// OpenAI wire takes any base path as versioned.
enum class VersionTest { kLastSegment, kAnyPath };

// The request address from the user's base address (the default when empty),
// with a pasted "/chat/completions", "/messages" or "/models" ending cut off,
// the version added when the base names none, then path and its query.
std::string joinEndpoint(std::string_view base, std::string_view default_base,
                         std::string_view version, std::string_view path, VersionTest test);

// The message of an error body: the JSON error's message or status, the
// first message of a JSON list, a web page's title, the text itself (cut at
// 300 bytes), or "no explanation given".
std::string apiMessage(std::string_view body);

// text with every run that looks like an API key replaced by "[a key]".
std::string maskKeys(std::string_view text);

// The redirect rule of every request to a model API: at most 10 requests in
// a chain, never to another host (with port) than the first request's, never
// from https down to plain http, so a key only goes where the user sent it.
base::Status keepToTheAddress(const httpclient::Redirect& r);

// A status with its reason phrase, "503 Service Unavailable", or the number
// alone when it has none.
std::string statusLine(int code);

}  // namespace quillmoor::chat
