// The second start's side of the instance API (instance_api.h).
#include <fmt/format.h>

#include <thread>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "httpclient/http_client.h"
#include "server/artifacts_consent.h"
#include "server/instance_api.h"
#include "store/instance.h"

namespace quillmoor::server {

// Callers tell these apart with base::Is, which still finds them once Errorf has wrapped them in a
// longer text.
const base::Error kErrNotReady = base::NewSentinel("the instance is not ready");
const base::Error kErrNotInstance =
    base::NewSentinel("what answers there is not the instance on record");
const base::Error kErrNoWindowLinks = base::NewSentinel("the instance gives out no one-time links");

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// "503 Service Unavailable", as a status line reads.
std::string StatusLine(int code) {
  // A code without a known reason is shown as the bare number.
  std::string_view reason = httpclient::StatusText(code);
  return reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

base::Result<httpclient::Response> Send(const std::string& method, const std::string& url,
                                        std::chrono::milliseconds limit, size_t max_body) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  // The limit becomes a fixed point in time for the whole request, counted from this call.
  req.deadline = SteadyClock::now() + limit;
  req.max_body = max_body;
  return httpclient::Do(req);
}

// The error for an answer that refused what was asked.
base::Error Refused(std::string_view what, const httpclient::Response& resp) {
  // The server's refusals carry their reason as the body, so that is preferred; the status line
  // stands in when the body is blank.
  std::string text = base::TrimSpace(resp.body.substr(0, 4096));
  if (!text.empty()) return base::Errorf("{}: {}", what, text);
  return base::Errorf("{}: {}", what, StatusLine(resp.status));
}

// Gives the record, or nullopt with the reason in *err; on success *err is left untouched.
std::optional<HealthMsg> DecodeHealth(const std::string& body, base::Error* err) {
  auto j = base::Parse(body);
  if (!j) {
    *err = j.error();
    return std::nullopt;
  }
  if (!j->is_object()) {
    *err = base::Error::New("the health record is not a JSON object");
    return std::nullopt;
  }
  HealthMsg h;
  base::Error e;
  if (auto st = base::DecodeFields(*j, {{"app", base::StringField(h.app)},
                                        {"version", base::StringField(h.version)},
                                        {"pid", base::IntField(h.pid)},
                                        {"projects", base::IntField(h.projects)},
                                        {"ready", base::BoolField(h.ready)},
                                        {"windows", base::IntField(h.windows)}});
      !st && e.ok()) {
    e = st.error();
  }
  if (!e.ok()) {
    *err = e;
    return std::nullopt;
  }
  return h;
}

}  // namespace

base::Result<HealthMsg> ProbeOnce(const std::string& base, const std::string& token,
                                  HealthMsg* partial) {
  auto resp = Send("GET", base + "/health?t=" + base::QueryEscape(token), 2s, 65'536);
  if (!resp) return base::Unexpected(resp.error());
  base::Error decode_err;
  // Decoded before the status is looked at, because a 503 from a starting or busy instance also
  // carries a record.
  auto h = DecodeHealth(resp->body, &decode_err);
  if (resp->status == 200) {
    if (!h) return base::Unexpected(base::Errorf("{}: {}", kErrNotInstance, decode_err));
    // Valid JSON is not enough: another program could answer 200 with an object of its own, so the
    // app name decides.
    if (h->app != "quillmoor") {
      return base::Unexpected(
          base::Errorf("something else is listening on that address: {}", kErrNotInstance));
    }
    return *h;
  }
  // Not 200, yet the record is the instance's own: it is running but not ready. This is the one
  // outcome Probe tries again.
  if (h && h->app == "quillmoor") {
    if (partial) *partial = *h;
    return base::Unexpected(base::Errorf("{}: {}", kErrNotReady, StatusLine(resp->status)));
  }
  return base::Unexpected(
      base::Errorf("instance replied {}: {}", StatusLine(resp->status), kErrNotInstance));
}

base::Result<HealthMsg> Probe(const std::string& base, const std::string& token,
                              HealthMsg* partial) {
  auto deadline = SteadyClock::now() + 5s;
  for (;;) {
    auto r = ProbeOnce(base, token, partial);
    // Success and errors other than kErrNotReady return at once, so a dead address does not cost
    // the full 5 s. The deadline is checked after an attempt, so at least one is made and the last
    // error is what the caller gets.
    if (r || !base::Is(r.error(), kErrNotReady) || SteadyClock::now() >= deadline) return r;
    std::this_thread::sleep_for(250ms);
  }
}

base::Status RequestOpen(const std::string& base, const std::string& token,
                         const std::string& path) {
  // The 15 s outlast the 10 s after which the server answers a slow open with 202 or 503, so the
  // caller normally hears that answer and not a timeout of its own.
  auto resp = Send(
      "POST", base + "/open?t=" + base::QueryEscape(token) + "&path=" + base::QueryEscape(path),
      15s, 4096);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status < 300) return base::Ok();
  return base::Unexpected(Refused("open project", *resp));
}

base::Status RequestArtifactsStop(const std::string& base, const std::string& token) {
  auto resp = Send("POST", base + "/remote/artifacts/stop?t=" + base::QueryEscape(token), 15s, 4096);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status < 300) return base::Ok();
  return base::Unexpected(Refused("stop remote artifacts", *resp));
}

base::Result<std::string> RequestWindowURL(const std::string& base, const std::string& token) {
  auto resp = Send("POST", base + "/window?t=" + base::QueryEscape(token), 5s, 4096);
  if (!resp) return base::Unexpected(resp.error());
  // A 404 means the route does not exist there, which gets its own sentinel so that a caller can
  // tell it from a refusal.
  if (resp->status == 404) return base::Unexpected(kErrNoWindowLinks);
  if (resp->status >= 300) return base::Unexpected(Refused("window link", *resp));
  std::string link = base::TrimSpace(resp->body);
  // The body is used as a link by the caller, so a 2xx answer with other text is turned into an
  // error.
  if (!link.starts_with("http://")) {
    return base::Unexpected(
        base::Error::New("the instance answered with something that is not a link"));
  }
  return link;
}

base::Result<std::string> RequestPageBase(const std::string& base, const std::string& token) {
  // Only the answer's head is wanted; the page itself is cut short.
  auto resp = Send("GET", base + "/?t=" + base::QueryEscape(token), 2s, 1);
  if (!resp) return base::Unexpected(resp.error());
  // Without a redirect there is no other address to learn, and base stays in use.
  if (resp->status < 300 || resp->status >= 400) return base;
  // Taken only when it names another loopback host on the same port, so that
  // a start never prints a link that sends the token anywhere else.
  const std::string location = resp->Header("Location");
  const std::string port = base.substr(base.rfind(':'));
  if (!location.starts_with("http://127.")) return base;
  const size_t end = location.find('/', 7);
  const std::string page = location.substr(0, end);
  if (!page.ends_with(port) || page.find('@') != std::string::npos) return base;
  return page;
}

base::Status RequestRemoteReload(const std::string& base, const std::string& token) {
  auto resp = Send("POST", base + "/remote/reload?t=" + base::QueryEscape(token), 15s, 4096);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 300) return base::Unexpected(Refused("reload Quillmoor Remote", *resp));
  return base::Ok();
}

base::Status RequestQuit(const std::string& base, const std::string& token, int64_t pid) {
  auto resp = Send("POST", base + "/quit?t=" + base::QueryEscape(token), 5s, 4096);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 300) return base::Unexpected(Refused("quit", *resp));
  // One deadline covers both waits: if the instance answers for 10 s more, its process has about 5
  // s left to end.
  auto deadline = SteadyClock::now() + 15s;
  for (;;) {
    auto r = ProbeOnce(base, token);
    // A good record or a not-ready one means the instance still answers. Any other error, such as
    // a refused connection, ends this wait.
    if (!r && !base::Is(r.error(), kErrNotReady)) break;
    if (SteadyClock::now() >= deadline) {
      return base::Unexpected(
          base::Errorf("the instance at {} accepted the request but is still running", base));
    }
    std::this_thread::sleep_for(100ms);
  }
  for (;;) {
    // Without a usable pid the end of the answers is all that can be waited for, and it counts as
    // success.
    if (pid <= 0 || !store::ProcessAlive(pid)) return base::Ok();
    if (SteadyClock::now() >= deadline) {
      return base::Unexpected(base::Errorf(
          "the instance at {} has stopped listening but is still running, as process {}", base,
          pid));
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace quillmoor::server
