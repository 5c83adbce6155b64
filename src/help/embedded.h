// The table written by the build (embed_pages.cmake) from pages/*.md.
#pragma once

#include <span>
#include <string_view>

namespace quillmoor::help {

struct EmbeddedPage {
  std::string_view file;  // "getting-started.md"
  std::string_view data;  // the bytes as built
};

// Sorted by file name.
std::span<const EmbeddedPage> EmbeddedPages();

}  // namespace quillmoor::help
