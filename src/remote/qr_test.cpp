/*
 * Checks the drawings by reading them back: the SVG is rendered by rsvg-convert, the terminal text
 * is painted into a grey picture, and zbarimg must find the original link in both. A further test
 * pins the exact layout of a small code, and the last one checks the error for text that does not
 * fit. The scanning tests need both programs on the PATH and keep their pictures in a temporary
 * state directory.
 */
#include "remote/qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/utf8.h"
#include "testsupport/temp_state.h"

namespace quillmoor::remote {
namespace {

// The link zbarimg reads from the picture at path, or "" when it finds none.
std::string scan(const std::string& path) {
  // The path stands in single quotes, so it must not contain one itself.
  std::string cmd = "zbarimg --quiet --raw '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kLink = "https://relay.quillmoor.app/pair#qmp_4f9c2a7be1d04b8e9a61c3d5f7";

TEST(QRTest, SVGScansBackToTheLink) {
  testsupport::TempState state;
  auto svg = QRSVG(kLink);
  ASSERT_TRUE(svg) << svg.error().Text();
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  std::string svg_path = state.root() + "/pair.svg", png = state.root() + "/pair.png";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // converter opens it.
  std::ofstream(svg_path) << *svg;
  std::string cmd = "rsvg-convert -w 400 -o '" + png + "' '" + svg_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(scan(png), kLink);
}

TEST(QRTest, TerminalTextScansBackToTheLink) {
  testsupport::TempState state;
  auto text = QRTerminal(kLink);
  ASSERT_TRUE(text) << text.error().Text();
  // The screen as a picture: light modules (the terminal's text colour,
  // painted by the blocks) white, the rest the dark background, 8 pixels a
  // module.
  std::vector<std::vector<bool>> light;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text->data() + start, end - start);
    std::vector<bool> up, down;
    while (!line.empty()) {
      size_t n = 0;
      char32_t r = base::utf8::Decode(line, &n);
      line.remove_prefix(n);
      // Each character holds two modules, one above the other: the full block lights both, the
      // upper half block only the first, and the lower half block only the second.
      up.push_back(r == U'\u2588' || r == U'\u2580');
      down.push_back(r == U'\u2588' || r == U'\u2584');
    }
    light.push_back(up);
    light.push_back(down);
    start = end + 1;
  }
  const int k = 8;
  std::string pgm = state.root() + "/pair.pgm";
  std::ofstream f(pgm, std::ios::binary);
  // A frame of background around the drawing, as the terminal has.
  int w = static_cast<int>(light[0].size()) + 4, h = static_cast<int>(light.size()) + 4;
  // A binary PGM header: width, height and the largest grey value, followed by one byte per pixel.
  f << "P5\n" << w * k << " " << h * k << "\n255\n";
  for (int y = 0; y < h * k; ++y) {
    for (int x = 0; x < w * k; ++x) {
      // Pixels 0 to 15 give -2 and -1, the frame; pixel 16 gives 0, the first module of the
      // drawing.
      int my = y / k - 2, mx = x / k - 2;
      bool on = my >= 0 && mx >= 0 && my < static_cast<int>(light.size()) &&
                mx < static_cast<int>(light[my].size()) && light[my][mx];
      f.put(on ? char(255) : char(0));
    }
  }
  // Closed by hand because f is still in scope, and buffered pixels would be missing from the
  // scan.
  f.close();
  EXPECT_EQ(scan(pgm), kLink);
}

TEST(QRTest, LayoutOfASize25Code) {
  // 26 bytes: version 2 at level M, 25 modules a side.
  const std::string text = "https://r.test/p#qmp_abcde";
  auto svg = QRSVG(text);
  ASSERT_TRUE(svg);
  // The box is 25 + 8 = 33, and the corner module at 0,0 is dark and lands at 4,4 behind the quiet
  // zone.
  EXPECT_TRUE(
      svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 33 33\" "
                       "shape-rendering=\"crispEdges\"><rect width=\"33\" height=\"33\" "
                       "fill=\"#fff\"/><path fill=\"#000\" d=\"M4 4h1v1h-1zM5 4h1v1h-1z"))
      << svg->substr(0, 220);
  EXPECT_TRUE(svg->ends_with("h1v1h-1z\"/></svg>"));
  auto term = QRTerminal(text);
  ASSERT_TRUE(term);
  std::vector<std::string> lines;
  for (size_t s = 0, e; (e = term->find('\n', s)) != std::string::npos; s = e + 1) {
    lines.push_back(term->substr(s, e - s));
  }
  // 25 + 4 = 29 rows, two to a line, make 14 full lines and one half line.
  ASSERT_EQ(lines.size(), 15u);
  for (const auto& l : lines) EXPECT_EQ(base::utf8::RuneCount(l), 29u);
  std::string full, upper;
  for (int i = 0; i < 29; ++i) full += "\u2588", upper += "\u2580";
  EXPECT_EQ(lines.front(), full);
  // The last line has no lower row, so its light quiet zone shows as upper half blocks.
  EXPECT_EQ(lines.back(), upper);
  EXPECT_EQ(term->find('\x1b'), std::string::npos);
}

TEST(QRTest, TooLongForACode) {
  // The largest QR code holds 2331 bytes at level M, so 8000 cannot fit.
  std::string huge(8000, 'x');
  auto svg = QRSVG(huge);
  ASSERT_FALSE(svg);
  EXPECT_TRUE(svg.error().Text().starts_with("draw the pairing code: ")) << svg.error().Text();
  EXPECT_FALSE(QRTerminal(huge));
}

}  // namespace
}  // namespace quillmoor::remote
