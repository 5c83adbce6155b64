// The program's one client for outbound HTTP(S) requests: a small blocking
// call on libcurl with a deadline, a cap on the body it reads, cancellation
// through a std::stop_token, and redirects off unless the caller turns them on
// (a 3xx answer then comes back as it is, for the caller to judge) or gives a
// rule that is asked before each one is followed.
//
//   httpclient::Request req{.method = "POST", .url = url, .body = json};
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.deadline = std::chrono::steady_clock::now() + 10s;
//   auto resp = httpclient::Do(req);  // an error only when no answer came
//
// A long answer (a server-sent event stream, a download) is read as it comes:
// on_head sees the status and headers, on_body each piece of the body as it
// arrives, and a stall timer ends an answer that stops sending. Failures fall
// into classes matched with base::Is (no connection, name look-up, proxy,
// certificate, dropped part-way, stalled), so callers can say what went wrong.
//
// Safe to call from many threads at once; each call has its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;
struct Response;

// A redirect about to be followed, as a redirect rule is asked about it.
struct Redirect {
  int status = 0;     // of the answer that redirects
  std::string first;  // the address the chain began at
  std::string from;   // the address that answered with the redirect
  std::string to;     // the absolute address it names
  int made = 0;       // requests of the chain made so far
};
// Answers whether a redirect is followed; its error ends the request with it.
using RedirectRule = std::function<base::Status(const Redirect&)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};  // sent when not empty, or always for POST, PUT and PATCH
  // The whole exchange must end by then; no deadline when absent.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // At most this many bytes of the answer's body are read; 0 means no cap.
  size_t max_body = 0;
  // Follows redirects (at most 10: "stopped after 10 redirects"); a 301, 302
  // or 303 to a request other than GET or HEAD becomes a GET without body.
  bool follow_redirects = false;
  std::stop_token stop{};
  // When set, redirects are followed as with follow_redirects, each one asked
  // of the rule first (the limit of 10 is then the rule's to keep).
  RedirectRule redirect_rule{};
  // Called once the head of the final answer is in (status and headers set),
  // before any of its body; an error ends the request with it.
  std::function<base::Status(const Response&)> on_head{};
  // When set, the body is handed over piece by piece as it arrives and not
  // kept (max_body does not apply); an error ends the request with it, and
  // kErrStopReading ends reading early with the answer returned as it is.
  std::function<base::Status(std::string_view)> on_body{};
  // Fails with kErrStalled when no byte of the answer comes for this long
  // (waiting for the head included); the clock restarts with every byte.
  std::optional<std::chrono::milliseconds> stall{};
  // The authorities trusted for https, as a PEM file; empty: the system's.
  std::string ca_file{};
};

struct Response {
  int status = 0;
  Headers headers{};  // as received, the last answer's when redirects were followed
  std::string body{};
  bool truncated = false;  // the body was longer than max_body and was cut there

  // The first header of that name (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// The failure classes, matched with base::Is through any wrapping.
//
// No connection could be made, or it broke before the answer's head came:
// the peer is not listening (any more).
extern const base::Error kErrNoConnection;
// The connection could not be made at all: nothing listens on the address,
// or it cannot be reached. Also matches kErrNoConnection.
extern const base::Error kErrCouldNotConnect;
// The host's name could not be looked up. Also matches kErrCouldNotConnect.
extern const base::Error kErrNameLookup;
// The proxy the environment names could not be reached. Also matches
// kErrCouldNotConnect.
extern const base::Error kErrProxyUnreached;
// The server's certificate could not be checked against the trusted ones.
extern const base::Error kErrCertificate;
// The connection broke, or the answer ended early, after its head came.
extern const base::Error kErrDropped;
// Nothing came for the stall time. Also matches kErrDropped.
extern const base::Error kErrStalled;
// A download was larger than its cap.
extern const base::Error kErrTooLarge;
// What an on_body callback answers to stop reading without an error.
extern const base::Error kErrStopReading;

// The proxy address behind a kErrProxyUnreached failure, or the host name
// behind a kErrNameLookup one; empty for any other error.
std::string UnreachedProxy(const base::Error& err);
std::string UnresolvedHost(const base::Error& err);

// Sends the request and returns the answer, whatever its status. Errors only
// when no answer came, or the answer broke off: a passed deadline matches
// base::kErrDeadline, a requested stop base::kErrCanceled, the rest one of
// the classes above where it is one; other failures carry curl's text.
base::Result<Response> Do(const Request& req);

// Downloads req (a GET unless it says otherwise) into the file at dest,
// created with mode 0600 and replaced when there: only a 200 answer is kept
// (another status fails with its status line), an answer larger than
// req.max_body (when set) fails with kErrTooLarge, and a stall of 60 s
// (unless req.stall says otherwise) fails with kErrStalled. On failure no file
// is left at dest. Gives the number of bytes written.
base::Result<size_t> Download(Request req, const std::filesystem::path& dest);

// The proxy the environment names for url, as an address: HTTPS_PROXY (or
// https_proxy) for https, HTTP_PROXY (or http_proxy) for http, a bare host
// taken as http://host; empty when none is set, when NO_PROXY (or no_proxy)
// names the host or is "*", and for this machine's own addresses.
std::string ProxyFor(std::string_view url);

// ref (the value of a Location header) resolved against the address base.
std::string ResolveReference(std::string_view base, std::string_view ref);

// An HTTP date in any of the three forms (IMF-fixdate, the obsolete RFC 850
// form, asctime), tried in that order; nothing when it is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// url as errors and logs may show it: without user information (a name and
// password before "@"), query and fragment, which may hold secrets.
std::string RedactURL(std::string_view url);

// The standard reason phrase of an HTTP status ("Forbidden" for 403), or
// empty for a code without one.
std::string_view StatusText(int status);

}  // namespace quillmoor::httpclient
