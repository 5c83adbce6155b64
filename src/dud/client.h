// Client for TypeSafe's Dud, an outside classification service: it is given a
// text (the "state") and fixed questions, yes/no ("noul") or
// multiple-choice ("choice"), and answers each with probabilities and a
// confidence. One Ask is one JSON POST to <APIBase>/v1/systemone with the key
// as a bearer token, retried on 429 and 529, never following a redirect (so
// the key never reaches another host).
//
// Scrub cleans terminal text of secrets before anything is sent; callers go
// through the rate gate (jevgate), which scrubs again.
//
// A Client holds no state that a call changes: many calls may share one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/http_client.h"

namespace quillmoor::dud {

// The sentinels every error of this package wraps where it applies.
extern const base::Error kErrNoKey;        // no key
extern const base::Error kErrRefusedKey;   // HTTP 401
extern const base::Error kErrInvalid;      // HTTP 422 and every error building a request
extern const base::Error kErrRateLimited;  // HTTP 429
extern const base::Error kErrOverloaded;   // HTTP 529
extern const base::Error kErrUnexpected;   // every error decoding an answer

inline constexpr std::string_view kDefaultModel = "dud-latest";
inline constexpr std::string_view kDefaultAPIBase = "https://api.typesafe.ai";

// Cancellation of one ask: the caller's stop token and an optional deadline.
struct Context {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// A question: its kind word and its wire form.
class Question {
 public:
  virtual ~Question() = default;
  virtual std::string Kind() const = 0;
  virtual base::Result<base::Json> Wire() const = 0;
};

// A yes/no question; True and False describe the two answers (optional).
class Noul : public Question {
 public:
  base::Json Instructions;  // null means absent
  std::optional<base::Json> True, False;
  std::string Kind() const override { return "noul"; }
  base::Result<base::Json> Wire() const override;
};

// A multiple-choice question: option name to its description.
class Choice : public Question {
 public:
  base::Json Instructions;
  std::map<std::string, base::Json> Options;
  std::string Kind() const override { return "choice"; }
  base::Result<base::Json> Wire() const override;
};

using Questions = std::map<std::string, std::shared_ptr<const Question>>;

class Answer {
 public:
  virtual ~Answer() = default;
  virtual std::string Kind() const = 0;
};

class NoulAnswer : public Answer {
 public:
  double Probability = 0;  // of "yes"
  std::string Kind() const override { return "noul"; }
};

class ChoiceAnswer : public Answer {
 public:
  std::string Choice;
  std::optional<std::map<std::string, double>> Probabilities;
  double Confidence = 0;
  std::string Kind() const override { return "choice"; }
};

// Answers a "score" question, a kind this program never asks; it completes
// the service's answer vocabulary.
class ScoreAnswer : public Answer {
 public:
  double Score = 0;
  std::optional<std::map<std::string, base::Json>> Legend;
  std::optional<std::map<std::string, double>> Probabilities;
  double Confidence = 0;
  std::string Kind() const override { return "score"; }
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct Result {
  std::string Model;
  std::map<std::string, std::shared_ptr<const Answer>> Answers;
  dud::Usage Usage;

  // The answer to the question key, of the kind asked for; an error when it
  // is of another kind or missing.
  base::Result<NoulAnswer> NoulFor(std::string_view key) const;
  base::Result<ChoiceAnswer> ChoiceFor(std::string_view key) const;
  base::Result<ScoreAnswer> ScoreFor(std::string_view key) const;
};

// An answer with an HTTP status outside 200-299.
struct APIError {
  int Status = 0;
  std::string Body;                       // trimmed and clipped to 300 bytes
  std::chrono::nanoseconds retryAfter{};  // from "Retry-After", 0 when none

  // "typesafe answered 401 Unauthorized: body".
  std::string Text() const;
  // The error value: wraps the sentinel for 401, 422, 429 and 529.
  base::Error Err() const;
};

using HTTPFunc = std::function<base::Result<httpclient::Response>(const httpclient::Request&)>;

struct Client {
  std::string APIBase;           // kDefaultAPIBase when empty
  std::string Key;               // sent as a bearer token; a request without one fails
  std::string Model;             // kDefaultModel when empty
  HTTPFunc HTTP;                 // httpclient::Do when empty
  base::Clock* clock = nullptr;  // for the waits between attempts; the real clock when null

  base::Result<dud::Result> Ask(const Context& ctx, const base::Json& state,
                                const Questions& questions) const;
};

// The stored key (trimmed) when it is not empty, else TYPESAFE_API_KEY, trimmed.
std::string Key(const std::function<std::string()>& stored);

// The text to send: wrapped secrets joined and masked, redacted, secret file
// paths and base64 runs replaced; empty when nothing but marks would be left.
std::string Scrub(std::string_view text);

}  // namespace quillmoor::dud
