// The cleaner every text the relay sends passes before it is shown or stored:
// the relay is outside the program, and a name or an error with a line break,
// an escape or a bidirectional control could forge what a terminal or the
// window shows.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::remote {

// s with only printable characters kept: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Tabs, line breaks, other spaces,
// control, format and bidirectional characters, private-use and unassigned
// code points are dropped; bytes that are not UTF-8 come out as U+FFFD.
std::string Plain(std::string_view s);

}  // namespace quillmoor::remote
