// The secret scrubber: turns a text into one whose secrets read as marks that
// name their kind, "[REDACTED: " + kind + "]". It finds known values (a
// pane's keys and environment), provider key shapes, credentials on command
// lines and in configuration, high-entropy runs and keys wrapped over lines.
// Batons are scrubbed with it before they are stored, framed into an agent's
// first prompt or sent to another company's agent.
//
// Every function here is pure, never fails and may run on several threads at
// once; invalid UTF-8 is taken byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::scrub {

// Removes what a person does not see but a text may carry: terminal escape
// sequences, control characters (CR included; tab and LF stay), zero-width
// and direction characters, fillers, tag characters and stray joiners and
// variation selectors (those inside emoji and scripts that need them stay).
// Line and paragraph separators become LF; invalid bytes become U+FFFD.
// What it returns is what is stored and shown.
std::string CleanText(std::string_view text);

}  // namespace quillmoor::scrub
