// The transport of every request to a relay: one HTTP/1.1 exchange on a
// connection of its own, over TLS for https (the system's trusted
// certificates, SSL_CERT_FILE and SSL_CERT_DIR honoured, the name checked)
// or plain http, which the relay address rules allow only on this machine.
// A proxy named by the environment is used through CONNECT.
//
// It is written on Asio and OpenSSL rather than the program's libcurl client
// because the relay's failures must be told apart in plain words, and libcurl
// folds some of them together: a name that does not exist and a look-up that
// timed out are both "could not resolve", and a plain-HTTP server on a TLS
// port is one of many "SSL connect" errors. Here each step's own error is at
// hand: the resolver's, the connect's errno, the certificate verifier's
// result and the TLS record layer's reason.
//
// Redirects are never followed: a 3xx comes back as it is, for the caller to
// refuse (the machine's credential is never sent to a second address).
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

namespace quillmoor::remote {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers{};
  std::string body{};  // sent when not empty, with its Content-Length
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::stop_token stop{};
  size_t max_body = 1 << 20;  // the body is cut there (truncated set), not refused
};

struct HttpResponse {
  int status = 0;
  HeaderList headers{};
  std::string body{};
  bool truncated = false;
  // The first header of that name, any letter case; "" when absent.
  std::string Header(std::string_view name) const;
};

// Failure classes, matched with base::Is. DetailOf gives the words kept with
// a failure: the name looked up for the two look-up classes, the verifier's
// own error for a certificate.
extern const base::Error kErrCertificate;     // the certificate failed verification
extern const base::Error kErrNameNotFound;    // no such host
extern const base::Error kErrLookupTimedOut;  // the name server did not answer in time
extern const base::Error kErrRefused;         // the connection was refused
extern const base::Error kErrPlainHTTP;       // plain HTTP answered the TLS hello
extern const base::Error kErrBrokeOff;        // the answer's body broke off after its head
// The text of the node that carries kind in err's chain, or "".
std::string DetailOf(const base::Error& err, const base::Error& kind);

// The failure of a name look-up of host by the resolver's own code (EAI_*
// of getaddrinfo): EAI_NONAME and EAI_NODATA are kErrNameNotFound, EAI_AGAIN
// (the name server did not answer in time) kErrLookupTimedOut. what is how
// the message names the host ("relay.example", "the proxy proxy.example").
base::Error lookupError(std::string_view what, std::string_view host, int eai);

// Sends req and gives the answer, whatever its status. A passed deadline
// fails with base::kErrDeadline, a stop with base::kErrCanceled.
base::Result<HttpResponse> SendHttp(const HttpRequest& req);

}  // namespace quillmoor::remote
