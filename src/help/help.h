// The window's manual: the help pages, written in Markdown under pages/ and
// embedded in the executable, rendered once per process to HTML and plain
// text with the key chords and actions of the action table filled in.
//
// Page sources may use, besides Markdown and raw HTML:
//   {{keys}}             the whole action table, section by section
//   {{keys:Git}}         the table of one section
//   [[key:zoomPane]]     the default chord of an action that has one
//   [[action:tilePanes]] the default chord, or the action's name in bold
// Placeholders always show the default chords: a user's own bindings do not
// change the manual.
//
//   auto pages = help::Pages();   // rendered on the first call, then shared
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::help {

// One rendered page.
struct Page {
  std::string slug;     // the file name without .md; pages link by "#" + slug
  std::string title;    // the first top-level heading
  std::string summary;  // the first paragraph under it, as plain text
  std::string html;     // the whole page
  std::string text;     // the HTML as plain text, for searching
};

// The page slugs in the order they are rendered and served.
std::span<const std::string_view> PageSlugs();

// Every page in order, or the error of the first one that failed. The first
// call renders; later calls give the same list or the same error.
base::Result<std::shared_ptr<const std::vector<Page>>> Pages();

// The JSON document {"pages": [...]} of Pages(), encoded once and kept with
// its error.
base::Result<std::shared_ptr<const std::string>> PagesJSON();

// The embedded source of a page, or nullopt.
std::optional<std::string_view> PageSource(std::string_view slug);

// --- Internal, shared with tests -------------------------------------------

// Renders one page from its source text.
base::Result<Page> renderPage(std::string_view slug, std::string_view source);
// Expands the placeholders; chords wrapped in <kbd> when wrap is true.
base::Result<std::string> expand(std::string_view text, bool wrap);
std::pair<std::string, std::string> titleAndSummary(std::string_view text);
// Markdown to HTML: tables and strikethrough, raw HTML kept, outside links
// opened apart from the window.
base::Result<std::string> toHTML(std::string_view markdown);
std::string plainText(std::string_view html);

}  // namespace quillmoor::help
