/*
 * Finds an embedded file by binary search over the sorted table, then compares the path, since the
 * search may land on a neighbour.
 */
#include "webui/webui.h"

#include <algorithm>

#include "webui/embedded.h"

namespace quillmoor::webui {

const File* Find(std::string_view path) {
  const std::span<const File> files = All();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const File> All() { return EmbeddedFiles(); }

}  // namespace quillmoor::webui
