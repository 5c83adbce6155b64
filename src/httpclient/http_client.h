// The program's one client for outbound HTTP(S) requests: a small blocking
// call on libcurl with a deadline, a cap on the body it reads, cancellation
// through a std::stop_token, and redirects off unless the caller turns them on
// (a 3xx answer then comes back as it is, for the caller to judge).
//
//   httpclient::Request req{.method = "POST", .url = url, .body = json};
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.deadline = std::chrono::steady_clock::now() + 10s;
//   auto resp = httpclient::Do(req);  // an error only when no answer came
//
// Safe to call from many threads at once; each call has its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};  // sent when not empty, or always for POST, PUT and PATCH
  // The whole exchange must end by then; no deadline when absent.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // At most this many bytes of the answer's body are read; 0 means no cap.
  size_t max_body = 0;
  bool follow_redirects = false;
  std::stop_token stop{};
};

struct Response {
  int status = 0;
  Headers headers{};  // as received, the last answer's when redirects were followed
  std::string body{};
  bool truncated = false;  // the body was longer than max_body and was cut there

  // The first header of that name (compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// No connection could be made, or it broke before the answer's head came:
// the peer is not listening (any more). Matched with base::Is.
extern const base::Error kErrNoConnection;
// The connection could not be made at all: nothing listens on the address,
// or it cannot be reached. Also matches kErrNoConnection.
extern const base::Error kErrCouldNotConnect;

// Sends the request and returns the answer, whatever its status. Errors only
// when no answer came: a passed deadline matches base::kErrDeadline, a
// requested stop base::kErrCanceled, a refused or broken connection
// kErrNoConnection; other transport failures carry curl's text.
base::Result<Response> Do(const Request& req);

// url as errors and logs may show it: without user information (a name and
// password before "@"), query and fragment, which may hold secrets.
std::string RedactURL(std::string_view url);

// The standard reason phrase of an HTTP status ("Forbidden" for 403), or
// empty for a code without one.
std::string_view StatusText(int status);

}  // namespace quillmoor::httpclient
