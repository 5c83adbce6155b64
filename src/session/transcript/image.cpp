// Conversation images on libpng and libjpeg(-turbo).
//
// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the setjmp in the function that called the library. Nothing
// between the two has a destructor, and whatever the function keeps across
// the jump lives in the heap-held context, not in locals.

#include "session/transcript/image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace quillmoor::session::transcript {

namespace {

// Matched exactly against the declared media type; any other spelling is refused by prepareImage.
constexpr std::string_view kAccepted[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
// Largest first, as are the qualities, so the first result that fits is the least reduced one in
// the order tried.
constexpr int kSides[] = {2000, 1000, 500};
constexpr int kQualities[] = {85, 70, 55, 40, 25};

// WebP has no value of its own: it sniffs as kUnknown and therefore goes unmeasured.
enum class Format { kUnknown, kPNG, kJPEG, kGIF };

Format sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return Format::kPNG;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return Format::kJPEG;
  if (b.size() >= 6 && b.substr(0, 4) == "GIF8" && (b[4] == '7' || b[4] == '9') && b[5] == 'a') {
    return Format::kGIF;
  }
  return Format::kUnknown;
}

struct JpegError {
  // Must stay the first member: the library only knows a pointer to mgr, and jpegFail casts it
  // back to the whole JpegError to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Messages are not printed; warnings are still counted, as the library's
// own printer would.
void jpegQuiet(j_common_ptr cinfo, int level) {
  // The library passes a negative level for damaged data and zero or more for trace messages.
  // jpegDecode reads this count to refuse damaged pictures.
  if (level < 0) ++cinfo->err->num_warnings;
}

// Everything a decompression keeps across a possible jump.
struct JpegRead {
  // info.err points into err of the same object, so a JpegRead must not be copied or moved once
  // set up.
  jpeg_decompress_struct info;
  JpegError err;
  RGBAImage out;
};

std::optional<std::pair<int, int>> jpegSize(std::string_view bytes) {
  auto ctx = std::make_unique<JpegRead>();
  // jpeg_std_error fills in every handler, so the two replacements have to come after it.
  ctx->info.err = jpeg_std_error(&ctx->err.mgr);
  ctx->err.mgr.error_exit = jpegFail;
  ctx->err.mgr.emit_message = jpegQuiet;
  // Set before the first library call that can fail; a jump to an unset buffer would be undefined.
  // Each later error lands here with a nonzero value.
  if (setjmp(ctx->err.jump) != 0) {
    jpeg_destroy_decompress(&ctx->info);
    return std::nullopt;
  }
  jpeg_create_decompress(&ctx->info);
  // The library reads straight from bytes without copying them, so they must outlive the
  // decompression.
  jpeg_mem_src(&ctx->info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&ctx->info, TRUE);
  std::pair<int, int> size{static_cast<int>(ctx->info.image_width),
                           static_cast<int>(ctx->info.image_height)};
  jpeg_destroy_decompress(&ctx->info);
  return size;
}

std::optional<RGBAImage> jpegDecode(std::string_view bytes) {
  auto ctx = std::make_unique<JpegRead>();
  ctx->info.err = jpeg_std_error(&ctx->err.mgr);
  ctx->err.mgr.error_exit = jpegFail;
  ctx->err.mgr.emit_message = jpegQuiet;
  if (setjmp(ctx->err.jump) != 0) {
    jpeg_destroy_decompress(&ctx->info);
    return std::nullopt;
  }
  jpeg_create_decompress(&ctx->info);
  jpeg_mem_src(&ctx->info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&ctx->info, TRUE);
  // Checked from the header, before any pixel memory is taken. The limit is 25,165,824 pixels, so
  // the buffer below stays within 96 MiB.
  if (static_cast<int64_t>(ctx->info.image_width) * ctx->info.image_height > kMaxDecodedPixels) {
    jpeg_destroy_decompress(&ctx->info);
    return std::nullopt;
  }
  // Print-ready pictures hold ink (CMYK, or YCCK that the library turns
  // into CMYK); the library gives no RGB for them, so each pixel is turned
  // here. Adobe's files, nearly all there are, store the inks inverted.
  const bool cmyk =
      ctx->info.jpeg_color_space == JCS_CMYK || ctx->info.jpeg_color_space == JCS_YCCK;
  const bool inverted = cmyk && ctx->info.saw_Adobe_marker;
  // Has to be set after the header is read, which picks a default, and before decompression
  // starts. Both choices give four bytes a pixel, so ink can be turned into RGBA in place.
  ctx->info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&ctx->info);
  ctx->out.Width = static_cast<int>(ctx->info.output_width);
  ctx->out.Height = static_cast<int>(ctx->info.output_height);
  ctx->out.Pixels.resize(static_cast<size_t>(ctx->out.Width) * ctx->out.Height * 4);
  while (ctx->info.output_scanline < ctx->info.output_height) {
    // The library advances output_scanline itself, so the row's place is worked out afresh each
    // time.
    JSAMPROW row = ctx->out.Pixels.data() +
                   static_cast<size_t>(ctx->info.output_scanline) * ctx->out.Width * 4;
    jpeg_read_scanlines(&ctx->info, &row, 1);
    if (!cmyk) continue;
    for (int x = 0; x < ctx->out.Width; ++x) {
      uint8_t* px = row + static_cast<size_t>(x) * 4;
      unsigned ink[4] = {px[0], px[1], px[2], px[3]};
      // Plain red ink (0, 255, 255, 0) becomes (255, 0, 0, 255) here; the product below then gives
      // red (255 * 255 + 127) / 255 = 255 and green 127 / 255 = 0. The 127 rounds to the nearest
      // value.
      if (!inverted) {
        for (unsigned& v : ink) v = 255 - v;
      }
      // With ink inverted, each channel is what is left of white.
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>((ink[c] * ink[3] + 127) / 255);
      // This byte held the black ink; as alpha it must be opaque.
      px[3] = 255;
    }
  }
  // Reads on to the end marker and may itself add warnings, so they are counted only afterwards.
  jpeg_finish_decompress(&ctx->info);
  // Damaged data (a cut-off file, say) is only a warning to the library,
  // which fills in grey: such a picture is not shown.
  const bool damaged = ctx->err.mgr.num_warnings > 0;
  jpeg_destroy_decompress(&ctx->info);
  if (damaged) return std::nullopt;
  // A member is not moved implicitly on return; without std::move all the pixels would be copied.
  return std::move(ctx->out);
}

std::optional<std::pair<int, int>> pngSize(std::string_view bytes) {
  png_image img;
  // libpng expects a zeroed struct with its version set before reading begins.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // On failure libpng has already released its state; after success, pngSize must free it, since
  // it never finishes the read.
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) return std::nullopt;
  std::pair<int, int> size{static_cast<int>(img.width), static_cast<int>(img.height)};
  png_image_free(&img);
  return size;
}

std::optional<RGBAImage> pngDecode(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()) == 0) return std::nullopt;
  if (static_cast<int64_t>(img.width) * img.height > kMaxDecodedPixels) {
    png_image_free(&img);
    return std::nullopt;
  }
  // Set between the two read calls: it makes libpng convert palette, grey and 16-bit images to
  // RGBA, and PNG_IMAGE_SIZE below depends on it.
  img.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.Width = static_cast<int>(img.width);
  out.Height = static_cast<int>(img.height);
  out.Pixels.resize(PNG_IMAGE_SIZE(img));
  // Stride 0 means rows without padding, as RGBAImage holds them. No background is needed because
  // alpha is kept.
  if (png_image_finish_read(&img, nullptr, out.Pixels.data(), 0, nullptr) == 0) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

struct JpegWrite {
  jpeg_compress_struct info;
  JpegError err;
  // jpeg_mem_dest keeps pointers to mem and size and allocates the buffer with malloc; destroying
  // the compressor does not free it, so encodeJPEG does.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
};

}  // namespace

std::optional<std::pair<int, int>> imageSize(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::kPNG:
      return pngSize(bytes);
    case Format::kJPEG:
      return jpegSize(bytes);
    case Format::kGIF: {
      // The logical screen's size follows the six-byte signature.
      if (bytes.size() < 10) return std::nullopt;
      // Little-endian: 4000 is stored as A0 0F, 160 + 15 * 256. The cast to uint8_t keeps bytes
      // above 127 from turning negative.
      auto u16 = [&](size_t at) {
        return static_cast<int>(static_cast<uint8_t>(bytes[at])) |
               (static_cast<int>(static_cast<uint8_t>(bytes[at + 1])) << 8);
      };
      return std::pair<int, int>{u16(6), u16(8)};
    }
    case Format::kUnknown:
      break;
  }
  return std::nullopt;
}

std::optional<RGBAImage> decodeImage(std::string_view bytes) {
  switch (sniff(bytes)) {
    case Format::kPNG:
      return pngDecode(bytes);
    case Format::kJPEG:
      return jpegDecode(bytes);
    // A GIF ends here too: it can be measured but not decoded.
    default:
      return std::nullopt;
  }
}

std::optional<std::string> encodeJPEG(const RGBAImage& img, int quality) {
  if (img.Width <= 0 || img.Height <= 0) return std::nullopt;
  auto ctx = std::make_unique<JpegWrite>();
  ctx->info.err = jpeg_std_error(&ctx->err.mgr);
  ctx->err.mgr.error_exit = jpegFail;
  ctx->err.mgr.emit_message = jpegQuiet;
  if (setjmp(ctx->err.jump) != 0) {
    jpeg_destroy_compress(&ctx->info);
    std::free(ctx->mem);
    return std::nullopt;
  }
  jpeg_create_compress(&ctx->info);
  jpeg_mem_dest(&ctx->info, &ctx->mem, &ctx->size);
  ctx->info.image_width = static_cast<JDIMENSION>(img.Width);
  ctx->info.image_height = static_cast<JDIMENSION>(img.Height);
  ctx->info.input_components = 4;
  // The fourth byte is skipped, so transparency is lost and a transparent pixel shows its stored
  // colour.
  ctx->info.in_color_space = JCS_EXT_RGBA;
  // Needs in_color_space already set, and resets the quality tables, so jpeg_set_quality must
  // follow it.
  jpeg_set_defaults(&ctx->info);
  jpeg_set_quality(&ctx->info, quality, TRUE);
  jpeg_start_compress(&ctx->info, TRUE);
  while (ctx->info.next_scanline < ctx->info.image_height) {
    // The library's row type is not const, but compression only reads the pixels.
    auto* row = const_cast<JSAMPROW>(img.Pixels.data() +
                                     static_cast<size_t>(ctx->info.next_scanline) * img.Width * 4);
    jpeg_write_scanlines(&ctx->info, &row, 1);
  }
  // Flushes the last data and stores the final mem and size, so the copy must come after it.
  jpeg_finish_compress(&ctx->info);
  std::string out(reinterpret_cast<const char*>(ctx->mem), ctx->size);
  jpeg_destroy_compress(&ctx->info);
  std::free(ctx->mem);
  return out;
}

RGBAImage downscale(const RGBAImage& img, int side) {
  const int w = img.Width, h = img.Height;
  // Never enlarges; an empty image is returned as it is, which also avoids dividing by zero below.
  if ((side >= w && side >= h) || w == 0 || h == 0) return img;
  const double scale = h > w ? static_cast<double>(side) / h : static_cast<double>(side) / w;
  // The longer side sets the scale and fractions are cut: 3000x2000 at side 2000 gives 2000x1333.
  // At least 1 keeps a 4000x1 line from losing its height.
  const int nw = std::max(1, static_cast<int>(w * scale));
  const int nh = std::max(1, static_cast<int>(h * scale));
  RGBAImage out;
  out.Width = nw;
  out.Height = nh;
  out.Pixels.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; ++y) {
    // As y is below nh, sy stays below h. The product is taken in 64 bits.
    const int sy = static_cast<int>(static_cast<int64_t>(y) * h / nh);
    for (int x = 0; x < nw; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * w / nw);
      std::memcpy(&out.Pixels[(static_cast<size_t>(y) * nw + x) * 4],
                  &img.Pixels[(static_cast<size_t>(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

std::optional<PreparedImage> encodeJPEGUnderLimit(const RGBAImage& img, size_t limit) {
  for (int side : kSides) {
    // Each size is made from the original, not from the previous reduction. An image already
    // within side keeps its size.
    RGBAImage small = downscale(img, side);
    for (int q : kQualities) {
      auto jpeg = encodeJPEG(small, q);
      // A failed encoding ends the search; only a result that is too large leads to another try.
      if (!jpeg) return std::nullopt;
      if (jpeg->size() <= limit) {
        return PreparedImage{"image/jpeg", std::move(*jpeg), small.Width, small.Height};
      }
    }
  }
  return std::nullopt;
}

std::optional<PreparedImage> prepareImage(std::string_view media_type, std::string_view bytes) {
  if (std::find(std::begin(kAccepted), std::end(kAccepted), media_type) == std::end(kAccepted)) {
    return std::nullopt;
  }
  if (bytes.empty() || bytes.size() > kMaxImageInput) return std::nullopt;
  int w = 0, h = 0;
  // An unreadable header leaves 0x0, which passes the side check, so such an image is judged by
  // its bytes alone.
  if (auto size = imageSize(bytes)) std::tie(w, h) = *size;
  const bool small = bytes.size() <= kImageBudget && w <= kMaxShownSide && h <= kMaxShownSide;
  // Goes by the declared type, whereas decodeImage goes by the bytes: a JPEG declared as PNG is
  // still re-encoded.
  const bool recodable = media_type == "image/png" || media_type == "image/jpeg";
  if (small || !recodable) {
    // Only bites for GIF and WebP, since a small image is within the budget already. A 4000-wide
    // GIF of 600 KiB passes, one of 800 KiB does not.
    if (bytes.size() > kImageBudget) return std::nullopt;
    return PreparedImage{std::string(media_type), std::string(bytes), w, h};
  }
  // Re-encoding needs a known size, so here an unreadable header does mean refusal.
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxDecodedPixels) return std::nullopt;
  auto img = decodeImage(bytes);
  if (!img) return std::nullopt;
  return encodeJPEGUnderLimit(*img, kImageBudget);
}

}  // namespace quillmoor::session::transcript
