/*
 * Has libqrencode turn text into a grid of modules, then draws the grid as SVG or as block
 * characters. Both drawings start from encode and ask the grid module by module, so a failed
 * encoding reaches the caller unchanged from either.
 */
#include "remote/qr.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace quillmoor::remote {
namespace {

struct Code {
  int size = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr{nullptr, &QRcode_free};
  // A module outside the square is light: the quiet zone.
  bool dark(int x, int y) const {
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    // In libqrencode's module bytes, bit 0 is the colour; the other bits describe the module's
    // role.
    return qr->data[y * size + x] & 1;
  }
};

base::Result<Code> encode(std::string_view text) {
  std::string s(text);
  // Cleared so that an older errno is not taken for the encoder's.
  errno = 0;
  QRcode* qr = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) {
    int e = errno ? errno : EINVAL;
    const char* why = e == ERANGE ? "the text is too long for a QR code" : nullptr;
    base::Error err = why ? base::Error::New(why) : base::Error::Sys("encode", e);
    return base::Unexpected(base::Errorf("draw the pairing code: {}", err));
  }
  Code c;
  c.size = qr->width;
  c.qr.reset(qr);
  return c;
}

}  // namespace

base::Result<std::string> QRSVG(std::string_view text) {
  auto c = encode(text);
  if (!c) return base::Unexpected(c.error());
  // Four light modules on each side: 25 modules give a box of 33.
  int n = c->size + 8;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      n);
  for (int y = 0; y < c->size; ++y) {
    for (int x = 0; x < c->size; ++x) {
      if (c->dark(x, y)) fmt::format_to(std::back_inserter(out), "M{} {}h1v1h-1z", x + 4, y + 4);
    }
  }
  out += "\"/></svg>";
  return out;
}

base::Result<std::string> QRTerminal(std::string_view text) {
  auto c = encode(text);
  if (!c) return base::Unexpected(c.error());
  // Rows run from -2 to size + 1. For size 25 that is 29 rows, so the 15th line has only an upper
  // one.
  const int last = c->size + 1;
  std::string out;
  for (int y = -2; y <= last; y += 2) {
    for (int x = -2; x <= last; ++x) {
      bool up = c->dark(x, y);
      bool down = y + 1 > last || c->dark(x, y + 1);  // a missing lower row counts as dark
      if (!up && !down)
        out += "\u2588";
      else if (!up && down)
        out += "\u2580";
      else if (up && !down)
        out += "\u2584";
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace quillmoor::remote
