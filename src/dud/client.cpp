/*
 * Puts a set of questions about one state to the service over HTTP and turns the JSON reply into
 * typed answers. Ask checks its input and serialises the body once, then sends that same text in
 * up to three attempts. attemptOnce sorts each outcome into a body, a transport error or an HTTP
 * status error; backoff reads the previous outcome to choose the pause, and decode matches the
 * reply to the questions by key. Failures travel as base::Error values, and where one wraps a
 * sentinel below, callers can test it with base::Is instead of comparing text.
 */
#include "dud/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <map>

#include "base/json_fields.h"
#include "base/text.h"

namespace quillmoor::dud {

const base::Error kErrNoKey =
    base::NewSentinel("no TypeSafe API key: set one in Settings, or set TYPESAFE_API_KEY");
const base::Error kErrRefusedKey = base::NewSentinel("TypeSafe refused the API key");
const base::Error kErrInvalid = base::NewSentinel("TypeSafe rejected the request as invalid");
const base::Error kErrRateLimited = base::NewSentinel("TypeSafe is rate limiting this key");
const base::Error kErrOverloaded = base::NewSentinel("TypeSafe is overloaded");
const base::Error kErrUnexpected = base::NewSentinel("TypeSafe's answer is not the one expected");

namespace {

using base::Json;
using namespace std::chrono_literals;

// Counts the first try too, so one Ask waits at most twice.
constexpr int kAttempts = 3;
// Applies to each attempt separately. Without a deadline in the Context, three attempts may take
// 30 s plus the waits between them.
constexpr auto kAttemptTimeout = 10s;
constexpr size_t kMaxAnswer = 4'194'304;
// In bytes, not characters. The ellipsis is added on top of it.
constexpr size_t kMaxErrorBody = 300;
constexpr int kMaxOptions = 255;

std::string clipBody(std::string_view body) {
  std::string t = base::TrimSpace(body);
  if (t.size() <= kMaxErrorBody) return t;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut never falls inside a
  // character and the error text stays valid UTF-8 when the body was.
  size_t cut = kMaxErrorBody;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  t.resize(cut);
  t += "…";
  return t;
}

// "Retry-After" as a decimal number of seconds; dates and other forms give 0.
std::chrono::nanoseconds parseRetryAfter(std::string_view v) {
  std::string s = base::TrimSpace(v);
  if (s.empty()) return {};
  char* end = nullptr;
  double secs = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text, as in "2s" or a date. Writing !(secs > 0) instead of secs
  // <= 0 also turns away NaN, which strtod accepts and which compares false with everything.
  if (end != s.c_str() + s.size() || !(secs > 0)) return {};
  // Any longer wait is capped far below this anyway; the bound keeps the
  // conversion in range.
  secs = std::min(secs, 1e6);
  // "0.25" becomes 250,000,000 ns. At the bound the product is 1e15, which int64_t holds easily.
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
}

// Other 3xx codes, such as 304, are left to be reported as plain status errors.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme and host of a redirect target; relative targets (a path, or
// "//host/..." without a scheme) are resolved against base.
std::string redirectTarget(std::string_view location, std::string_view base) {
  auto schemeLen = [](std::string_view u) -> size_t {
    size_t i = 0;
    while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' ||
                            u[i] == '-' || u[i] == '.')) {
      ++i;
    }
    bool ok = i > 0 && std::isalpha(static_cast<unsigned char>(u[0])) && u.substr(i, 3) == "://";
    return ok ? i : std::string_view::npos;
  };
  // Cuts at the path, query or fragment first, so an '@' further on does not count, then drops any
  // user info: "u:p@h:8443/x" gives "h:8443". This keeps credentials in a target out of the error
  // text.
  auto hostOf = [](std::string_view rest) {
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return host;
  };
  size_t baseScheme = schemeLen(base);
  if (baseScheme == std::string_view::npos) return std::string(base);
  std::string_view scheme = base.substr(0, baseScheme);
  std::string_view rest = base.substr(baseScheme + 3);
  if (size_t n = schemeLen(location); n != std::string_view::npos) {
    scheme = location.substr(0, n);
    rest = location.substr(n + 3);
  } else if (location.substr(0, 2) == "//") {
    rest = location.substr(2);
  }
  return fmt::format("{}://{}", scheme, hostOf(rest));
}

// One attempt's outcome: the body, or an error with the API error when the
// service answered with a failing status.
struct Attempt {
  std::string body;
  base::Error err;
  // Stays empty for transport failures and refused redirects, which is why Ask does not retry
  // those.
  std::optional<APIError> api;
};

Attempt attemptOnce(const Client& c, const Context& ctx, const std::string& url,
                    const std::string& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + c.Key},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = body;
  auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
  // The nearer limit wins: with 4 s left to the caller, the attempt gets 4 s and not 10.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  req.deadline = deadline;
  req.max_body = kMaxAnswer;
  req.follow_redirects = false;
  req.stop = ctx.stop;

  Attempt out;
  auto resp = c.HTTP ? c.HTTP(req) : httpclient::Do(req);
  if (!resp) {
    // Asked before looking at the error itself, so a stopped request is reported as cancelled
    // whatever the transport made of it.
    if (ctx.stop.stop_requested()) {
      out.err = base::Errorf("reach typesafe: {}", base::kErrCanceled);
    } else if (base::Is(resp.error(), base::kErrDeadline)) {
      out.err = base::Errorf("reach typesafe: {}", base::kErrDeadline);
    } else {
      out.err = base::Errorf("reach typesafe: {}", resp.error());
    }
    return out;
  }
  // A redirect status without a Location names no target, so it falls through and becomes an
  // ordinary API error.
  if (isRedirect(resp->status) && !resp->Header("Location").empty()) {
    out.err =
        base::Error::New(fmt::format("reach typesafe: it answered with a redirect to {}, which is "
                                     "not followed with this API key",
                                     redirectTarget(resp->Header("Location"), url)));
    return out;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    out.body = std::move(resp->body);
    return out;
  }
  APIError api;
  api.Status = resp->status;
  api.Body = clipBody(resp->body);
  api.retryAfter = parseRetryAfter(resp->Header("Retry-After"));
  // Err reads the status and body, so it has to run before api is moved into out.
  out.err = api.Err();
  out.api = std::move(api);
  return out;
}

// n is the number of attempts already made. A positive Retry-After takes precedence, even when it
// is shorter than the default wait, but is held to 10 s.
std::chrono::nanoseconds backoff(int n, const Attempt& last) {
  if (last.api && last.api->retryAfter > std::chrono::nanoseconds::zero()) {
    return std::min<std::chrono::nanoseconds>(last.api->retryAfter, 10s);
  }
  // Doubles for each attempt after the first: 500 ms for n = 1, 1 s for n = 2. The 5 s ceiling
  // would first matter at n = 5, where doubling gives 8 s.
  std::chrono::nanoseconds d = 500ms;
  for (int i = 1; i < n; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, 5s);
}

// Decoding of one answer object, by the asked kind.
base::Result<std::optional<std::map<std::string, double>>> readProbabilities(const Json& obj,
                                                                             std::string_view k) {
  // An absent or null field gives an empty optional, while an empty object gives a map with no
  // entries, so callers can tell the two apart. One value that is not a number fails the whole
  // field.
  const Json* p = base::Find(obj, k);
  if (!p || p->is_null()) return std::optional<std::map<std::string, double>>();
  if (!p->is_object()) {
    return base::Unexpected(base::Error::New(fmt::format("{} is not an object", k)));
  }
  std::map<std::string, double> out;
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (!it.value().is_number()) {
      return base::Unexpected(
          base::Error::New(fmt::format("{} {}: not a number", k, base::Quote(it.key()))));
    }
    out[it.key()] = it.value().get<double>();
  }
  return std::optional(std::move(out));
}

// Reports a wrong type through err and keeps the first one found, so several fields can be read in
// a row and err checked once afterwards. Absent and null both give nullopt without an error.
std::optional<double> optNumber(const Json& obj, std::string_view k, base::Error& err) {
  const Json* p = base::Find(obj, k);
  if (!p || p->is_null()) return std::nullopt;
  if (!p->is_number()) {
    if (err.ok()) err = base::Error::New(fmt::format("{} is not a number", k));
    return std::nullopt;
  }
  return p->get<double>();
}

base::Result<std::shared_ptr<const Answer>> decodeAnswer(const std::string& key,
                                                         const std::string& asked, const Json& a) {
  auto fail = [&](std::string_view why) {
    return base::Unexpected(
        base::Errorf("{}: the answer to {}: {}", kErrUnexpected, base::Quote(key), why));
  };
  // Like fail but without the second colon, for reasons that read on as a sentence: the answer to
  // "state" has no choice or confidence.
  auto failBy = [&](std::string_view why) {
    return base::Unexpected(
        base::Errorf("{}: the answer to {} {}", kErrUnexpected, base::Quote(key), why));
  };
  if (!a.is_object()) return fail("not an object");
  base::Error err;
  std::string type;
  if (!base::GetString(a, "type", type, &err)) return fail(err.Text());
  // The fields of every kind are type-checked before the kind is considered, so a noul answer
  // whose score is a string is refused too.
  auto noul = optNumber(a, "noul", err);
  auto score = optNumber(a, "score", err);
  auto confidence = optNumber(a, "confidence", err);
  std::optional<std::string> choice;
  if (const Json* c = base::Find(a, "choice"); c && !c->is_null()) {
    if (!c->is_string()) return fail("choice is not a string");
    choice = c->get<std::string>();
  }
  if (!err.ok()) return fail(err.Text());
  auto probs = readProbabilities(a, "probabilities");
  if (!probs) return fail(probs.error().Text());
  std::optional<std::map<std::string, Json>> legend;
  if (const Json* l = base::Find(a, "legend"); l && !l->is_null()) {
    if (!l->is_object()) return fail("legend is not an object");
    std::map<std::string, Json> m;
    for (auto it = l->begin(); it != l->end(); ++it) m[it.key()] = it.value();
    legend = std::move(m);
  }

  // asked comes from Question::Kind, so that word must equal the service's own word for the type.
  if (type != asked) {
    return base::Unexpected(base::Errorf("{}: {} was asked as a {} and answered as {}",
                                         kErrUnexpected, base::Quote(key), asked,
                                         base::Quote(type)));
  }
  if (type == "noul") {
    if (!noul) return failBy("has no noul");
    auto out = std::make_shared<NoulAnswer>();
    out->Probability = *noul;
    return std::shared_ptr<const Answer>(out);
  }
  if (type == "choice") {
    if (!choice || !confidence) return failBy("has no choice or confidence");
    auto out = std::make_shared<ChoiceAnswer>();
    out->Choice = *choice;
    out->Probabilities = std::move(*probs);
    out->Confidence = *confidence;
    return std::shared_ptr<const Answer>(out);
  }
  if (type == "score") {
    if (!score || !confidence) return failBy("has no score or confidence");
    auto out = std::make_shared<ScoreAnswer>();
    out->Score = *score;
    out->Legend = std::move(legend);
    out->Probabilities = std::move(*probs);
    out->Confidence = *confidence;
    return std::shared_ptr<const Answer>(out);
  }
  // type equals asked by now, so getting here takes a Question whose Kind is none of the three
  // words above.
  return failBy(fmt::format("is of the unknown type {}", base::Quote(type)));
}

base::Result<dud::Result> decode(const std::string& body, const Questions& questions) {
  auto bad = [](const std::string& why) {
    return base::Unexpected(
        base::Errorf("{}: not JSON of the shape expected: {}", kErrUnexpected, why));
  };
  auto parsed = base::Parse(body);
  if (!parsed) return bad(parsed.error().Text());
  const Json& v = *parsed;
  if (!v.is_object()) return bad("the answer is not an object");
  dud::Result r;
  base::Error err;
  base::GetString(v, "model", r.Model, &err);
  // Absent or null answers pass this check and are reported in the loop below as a missing answer
  // to the first question.
  const Json* answers = base::Find(v, "answers");
  if (answers && !answers->is_null() && !answers->is_object())
    return bad("answers is not an object");
  if (const Json* u = base::Find(v, "usage"); u && !u->is_null()) {
    if (!u->is_object()) return bad("usage is not an object");
    if (auto st = base::DecodeFields(*u, {{"input_tokens", base::IntField(r.Usage.InputTokens)},
                                          {"output_tokens", base::IntField(r.Usage.OutputTokens)}});
        !st && err.ok()) {
      err = st.error();
    }
  }
  if (!err.ok()) return bad(err.Text());

  // Walks the questions and not the reply: surplus answers are ignored without being decoded,
  // while one missing or malformed answer fails the whole result.
  for (const auto& [key, q] : questions) {
    const Json* a = (answers && answers->is_object()) ? base::Find(*answers, key) : nullptr;
    if (!a) {
      return base::Unexpected(
          base::Errorf("{}: no answer to {}", kErrUnexpected, base::Quote(key)));
    }
    // q is dereferenced without a check because Ask has already refused null questions.
    auto ans = decodeAnswer(key, q->Kind(), *a);
    if (!ans) return base::Unexpected(ans.error());
    r.Answers[key] = std::move(*ans);
  }
  return r;
}

template <class T>
base::Result<T> answerOf(const dud::Result& r, std::string_view key, std::string_view want) {
  // The map has no transparent comparator, so the lookup needs a real std::string.
  auto it = r.Answers.find(std::string(key));
  if (it == r.Answers.end() || !it->second) {
    return base::Unexpected(
        base::Error::New(fmt::format("dud: there is no answer to {}", base::Quote(key))));
  }
  auto typed = std::dynamic_pointer_cast<const T>(it->second);
  if (!typed) {
    return base::Unexpected(base::Error::New(fmt::format(
        "dud: the answer to {} is a {}, not a {}", base::Quote(key), it->second->Kind(), want)));
  }
  // Returns a copy, so the caller's answer may outlive the Result.
  return *typed;
}

}  // namespace

// The errors of both Wire methods are sentence fragments, because Ask puts the question's key in
// front: question "q" has no instructions.
base::Result<Json> Noul::Wire() const {
  if (Instructions.is_null()) return base::Unexpected(base::Error::New("has no instructions"));
  Json q = Json::object();
  q["type"] = Kind();
  q["instructions"] = Instructions;
  // criteria is left out when neither side is described, and holds only the described side when
  // there is one.
  if (True || False) {
    Json crit = Json::object();
    if (True) crit["true"] = *True;
    if (False) crit["false"] = *False;
    q["criteria"] = std::move(crit);
  }
  return q;
}

base::Result<Json> Choice::Wire() const {
  if (Instructions.is_null()) return base::Unexpected(base::Error::New("has no instructions"));
  int n = static_cast<int>(Options.size());
  // Both ends are allowed: 1 and 255 options pass, 0 and 256 do not.
  if (n < 1 || n > kMaxOptions) {
    return base::Unexpected(
        base::Error::New(fmt::format("has {} options, want 1 to {}", n, kMaxOptions)));
  }
  Json crit = Json::object();
  for (const auto& [name, desc] : Options) {
    if (name.empty()) return base::Unexpected(base::Error::New("has an option with no name"));
    crit[name] = desc;
  }
  Json q = Json::object();
  q["type"] = Kind();
  q["instructions"] = Instructions;
  q["criteria"] = std::move(crit);
  return q;
}

// The template argument decides which type is accepted; the word only fills the error message, so
// the two must be kept in step in these three methods.
base::Result<NoulAnswer> Result::NoulFor(std::string_view key) const {
  return answerOf<NoulAnswer>(*this, key, "noul");
}
base::Result<ChoiceAnswer> Result::ChoiceFor(std::string_view key) const {
  return answerOf<ChoiceAnswer>(*this, key, "choice");
}
base::Result<ScoreAnswer> Result::ScoreFor(std::string_view key) const {
  return answerOf<ScoreAnswer>(*this, key, "score");
}

std::string APIError::Text() const {
  std::string s = fmt::format("typesafe answered {}", Status);
  // An unknown code has no reason phrase and an empty body adds no colon, so a bare 599 reads
  // "typesafe answered 599".
  if (auto r = httpclient::StatusText(Status); !r.empty()) s += fmt::format(" {}", r);
  if (!Body.empty()) s += ": " + Body;
  return s;
}

// The message stays exactly Text(); wrapping only makes the sentinel findable. Ask decides on
// retries from Status, so a new case here does not make a status retried.
base::Error APIError::Err() const {
  switch (Status) {
    case 401:
      return base::Error::Wrap(Text(), kErrRefusedKey);
    case 422:
      return base::Error::Wrap(Text(), kErrInvalid);
    case 429:
      return base::Error::Wrap(Text(), kErrRateLimited);
    case 529:
      return base::Error::Wrap(Text(), kErrOverloaded);
    default:
      return base::Error::New(Text());
  }
}

base::Result<dud::Result> Client::Ask(const Context& ctx, const Json& state,
                                      const Questions& questions) const {
  if (Key.empty()) return base::Unexpected(kErrNoKey);
  if (state.is_null()) {
    return base::Unexpected(base::Errorf("{}: no state to ask about", kErrInvalid));
  }
  if (questions.empty()) {
    return base::Unexpected(base::Errorf("{}: no questions to ask", kErrInvalid));
  }
  Json qs = Json::object();
  for (const auto& [key, q] : questions) {  // byte order of the keys
    if (key.empty())
      return base::Unexpected(base::Errorf("{}: a question has no key", kErrInvalid));
    // decode relies on this check when it calls Kind on each question.
    if (!q) {
      return base::Unexpected(
          base::Errorf("{}: question {} is nil", kErrInvalid, base::Quote(key)));
    }
    auto wire = q->Wire();
    if (!wire) {
      return base::Unexpected(
          base::Errorf("{}: question {} {}", kErrInvalid, base::Quote(key), wire.error().Text()));
    }
    qs[key] = std::move(*wire);
  }
  Json body = Json::object();
  body["state"] = state;
  body["model"] = Model.empty() ? std::string(kDefaultModel) : Model;
  body["questions"] = std::move(qs);
  std::string text;
  try {
    // Done once, outside the loop, so each attempt sends identical bytes. An exception from
    // marshalling becomes kErrInvalid, as Ask reports failures by value.
    text = base::MarshalCompact(body);
  } catch (const std::exception& e) {
    return base::Unexpected(
        base::Errorf("{}: state cannot be sent as JSON: {}", kErrInvalid, e.what()));
  }

  // APIBase is joined as it stands, so it should not end in a slash.
  const std::string url =
      (APIBase.empty() ? std::string(kDefaultAPIBase) : APIBase) + "/v1/systemone";
  base::Clock& clk = clock ? *clock : base::RealClock();
  // Lives outside the loop because backoff needs the previous outcome and the final error quotes
  // the last one.
  Attempt last;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n > 1) {
      auto wait = backoff(n - 1, last);
      if (ctx.deadline) {
        auto left = *ctx.deadline - std::chrono::steady_clock::now();
        // The full wait would outlast the deadline, so no further attempt is made. With 300 ms
        // left of a 500 ms wait it sleeps the 300 ms and then reports the deadline, or the
        // cancellation if a stop came meanwhile. The time left is measured on steady_clock, not on
        // the injected clock.
        if (left < wait) {
          if (left > std::chrono::nanoseconds::zero()) clk.Sleep(ctx.stop, left);
          if (ctx.stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
          return base::Unexpected(base::kErrDeadline);
        }
      }
      if (!clk.Sleep(ctx.stop, wait) || ctx.stop.stop_requested()) {
        return base::Unexpected(base::kErrCanceled);
      }
    }
    last = attemptOnce(*this, ctx, url, text);
    // A 2xx reply ends the loop even when decoding fails; a malformed answer is not asked for
    // again.
    if (last.err.ok()) return decode(last.body, questions);
    bool retry = last.api && (last.api->Status == 429 || last.api->Status == 529);
    if (!retry) return base::Unexpected(last.err);
  }
  // Reached only when the last attempt also got 429 or 529. Other failures have returned above
  // without the attempt count.
  return base::Unexpected(base::Errorf("ask dud, after {} attempts: {}", kAttempts, last.err));
}

std::string Key(const std::function<std::string()>& stored) {
  if (stored) {
    // A stored key of nothing but whitespace counts as absent and lets the environment decide.
    // With neither present the result is empty, which Ask refuses with kErrNoKey when it is used
    // as the Client's key.
    std::string k = base::TrimSpace(stored());
    if (!k.empty()) return k;
  }
  const char* env = std::getenv("TYPESAFE_API_KEY");
  return env ? base::TrimSpace(env) : std::string();
}

}  // namespace quillmoor::dud
