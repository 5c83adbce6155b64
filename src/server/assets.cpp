/*
 * Answers requests for embedded files, whole or as one slice, and makes their gzip form. ServeFile
 * passes the Range header to ParseRange, then copies either the full data or the single range into
 * the body, and turns an unsatisfiable header into a PlainError. Compressible and AcceptsGzip are
 * tests for the caller: neither Gzipped nor ServeFile consults them, so they have to be asked
 * before the gzip bytes are chosen. Gzipped runs Deflate on the first request for a path and keeps
 * the result in a map guarded by a mutex.
 */
#include "server/assets.h"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <map>
#include <mutex>

#include "base/text.h"

namespace quillmoor::server {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> Deflate(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to end the stream;
  // any result other than Z_STREAM_END is treated as failure.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

struct ByteRange {
  size_t start, length;
};

// Parses "bytes=a-b" against size. nullopt: serve the whole file; an empty
// vector: not satisfiable.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view h, size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!h.starts_with(kPrefix)) return std::vector<ByteRange>{};
  std::vector<ByteRange> out;
  bool any_overlap = false;
  for (const std::string& raw : base::Split(h.substr(kPrefix.size()), ",")) {
    std::string part = Trim(raw);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string::npos) return std::vector<ByteRange>{};
    std::string a = Trim(part.substr(0, dash)), b = Trim(part.substr(dash + 1));
    // Accepts a number only if from_chars consumes the whole string, so "2x", an empty string and
    // a value too big for 64 bits all fail.
    auto num = [](const std::string& s, uint64_t* v) {
      if (s.empty()) return false;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
      return ec == std::errc() && p == s.data() + s.size();
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {
      // A suffix: the last y bytes.
      if (!num(b, &y)) return std::vector<ByteRange>{};
      if (y == 0) continue;
      // Clamped so the subtraction below cannot wrap: "-50" against 10 bytes becomes start 0,
      // length 10.
      if (y > size) y = size;
      out.push_back({size - static_cast<size_t>(y), static_cast<size_t>(y)});
      any_overlap = true;
      continue;
    }
    if (!num(a, &x)) return std::vector<ByteRange>{};
    // Also keeps size - 1 below from wrapping, since no x passes this test when size is 0.
    if (x >= size) continue;  // does not overlap
    uint64_t last = size - 1;
    if (!b.empty()) {
      // A reversed or malformed end rejects the whole header, even if an earlier part was good.
      if (!num(b, &y) || y < x) return std::vector<ByteRange>{};
      if (y < last) last = y;
    }
    // Both ends are inclusive, hence the + 1: "2-4" gives start 2, length 3.
    out.push_back({static_cast<size_t>(x), static_cast<size_t>(last - x + 1)});
    any_overlap = true;
  }
  if (!any_overlap) return std::vector<ByteRange>{};
  // Only ranges that overlap are counted, so "0-1,20-30" against 10 bytes still leaves one range
  // and is answered with 206.
  if (out.size() != 1) return std::nullopt;
  return out;
}

}  // namespace

bool Compressible(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string_view ext = path.substr(dot);
  return ext == ".js" || ext == ".css" || ext == ".mjs" || ext == ".svg" || ext == ".html" ||
         ext == ".json";
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const std::string& item : base::Split(accept_encoding, ",")) {
    std::vector<std::string> params = base::Split(item, ";");
    if (base::ToLowerASCII(Trim(params[0])) != "gzip") continue;
    for (size_t i = 1; i < params.size(); ++i) {
      size_t eq = params[i].find('=');
      if (eq == std::string::npos) continue;
      if (base::ToLowerASCII(Trim(params[i].substr(0, eq))) != "q") continue;
      std::string v = Trim(params[i].substr(eq + 1));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      // Only a value that parses completely and equals 0 refuses gzip; "q=0.000" does, while an
      // unreadable q is passed over and the entry still counts as accepted.
      if (!v.empty() && end == v.c_str() + v.size() && q == 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> Gzipped(const webui::File& f) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const std::string>, std::less<>> cache;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(f.path); it != cache.end()) return *it->second;
  }
  // Compressed outside the lock; two first requests may both do it.
  auto z = Deflate(f.data);
  if (!z) return std::nullopt;
  auto shared = std::make_shared<const std::string>(std::move(*z));
  std::lock_guard lk(mu);
  // When two requests raced, the later one replaces the earlier entry; a caller holding its own
  // shared pointer is unaffected.
  cache[std::string(f.path)] = shared;
  return *shared;
}

net::Response PlainError(int status, std::string_view text) {
  net::Response r = net::Response::Text(status, std::string(text) + "\n");
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

net::Response ServeFile(const net::Request& req, const webui::File& f) {
  net::Response r;
  r.Set("Accept-Ranges", "bytes");
  if (!f.content_type.empty()) r.Set("Content-Type", std::string(f.content_type));
  std::string range = req.Get("Range");
  if (!range.empty() && !req.Has("If-Range")) {
    auto ranges = ParseRange(range, f.data.size());
    if (ranges && ranges->empty()) {
      net::Response bad = PlainError(416, "invalid range: failed to overlap");
      bad.Set("Content-Range", fmt::format("bytes */{}", f.data.size()));
      return bad;
    }
    if (ranges) {
      const ByteRange& br = ranges->front();
      r.status = 206;
      r.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, f.data.size()));
      r.body = std::string(f.data.substr(br.start, br.length));
      return r;
    }
  }
  r.status = 200;
  r.body = std::string(f.data);
  return r;
}

}  // namespace quillmoor::server
