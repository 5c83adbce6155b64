/*
 * Asks an endpoint for its model list and judges from the answer whether a key works. ListModels
 * builds the address with joinEndpoint and puts the key in the header its wire uses; getJSON then
 * sorts the outcome into a JSON body, a refusal or an error. A refusal stays in the lister until
 * the next call, and CheckKey reads it to tell a refused key from other failures. keepToTheAddress
 * judges redirects so that the key stays with the first host, while apiMessage and maskKeys turn a
 * refusal's body into text with key-like words masked.
 */
#include "chat/models.h"

#include <algorithm>
#include <cctype>

#include "agent/availability.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::chat {

const base::Error kErrKeyRefused = base::NewSentinel("the API refused the key");
const base::Error kErrUnreachable = base::NewSentinel("the endpoint could not be reached");

namespace {

constexpr size_t kListBodyLimit = 4 << 20;  // a model list
constexpr size_t kRefusalBodyLimit = 8192;  // the body of a refusal
constexpr size_t kMessageLimit = 300;       // a plain or page-title message
constexpr int kMaxRequests = 10;            // of one redirect chain

// The pieces of an absolute address; ok is false when it has no host.
struct addressParts {
  bool ok = false;
  std::string scheme;
  std::string authority;  // [user@]host[:port]
  std::string path;
  std::string query;
};

bool schemeChar(char c) {
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

addressParts splitAddress(std::string_view s) {
  addressParts p;
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(s[0])) == 0 ||
      !std::all_of(s.begin(), s.begin() + static_cast<ptrdiff_t>(colon), schemeChar)) {
    return p;
  }
  // A '#' before the colon has already failed the scheme test, so this cut leaves colon valid.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  p.scheme = base::ToLowerASCII(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  std::string_view host = p.authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with('[')) {
    // "[::1]:9" passes. "[]" fails because its bracket closes at 1, and a missing bracket needs
    // the second test, as npos is also greater than 1.
    p.ok = host.find(']') > 1 && host.find(']') != std::string_view::npos;
  } else {
    p.ok = !host.substr(0, host.find(':')).empty();
  }
  return p;
}

// The host and port of an address, lower-cased, as redirects are judged.
std::string hostPort(const addressParts& p) {
  // The port is compared as written: "h" and "h:443" count as different places.
  std::string_view a = p.authority;
  if (size_t at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  return base::ToLowerASCII(a);
}

void trimSlashes(std::string& s) {
  while (s.ends_with('/')) s.pop_back();
}

bool namesVersion(std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the last
  // segment. "v1", "v1beta" and "v1beta2" name a version; "v", "version" and "v1x" do not.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  size_t i = 1;
  auto digits = [&] {
    size_t from = i;
    while (i < last.size() && std::isdigit(static_cast<unsigned char>(last[i])) != 0) ++i;
    return i - from;
  };
  if (digits() == 0) return false;
  if (i == last.size()) return true;
  std::string_view tail = last.substr(i);
  for (std::string_view stage : {"alpha", "beta"}) {
    if (tail.starts_with(stage)) {
      i += stage.size();
      digits();
      return i == last.size();
    }
  }
  return false;
}

// HTML entities of a page title: the named ones titles use, and numeric ones.
std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An '&' with no semicolon within 10 bytes is ordinary text and is copied as it stands.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.starts_with('#') && name.size() > 1) {
      // For "&#x41;" the digits are "41" in base 16, which is 65, the letter A.
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      long cp = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      // Digits must run to the end of the name, and the number must be a code point above 0;
      // otherwise the entity stays in the text undecoded.
      if (end != nullptr && *end == '\0' && cp > 0 && cp <= 0x10FFFF) {
        base::utf8::Append(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [n, v] : kNamed) {
        if (name == n) {
          out += v;
          done = true;
        }
      }
    }
    if (done) {
      // The loop's own step then passes the semicolon. Decoded output is not scanned again, so
      // "&amp;lt;" becomes "&lt;" and not "<".
      i = semi;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Cut at limit bytes, back to the start of a character, with "..." added.
std::string cutMessage(std::string s) {
  if (s.size() <= kMessageLimit) return s;
  // s[n] is the first byte to go. If a three-byte character starts at 299, byte 300 is a
  // continuation, so n moves back to 299 and the whole character is dropped.
  size_t n = kMessageLimit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "...";
}

// Expects text already in lower case. A tag counts only when '>' or white space follows its name,
// so "<header>" is not taken for "<head".
bool looksLikePage(std::string_view lower) {
  for (size_t at = lower.find("<!doctype"); at != std::string_view::npos;
       at = lower.find("<!doctype", at + 1)) {
    size_t i = at + 9;
    size_t from = i;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i])) != 0) ++i;
    if (i > from && lower.substr(i).starts_with("html")) return true;
  }
  for (std::string_view tag : {"<html", "<head", "<body"}) {
    for (size_t at = lower.find(tag); at != std::string_view::npos; at = lower.find(tag, at + 1)) {
      size_t i = at + tag.size();
      if (i < lower.size() &&
          (lower[i] == '>' || std::isspace(static_cast<unsigned char>(lower[i])) != 0)) {
        return true;
      }
    }
  }
  return false;
}

std::string plainMessage(std::string_view text) {
  // Positions found in lower are used to cut text, so the two must match byte for byte;
  // lower-casing ASCII letters keeps that.
  std::string lower = base::ToLowerASCII(text);
  if (!looksLikePage(lower)) return cutMessage(std::string(text));
  std::string title;
  for (size_t at = lower.find("<title"); at != std::string::npos;
       at = lower.find("<title", at + 1)) {
    size_t after = at + 6;
    if (after < lower.size() && lower[after] != '>' &&
        std::isspace(static_cast<unsigned char>(lower[after])) == 0) {
      continue;  // another tag, such as <titlebar>
    }
    size_t open = lower.find('>', after);
    size_t close = open == std::string::npos ? open : lower.find("</title", open);
    // A title that is never closed leaves title empty, and the general sentence below is returned.
    if (close == std::string::npos) break;
    title = decodeEntities(text.substr(open + 1, close - open - 1));
    break;
  }
  std::string joined;
  // Joining the words with single spaces puts a title broken over several lines on one line.
  for (const auto& word : base::Fields(title)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return "the endpoint answered with a web page rather than a message";
  return cutMessage(joined);
}

std::string firstNonBlank(std::initializer_list<std::string> options) {
  for (const auto& s : options) {
    if (!base::TrimSpace(s).empty()) return s;
  }
  return "";
}

std::string jsonText(const base::Json& obj, std::string_view key) {
  std::string out;
  if (obj.is_object()) base::GetString(obj, key, out);
  return out;
}

// A GET whose answer below 300 is decoded as JSON; a refusal becomes an
// APIError, a transport failure comes back as it came.
struct getAnswer {
  base::Json body;
  std::optional<APIError> refused;
};

base::Result<getAnswer> getJSON(std::stop_token stop, std::string address,
                                const httpclient::Headers& headers,
                                std::chrono::steady_clock::time_point deadline) {
  httpclient::Request req{.method = "GET", .url = std::move(address), .headers = headers};
  req.deadline = deadline;
  req.max_body = kListBodyLimit;
  req.stop = std::move(stop);
  // The client applies this rule to redirects, because the headers of this request carry the key.
  req.redirect_rule = keepToTheAddress;
  auto resp = httpclient::Do(req);
  if (!resp) return base::Unexpected(resp.error());
  getAnswer out;
  // A refusal is returned as a value, not as an error, so that ListModels can keep its code and
  // message apart from a transport failure.
  if (resp->status >= 300) {
    std::string body = resp->body.substr(0, kRefusalBodyLimit);
    out.refused =
        APIError{.Code = resp->status, .Status = statusLine(resp->status), .Msg = apiMessage(body)};
    return out;
  }
  // This comes before the parse, because a list cut off at the limit would otherwise be reported
  // as malformed JSON.
  if (resp->truncated) {
    return base::Unexpected(base::Errorf("the model list is larger than {} bytes", kListBodyLimit));
  }
  auto parsed = base::Parse(resp->body);
  if (!parsed) return base::Unexpected(base::Errorf("read the model list: {}", parsed.error()));
  out.body = std::move(*parsed);
  return out;
}

// The "id" of every object of the list under key.
std::vector<std::string> idsOf(const base::Json& body, std::string_view key,
                               std::string_view member) {
  std::vector<std::string> out;
  const base::Json* list = body.is_object() ? base::Find(body, key) : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    // An item that is not an object, or has no text under member, gives an empty id and is left
    // out.
    std::string id = jsonText(item, member);
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

// Masking happens here and not when the refusal is stored. Msg keeps the endpoint's own words, so
// anything shown to a user should come from Text().
std::string APIError::Text() const { return Status + ": " + maskKeys(Msg); }

std::string statusLine(int code) {
  std::string_view reason = httpclient::StatusText(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

base::Status keepToTheAddress(const httpclient::Redirect& r) {
  if (r.made >= kMaxRequests)
    return base::Unexpected(base::Error::New("stopped after 10 redirects"));
  // Each hop is judged against the first address, not the one before it, so a chain cannot move to
  // another host step by step.
  const addressParts first = splitAddress(r.first);
  const addressParts next = splitAddress(r.to);
  if (hostPort(next) != hostPort(first)) {
    // The user part before '@' is left out of the message, since it can hold a password.
    return base::Unexpected(base::Errorf(
        "the endpoint redirected to {}, which is not followed: the key would be sent there",
        next.authority.substr(next.authority.rfind('@') + 1)));
  }
  // Only the step down from https is refused; a redirect from http to https on the same host and
  // port is followed.
  if (first.scheme == "https" && next.scheme != "https") {
    return base::Unexpected(
        base::Error::New("the endpoint redirected from https to plain http, which is not "
                         "followed: the key would be sent unencrypted"));
  }
  return base::Ok();
}

std::string_view ModelLister::Name() const {
  switch (kind_) {
    case Kind::kOpenAI:
      return "openai";
    case Kind::kGemini:
      return "gemini";
    case Kind::kAnthropic:
      break;
  }
  return "anthropic";
}

std::string ModelLister::ListAddress() const {
  std::string def = "https://" + std::string(agent::vendorHost(Name()));
  switch (kind_) {
    case Kind::kOpenAI:
      return joinEndpoint(base_, def, "v1", "/models", VersionTest::kAnyPath);
    case Kind::kGemini:
      return joinEndpoint(base_, def, "v1beta", "/models?pageSize=200", VersionTest::kLastSegment);
    case Kind::kAnthropic:
      break;
  }
  return joinEndpoint(base_, def, "v1", "/models?limit=100", VersionTest::kLastSegment);
}

httpclient::Headers ModelLister::headers() const {
  httpclient::Headers h;
  switch (kind_) {
    // With an empty key no key header is sent at all, which suits a local endpoint that needs
    // none; the version header goes out either way.
    case Kind::kAnthropic:
      h.emplace_back("anthropic-version", "2023-06-01");
      if (!key_.empty()) h.emplace_back("x-api-key", key_);
      break;
    case Kind::kOpenAI:
      if (!key_.empty()) h.emplace_back("Authorization", "Bearer " + key_);
      break;
    case Kind::kGemini:
      if (!key_.empty()) h.emplace_back("x-goog-api-key", key_);
      break;
  }
  return h;
}

base::Result<std::vector<std::string>> ModelLister::ListModels(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  // Clears the last call's refusal, so that a transport failure now is not read as an old refusal.
  refusal_.reset();
  auto got = getJSON(std::move(stop), ListAddress(), headers(), deadline);
  if (!got) return base::Unexpected(got.error());
  if (got->refused) {
    refusal_ = got->refused;
    return base::Unexpected(base::Error::New(got->refused->Text()));
  }
  std::vector<std::string> ids;
  if (kind_ == Kind::kGemini) {
    const base::Json* list = got->body.is_object() ? base::Find(got->body, "models") : nullptr;
    if (list != nullptr && list->is_array()) {
      for (const auto& m : *list) {
        std::vector<std::string> methods;
        if (m.is_object()) base::GetStrings(m, "supportedGenerationMethods", methods);
        // Models that do not list generateContent are left out, and so are entries without a list
        // of methods.
        if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) {
          continue;
        }
        std::string name = jsonText(m, "name");
        // The prefix is 7 bytes long, so "models/abc" becomes "abc".
        if (name.starts_with("models/")) name.erase(0, 7);
        if (!name.empty()) ids.push_back(std::move(name));
      }
    }
  } else {
    ids = idsOf(got->body, "data", "id");
  }
  // Anthropic's list keeps the order in which the endpoint sent it; the others are sorted by name.
  if (kind_ != Kind::kAnthropic) std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<ModelLister> NewModelLister(std::string_view wire, std::string base, std::string key) {
  std::string name = base::ToLowerASCII(base::TrimSpace(wire));
  ModelLister::Kind kind;
  // An empty wire means Anthropic, but an unknown one is an error here, unlike vendorName in
  // keys.cpp, which takes it as Anthropic.
  if (name.empty() || name == "anthropic") {
    kind = ModelLister::Kind::kAnthropic;
  } else if (name == "openai" || name == "openai-compatible") {
    kind = ModelLister::Kind::kOpenAI;
  } else if (name == "gemini" || name == "google") {
    kind = ModelLister::Kind::kGemini;
  } else {
    return base::Unexpected(
        base::Errorf("unknown wire {}: it must be anthropic, openai or gemini", base::Quote(wire)));
  }
  return ModelLister(kind, std::move(base), std::move(key));
}

base::Status CheckKey(std::stop_token stop, std::string_view wire, const std::string& base,
                      const std::string& key, std::chrono::steady_clock::time_point deadline) {
  auto lister = NewModelLister(wire, base, key);
  if (!lister) return base::Unexpected(lister.error());
  auto ids = lister->ListModels(std::move(stop), deadline);
  // An answer that could be read is enough: the key passes even when the list is empty.
  if (ids) return base::Ok();
  if (const auto& r = lister->refusal()) {
    // A bad key is recognised by 401, or by 400 with this phrase in the message, since a 400 alone
    // can mean other faults in the request. Any other refusal, 403 included, is passed on as it
    // came.
    bool refused = r->Code == 401 ||
                   (r->Code == 400 &&
                    base::ToLowerASCII(r->Msg).find("api key not valid") != std::string::npos);
    if (refused) {
      // Wrapping keeps kErrKeyRefused recognisable to base::Is while the text gains the status
      // line.
      return base::Unexpected(base::Error::Wrap(
          fmt::format("{} ({})", kErrKeyRefused.Text(), r->Status), kErrKeyRefused));
    }
    return base::Unexpected(ids.error());
  }
  // Nothing listening, or no such host: a failure to dial or to look it up.
  if (base::Is(ids.error(), httpclient::kErrNoConnection)) {
    return base::Unexpected(kErrUnreachable);
  }
  return base::Unexpected(ids.error());
}

std::string joinEndpoint(std::string_view base, std::string_view default_base,
                         std::string_view version, std::string_view path, VersionTest test) {
  std::string b = base::TrimSpace(base);
  if (b.empty()) b = std::string(default_base);
  addressParts p = splitAddress(b);
  // An address that cannot be split is joined as plain text, with the version always added:
  // "localhost:8080/" gives "localhost:8080/v1/models".
  if (!p.ok) {
    trimSlashes(b);
    return fmt::format("{}/{}{}", b, version, path);
  }
  std::string out = p.path;
  trimSlashes(out);
  for (std::string_view ending : {"/chat/completions", "/messages", "/models"}) {
    if (out.ends_with(ending)) out.resize(out.size() - ending.size());
    trimSlashes(out);
  }
  bool versioned = test == VersionTest::kAnyPath ? !out.empty() : namesVersion(out);
  if (!versioned) out += fmt::format("/{}", version);
  size_t q = path.find('?');
  out += path.substr(0, q);
  std::string query = p.query;
  // The base's own query is kept and comes first: "a=b" with "/models?limit=100" gives
  // "a=b&limit=100".
  std::string_view more = q == std::string_view::npos ? std::string_view{} : path.substr(q + 1);
  if (query.empty()) {
    query = std::string(more);
  } else if (!more.empty()) {
    query += "&" + std::string(more);
  }
  return fmt::format("{}://{}{}{}{}", p.scheme, p.authority, out, query.empty() ? "" : "?", query);
}

std::string apiMessage(std::string_view body) {
  std::string trimmed = base::TrimSpace(body);
  if (auto v = base::Parse(trimmed)) {
    if (v->is_object()) {
      const base::Json* err = base::Find(*v, "error");
      std::string msg;
      std::string status;
      if (err != nullptr && err->is_object()) {
        msg = jsonText(*err, "message");
        status = jsonText(*err, "status");
      }
      // The error's message comes first, then a message at the top level, and the bare status only
      // when neither says anything.
      std::string found = firstNonBlank({msg, jsonText(*v, "message"), status});
      if (!found.empty()) return found;
    } else if (v->is_array()) {
      // Some endpoints wrap the error object in an array; the first item with a message that is
      // not blank is used.
      for (const auto& item : *v) {
        const base::Json* err = item.is_object() ? base::Find(item, "error") : nullptr;
        std::string msg = err != nullptr && err->is_object() ? jsonText(*err, "message") : "";
        if (!base::TrimSpace(msg).empty()) return msg;
      }
    }
  }
  // Reached by a body that is not JSON and by JSON without a usable message. The text is then
  // shortened, or replaced by the page's title.
  if (!trimmed.empty()) return plainMessage(trimmed);
  return "no explanation given";
}

std::string maskKeys(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A key must start a word, so the "sk-" inside "risk-taking" is left alone.
    bool boundary = i == 0 || !wordChar(text[i - 1]);
    size_t prefix = 0;
    size_t least = 0;
    std::string_view extra;
    if (boundary && text.substr(i).starts_with("sk-")) {
      // At least 4 more characters are needed: "sk-abcd" is masked and "sk-abc" is not. The '*'
      // and '.' let a key that is already partly starred, such as "sk-ab***yz", be masked as a
      // whole.
      prefix = 3, least = 4, extra = "_*.-";
    } else if (boundary && text.substr(i).starts_with("AIza")) {
      prefix = 4, least = 8, extra = "_*-";
    }
    if (prefix > 0) {
      size_t j = i + prefix;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 ||
                                 extra.find(text[j]) != std::string_view::npos)) {
        ++j;
      }
      if (j - i - prefix >= least) {
        out += "[a key]";
        i = j;
        continue;
      }
    }
    // Also reached when a prefix had too few characters after it; one character is copied and the
    // scan goes on from the next.
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace quillmoor::chat
