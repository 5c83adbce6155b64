/*
 * Judges a parsed request by its header fields and target alone. The checks run in turn and the
 * first that fails rejects the request. The helpers return views into the request's own text, so
 * nothing is copied and the views must not outlive it.
 */
#include "net/framing.h"

#include <boost/beast/core/string.hpp>
#include <string>
#include <string_view>

namespace quillmoor::net::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last transfer coding named over every Transfer-Encoding field, without
// its parameters; empty when there is none.
std::string_view lastCoding(const BeastRequest& req) {
  std::string_view last;
  auto [from, to] = req.equal_range(http::field::transfer_encoding);
  for (auto it = from; it != to; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      item = trim(item.substr(0, item.find(';')));
      // Blank items leave last alone: "gzip, chunked;x=1," sets gzip, then chunked, and the
      // trailing comma changes nothing.
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return last;
}

}  // namespace

bool FramedSoundly(const BeastRequest& req) {
  if (req.count(http::field::transfer_encoding) > 0 &&
      !beast::iequals(lastCoding(req), "chunked")) {
    return false;
  }
  if (req.count(http::field::host) > 1) return false;
  std::string_view target = req.target();
  if (!target.empty() && target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view authority = target.substr(scheme + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      auto host = req.find(http::field::host);
      if (host == req.end() || !beast::iequals(trim(host->value()), authority)) return false;
    }
  }
  return true;
}

}  // namespace quillmoor::net::detail
