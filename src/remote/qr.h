// A pairing link drawn as a QR code (error correction level M) for a phone
// to scan: as a small SVG document for the window's Remote dialog, and in
// block characters for `quillmoor remote pair` in a terminal. The encoder
// chooses the symbol's size; these only lay its modules out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::remote {

// One line of SVG: a 4-module quiet zone, a white square and one black path
// of unit squares, scaling to its container.
base::Result<std::string> QRSVG(std::string_view text);
// Lines of Size + 4 characters (a 2-module quiet zone), two module rows a
// line, light modules in the terminal's text colour; no control sequences.
base::Result<std::string> QRTerminal(std::string_view text);

}  // namespace quillmoor::remote
