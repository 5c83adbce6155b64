// Images inside conversations (a pasted screenshot, a tool's picture) made
// fit to show: a small one passes unchanged, a large PNG or JPEG is re-encoded
// as a JPEG shrunk until it fits 700 KiB, anything else too large, of another
// kind or unreadable is refused. This bounds what one image costs in memory
// and on the wire to a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::session::transcript {

inline constexpr size_t kMaxImageInput = 20 * 1024 * 1024;
inline constexpr size_t kImageBudget = 700 * 1024;
inline constexpr int kMaxShownSide = 2000;
inline constexpr int64_t kMaxDecodedPixels = 24 * 1024 * 1024;

// An image as it may be shown: its media type, bytes and size in pixels (0
// when the header could not be read, as for WebP).
struct PreparedImage {
  std::string MediaType;
  std::string Bytes;
  int Width = 0;
  int Height = 0;
};

// Decoded pixels, four bytes (RGBA) each, row by row.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
};

// The image as it may be shown, or none when it is refused. Pure.
std::optional<PreparedImage> prepareImage(std::string_view media_type, std::string_view bytes);

// JPEG bytes of at most limit, tried at longest sides 2000, 1000 and 500 and
// qualities 85 to 25; none when nothing fits or encoding fails.
std::optional<PreparedImage> encodeJPEGUnderLimit(const RGBAImage& img, size_t limit);

// The image shrunk (nearest neighbour) so that no side exceeds side.
RGBAImage downscale(const RGBAImage& img, int side);

// Width and height from the header of a PNG, JPEG or GIF; none otherwise.
std::optional<std::pair<int, int>> imageSize(std::string_view bytes);
// The whole image decoded, for PNG and JPEG (recognised by their bytes).
std::optional<RGBAImage> decodeImage(std::string_view bytes);
// A baseline JPEG at a quality from 1 to 100.
std::optional<std::string> encodeJPEG(const RGBAImage& img, int quality);

}  // namespace quillmoor::session::transcript
