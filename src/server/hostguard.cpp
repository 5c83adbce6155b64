/*
 * Reduces Host headers and allow-list items to one canonical host and port, so that matching is a
 * plain set lookup. NewHostAllow and Allows both parse with SplitHost, which is why differently
 * spelled texts still meet: the item "DevBox." and the header "devbox:9" both give the host
 * "devbox". HostRefused and HostRefusals word the answer and the printed note for a refused
 * header, and both pass it through CleanHost first.
 */
#include "server/hostguard.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace quillmoor::server {

namespace {

// The canonical text of an IPv6 address, or nullopt when text is not one (a
// zone is not accepted).
std::optional<std::string> CanonicalIPv6(const std::string& text) {
  // Parsing to bytes and printing them back gives each address one spelling: "0:0::1" comes out as
  // "::1".
  in6_addr a{};
  if (text.find('%') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &a) != 1) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> CanonicalIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

bool ValidPort(std::string_view text) {
  // At most five digits keep v at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Expects lower case: SplitHost lowers the text first, and a capital letter fails here.
bool ValidHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // Length of the label being read. It must be above zero at each dot and at the end, so ".a",
  // "a..b" and "a." all fail.
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::optional<HostPort> SplitHost(std::string_view text) {
  if (text.empty() || text.size() > 300) return std::nullopt;
  for (unsigned char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  HostPort hp;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = CanonicalIPv6(std::string(text.substr(1, close - 1)));
    if (!ip) return std::nullopt;
    // Kept without its brackets; HostKey puts them back.
    hp.host = *ip;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return hp;
    if (rest.front() != ':' || !ValidPort(rest.substr(1))) return std::nullopt;
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  size_t colon = text.find(':');
  std::string host = base::ToLowerASCII(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    // An IPv6 address without brackets ends here: "::1" splits at its first colon and leaves ":1"
    // as the port.
    if (port.find(':') != std::string_view::npos || !ValidPort(port)) return std::nullopt;
    hp.port = std::string(port);
  }
  // One closing dot is dropped, so "localhost." is "localhost"; "localhost.." still ends in a dot
  // and fails ValidHostName.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!ValidHostName(host)) return std::nullopt;
  if (auto ip = CanonicalIPv4(host)) host = *ip;
  hp.host = std::move(host);
  return hp;
}

std::string HostKey(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<HostAllow> NewHostAllow(std::string_view value) {
  HostAllow list;
  for (const std::string& raw : base::Split(value, ",")) {
    std::string item = base::TrimSpace(raw);
    // Empty items are skipped, so "" and " , ," leave just the default names.
    if (item.empty()) continue;
    auto hp = SplitHost(item);
    if (!hp) {
      return base::Unexpected(base::Errorf(
          "{}: {} is not a host name, an IP address or host:port (wildcards, schemes and paths "
          "are not accepted; write IPv6 addresses in brackets)",
          kAllowedHostsVar, base::Quote(item)));
    }
    if (hp->port.empty()) {
      list.any_port.insert(hp->host);
    } else {
      list.exact.insert(HostKey(hp->host, hp->port));
    }
  }
  return list;
}

bool Allows(const HostAllow& list, std::string_view host_header) {
  auto hp = SplitHost(host_header);
  if (!hp) return false;
  if (list.any_port.contains(hp->host)) return true;
  // An item with a port needs that port in the header: "devbox:4000" does not admit a bare
  // "devbox".
  return !hp->port.empty() && list.exact.contains(HostKey(hp->host, hp->port));
}

std::string CleanHost(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Reached only when a 61st byte exists, so a text of exactly 60 bytes gets no dots.
    if (i == 60) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    out.push_back(c < 32 || c > 126 ? '?' : static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> HostRefusals::Note(TimePoint now, std::string_view host) {
  std::lock_guard lk(mu_);
  // A skipped refusal leaves last_ alone; moving it would let a steady stream of refusals silence
  // the note for good.
  if (last_ && now - *last_ < std::chrono::seconds(60)) {
    ++skipped_;
    return std::nullopt;
  }
  std::string text = fmt::format(
      "quillmoor: refused a request with the Host header {}, which is not in the list this "
      "server answers to; to allow it, set {}",
      base::Quote(CleanHost(host)), kAllowedHostsVar);
  if (skipped_ > 0) text += fmt::format(" ({} more refused since the last note)", skipped_);
  last_ = now;
  skipped_ = 0;
  return text;
}

net::Response HostRefused(std::string_view host) {
  net::Response r = net::Response::Text(
      403, fmt::format("Quillmoor did not answer: the Host header {} is not one this server "
                       "answers to.\nIt answers to 127.0.0.1 on any port. To reach it by another "
                       "name, add that name to {}\n(comma-separated; a bare name allows any port, "
                       "name:port allows one) and restart Quillmoor.\n",
                       base::Quote(CleanHost(host)), kAllowedHostsVar));
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace quillmoor::server
