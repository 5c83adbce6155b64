/*
 * Sends HTTP requests and turns the outcome into a Response or a classified error. Do runs the
 * redirect loop and sends one exchange per hop through sendOnce, which picks the loopback
 * transport or libcurl. On the libcurl path, onHeader and onBody feed a Sink, which decides
 * whether data goes to the caller's callbacks, into the Response, or is refused, and which keeps
 * the caller's error until the transfer has ended. Download sits on top of Do, with its own
 * callbacks writing to a temporary file. The helpers further down choose proxies, resolve redirect
 * targets, parse HTTP dates and read details back out of an error's chain of causes.
 */
#include "httpclient/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/defer.h"
#include "base/fs.h"
#include "base/text.h"
#include "httpclient/loopback.h"
#include "httpclient/transfer.h"

namespace quillmoor::httpclient {
namespace {

// libcurl's functions, looked up when the first request that needs libcurl
// is made. Linking libcurl would map it and the few dozen libraries it
// depends on into every start of the program, the agents' hook and status
// line commands among them, which only ever talk to the loopback API.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
};

// F is deduced from the field being filled, so the cast always yields the signature that libcurl's
// own header declares.
template <typename F>
bool lookUp(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The loaded library, or the sentence saying why it could not be.
const base::Result<CurlApi>& loadCurl() {
  // A function-local static is initialised once, even with several threads calling. A failure is
  // kept just like a success, so later requests get the same error without another attempt to
  // load.
  static const base::Result<CurlApi> api = []() -> base::Result<CurlApi> {
    // RTLD_NOW resolves the library's undefined functions here, so a broken dependency shows up as
    // a load error instead of ending the process at a later call. RTLD_LOCAL keeps its symbols out
    // of the look-ups of other libraries.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return base::Unexpected(base::Errorf(
          "http: libcurl, which requests to other machines need, could not be loaded: {}",
          why != nullptr ? why : "not found"));
    }
    CurlApi c{};
    // The chain stops at the first missing name, so a CurlApi that is handed out has no null
    // pointer and callers need not test its fields.
    if (!lookUp(lib, "curl_global_init", c.global_init) ||
        !lookUp(lib, "curl_easy_init", c.easy_init) ||
        !lookUp(lib, "curl_easy_cleanup", c.easy_cleanup) ||
        !lookUp(lib, "curl_easy_setopt", c.easy_setopt) ||
        !lookUp(lib, "curl_easy_getinfo", c.easy_getinfo) ||
        !lookUp(lib, "curl_easy_strerror", c.easy_strerror) ||
        !lookUp(lib, "curl_slist_append", c.slist_append) ||
        !lookUp(lib, "curl_slist_free_all", c.slist_free_all) ||
        !lookUp(lib, "curl_multi_init", c.multi_init) ||
        !lookUp(lib, "curl_multi_cleanup", c.multi_cleanup) ||
        !lookUp(lib, "curl_multi_add_handle", c.multi_add_handle) ||
        !lookUp(lib, "curl_multi_remove_handle", c.multi_remove_handle) ||
        !lookUp(lib, "curl_multi_perform", c.multi_perform) ||
        !lookUp(lib, "curl_multi_poll", c.multi_poll) ||
        !lookUp(lib, "curl_multi_wakeup", c.multi_wakeup) ||
        !lookUp(lib, "curl_multi_info_read", c.multi_info_read)) {
      return base::Unexpected(base::Error::New("http: libcurl lacks a function this program uses"));
    }
    // The library stays loaded for the life of the process.
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return api;
}

// What the callbacks get through their user pointer. It owns nothing: the pointers refer to locals
// of sendCurl, so it is valid only while that call runs.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  Sink* sink = nullptr;
  Response* resp = nullptr;
  bool stopped = false;  // the sink asked to stop reading
};

// libcurl takes a return value other than len as a refusal and ends the transfer with
// CURLE_WRITE_ERROR. The stopped flag lets sendCurl tell such a chosen end from a real write
// error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->sink->Touch();
  if (!t->sink->Body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;  // stop reading: the rest is not wanted
  }
  return len;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a head. The data is not null-terminated, hence the view with an explicit length.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->sink->Touch();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx, say).
    t->resp->headers.clear();
    // The status is not parsed from this line; it is asked of libcurl when the blank line arrives.
    return len;
  }
  if (line.empty()) {
    // The end of a head: a final answer's is the caller's to see.
    long status = 0;
    // An interim answer such as 103 stays below 200 and is passed over; the next status line then
    // clears its headers. A 200 is recorded and shown to the sink.
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->resp->status = static_cast<int>(status);
      // A refusal here leaves stopped false. The caller's error is already stored in the sink,
      // where sendCurl looks before it considers libcurl's result.
      if (!t->sink->Head()) return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Name and value are copied because the view points into libcurl's buffer. Repeated headers stay
  // as separate entries in order of arrival.
  t->resp->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// Opens curl's connections close-on-exec, so that a program started while a
// request is under way never holds one of them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // Setting the flag at creation leaves no moment in which another thread could start a program
  // that inherits the socket, as a later fcntl call would.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The host of an absolute address, without brackets, port or user.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The path and query are cut off first, so an "@" or ":" in them cannot be taken for part of the
  // authority.
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    // close - 1 is the length between the brackets: in "[::1]" close is 4, which gives 3
    // characters. Without a closing bracket the whole remainder is taken.
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Lower-cased because schemes are case-insensitive and callers compare the result with "http" and
// "https".
std::string schemeOf(std::string_view url) {
  auto scheme = url.find("://");
  return scheme == std::string_view::npos ? "" : base::ToLowerASCII(url.substr(0, scheme));
}

// Error texts name the request as "METHOD address".
base::Error failure(const Request& req, const std::string& shown, std::string_view what) {
  return base::Errorf("{} {}: {}", req.method, shown, what);
}
// Like failure, but with cls as the cause, so a caller can test for the class while the text still
// names the request.
base::Error classed(const Request& req, const std::string& shown, std::string_view what,
                    const base::Error& cls) {
  return base::Error::Wrap(fmt::format("{} {}: {}", req.method, shown, what), cls);
}

// One exchange through libcurl, redirects not followed by libcurl itself.
base::Result<Response> sendCurl(const Request& req, const std::string& shown, bool following) {
  // Looked up for each exchange, but loaded only by the first. A failed load ends the request
  // here, before any handle exists.
  const auto& loaded = loadCurl();
  if (!loaded) return base::Unexpected(loaded.error());
  const CurlApi& api = *loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> h(api.easy_init(), api.easy_cleanup);
  if (!h) return base::Unexpected(base::Error::New("http: cannot start a request"));
  CURL* c = h.get();

  Response resp;
  Sink sink(req, resp, following);
  Transfer t{.api = &api, .handle = c, .sink = &sink, .resp = &resp};

  curl_slist* headers = nullptr;
  // Captures the variable by reference, so it frees the list as it stands on leaving, including
  // after an early return for an invalid header. libcurl accepts a null list here.
  base::Defer freeHeaders([&] { api.slist_free_all(headers); });
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    // A colon inside a name would shift the split: name "A:b" with value "c" would go out as "A:b:
    // c", which a server reads as header A.
    if (k.empty() || !HeaderSafe(k) || !HeaderSafe(v) || k.find(':') != std::string::npos) {
      return base::Unexpected(failure(req, shown, "invalid header " + base::Quote(k)));
    }
    if (EqualFoldASCII(k, "Expect")) hasExpect = true;
    // slist_append copies the string, so the temporary may die at the end of the statement. The
    // list itself must live until the transfer is over.
    headers = api.slist_append(headers, (k + ": " + v).c_str());
  }
  // curl waits for "100 Continue" on larger bodies; plain servers never send it.
  if (!hasExpect) headers = api.slist_append(headers, "Expect:");

  // The proxy is chosen here rather than by libcurl, so that a failure to
  // reach it can name it.
  const std::string proxy = ProxyFor(req.url);
  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Set on each request, since without this option libcurl would read the proxy environment
  // variables itself and could choose differently from ProxyFor.
  api.easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // Keeps a proxy's answer to CONNECT away from onHeader, where its headers would be taken for the
  // server's.
  api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl can speak other protocols too, file among them; this limits the request to the two
  // meant here.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Do follows redirects itself, so that redirect_rule sees each hop and the transport and proxy
  // are chosen anew for each address.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!req.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());

  const std::string& m = req.method;
  if (m == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD answer's Content-Length announces
    // but that never comes.
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // This replaces only the method word in the request line; whether a body is sent is settled
    // below.
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // POST, PUT and PATCH take this path even with an empty body, so that a length of 0 is
  // announced.
  if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so req.body
    // must stay unchanged until the transfer has ended.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  // The transfer runs in a multi handle so that a stop wakes its wait at once
  // and the deadline and stall timer are checked between its steps.
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(api.multi_init(), api.multi_cleanup);
  if (!multi) return base::Unexpected(base::Error::New("http: cannot start a request"));
  if (api.multi_add_handle(multi.get(), c) != CURLM_OK) {
    return base::Unexpected(base::Error::New("http: cannot start a request"));
  }
  // Locals are destroyed in reverse order: the stop callback goes first, then the handle is
  // detached, the multi handle cleaned up, the header list freed and the easy handle closed.
  // Moving a declaration can break this, for example by freeing headers still in use.
  base::Defer detach([&] { api.multi_remove_handle(multi.get(), c); });
  // The callback may run on the thread that requests the stop; curl_multi_wakeup is made to be
  // called from another thread. Its destructor waits for a running callback, so the multi handle
  // cannot vanish beneath it. If the stop came earlier, it runs at once and the next poll returns
  // immediately.
  std::stop_callback wake(req.stop, [&api, mh = multi.get()] { api.multi_wakeup(mh); });

  using std::chrono::steady_clock;
  CURLcode rc = CURLE_OK;
  // Each round moves the transfer on before it checks the limits, so an answer completed in the
  // same step as a stop or a passed deadline still counts as completed.
  for (;;) {
    int running = 0;
    if (CURLMcode mc = api.multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return base::Unexpected(failure(req, shown, "the request could not go on"));
    }
    if (running == 0) {
      int left = 0;
      // The multi handle holds a single transfer, so one message carries the whole result.
      CURLMsg* msg = api.multi_info_read(multi.get(), &left);
      if (msg != nullptr && msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (req.stop.stop_requested()) {
      return base::Unexpected(classed(req, shown, base::kErrCanceled.Text(), base::kErrCanceled));
    }
    // One reading of the clock serves both checks and the wait, so the time computed below cannot
    // come out negative.
    const auto now = steady_clock::now();
    if (req.deadline && now >= *req.deadline) {
      return base::Unexpected(classed(req, shown, base::kErrDeadline.Text(), base::kErrDeadline));
    }
    if (now >= sink.StallAt()) {
      return base::Unexpected(sink.Stalled(fmt::format("{} {}: ", req.method, shown)));
    }
    // The 60 second cap matters when there is no stall limit: StallAt is then the largest time
    // point, and the difference in milliseconds would not fit the int that poll takes. With a
    // stall due in 5 s and a deadline in 1.2 s, the wait is 1200 ms.
    auto until = std::min(sink.StallAt(), now + std::chrono::seconds(60));
    if (req.deadline) until = std::min(until, *req.deadline);
    // Rounded up, since 0.4 ms left would otherwise become a wait of 0 and the loop would spin
    // until the limit passed.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    api.multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<int64_t>(wait, 1)), nullptr);
  }

  // Comes before rc is looked at: a callback's refusal reaches libcurl as a plain write error,
  // whose text would hide the caller's own error.
  if (!sink.failed().ok()) return base::Unexpected(sink.failed());
  // The sink stopped without an error: a redirect's body was skipped, max_body was reached or the
  // caller returned kErrStopReading. What came so far is a valid result.
  if (rc == CURLE_WRITE_ERROR && t.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{} {}: {}", req.method, shown, api.easy_strerror(rc));
    switch (rc) {
      // No timeout option is set above, but libcurl has limits of its own, such as the one on
      // connecting.
      case CURLE_OPERATION_TIMEDOUT:
        return base::Unexpected(classed(req, shown, base::kErrDeadline.Text(), base::kErrDeadline));
      // The redacted proxy address gets a layer of its own directly above the sentinel, because
      // UnreachedProxy finds it by that position.
      case CURLE_COULDNT_RESOLVE_PROXY:
        return base::Unexpected(base::Error::Wrap(
            std::move(text), base::Error::Wrap(RedactURL(proxy), kErrProxyUnreached)));
      case CURLE_COULDNT_CONNECT:
        // With a proxy set, the connection that failed was the one to the proxy, so the error
        // names it and not the server.
        if (!proxy.empty()) {
          return base::Unexpected(base::Error::Wrap(
              std::move(text), base::Error::Wrap(RedactURL(proxy), kErrProxyUnreached)));
        }
        return base::Unexpected(base::Error::Wrap(std::move(text), kErrCouldNotConnect));
      // Same layering as for the proxy, with the host name directly above kErrNameLookup for
      // UnresolvedHost to find.
      case CURLE_COULDNT_RESOLVE_HOST:
        return base::Unexpected(
            base::Error::Wrap(std::move(text), base::Error::Wrap(hostOf(req.url), kErrNameLookup)));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        return base::Unexpected(base::Error::Wrap(std::move(text), kErrCertificate));
      // These can strike before or after the answer's head; Broken picks the class by what the
      // sink has seen.
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return base::Unexpected(base::Error::Wrap(std::move(text), sink.Broken()));
      default:
        return base::Unexpected(base::Error::New(std::move(text)));
    }
  }
  // For a finished transfer in which onHeader never got as far as Head, this gives on_head its say
  // before the response is returned.
  if (!sink.head_done()) {
    // A HEAD answer, or one whose head ended without a body callback.
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    if (!sink.Head()) return base::Unexpected(sink.failed());
  }
  return resp;
}

// One exchange on whichever transport fits the address.
base::Result<Response> sendOnce(const Request& req, const std::string& shown, bool following) {
  // Decided for each hop, so a redirect can lead from one transport to the other.
  if (IsPlainLoopback(req)) return SendLoopback(req, shown, following);
  return sendCurl(req, shown, following);
}

// Applies only without a redirect_rule. Do counts redirect answers from 1 and gives up at 11, so
// ten are followed and the eleventh is refused.
constexpr int kMaxRedirects = 10;

}  // namespace

// Other 3xx answers are final: 304, for instance, answers a conditional request and names no new
// place to go.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// While redirects are followed, one with a Location is kept from on_head, so the caller sees only
// the last answer. Do tests the same two conditions before it moves on; if they differed, an
// answer whose body was skipped here could be returned as final. Setting head_done_ first also
// changes what Broken reports from here on.
base::Status Sink::Head() {
  head_done_ = true;
  if (following_ && IsRedirectStatus(resp_.status) && !resp_.Header("Location").empty()) {
    redirecting_ = true;
    return base::Ok();
  }
  if (req_.on_head) {
    if (auto st = req_.on_head(resp_); !st) {
      failed_ = st.error();
      return st;
    }
  }
  return base::Ok();
}

// False means that no more is wanted, and failed_ tells whether that is an error. With on_body
// set, nothing is collected in the response and max_body is not applied here, so such a callback
// must keep its own limit, as Download's does.
bool Sink::Body(std::string_view data) {
  if (!failed_.ok()) return false;
  if (redirecting_) return false;  // a redirect's body is not read
  if (req_.on_body) {
    if (data.empty()) return true;
    auto st = req_.on_body(data);
    if (st) return true;
    // kErrStopReading only ends the reading, so it is not recorded and the request succeeds.
    if (!base::Is(st.error(), kErrStopReading)) failed_ = st.error();
    return false;
  }
  // A cap of 0 means no limit. With a cap of 10 and 8 bytes held, 5 more bring in 2 and set
  // truncated, while exactly 2 more fit without it. The body never exceeds the cap, so the
  // subtraction cannot wrap.
  const size_t cap = req_.max_body;
  if (cap > 0 && resp_.body.size() + data.size() > cap) {
    resp_.body.append(data.substr(0, cap - resp_.body.size()));
    resp_.truncated = true;
    return false;
  }
  resp_.body.append(data);
  return true;
}

std::chrono::steady_clock::time_point Sink::StallAt() const {
  // The largest time point stands for no limit: it is never reached, and std::min in sendCurl
  // passes it over.
  if (!req_.stall) return std::chrono::steady_clock::time_point::max();
  return last_ + *req_.stall;
}

base::Error Sink::Stalled(std::string_view prefix) const {
  const std::string text =
      fmt::format("{}nothing came for {}", prefix,
                  base::FormatDuration(req_.stall.value_or(std::chrono::milliseconds(0))));
  return base::Error::Wrap(text, kErrStalled);
}

// Before a final head the server has given no answer, so the failure counts as no connection;
// after it, an answer was cut short. Interim answers do not count, as onHeader does not report
// them to Head.
const base::Error& Sink::Broken() const { return head_done_ ? kErrDropped : kErrNoConnection; }

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    // The user information ends at the last "@" of the authority.
    if (auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

// Names are compared without regard to case, and the first match wins. An absent header and an
// empty one look the same, so an empty Location is not followed.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

base::Result<Response> Do(const Request& req) {
  // Errors are shown and logged: they never carry a password or a query.
  if (req.stop.stop_requested()) {
    return base::Unexpected(
        classed(req, RedactURL(req.url), base::kErrCanceled.Text(), base::kErrCanceled));
  }
  // Setting a redirect_rule alone is enough to turn on following.
  const bool following = req.follow_redirects || req.redirect_rule;
  if (!following) return sendOnce(req, RedactURL(req.url), false);
  // A working copy whose address, method and body change from hop to hop, while req keeps the
  // first address for the rule.
  Request hop = req;
  for (int made = 1;; ++made) {
    const std::string shown = RedactURL(hop.url);
    auto resp = sendOnce(hop, shown, true);
    if (!resp) return resp;
    if (!IsRedirectStatus(resp->status) || resp->Header("Location").empty()) return resp;
    // The target is resolved against the hop that answered, not the first address, since a
    // relative Location refers to the page that sent it.
    Redirect r{.status = resp->status,
               .first = req.url,
               .from = hop.url,
               .to = ResolveReference(hop.url, resp->Header("Location")),
               .made = made};
    // A rule replaces the built-in limit, so it has to end loops itself, for which it gets made.
    // Its error is returned unchanged.
    if (req.redirect_rule) {
      if (auto st = req.redirect_rule(r); !st) return base::Unexpected(st.error());
    } else if (made >= kMaxRedirects + 1) {
      return base::Unexpected(base::Error::New("stopped after 10 redirects"));
    }
    if (schemeOf(r.to) != "http" && schemeOf(r.to) != "https") {
      return base::Unexpected(failure(hop, shown, "redirected to an address that is not http"));
    }
    // A POST answered with 301, 302 or 303 goes on as a GET without a body, while 307 and 308
    // repeat method and body. GET and HEAD stay as they are.
    if (r.status != 307 && r.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(r.to);
  }
}

// Takes the request by value because it sets its own on_head and on_body, replacing any the caller
// had.
base::Result<size_t> Download(Request req, const std::filesystem::path& dest) {
  if (!req.stall) req.stall = std::chrono::seconds(60);
  const size_t cap = req.max_body;
  // The partial file lies beside dest so that the rename stays within one file system and replaces
  // dest in a single step. Until then an existing dest is untouched.
  const std::string part = dest.string() + ".download";
  auto fd = base::Open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return base::Unexpected(base::Errorf("download {}: {}", RedactURL(req.url), fd.error()));
  bool kept = false;
  // Runs on each return after the open, so a failed download leaves no partial file behind.
  base::Defer removePart([&] {
    if (!kept) ::unlink(part.c_str());
  });
  size_t written = 0;
  const std::string shown = RedactURL(req.url);
  // Only 200 is accepted; another answer ends the request before its body is written, even a 206,
  // which would hold just a part. An unknown status has no phrase, and the space before it is then
  // left out too.
  req.on_head = [&](const Response& r) -> base::Status {
    if (r.status == 200) return base::Ok();
    std::string_view reason = StatusText(r.status);
    return base::Unexpected(base::Errorf("download {}: the server answered {}{}{}", shown, r.status,
                                         reason.empty() ? "" : " ", reason));
  };
  req.on_body = [&](std::string_view data) -> base::Status {
    // Too much data is an error here, not a cut. With a cap of 100 and 90 written, 10 bytes pass
    // and 11 fail before any of them is written. Since written never exceeds the cap, the
    // subtraction cannot wrap.
    if (cap > 0 && data.size() > cap - written) {
      return base::Unexpected(base::Error::Wrap(
          fmt::format("download {}: larger than {} bytes", shown, cap), kErrTooLarge));
    }
    // write may take only part of the data or be interrupted by a signal, so it is repeated until
    // the piece is used up.
    while (!data.empty()) {
      ssize_t n = ::write(fd->get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Unexpected(base::Error::Sys("write", part, errno));
      data.remove_prefix(static_cast<size_t>(n));
      written += static_cast<size_t>(n);
    }
    return base::Ok();
  };
  auto resp = Do(req);
  if (!resp) return base::Unexpected(resp.error());
  // The data must reach the disk before the rename; otherwise a crash could leave dest naming an
  // incomplete file.
  if (::fsync(fd->get()) != 0) return base::Unexpected(base::Error::Sys("sync", part, errno));
  fd->reset();
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return base::Unexpected(base::Error::Sys("rename", dest.string(), errno));
  }
  // Set only once the rename has succeeded, as the partial file's name no longer exists from then
  // on.
  kept = true;
  return written;
}

// Walks down the causes to the error directly above the sentinel, whose text is the address
// sendCurl put there. Other errors give an empty string, including a bare kErrProxyUnreached,
// which has no address above it.
std::string UnreachedProxy(const base::Error& err) {
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.Cause().SameAs(kErrProxyUnreached)) return e.Text();
  }
  return "";
}

// The same walk as in UnreachedProxy, for the host name above kErrNameLookup.
std::string UnresolvedHost(const base::Error& err) {
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.Cause().SameAs(kErrNameLookup)) return e.Text();
  }
  return "";
}

namespace {

std::string envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  // A variable that is set but empty counts as unset, so the second name still gets its turn.
  if (v == nullptr || *v == '\0') v = std::getenv(b);
  return v == nullptr ? "" : std::string(v);
}

// Expects the host as hostOf returns it, which is why "::1" has no brackets.
bool ownMachine(std::string_view host) {
  return EqualFoldASCII(host, "localhost") || host == "::1" || host.starts_with("127.");
}

}  // namespace

// An empty result means a direct connection. The variable follows the scheme of the request, not
// that of the proxy.
std::string ProxyFor(std::string_view url) {
  const std::string scheme = schemeOf(url);
  const std::string host = base::ToLowerASCII(hostOf(url));
  // Comes before the environment is read, so requests to this machine skip the proxy whatever the
  // variables say.
  if (host.empty() || ownMachine(host)) return "";
  std::string proxy = scheme == "https"  ? envFirst("HTTPS_PROXY", "https_proxy")
                      : scheme == "http" ? envFirst("HTTP_PROXY", "http_proxy")
                                         : "";
  proxy = base::TrimSpace(proxy);
  if (proxy.empty()) return "";
  for (const auto& raw : base::Split(envFirst("NO_PROXY", "no_proxy"), ",")) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (!entry.starts_with('[')) {
      // Only a single colon marks a port: "example.com:8080" becomes "example.com" and then
      // matches on each port, while a bare IPv6 address such as "fe80::1" has several and stays
      // whole.
      if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
        entry.resize(colon);  // a port given with a host name
      }
    } else if (auto close = entry.find(']'); close != std::string::npos) {
      entry = entry.substr(1, close - 1);
    }
    // Makes ".example.com" equal to "example.com", so both cover the domain itself and its
    // subdomains.
    if (entry.starts_with('.')) entry.erase(0, 1);
    // The added dot keeps the match on label borders: "example.com" covers "a.example.com" but not
    // "notexample.com". Entries are compared as text, so address ranges are not interpreted.
    if (host == entry || host.ends_with("." + entry)) return "";
  }
  // A value like "host:3128" gets a scheme, which RedactURL needs to find and remove a user and
  // password.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string ResolveReference(std::string_view base_url, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  const std::string scheme = schemeOf(base_url);
  if (ref.starts_with("//")) return scheme + ":" + std::string(ref);
  // Without "://" in the base, rest ends up empty instead of substr throwing for a position past
  // the end.
  std::string_view rest = base_url.substr(std::min(base_url.find("://"), base_url.size()));
  if (rest.starts_with("://")) rest.remove_prefix(3);
  const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string origin = scheme + "://" + std::string(rest.substr(0, auth_end));
  std::string_view path = rest.substr(auth_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  if (ref.starts_with('/'))
    return origin + base::CleanPath(std::string(ref.substr(0, ref.find_first_of("?#")))) +
           std::string(ref.substr(std::min(ref.find_first_of("?#"), ref.size())));
  if (ref.starts_with('?')) return origin + std::string(path) + std::string(ref);
  // Keeps the path up to its last slash: on "/a/b" the directory is "/a/", so "c?x=1" leads to
  // "/a/c?x=1". With no slash, npos + 1 wraps to 0 and the empty result becomes "/".
  std::string dir(path.substr(0, path.rfind('/') + 1));
  if (dir.empty()) dir = "/";
  std::string_view ref_path = ref.substr(0, std::min(ref.find_first_of("?#"), ref.size()));
  std::string joined = base::CleanPath(dir + std::string(ref_path));
  // Puts back a final slash that CleanPath dropped, since a server may treat "/a/c/" and "/a/c" as
  // different resources.
  if (ref_path.ends_with('/') && !joined.ends_with('/')) joined += '/';
  return origin + joined + std::string(ref.substr(ref_path.size()));
}

namespace {

// Returns 1 to 12, or 0 for an unknown name. The spelling must match exactly, including case.
int monthOf(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

// Takes digits only, so signs and spaces fail. It does not check for overflow; callers hold the
// length to at most four digits. After a failure out may hold a partial value.
bool number(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "HH:MM:SS"
bool clockOf(std::string_view s, int& h, int& m, int& sec) {
  // The length test comes first because the fixed positions are read without further checks.
  // Second 60 is allowed for leap seconds; when added up, 23:59:60 becomes midnight of the next
  // day.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && number(s.substr(0, 2), h) &&
         number(s.substr(3, 2), m) && number(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 61;
}

// Checks only that the name is a weekday, not that it fits the date.
bool weekday(std::string_view s, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (s == (long_form ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // The three accepted forms split into 6, 4 and 5 fields, so at most one branch gets past its
  // size test and no values left by a failed branch reach another.
  const auto f = base::Fields(s);
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  bool ok = false;
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' &&
      weekday(std::string_view(f[0]).substr(0, 3), false) && f[1].size() == 2 &&
      number(f[1], day) && (month = monthOf(f[2])) != 0 && f[3].size() == 4 && number(f[3], year) &&
      clockOf(f[4], h, m, sec) && f[5] == "GMT") {
    ok = true;  // Sun, 06 Nov 1994 08:49:37 GMT
  } else if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' &&
             weekday(std::string_view(f[0]).substr(0, f[0].size() - 1), true) && f[1].size() == 9 &&
             f[1][2] == '-' && f[1][6] == '-' && number(std::string_view(f[1]).substr(0, 2), day) &&
             (month = monthOf(std::string_view(f[1]).substr(3, 3))) != 0 &&
             number(std::string_view(f[1]).substr(7, 2), year) && clockOf(f[2], h, m, sec) &&
             f[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year more than 50 years
    // ahead is taken as in the past century.
    year += 2000;
    // If the current year is 2025, "94" becomes 2094, which is past 2075 and so turns into 1994,
    // while "30" stays 2030.
    const auto now = std::chrono::year_month_day(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    if (year > static_cast<int>(now.year()) + 50) year -= 100;
    ok = true;
  } else if (f.size() == 5 && weekday(f[0], false) && (month = monthOf(f[1])) != 0 &&
             f[2].size() <= 2 && number(f[2], day) && clockOf(f[3], h, m, sec) &&
             f[4].size() == 4 && number(f[4], year)) {
    ok = true;  // Sun Nov  6 08:49:37 1994
  }
  if (!ok) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // The branches check only the shape of the day; this refuses day 0 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  // sys_days counts in UTC, so the local time zone plays no part.
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

// The order of these definitions matters: within one source file they are initialised from top to
// bottom, and an error must exist before another wraps it. The wrapping forms a hierarchy, so a
// failed name look-up also counts as could not connect and as no connection.
const base::Error kErrNoConnection = base::NewSentinel("no connection");
const base::Error kErrCouldNotConnect = base::Error::Wrap("could not connect", kErrNoConnection);
const base::Error kErrNameLookup = base::Error::Wrap("name look-up failed", kErrCouldNotConnect);
const base::Error kErrProxyUnreached =
    base::Error::Wrap("could not reach the proxy", kErrCouldNotConnect);
const base::Error kErrCertificate = base::NewSentinel("certificate not trusted");
const base::Error kErrDropped = base::NewSentinel("the connection dropped");
// Wraps kErrDropped, so a caller that tests only for a dropped connection catches stalls too.
const base::Error kErrStalled = base::Error::Wrap("stalled", kErrDropped);
const base::Error kErrTooLarge = base::NewSentinel("too large");
// A signal more than a failure: on_body returns it to end the reading early, and Do still returns
// the response.
const base::Error kErrStopReading = base::NewSentinel("stop reading");

std::string_view StatusText(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  // An unknown status gives an empty view, which Download checks for. The phrases are string
  // literals, so the views stay valid for the whole run.
  return it == kPhrases.end() ? std::string_view() : it->second;
}

}  // namespace quillmoor::httpclient
