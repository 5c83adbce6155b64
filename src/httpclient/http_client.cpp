#include "httpclient/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/defer.h"
#include "base/text.h"

namespace quillmoor::httpclient {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A header line is written as "name: value"; a line break or NUL inside either
// would end it early and let the rest pass as another header (or cut it), so
// such headers are refused instead of sent.
bool headerSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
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
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

base::Result<Response> Do(const Request& req) {
  globalInit();
  // Errors are shown and logged: they never carry a password or a query.
  const std::string shown = RedactURL(req.url);
  if (req.stop.stop_requested()) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrCanceled));
  }
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Unexpected(base::Error::New("http: cannot start a request"));
  CURL* c = h.get();

  Transfer t;
  t.req = &req;

  curl_slist* headers = nullptr;
  base::Defer freeHeaders([&] { curl_slist_free_all(headers); });
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !headerSafe(k) || !headerSafe(v) || k.find(':') != std::string::npos) {
      return base::Unexpected(
          base::Errorf("{} {}: invalid header {}", req.method, shown, base::Quote(k)));
    }
    if (equalFoldASCII(k, "Expect")) hasExpect = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // curl waits for "100 Continue" on larger bodies; plain servers never send it.
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  const std::string& m = req.method;
  if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *req.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrDeadline));
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (t.cancelled) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrCanceled));
  }
  if (t.expired || rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Unexpected(base::Errorf("{} {}: {}", req.method, shown, base::kErrDeadline));
  }
  if (rc != CURLE_OK) {
    std::string text = fmt::format("{} {}: {}", req.method, shown, curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return base::Unexpected(base::Error::Wrap(std::move(text), kErrNoConnection));
      default:
        return base::Unexpected(base::Error::New(std::move(text)));
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

const base::Error kErrNoConnection = base::NewSentinel("no connection");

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
