// The plain request and response structs the handlers work with.
#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quillmoor::net {

namespace {

// Looks up and sets headers on the plain request and response structs, and reads parameters out of
// a raw query string. Header names match without regard to case and lookups return the first
// match; query keys must match exactly once decoded. Malformed percent escapes pass through as
// text instead of failing.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the string: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" and
    // "%zz" are kept as they stand.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// A missing header and one with an empty value both give ""; Has tells them apart.
std::string Request::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualFold(h.name, name); });
}

// Splits before decoding, so an escaped %26 or %3D stays inside its key or value. In "a=1&b=x+y"
// the key "b" gives "x y"; a bare "b" gives an empty string, not nullopt.
std::optional<std::string> Request::QueryParam(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (PercentDecode(k, true) == key) return PercentDecode(v, true);
  }
  return std::nullopt;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  return r;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

Response& Response::Set(std::string name, std::string value) {
  // Removes every spelling of the name, so setting "content-type" replaces the Content-Type that
  // Text or Json added. This must come before name is moved from.
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

}  // namespace quillmoor::net
