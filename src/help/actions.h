// The action table: every action the window offers, with its default chord,
// label, section and help page. It is the one source of the default key
// bindings, the key table windows receive, the palette and the shortcut
// tables in the help pages.
//
//   for (const help::Key& k : help::Actions()) fmt::print("{} {}\n", k.keys, k.Name());
//   if (const help::Key* k = help::FindAction("zoomPane")) ...
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmoor::help {

// One row of the action table.
struct Key {
  std::string id;       // unique, lower camel case
  std::string keys;     // the default chord as a reader writes it; empty: none
  std::string label;    // may explain itself after " — "
  std::string short_;   // a short name for buttons; may be empty
  std::string section;  // one of Sections()
  std::string page;     // the help page that explains it; may be empty
  bool no_palette = false;
  std::string confirm;  // asked before the action runs; may be empty

  // The label up to the first " — " (the whole label when it has none or
  // begins with it).
  std::string Name() const;
};

// The six sections, in order.
std::span<const std::string_view> Sections();

// The whole table, in its order.
std::span<const Key> Actions();

// The row of that id, or nullptr.
const Key* FindAction(std::string_view id);

}  // namespace quillmoor::help
