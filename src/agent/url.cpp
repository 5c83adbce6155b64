#include "agent/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::agent {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a registered name or address may hold (RFC 3986 reg-name and
// sub-delims, percent escapes, and ":" of an IPv6 literal).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names
  return std::strchr("-._~!$&'()*+,;=%:", c) != nullptr;
}

// Characters user information may hold; anything else (a backslash, a
// blank) makes the address ambiguous between readers, so it does not parse.
bool userChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::strchr("-._~!$&'()*+,;=%:", c) != nullptr;
}

bool validPort(std::string_view p) {
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.Scheme = base::ToLowerASCII(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!base::HasPrefix(rest, "//")) {
    // No authority. Without a scheme, a colon in the first segment is refused
    // (it would read as a scheme).
    if (u.Scheme.empty()) {
      std::string_view seg = rest.substr(0, rest.find('/'));
      if (seg.find(':') != std::string_view::npos) return std::nullopt;
    }
    return u;
  }
  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.HasUser = true;
    for (char c : auth.substr(0, at)) {
      if (!userChar(c)) return std::nullopt;
    }
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth;
  bool bracketed = false;
  if (base::HasPrefix(host, "[")) {
    bracketed = true;
    size_t end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !validPort(after.substr(1))) return std::nullopt;
      u.Port = std::string(after.substr(1));
    }
    host = host.substr(1, end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return std::nullopt;
    u.Port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (!hostChar(c) || (c == ':' && !bracketed)) return std::nullopt;
  }
  u.Host = std::string(host);
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (base::utf8::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quillmoor::agent
