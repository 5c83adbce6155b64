#include "httpclient/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/defer.h"
#include "base/text.h"
#include "httpclient/loopback.h"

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
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

template <typename F>
bool lookUp(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// The loaded library, or the sentence saying why it could not be.
const base::Result<CurlApi>& loadCurl() {
  static const base::Result<CurlApi> api = []() -> base::Result<CurlApi> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return base::Unexpected(base::Errorf(
          "http: libcurl, which requests to other machines need, could not be loaded: {}",
          why != nullptr ? why : "not found"));
    }
    CurlApi c{};
    if (!lookUp(lib, "curl_global_init", c.global_init) ||
        !lookUp(lib, "curl_easy_init", c.easy_init) ||
        !lookUp(lib, "curl_easy_cleanup", c.easy_cleanup) ||
        !lookUp(lib, "curl_easy_setopt", c.easy_setopt) ||
        !lookUp(lib, "curl_easy_perform", c.easy_perform) ||
        !lookUp(lib, "curl_easy_getinfo", c.easy_getinfo) ||
        !lookUp(lib, "curl_easy_strerror", c.easy_strerror) ||
        !lookUp(lib, "curl_slist_append", c.slist_append) ||
        !lookUp(lib, "curl_slist_free_all", c.slist_free_all)) {
      return base::Unexpected(base::Error::New("http: libcurl lacks a function this program uses"));
    }
    // The library stays loaded for the life of the process.
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return api;
}

struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool cancelled = false;
  bool expired = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t cap = t->req->max_body;
  if (cap > 0 && t->resp.body.size() + len > cap) {
    t->resp.body.append(data, cap - t->resp.body.size());
    t->resp.truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (a redirect followed, or an interim 1xx).
    t->resp.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  if (t->req->deadline && std::chrono::steady_clock::now() >= *t->req->deadline) {
    t->expired = true;
    return 1;
  }
  return 0;
}

// Opens curl's connections close-on-exec, so that a program started while a
// request is under way never holds one of them.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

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

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

base::Result<Response> Do(const Request& req) {
  // Errors are shown and logged: they never carry a password or a query.
  const std::string shown = RedactURL(req.url);
  if (req.stop.stop_requested()) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrCanceled));
  }
  if (IsPlainLoopback(req)) return SendLoopback(req, shown);
  const auto& loaded = loadCurl();
  if (!loaded) return base::Unexpected(loaded.error());
  const CurlApi& api = *loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> h(api.easy_init(), api.easy_cleanup);
  if (!h) return base::Unexpected(base::Error::New("http: cannot start a request"));
  CURL* c = h.get();

  Transfer t;
  t.req = &req;

  curl_slist* headers = nullptr;
  base::Defer freeHeaders([&] { api.slist_free_all(headers); });
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !HeaderSafe(k) || !HeaderSafe(v) || k.find(':') != std::string::npos) {
      return base::Unexpected(
          base::Errorf("{} {}: invalid header {}", req.method, shown, base::Quote(k)));
    }
    if (EqualFoldASCII(k, "Expect")) hasExpect = true;
    headers = api.slist_append(headers, (k + ": " + v).c_str());
  }
  // curl waits for "100 Continue" on larger bodies; plain servers never send it.
  if (!hasExpect) headers = api.slist_append(headers, "Expect:");

  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  const std::string& m = req.method;
  if (m == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *req.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrDeadline));
    }
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = api.easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (t.cancelled) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrCanceled));
  }
  if (t.expired || rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrDeadline));
  }
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{} {}: {}", req.method, shown, api.easy_strerror(rc));
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
        return base::Unexpected(base::Error::Wrap(std::move(text), kErrCouldNotConnect));
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return base::Unexpected(base::Error::Wrap(std::move(text), kErrNoConnection));
      default:
        return base::Unexpected(base::Error::New(std::move(text)));
    }
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

const base::Error kErrNoConnection = base::NewSentinel("no connection");
const base::Error kErrCouldNotConnect = base::Error::Wrap("could not connect", kErrNoConnection);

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
  return it == kPhrases.end() ? std::string_view() : it->second;
}

}  // namespace quillmoor::httpclient
