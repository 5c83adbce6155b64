// The window server's routes: the host guard, the token and cookie, the
// page, the embedded files, the help pages and the WebSocket upgrades.
#include <fmt/format.h>

#include "base/text.h"
#include "server/assets.h"
#include "server/control.h"
#include "server/help_route.h"  // prefs: /help.json
#include "server/server_impl.h"
#include "server/terminal.h"
#include "webui/webui.h"

namespace quillmoor::server {

namespace {

// Compares in time that does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differing bits of every byte instead of stopping at the first mismatch: "ab" takes
  // two rounds against "xb" and against "ax". The equal sizes checked above keep b[i] in range.
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The value of the first cookie of that name over all Cookie headers.
std::optional<std::string> CookieValue(const net::Request& req, std::string_view name) {
  // Header names match in any case, the cookie's name only exactly. Asked for b, the header value
  // a=1; b="2" splits into two parts, the second is trimmed and its quotes go, which gives 2. A
  // part without "=" is passed over.
  for (const auto& h : req.headers) {
    if (base::ToLowerASCII(h.name) != "cookie") continue;
    for (const std::string& part : base::Split(h.value, ";")) {
      std::string kv = base::TrimSpace(part);
      size_t eq = kv.find('=');
      if (eq == std::string::npos || kv.substr(0, eq) != name) continue;
      std::string v = kv.substr(eq + 1);
      // The size check keeps a value that is a single quote character whole; it would otherwise
      // count as both its front and its back.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

// The origin of a page loaded from this server under the Host it used.
bool SameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() ||
      base::ToLowerASCII(origin.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  return base::ToLowerASCII(origin.substr(kScheme.size())) == base::ToLowerASCII(host);
}

}  // namespace

// ---- OnceReply ----

bool OnceReply::Send(net::Response r) {
  // The exchange lets one caller through, however many threads race to answer; the others get
  // false and never touch reply_.
  if (done_.exchange(true)) return false;
  std::unique_ptr<net::PoolTimer> t;
  {
    std::lock_guard lk(mu_);
    t = std::move(timer_);
  }
  // Cancelled after the lock is released, so mu_ is not held during the call.
  if (t) t->Cancel();
  reply_(std::move(r));
  return true;
}

// Covers an answer sent before its timer is stored. Send sets done_ before it takes mu_, so either
// Send finds the timer here and cancels it, or this method sees done_ and cancels it itself. The
// timer must not be null.
void OnceReply::SetTimer(std::unique_ptr<net::PoolTimer> t) {
  std::lock_guard lk(mu_);
  if (done_.load()) {
    t->Cancel();
    return;
  }
  timer_ = std::move(t);
}

// On false the 405 has already been sent, so the caller must return without replying again; on
// true the reply is untouched.
bool RequirePost(const net::Request& req, net::Reply& reply) {
  if (req.method == "POST") return true;
  net::Response r = PlainError(405, "use POST");
  r.Set("Allow", "POST");
  reply(std::move(r));
  return false;
}

// ---- Routing ----

void Server::Impl::Print(std::string_view text) const {
  if (print) {
    print(text);
  } else {
    fmt::print(stderr, "{}\n", text);
  }
}

bool Server::Impl::TokenEquals(std::string_view v) const {
  // An empty text never matches, whatever the token is: callers pass "" when the request has no t
  // parameter.
  return !v.empty() && ConstantTimeEquals(v, token);
}

// The host check comes before any path is looked at, and relay requests skip it. The first
// matching path wins and Index takes the rest, so the stop route without an artifacts object ends
// there as a 404.
void Server::Impl::Route(net::Request& req, net::Reply reply, const WindowKind& kind) {
  if (!kind.is_relay()) {
    std::string host = req.Get("Host");
    if (!Allows(hosts, host)) {
      if (auto note = host_log.Note(std::chrono::steady_clock::now(), host)) Print(*note);
      reply(HostRefused(host));
      return;
    }
  }
  const std::string& p = req.path;
  if (p.starts_with("/assets/")) return Asset(req, std::move(reply), kind);
  if (p == "/health") return Health(req, std::move(reply), kind);
  if (p == "/open") return Open(req, std::move(reply), kind);
  if (p == "/window") return Window(req, std::move(reply), kind);
  if (p == "/quit") return Quit(req, std::move(reply), kind);
  if (p == "/remote/reload") return RemoteReload(req, std::move(reply), kind);
  if (p == "/remote/artifacts/stop" && artifacts) {
    return artifacts->HandleStop(req, std::move(reply), kind.is_relay(),
                                 TokenEquals(req.QueryParam("t").value_or("")));
  }
  if (p == "/helpers/start" || p == "/helpers/stop" || p == "/helpers/open") {
    return HelperAction(req, std::move(reply), kind);
  }
  // prefs: the help pages; the first request renders them, off the I/O thread.
  if (p == "/help.json") {
    bool ok = self->Authorised(req, kind);
    // Shared between the job and this method: if the queue refuses the job, the reply is still
    // here to send the 503.
    auto shared = std::make_shared<net::Reply>(std::move(reply));
    bool queued =
        workers->Submit([req, shared, kind, ok] { ServeHelp(req, std::move(*shared), kind, ok); });
    if (!queued) (*shared)(PlainError(503, "the server is busy"));
    return;
  }
  if (p == "/ws/control" || p == "/ws/pty") {
    // A plain request on a socket route: what the WebSocket layer answers.
    if (!self->Authorised(req, kind)) return reply(PlainError(403, "forbidden"));
    return reply(PlainError(400, "Bad Request"));
  }
  Index(req, std::move(reply), kind);
}

void Server::Impl::Index(net::Request& req, net::Reply reply, const WindowKind& kind) {
  if (req.path != "/") return reply(PlainError(404, "404 page not found"));
  std::string w = req.QueryParam("w").value_or("");
  // A link or token opened at 127.0.0.1 or localhost is taken to the page's
  // own address before it is used: a cookie set here would be sent to every
  // other server on this host, whatever its port.
  if (!kind.is_relay() && (!w.empty() || req.QueryParam("t")) && page_host != "127.0.0.1" &&
      req.target.starts_with("/")) {
    // Done before the link is redeemed, so the link is still unused when the browser comes back at
    // the page's address. The target carries the query along: "/?w=abc" is appended whole to the
    // base URL.
    auto hp = SplitHost(req.Get("Host"));
    if (hp && (hp->host == "127.0.0.1" || hp->host == "localhost")) {
      net::Response r;
      r.status = 307;
      r.Set("Location", self->PageBaseURL() + req.target);
      r.Set("Cache-Control", "no-store");
      return reply(std::move(r));
    }
  }
  // A link that does not redeem is no refusal by itself: a request that also has the token or the
  // cookie still gets the page. Only when both ways fail does the answer say what became of the
  // link.
  bool redeemed = !w.empty() && links->Redeem(w);
  if (!redeemed && !self->PageAuthorised(req, kind)) {
    if (!w.empty()) return reply(LinkGone(links->FateOf(w), log_note));
    return reply(PlainError(403, "forbidden"));
  }
  // A window let in by its cookie alone gets the page with neither a new cookie nor the token in
  // it.
  bool set_cookie = redeemed || TokenEquals(req.QueryParam("t").value_or(""));
  const webui::File* page = webui::Find("index.html");
  if (!page) return reply(PlainError(500, "missing front end"));
  net::Response r;
  r.status = 200;
  std::string body(page->data);
  if (set_cookie) {
    // The cookie holds page_key, not the token. It opens the page and its assets through
    // PageAuthorised, while the sockets go through Authorised, which does not look at cookies.
    r.headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                   self->CookieName(), page_key)});
    // The token for the page's script, in this answer only (never stored by
    // the browser's cache): the script keeps it in its origin's storage.
    const std::string_view charset = "<meta charset=\"utf-8\">";
    // If the page lacks this exact tag, it goes out without the token.
    if (size_t at = body.find(charset); at != std::string::npos) {
      body.insert(at + charset.size(),
                  fmt::format("\n<meta name=\"quillmoor-window\" content=\"{}\">", token));
    }
  }
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  r.Set("Content-Security-Policy",
        kind.is_relay() ? "frame-ancestors 'none'" : "frame-ancestors 'self'");
  r.body = std::move(body);
  reply(std::move(r));
}

void Server::Impl::Asset(net::Request& req, net::Reply reply, const WindowKind& kind) {
  if (!self->PageAuthorised(req, kind)) return reply(PlainError(403, "forbidden"));
  // Route sends only paths with this prefix here, so the cut stays in range: "/assets/app.js"
  // gives "app.js".
  std::string rel = req.path.substr(std::string_view("/assets/").size());
  const webui::File* f = webui::Find("assets/" + rel);
  net::Response r;
  // Only relay windows get compressed files; when Gzipped yields nothing, the file is served as it
  // is.
  if (f && kind.is_relay() && AcceptsGzip(req.Get("Accept-Encoding")) && Compressible(rel)) {
    if (auto gz = Gzipped(*f)) {
      r.status = 200;
      if (!f->content_type.empty()) r.Set("Content-Type", std::string(f->content_type));
      r.Set("Content-Encoding", "gzip");
      r.Set("Vary", "Accept-Encoding");
      r.body = std::move(*gz);
    } else {
      r = ServeFile(req, *f);
    }
  } else if (f) {
    r = ServeFile(req, *f);
  } else {
    r = PlainError(404, "404 page not found");
  }
  // Set after the branches so that it covers each of them, the 404 included.
  r.Set("Cache-Control", "no-store");
  reply(std::move(r));
}

// Returns the refusal, or nothing when the upgrade may go on; info is filled only in that case.
// The host is checked here as well because upgrades do not pass through Route.
std::optional<net::Response> Server::Impl::CheckUpgrade(const net::Request& req,
                                                        const WindowKind& kind, WindowInfo* info) {
  std::string host = req.Get("Host");
  if (!kind.is_relay() && !Allows(hosts, host)) {
    if (auto note = host_log.Note(std::chrono::steady_clock::now(), host)) Print(*note);
    return HostRefused(host);
  }
  if (req.path != "/ws/control" && req.path != "/ws/pty") {
    return PlainError(404, "404 page not found");
  }
  if (!self->Authorised(req, kind)) return PlainError(403, "forbidden");
  std::string origin = req.Get("Origin");
  // A page served from elsewhere may not open sockets here, even when the
  // browser sends this server's cookie along.
  if (!kind.is_relay() && !origin.empty() && !SameOrigin(origin, host)) {
    return PlainError(403, "forbidden");
  }
  info->kind = kind;
  info->origin = origin;
  return std::nullopt;
}

void Server::Impl::UpgradeCheck(const net::Request& req, const WindowKind& kind,
                                net::Handlers::Decide decide) {
  WindowInfo info;
  if (auto refusal = CheckUpgrade(req, kind, &info)) return decide(std::move(refusal));
  if (req.path == "/ws/control") return decide(std::nullopt);
  if (!terms) return decide(PlainError(404, "no such pane"));
  // The terminal check waits on the command loop: a worker does it.
  bool queued = workers->Submit([this, req, info, decide] { decide(terms->Check(req, info)); });
  if (!queued) decide(PlainError(503, "the workspace is busy"));
}

void Server::Impl::UpgradeOpen(std::shared_ptr<net::WebSocket> ws, const net::Request& req,
                               const WindowKind& kind) {
  // Built again from the request, since the info of the check is not handed on to the open.
  WindowInfo info;
  info.kind = kind;
  info.origin = req.Get("Origin");
  if (req.path == "/ws/pty" && terms) {
    terms->Accept(std::move(ws), req, info);
  } else if (req.path == "/ws/control") {
    hub->Accept(std::move(ws), req, info);
  } else {
    // Reached by a terminal socket when there is no terms object; 1011 is the WebSocket code for
    // an internal error.
    ws->Close(1011, "");
  }
}

// The handlers hold a plain pointer to this object, which must outlive them. kind_of runs for the
// check and again for the open of one socket, so it has to give the same answer both times.
net::Handlers Server::Impl::MakeHandlers(KindOf kind_of) {
  net::Handlers h;
  h.http = [this, kind_of](net::Request& req, net::Reply reply) {
    Route(req, std::move(reply), kind_of(req));
  };
  h.ws_check_async = [this, kind_of](const net::Request& req, net::Handlers::Decide decide) {
    UpgradeCheck(req, kind_of(req), std::move(decide));
  };
  h.ws_open = [this, kind_of](std::shared_ptr<net::WebSocket> ws, const net::Request& req) {
    UpgradeOpen(std::move(ws), req, kind_of(req));
  };
  return h;
}

bool Server::Authorised(const net::Request& req, const WindowKind& kind) const {
  // Relay requests pass without a token; others must carry it in the query.
  if (kind.is_relay()) return true;
  return impl_->TokenEquals(req.QueryParam("t").value_or(""));
}

bool Server::PageAuthorised(const net::Request& req, const WindowKind& kind) const {
  if (Authorised(req, kind)) return true;
  // Reached only when the token did not settle it; a missing cookie and a wrong one both give
  // false.
  auto c = CookieValue(req, CookieName());
  return c && ConstantTimeEquals(*c, impl_->page_key);
}

}  // namespace quillmoor::server
