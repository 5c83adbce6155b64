// The table written by the build (embed.cmake) from the front-end files.
#pragma once

#include <span>

#include "webui/webui.h"

namespace quillmoor::webui {

// Sorted by path; the bytes come in through the assembler's .incbin, so the
// generated source stays small and quick to compile however large the files.
std::span<const File> EmbeddedFiles();

}  // namespace quillmoor::webui
