// A small reader of absolute URLs (generic URI syntax), enough to tell an
// endpoint's scheme, host and whether it carries user information. Base
// addresses come from the user's files and environment, so anything odd
// (control characters, a bad port, blanks in the host) fails to parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::agent {

struct URLParts {
  std::string Scheme;    // lower case; empty when the text has none
  bool HasUser = false;  // a name or password before "@"
  std::string Host;      // the host without port and without IPv6 brackets
  std::string Port;      // digits, possibly empty
};

// nullopt when the text is not a valid URL reference.
std::optional<URLParts> parseURL(std::string_view text);

// True for "localhost" (any case) and loopback address literals: 127.0.0.0/8,
// ::1 and the IPv4-mapped form of a 127 address.
bool isLoopbackHost(std::string_view host);

}  // namespace quillmoor::agent
