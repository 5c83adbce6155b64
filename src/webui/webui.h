// The front end's files (the page, its style sheet and script, the terminal
// library, fonts and icons), embedded in the executable when it is built, so
// the window server never reads the source tree or the network at run time.
//
//   if (const webui::File* f = webui::Find("assets/app.js")) {
//     reply(f->data, f->content_type);
//   }
//
// Paths are the addresses the page loads them by, without the leading slash:
// "index.html" for the page itself, everything else under "assets/".
#pragma once

#include <span>
#include <string_view>

namespace quillmoor::webui {

struct File {
  std::string_view path;          // "index.html", "assets/app.js", ...
  std::string_view data;          // the bytes as built; lives as long as the program
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
};

// The file embedded under exactly that path, or nullptr.
const File* Find(std::string_view path);

// Every embedded file, sorted by path.
std::span<const File> All();

}  // namespace quillmoor::webui
