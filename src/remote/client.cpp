/*
 * Sends JSON requests to the relay and turns its answers into typed values, or into errors that
 * read as sentences. An endpoint method builds a body and a path and hands them to Client::call,
 * which applies the time limit and headers and sorts the outcome into transport failure, redirect,
 * refusal or JSON object. Methods that need the answer then read it through Fields, clean the text
 * meant for display, and shift times with a ClockShift whose reader ran during the call. A refusal
 * travels as an ordinary error with APIError packed inside, and AsAPIError unpacks it. Probe does
 * not use call, as it carries no credential and reads no body.
 */
#include "remote/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/errorlog.h"
#include "base/json.h"
#include "base/utf8.h"
#include "httpclient/http_client.h"
#include "remote/config.h"
#include "remote/plain.h"
#include "remote/relay_http.h"

namespace quillmoor::remote {
namespace {

using std::chrono::steady_clock;

// Lies at the bottom of every error that APIError::Err builds. AsAPIError looks for it to tell a
// refusal by the relay from other failures.
const base::Error kErrAPIMark = base::NewSentinel("the relay refused");
constexpr size_t kMaxAnswer = 1 << 20;

// Other 3xx statuses, such as 304, are not redirects here; call treats them as refusals because
// they are above 299.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host" of the address a redirect names.
std::string redirectTarget(const std::string& from, const std::string& location) {
  std::string to = httpclient::ResolveReference(from, location);
  auto u = boost::urls::parse_uri(to);
  // A target that does not parse is returned whole, so the message can still name it.
  if (!u) return to;
  return base::ToLowerASCII(std::string(u->scheme())) + "://" +
         std::string(u->encoded_host_and_port());
}

std::string limitText(std::chrono::milliseconds limit) { return base::FormatDuration(limit); }

// Typed reads of the members of one answer object; the first wrong type is
// kept and ends the decoding.
class Fields {
 public:
  // Only a reference is kept, so the answer must outlive this object. Callers make all their reads
  // first and then check err() once.
  explicit Fields(const base::Json& j) : j_(j) {}
  void str(std::string_view k, std::string& out) { base::GetString(j_, k, out, &err_); }
  void boolean(std::string_view k, bool& out) { base::GetBool(j_, k, out, &err_); }
  void integer(std::string_view k, int& out) { base::GetInt(j_, k, out, &err_); }
  void time(std::string_view k, base::Time& out) {
    std::string s;
    base::GetString(j_, k, s, &err_);
    // An empty text means that no time was given. It leaves out as it was and is not an error,
    // which is how a device that was never seen keeps the zero time.
    if (s.empty()) return;
    auto t = base::ParseRFC3339(s);
    if (!t) {
      // An error from an earlier member is not overwritten.
      if (!err_) err_ = base::Errorf("{}: {}", k, t.error());
      return;
    }
    out = *t;
  }
  const base::Json* array(std::string_view k) {
    const base::Json* v = base::Find(j_, k);
    // A list that is absent or null counts as empty, without an error.
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array() && !err_) {
      err_ = base::Error::New(fmt::format("{} is not an array", k));
      return nullptr;
    }
    return v;
  }
  base::Error err() const { return err_; }

 private:
  const base::Json& j_;
  base::Error err_;
};

// For answers with a good status whose content cannot be used. It names the address because some
// other web server may be answering there.
base::Error senseless(const base::Error& why, std::string_view relay) {
  return base::Errorf("the relay's answer did not make sense ({}); is {} a Quillmoor relay?", why,
                      relay);
}

}  // namespace

std::string APIError::Text() const {
  // Cleaned here as well as in decodeError, since an APIError can also be filled in by hand. Words
  // that clean down to nothing fall through to the status sentences.
  std::string words = Plain(Message);
  if (!words.empty()) return "the relay said: " + words;
  // A 404 without the relay's own words suggests a wrong address, while one with words, such as
  // "no such device", has already returned above.
  if (Status == 404)
    return "the relay answered 404 Not Found; is that a Quillmoor relay's address?";
  return fmt::format("the relay answered {} {}", Status, httpclient::StatusText(Status));
}

// A 401 page from a proxy is not the relay's JSON, so decodeError leaves Message empty and the
// machine is not taken for unpaired.
bool APIError::Revoked() const { return !Message.empty() && (Status == 401 || Status == 403); }

base::Error APIError::Err() const {
  // Two layers: the sentence for people outside, and "status message" around the mark inside.
  // AsAPIError splits the inner text at its first blank, so this format and that parsing must
  // change together.
  return base::Error::Wrap(Text(),
                           base::Error::Wrap(fmt::format("{} {}", Status, Message), kErrAPIMark));
}

std::optional<APIError> AsAPIError(const base::Error& err) {
  if (!base::Is(err, kErrAPIMark)) return std::nullopt;
  std::string d = DetailOf(err, kErrAPIMark);
  // Only the first blank separates, so "403 not yours" gives 403 and "not yours". With an empty
  // message the text is "401 ", and the rest after the blank is empty again.
  size_t sp = d.find(' ');
  APIError a;
  int64_t status = 0;
  base::ParseInt(d.substr(0, sp), &status);
  a.Status = static_cast<int>(status);
  if (sp != std::string::npos) a.Message = d.substr(sp + 1);
  return a;
}

bool IsRevoked(const base::Error& err) {
  auto a = AsAPIError(err);
  return a && a->Revoked();
}

std::string RevokedReason(const base::Error& err) {
  std::string base_sentence =
      "this machine is no longer paired with the relay. It may have been removed from another "
      "device, or its account may have been deleted";
  auto a = AsAPIError(err);
  // The relay's stock sentence says the same as base_sentence, so it is not repeated in brackets.
  // Other words are added, for example "(account deleted)".
  if (a && !a->Message.empty() &&
      a->Message != "this desktop is no longer registered with the relay") {
    std::string words = Plain(a->Message);
    if (!words.empty()) return base_sentence + " (" + words + ")";
  }
  return base_sentence;
}

// Never fails: a body that is not a JSON object, or whose error member is not a string, gives an
// APIError with the status alone.
APIError decodeError(int status, std::string_view body) {
  APIError a{.Status = status};
  auto j = base::Parse(body);
  if (j && j->is_object()) {
    std::string words;
    base::Error err;
    // Trimming comes after Plain, so that blanks left at the ends once other characters are
    // removed go too.
    if (base::GetString(*j, "error", words, &err)) a.Message = base::TrimSpace(Plain(words));
  }
  return a;
}

base::Error transportError(const base::Error& err) {
  // Each sentence wraps the original error, so base::Is still finds the cause behind the words.
  auto wrap = [&](std::string s) { return base::Error::Wrap(std::move(s), err); };
  if (base::Is(err, kErrCertificate)) {
    return wrap(fmt::format("its certificate is not one this machine trusts ({})",
                            DetailOf(err, kErrCertificate)));
  }
  if (base::Is(err, kErrNameNotFound)) {
    return wrap(
        fmt::format("{} could not be found; check the address, and that this machine is "
                    "online",
                    DetailOf(err, kErrNameNotFound)));
  }
  // Kept apart from the case above because the name may be right and only the lookup failed, so
  // the advice is about being online and not about the address.
  if (base::Is(err, kErrLookupTimedOut)) {
    return wrap(fmt::format("looking up {} took too long; check that this machine is online",
                            DetailOf(err, kErrLookupTimedOut)));
  }
  if (base::Is(err, kErrRefused)) {
    return wrap(
        "nothing is answering there (the connection was refused); check the address, and that "
        "the relay is running");
  }
  if (base::Is(err, kErrPlainHTTP)) {
    return wrap(
        "it answers in plain HTTP, not HTTPS; a relay off this machine has to be reached over "
        "TLS, and one on this machine can be given as http://");
  }
  // Failures of no known kind keep their own text.
  return err;
}

base::Status Client::call(const Context& ctx, std::string_view method, std::string_view path,
                          const base::Json* request, base::Json* answer,
                          const std::vector<HeaderReader>& readers) const {
  HttpRequest req;
  req.method = std::string(method);
  // The path is appended as it stands, so callers must start it with a slash and escape whatever
  // they put into it.
  req.url = Relay + std::string(path);
  req.stop = ctx.stop;
  req.max_body = kMaxAnswer;
  auto limit_at = steady_clock::now() + Limit;
  // Whichever comes first wins: with a limit of 20 s and a caller's deadline 5 s away, the request
  // ends after 5 s.
  req.deadline = ctx.deadline ? std::min(*ctx.deadline, limit_at) : limit_at;
  if (request) {
    req.body = base::MarshalCompact(*request);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Accept", "application/json");
  // Register empties Token before it calls, so that its request goes out without an Authorization
  // header.
  if (!Token.empty()) {
    base::RegisterLogSecret(Token);  // whatever gave it, no error.log line may hold it
    req.headers.emplace_back("Authorization", "Bearer " + Token);
  }
  if (!Version.empty()) req.headers.emplace_back("Quillmoor-Version", Version);

  auto resp = SendHttp(req);
  if (!resp) {
    // A cancellation is passed on without added words, so that the caller recognises its own stop.
    // This and the next two checks come before transportError, which has no sentence for these
    // kinds.
    if (base::Is(resp.error(), base::kErrCanceled)) return base::Unexpected(resp.error());
    if (base::Is(resp.error(), base::kErrDeadline)) {
      return base::Unexpected(base::Error::Wrap(
          fmt::format("reach the relay at {}: no answer within {}", Relay, limitText(Limit)),
          resp.error()));
    }
    if (base::Is(resp.error(), kErrBrokeOff)) {
      return base::Unexpected(base::Errorf("read the relay's answer: {}", resp.error()));
    }
    return base::Unexpected(
        base::Errorf("reach the relay at {}: {}", Relay, transportError(resp.error())));
  }
  // Must come before the test for statuses above 299, which would otherwise turn a redirect into
  // an APIError. A redirect status without a Location does go that way.
  if (isRedirect(resp->status) && !resp->Header("Location").empty()) {
    return base::Unexpected(base::Error::New(fmt::format(
        "reach the relay at {}: it answered with a redirect to {}, which is not followed with "
        "this machine's token",
        Relay, redirectTarget(req.url, resp->Header("Location")))));
  }
  if (resp->status > 299) return base::Unexpected(decodeError(resp->status, resp->body).Err());
  // Readers see the headers of accepted answers only, and before the body is looked at. Each
  // reader gets every header and has to pick out its own by name.
  for (const auto& [k, v] : resp->headers) {
    for (const auto& r : readers) r(k, v);
  }
  // A caller that passes no answer accepts any body unread. With a blank body, as with a 204, the
  // answer stays null, and callers test for that before decoding.
  if (!answer || base::TrimSpace(resp->body).empty()) return {};
  auto j = base::Parse(resp->body);
  if (!j) return base::Unexpected(senseless(j.error(), Relay));
  // An answer cut in the middle has mostly failed to parse by now. This catches one whose first
  // part is complete JSON, such as an object followed by more than 1 MiB of blanks.
  if (resp->truncated) {
    return base::Unexpected(
        senseless(base::Error::New(fmt::format("it was longer than {} bytes", kMaxAnswer)), Relay));
  }
  // Fields looks members up by name, so a list or a bare value is refused here for all endpoints
  // at once.
  if (!j->is_object()) {
    return base::Unexpected(senseless(base::Error::New("it is not an object"), Relay));
  }
  *answer = std::move(*j);
  return {};
}

HeaderReader ClockShift::Reader() {
  // The reader holds this, so the ClockShift must live until the call is over. Pair and Devices
  // keep theirs as a local variable.
  return [this](std::string_view name, std::string_view value) {
    if (!base::utf8::EqualFold(name, "Date")) return;
    auto at = httpclient::ParseHTTPDate(value);
    if (!at) return;
    // Positive when the relay's clock is behind: if it says 12:00 when it is 12:02 here, the shift
    // is 120 s and an expiry sent as 12:10 becomes 12:12.
    shift_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - *at);
  };
}

base::Time ClockShift::Apply(const base::Time& t) const {
  // A shifted zero time would no longer be zero, and "never" would turn into a date.
  if (t.IsZero()) return t;
  auto tp = t.ToSys() + std::chrono::duration_cast<std::chrono::system_clock::duration>(shift_);
  base::Time out = base::Time::FromSysUTC(tp);
  return out;
}

base::Result<Pairing> Client::Pair(const Context& ctx, std::string_view kind) const {
  base::Json req = {{"kind", std::string(kind)}};
  base::Json ans;
  ClockShift shift(clockOrReal());
  if (auto st = call(ctx, "POST", "/api/v1/host/pairings", &req, &ans, {shift.Reader()}); !st) {
    return base::Unexpected(st.error());
  }
  Pairing p;
  // A blank answer skips the decoding and ends in the message about the missing code below.
  if (!ans.is_null()) {
    Fields f(ans);
    f.str("code", p.code);
    f.str("url", p.url);
    f.time("expiresAt", p.expiresAt);
    if (f.err()) return base::Unexpected(senseless(f.err(), Relay));
  }
  // Cleaned before the check for emptiness, so a code made up only of invisible characters is
  // refused as well.
  p.code = Plain(p.code);
  p.url = Plain(p.url);
  if (p.code.empty()) {
    return base::Unexpected(base::Error::New("the relay sent back no pairing code"));
  }
  // The link is shown, drawn as a QR code and may be opened here.
  if (!isHTTPSLink(p.url)) {
    return base::Unexpected(base::Error::New(
        fmt::format("the relay sent back a pairing link that is not an https:// address ({}), so "
                    "it is not shown",
                    base::Quote(p.url))));
  }
  // The shift is known by now because call ran the reader before it returned.
  p.expiresAt = shift.Apply(p.expiresAt);
  return p;
}

base::Result<Roster> Client::Devices(const Context& ctx) const {
  base::Json ans;
  ClockShift shift(clockOrReal());
  if (auto st = call(ctx, "GET", "/api/v1/host/devices", nullptr, &ans, {shift.Reader()}); !st) {
    return base::Unexpected(st.error());
  }
  Roster r;
  if (ans.is_null()) return r;
  Fields top(ans);
  const base::Json* devices = top.array("devices");
  const base::Json* hosts = top.array("hosts");
  // Checked before the loop, so that a member of the wrong type is not walked through as a list.
  if (top.err()) return base::Unexpected(senseless(top.err(), Relay));
  // One loop serves both lists and tells them apart by pointer. A list that is absent is a null
  // pointer and is skipped, so it cannot be mistaken for the other.
  for (const base::Json* list : {devices, hosts}) {
    if (!list) continue;
    for (const auto& item : *list) {
      if (!item.is_object()) {
        return base::Unexpected(senseless(base::Error::New("a list item is not an object"), Relay));
      }
      Fields f(item);
      if (list == devices) {
        Device d;
        f.str("id", d.id);
        f.str("name", d.name);
        f.time("created", d.created);
        f.time("lastSeen", d.lastSeen);
        f.str("publicKey", d.publicKey);
        f.str("deskPublicKey", d.deskPublicKey);
        d.id = Plain(d.id);
        d.name = Plain(d.name);
        d.created = shift.Apply(d.created);
        d.lastSeen = shift.Apply(d.lastSeen);
        r.devices.push_back(std::move(d));
      } else {
        Host h;
        f.str("id", h.id);
        f.str("name", h.name);
        f.boolean("online", h.online);
        f.time("lastSeen", h.lastSeen);
        f.boolean("self", h.self);
        f.str("url", h.url);
        f.str("publicKey", h.publicKey);
        h.id = Plain(h.id);
        h.name = Plain(h.name);
        h.url = Plain(h.url);
        if (!isHTTPSLink(h.url)) h.url.clear();  // never offered to open here
        h.lastSeen = shift.Apply(h.lastSeen);
        r.hosts.push_back(std::move(h));
      }
      // The item has already been added, but an error drops the whole roster: one bad entry fails
      // the call, and no partial list is returned.
      if (f.err()) return base::Unexpected(senseless(f.err(), Relay));
    }
  }
  return r;
}

namespace {
// The id becomes part of the request's address, so a pasted credential is refused before anything
// is sent.
base::Status refuseCodeAsID(std::string_view id) {
  if (isRelayCode(id)) {
    return base::Unexpected(base::Error::New(
        "that is one of the relay's codes or credentials, not a device's id; `quillmoor remote "
        "devices` lists the ids"));
  }
  return {};
}
}  // namespace

base::Status Client::Revoke(const Context& ctx, std::string_view id) const {
  if (auto st = refuseCodeAsID(id); !st) return st;
  // Escaping keeps the id within one path segment: "a/b c" is sent as a%2Fb%20c, where a bare
  // slash would name another endpoint.
  return call(ctx, "DELETE", "/api/v1/host/devices/" + base::PathEscape(id), nullptr, nullptr);
}

base::Status Client::RenameDevice(const Context& ctx, std::string_view id,
                                  std::string_view name) const {
  if (auto st = refuseCodeAsID(id); !st) return st;
  base::Json req = {{"name", std::string(name)}};
  return call(ctx, "PATCH", "/api/v1/host/devices/" + base::PathEscape(id), &req, nullptr);
}

base::Status Client::RenameHost(const Context& ctx, std::string_view name) const {
  base::Json req = {{"name", std::string(name)}};
  return call(ctx, "PATCH", "/api/v1/host", &req, nullptr);
}

base::Status Client::Unregister(const Context& ctx) const {
  return call(ctx, "DELETE", "/api/v1/host", nullptr, nullptr);
}

base::Result<AccountPreview> Client::GetAccountPreview(const Context& ctx) const {
  base::Json ans;
  if (auto st = call(ctx, "GET", "/api/v1/host/account", nullptr, &ans); !st) {
    return base::Unexpected(st.error());
  }
  AccountPreview a;
  if (ans.is_null()) return a;
  Fields f(ans);
  f.integer("desktops", a.desktops);
  f.integer("devices", a.devices);
  f.str("email", a.email);
  if (f.err()) return base::Unexpected(senseless(f.err(), Relay));
  a.email = Plain(a.email);
  return a;
}

base::Result<AccountDeleted> Client::DeleteAccount(const Context& ctx) const {
  base::Json ans;
  if (auto st = call(ctx, "DELETE", "/api/v1/host/account", nullptr, &ans); !st) {
    return base::Unexpected(st.error());
  }
  AccountDeleted a;
  // A blank answer gives deleted as false and zero counts although the status was good, so success
  // of the call and the deleted flag are separate things.
  if (ans.is_null()) return a;
  Fields f(ans);
  f.boolean("deleted", a.deleted);
  f.integer("desktops", a.desktops);
  f.integer("devices", a.devices);
  if (f.err()) return base::Unexpected(senseless(f.err(), Relay));
  return a;
}

base::Status Client::SetE2EKey(const Context& ctx, std::string_view public_key) const {
  base::Json req = {{"publicKey", std::string(public_key)}};
  return call(ctx, "POST", "/api/v1/host/e2e-key", &req, nullptr);
}

base::Status Probe(const Context& ctx, std::string_view relay_typed,
                   std::chrono::milliseconds limit) {
  // What the user typed is checked first, and a text that is refused, such as a pasted credential,
  // causes no request.
  auto relay = CheckRelay(relay_typed);
  if (!relay) return base::Unexpected(relay.error());
  HttpRequest req;
  req.url = *relay + "/healthz";
  req.stop = ctx.stop;
  // No body is wanted, as the status alone decides.
  req.max_body = 0;
  auto limit_at = steady_clock::now() + limit;
  req.deadline = ctx.deadline ? std::min(*ctx.deadline, limit_at) : limit_at;
  auto resp = SendHttp(req);
  if (!resp) {
    if (base::Is(resp.error(), base::kErrCanceled)) return base::Unexpected(resp.error());
    if (base::Is(resp.error(), base::kErrDeadline)) {
      return base::Unexpected(
          base::Error::Wrap(fmt::format("no answer within {}", limitText(limit)), resp.error()));
    }
    return base::Unexpected(transportError(resp.error()));
  }
  // The advice differs from call's: the user is choosing an address here, so the target may be the
  // one to give.
  if (isRedirect(resp->status) && !resp->Header("Location").empty()) {
    return base::Unexpected(base::Error::New(
        fmt::format("it answered with a redirect to {}; if that is the relay's address, give that "
                    "instead",
                    redirectTarget(req.url, resp->Header("Location")))));
  }
  // Exactly 200 counts; another good status such as 204 is reported as not being a relay's answer.
  if (resp->status == 200) return {};
  return base::Unexpected(
      base::Error::New(fmt::format("it answered {} {}, which is not what a Quillmoor relay answers",
                                   resp->status, httpclient::StatusText(resp->status))));
}

base::Result<Registration> Register(const Context& ctx, const Client& base_client,
                                    const RegisterRequest& r) {
  // Works on a copy, so the caller's client keeps its token while call sees an empty one.
  Client c = base_client;
  c.Token.clear();
  base::Json req = {{"name", r.name}};
  // Optional members are left out when empty, not sent as empty strings.
  if (!r.join.empty()) req["join"] = r.join;
  if (!r.invite.empty()) req["invite"] = r.invite;
  if (!r.verificationCode.empty()) req["verificationCode"] = r.verificationCode;
  base::Json ans;
  if (auto st = c.call(ctx, "POST", "/api/v1/hosts", &req, &ans); !st) {
    return base::Unexpected(st.error());
  }
  Registration g;
  if (!ans.is_null()) {
    Fields f(ans);
    f.str("hostId", g.hostId);
    f.str("accountId", g.accountId);
    f.str("token", g.token);
    f.boolean("joined", g.joined);
    f.integer("desktops", g.desktops);
    if (f.err()) return base::Unexpected(senseless(f.err(), c.Relay));
  }
  // A good status is not enough, since later calls need the token as their credential. The other
  // members may be missing and keep their defaults.
  if (g.hostId.empty() || g.token.empty()) {
    return base::Unexpected(
        base::Error::New("the relay accepted the registration but sent back no host or no token"));
  }
  return g;
}

}  // namespace quillmoor::remote
