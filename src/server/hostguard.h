// The host guard: the window server answers only requests addressed to it as
// 127.0.0.1 or localhost (on any port) or by a name the user allowed in
// QUILLMOOR_ALLOWED_HOSTS. A page elsewhere that resolves its own name to
// 127.0.0.1 (DNS rebinding) therefore never reaches the routes.
//
//   auto allow = NewHostAllow(getenv("QUILLMOOR_ALLOWED_HOSTS"));
//   if (!Allows(*allow, req.Get("Host"))) reply(HostRefused(req.Get("Host")));
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace quillmoor::server {

inline constexpr std::string_view kAllowedHostsVar = "QUILLMOOR_ALLOWED_HOSTS";

struct HostAllow {
  // Host names allowed with any port (always 127.0.0.1 and localhost).
  std::set<std::string> any_port{"127.0.0.1", "localhost"};
  // hostKey(host, port) pairs allowed with that port only.
  std::set<std::string> exact;
};

// The allow list from the variable's value (comma-separated names, each a
// host name, an IP address (IPv6 in brackets) or host:port). One bad item
// fails the whole list.
base::Result<HostAllow> NewHostAllow(std::string_view value);

// Whether a request with this Host header may pass. An empty header may not.
bool Allows(const HostAllow& list, std::string_view host_header);

struct HostPort {
  std::string host;  // canonical: lower case, IP addresses in their shortest form
  std::string port;  // the digits, empty when none
};
// Splits a Host header or an allow-list item; nullopt when it is malformed.
std::optional<HostPort> SplitHost(std::string_view text);
bool ValidHostName(std::string_view text);
bool ValidPort(std::string_view text);
// host ":" port, the host in brackets when it holds a ':'.
std::string HostKey(std::string_view host, std::string_view port);

// A printable form of a Host header for messages, at most 60 bytes plus "...".
std::string CleanHost(std::string_view text);

// Notes of refused requests, at most one a minute.
class HostRefusals {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The line to print for a refusal now, or nullopt when one was printed
  // less than a minute ago (the refusal is then counted).
  std::optional<std::string> Note(TimePoint now, std::string_view host);

 private:
  std::mutex mu_;
  std::optional<TimePoint> last_;
  int skipped_ = 0;
};

// The 403 answer to a request whose Host is not allowed.
net::Response HostRefused(std::string_view host);

}  // namespace quillmoor::server
