/*
 * Tests the path and header predicates from tables, the gzip form by inflating it again, and range
 * answers by comparing status, body and Content-Range. Gunzip undoes what Gzipped produced, so the
 * comparison is made on the original bytes and does not depend on the exact compressed output.
 */
#include "server/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quillmoor::server {
namespace {

// Inflates in one call into a 1 MiB buffer (1 << 20 bytes), so test data has to fit in that or the
// Z_STREAM_END check fails.
std::string Gunzip(const std::string& z) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The edge cases turn on the last dot: "a.js.map" ends in .map, the dot in "dir.js/file" belongs
// to the folder, and ".js" counts although nothing precedes the dot.
TEST(AssetsTest, Compressible) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{"app.js", true}, {"app.css", true},      {"x/m.mjs", true},   {"i.svg", true},
               {"a.html", true}, {"d.json", true},       {"APP.JS", false},   {"font.woff2", false},
               {"noext", false}, {"dir.js/file", false}, {"a.js.map", false}, {".js", true}};
  for (const auto& c : cases) EXPECT_EQ(Compressible(c.path), c.want) << c.path;
}

// "gzip;q=0, gzip" is refused because the first gzip entry decides, and "gzip;level=0" passes
// because only q is looked at.
TEST(AssetsTest, AcceptsGzip) {
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {"gzip, deflate", true},
      {"deflate, GZIP", true},
      {" gzip ;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; Q = 0.0", false},
      {"*", false},
      {"", false},
      {"deflate, br", false},
      {"gzip;q=0, gzip", false},
      {"x-gzip", false},
      {"gzip;level=0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

TEST(AssetsTest, GzippedRoundTripsAndIsCached) {
  std::string data(10000, 'a');
  // The cache outlives each test in the process, so another test that reuses this path would get
  // these bytes back.
  webui::File f{"assets/test-gzip.js", data, "text/javascript; charset=utf-8"};
  auto z = Gzipped(f);
  ASSERT_TRUE(z.has_value());
  EXPECT_LT(z->size(), data.size());
  EXPECT_EQ(Gunzip(*z), data);
  // The cache answers by path: the embedded files never change.
  webui::File changed{"assets/test-gzip.js", "other", ""};
  EXPECT_EQ(Gunzip(*Gzipped(changed)), data);
}

// For "bytes=5-100" the end is cut to 9, giving 5 bytes; the two-range case falls back to the
// whole file.
TEST(AssetsTest, ServeFileRanges) {
  webui::File f{"assets/x.txt", "0123456789", "text/plain; charset=utf-8"};
  struct Case {
    std::string range;
    bool if_range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"", false, 200, "0123456789", ""},
      {"bytes=2-4", false, 206, "234", "bytes 2-4/10"},
      {"bytes=7-", false, 206, "789", "bytes 7-9/10"},
      {"bytes=-3", false, 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", false, 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", false, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=0-1,4-5", false, 200, "0123456789", ""},
      {"bytes=2-4", true, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    net::Request req;
    if (!c.range.empty()) req.headers.push_back({"Range", c.range});
    if (c.if_range) req.headers.push_back({"If-Range", "\"x\""});
    net::Response r = ServeFile(req, f);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.Get("Content-Range"), c.content_range) << c.range;
    // A 416 comes from PlainError, which builds its own response without the file's type.
    if (c.status != 416) {
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace quillmoor::server
