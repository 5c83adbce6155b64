// Careful readers of other programs' settings files: Claude Code's
// settings.json files and Codex's config.toml. They belong to the user or to
// other programs and may be large, odd or changing under us, so nothing here
// fails with an error: every failure becomes a short problem text that the
// caller sets into a sentence after the file's path ("<path> is too large").
//
//   SettingsFile f = readSettingsFile(path);
//   if (f.absent) ...;                       // not there: nothing to judge
//   else if (!f.problem.empty()) ...;        // path + " " + f.problem
//   else use(cleanJSONC(decodeUTF16(f.content)));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor::workspace {

// The largest settings file read: 1 MiB. A larger one is refused unread.
inline constexpr size_t kSettingsFileLimit = 1 << 20;
// How long reading one may take.
inline constexpr std::chrono::seconds kSettingsReadTime{5};

// Exactly one outcome holds: absent, or a problem (no content), or the whole
// content (an empty file gives empty content).
struct SettingsFile {
  std::string content;
  bool absent = false;
  // "could not be opened", "is a link that could not be followed", "is a
  // folder", "is not a regular file", "could not be read", "changed while it
  // was being opened" or "is too large".
  std::string problem;
};

// Reads one regular file of at most kSettingsFileLimit bytes, through a final
// link; a path that does not exist, or has a parent that is not a folder, is
// absent. Named pipes, sockets and devices are never opened.
SettingsFile readSettingsFile(const std::string& path);

// UTF-8 text for input that begins with a UTF-16 byte order mark (FF FE
// little-endian, FE FF big-endian); lone surrogates become U+FFFD and a final
// odd byte is ignored. Any other input comes back unchanged.
std::string decodeUTF16(std::string_view bytes);

// JSON with comments and trailing commas made plain: a leading UTF-8 byte
// order mark, "//" and "/* */" comments outside strings (a line comment
// leaves its line feed) and commas before "}" or "]" are removed. Nothing else
// is checked: a JSON reader judges the result.
std::string cleanJSONC(std::string_view bytes);

}  // namespace quillmoor::workspace
