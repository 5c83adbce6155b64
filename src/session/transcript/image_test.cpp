/*
 * Checks how images are measured, decoded, shrunk and re-encoded, with pictures made in memory
 * rather than sample files. Helpers build real PNGs and JPEGs from generated pixels, and bare
 * headers padded to a chosen length where nothing should be decoded. The tests then feed these to
 * prepareImage around its byte, side and pixel limits, and to decodeImage, downscale and
 * encodeJPEGUnderLimit directly. Several first assert the input's size, so that the intended limit
 * is the one being tested.
 */
#include "session/transcript/image.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace quillmoor::session::transcript {
namespace {

// A smooth picture with a little noise: large as a PNG, small as a JPEG.
RGBAImage picture(int w, int h, int noise = 2) {
  RGBAImage img;
  img.Width = w;
  img.Height = h;
  img.Pixels.resize(static_cast<size_t>(w) * h * 4);
  // The fixed seed gives the same noise on every run, so size assertions do not vary from run to
  // run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pixels[(static_cast<size_t>(y) * w + x) * 4];
      // Colour runs from 0 to 255 across the width. The max avoids dividing by zero for a
      // one-pixel side, and the clamp keeps noise from wrapping round at the ends.
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / std::max(1, w - 1) + jitter(rng), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / std::max(1, h - 1) + jitter(rng), 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(128 + jitter(rng), 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

std::string png(const RGBAImage& img) {
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.Width);
  p.height = static_cast<png_uint_32>(img.Height);
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A first pass without a buffer only asks for the size; the second writes into memory of that
  // size.
  EXPECT_NE(png_image_write_get_memory_size(p, size, 0, img.Pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&p, out.data(), &size, 0, img.Pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

std::string jpeg(const RGBAImage& img, int q = 90) {
  auto j = encodeJPEG(img, q);
  EXPECT_TRUE(j.has_value());
  // On failure the test is already marked as failed; the empty string only lets it run on.
  return j.value_or("");
}

// A PNG that is only its header: the size without any pixels.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // libpng verifies chunk checksums, so a made-up header needs true CRC-32 values. The subtraction
  // gives a mask of all ones when the low bit is set, and zero otherwise.
  auto crc = [](std::string_view data) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](std::string type, std::string body) {
    // The checksum covers type and body, while the length counts the body alone.
    std::string typed = type + body;
    return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc(typed));
  };
  // The explicit length is needed because the literal holds zero bytes, which would otherwise end
  // it.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") +
         chunk("IEND", "");
}

std::string gif(int w, size_t size) {
  std::string g = "GIF89a";
  // Width goes low byte first, as imageSize reads it; the height is fixed at 16. The zero padding
  // is never decoded and only serves to reach the wanted size.
  g += static_cast<char>(w & 0xff);
  g += static_cast<char>(w >> 8);
  g += std::string("\x10\x00", 2);
  g.resize(size, '\0');
  return g;
}

std::string webp(size_t size) {
  // sniff does not know this signature, so the size comes out as 0x0.
  std::string w = "RIFF....WEBPVP8 ";
  w.resize(size, '\0');
  return w;
}

TEST(PrepareImage, Limits) {
  struct Case {
    std::string name, type, bytes;
    bool shown;
    int width, height;
  } cases[] = {
      {"bmp is not shown", "image/bmp", "BM" + std::string(100, 'x'), false, 0, 0},
      {"empty", "image/png", "", false, 0, 0},
      {"over 20 MiB", "image/gif", gif(10, kMaxImageInput + 1), false, 0, 0},
      {"large GIF passes when small in bytes", "image/gif", gif(4000, 600 * 1024), true, 4000, 16},
      {"GIF over 700 KiB", "image/gif", gif(10, 800 * 1024), false, 0, 0},
      {"WebP passes unmeasured", "image/webp", webp(300 * 1024), true, 0, 0},
      {"WebP over 700 KiB", "image/webp", webp(800 * 1024), false, 0, 0},
      {"36 million pixels are not decoded", "image/png", pngHeaderOnly(6000, 6000), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = prepareImage(c.type, c.bytes);
    ASSERT_EQ(got.has_value(), c.shown) << c.name;
    // A refused image has nothing more to compare; the ones let through must keep their type and
    // bytes unchanged.
    if (!got) continue;
    EXPECT_EQ(got->MediaType, c.type) << c.name;
    EXPECT_EQ(got->Bytes, c.bytes) << c.name;
    EXPECT_EQ(got->Width, c.width) << c.name;
    EXPECT_EQ(got->Height, c.height) << c.name;
  }
  // The header itself is readable, so the refusal above comes from the pixel limit: 36,000,000 is
  // over 25,165,824.
  EXPECT_EQ(imageSize(pngHeaderOnly(6000, 6000)), std::make_pair(6000, 6000));
}

TEST(PrepareImage, LargePNGBecomesAJPEGAtItsOwnSize) {
  RGBAImage img = picture(1920, 1080);
  std::string bytes = png(img);
  // The noise makes the PNG too large in bytes while both sides are within 2000, so only the byte
  // budget forces re-encoding.
  ASSERT_GT(bytes.size(), kImageBudget);
  auto got = prepareImage("image/png", bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MediaType, "image/jpeg");
  EXPECT_EQ(got->Width, 1920);
  EXPECT_EQ(got->Height, 1080);
  EXPECT_LE(got->Bytes.size(), kImageBudget);
  // The best quality that fits is the first one tried.
  EXPECT_EQ(got->Bytes, jpeg(img, 85));
}

TEST(PrepareImage, WideImageShrinksToTheFirstSize) {
  // Without noise the PNG stays under the budget, so it is the 3000-pixel side alone that forces
  // re-encoding.
  std::string bytes = png(picture(3000, 2000, 0));
  ASSERT_LT(bytes.size(), kImageBudget);
  auto got = prepareImage("image/png", bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MediaType, "image/jpeg");
  EXPECT_EQ(got->Width, 2000);
  // 2000 * 2000 / 3000 is 1333.3, cut to 1333.
  EXPECT_EQ(got->Height, 1333);
  auto size = imageSize(got->Bytes);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::make_pair(2000, 1333));
}

TEST(PrepareImage, ByteBudgetEdge) {
  std::string j = jpeg(picture(2000, 2000), 50);
  ASSERT_LT(j.size(), kImageBudget);
  // Bytes after the end of the picture do not change what it shows.
  std::string exact = j + std::string(kImageBudget - j.size(), '\0');
  auto same = prepareImage("image/jpeg", exact);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Bytes, exact);
  EXPECT_EQ(same->Width, 2000);
  auto recoded = prepareImage("image/jpeg", exact + '\0');
  ASSERT_TRUE(recoded.has_value());
  EXPECT_NE(recoded->Bytes.size(), exact.size() + 1);
  EXPECT_LE(recoded->Bytes.size(), kImageBudget);
}

TEST(PrepareImage, FormatComesFromTheBytes) {
  std::string small = jpeg(picture(100, 50));
  auto kept = prepareImage("image/png", small);
  ASSERT_TRUE(kept.has_value());
  // An image passed unchanged keeps the declared type, even though its bytes are a JPEG.
  EXPECT_EQ(kept->MediaType, "image/png");
  EXPECT_EQ(kept->Width, 100);
  EXPECT_EQ(kept->Height, 50);

  std::string big = jpeg(picture(2500, 100));
  auto recoded = prepareImage("image/png", big);
  ASSERT_TRUE(recoded.has_value());
  EXPECT_EQ(recoded->MediaType, "image/jpeg");
  // 2500 to 2000 is a scale of 0.8, so the height goes from 100 to 80.
  EXPECT_EQ(recoded->Width, 2000);
  EXPECT_EQ(recoded->Height, 80);
}

// A print-ready JPEG: the left half red ink (magenta and yellow), the right
// half blue (cyan and magenta), with the inks inverted as Adobe's files store
// them, or as they are when the file carries no Adobe marker.
std::string cmykJPEG(int w, int h, bool adobe) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard handler ends the process on an error, so no jump is set up here.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_CMYK);
  // Must follow jpeg_set_colorspace, which turns the marker on for CMYK.
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
  for (int x = 0; x < w; ++x) {
    // In the order cyan, magenta, yellow, black: magenta is full across the whole width, and cyan
    // and yellow swap at the middle.
    const unsigned char ink[4] = {static_cast<unsigned char>(x < w / 2 ? 0 : 255), 255,
                                  static_cast<unsigned char>(x < w / 2 ? 255 : 0), 0};
    for (int k = 0; k < 4; ++k) row[static_cast<size_t>(x) * 4 + k] = adobe ? 255 - ink[k] : ink[k];
  }
  while (c.next_scanline < c.image_height) {
    // Every row is the same, so one buffer serves them all.
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

TEST(DecodeImage, PrintReadyJPEGIsTurnedIntoScreenColours) {
  for (bool adobe : {true, false}) {
    SCOPED_TRACE(adobe ? "Adobe" : "plain");
    auto img = decodeImage(cmykJPEG(64, 8, adobe));
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->Width, 64);
    // Row 4 of 8. Columns 8 and 56 lie well inside each half, away from the seam at 32 where
    // compression blends the colours.
    const auto at = [&](int x) { return &img->Pixels[(static_cast<size_t>(4) * 64 + x) * 4]; };
    for (auto [x, r, g, b] : {std::tuple{8, 255, 0, 0}, std::tuple{56, 0, 0, 255}}) {
      // JPEG is lossy, so colours may be off by up to 8; alpha is set by the decoder and must be
      // exact.
      EXPECT_NEAR(at(x)[0], r, 8) << x;
      EXPECT_NEAR(at(x)[1], g, 8) << x;
      EXPECT_NEAR(at(x)[2], b, 8) << x;
      EXPECT_EQ(at(x)[3], 255);
    }
  }
  // Too large to pass unchanged: shown as a JPEG of screen colours.
  auto shown = prepareImage("image/jpeg", cmykJPEG(3000, 40, true));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->MediaType, "image/jpeg");
  EXPECT_EQ(shown->Width, 2000);
}

TEST(PrepareImage, UndecodableIsRefused) {
  // The width of 3000 forces decoding; a narrower picture this small in bytes would pass
  // unchanged, cut or not.
  std::string whole = jpeg(picture(3000, 10));
  ASSERT_GT(whole.size(), 2000u);
  // Half the file still has a readable header, so the refusal has to come from decoding the
  // missing data.
  std::string broken = whole.substr(0, whole.size() / 2);
  EXPECT_FALSE(prepareImage("image/jpeg", broken).has_value());
}

TEST(Downscale, NearestNeighbour) {
  RGBAImage line = picture(4000, 1);
  RGBAImage d = downscale(line, 2000);
  EXPECT_EQ(d.Width, 2000);
  EXPECT_EQ(d.Height, 1);
  // Column x takes source column 2x.
  EXPECT_EQ(std::memcmp(&d.Pixels[4 * 10], &line.Pixels[4 * 20], 4), 0);
  RGBAImage fits = downscale(line, 5000);
  EXPECT_EQ(fits.Width, 4000);
  // Here the height is the longer side: 30 to 3 is a scale of 0.1, which takes the width from 10
  // to 1.
  RGBAImage tall = downscale(picture(10, 30), 3);
  EXPECT_EQ(tall.Width, 1);
  EXPECT_EQ(tall.Height, 3);
}

TEST(EncodeJPEGUnderLimit, RefusesWhatNeverFits) {
  // With a limit of 200 bytes, all three sides and five qualities are tried before giving up.
  EXPECT_FALSE(encodeJPEGUnderLimit(picture(600, 600, 60), 200).has_value());
  auto fits = encodeJPEGUnderLimit(picture(3000, 600), kImageBudget);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->Width, 2000);
  EXPECT_EQ(fits->Height, 400);
}

}  // namespace
}  // namespace quillmoor::session::transcript
