// Unified diffs of the file edits agents make, for showing beside a tool
// call. A diff is made from the two texts alone (never from files on disk)
// and is always one hunk with three lines of context around the changes; ""
// means nothing changed. The path is written in the headers as given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/transcript/transcript.h"

namespace quillmoor::session::transcript {

// The diff of replacing old_text by new_text in the file at path.
std::string EditDiff(std::string_view path, std::string_view old_text, std::string_view new_text);
// The diffs of each pair, in order, one "\n" between one and the next.
std::string MultiEditDiff(std::string_view path, const std::vector<EditPair>& edits);
// The diff that makes the content from nothing.
std::string WriteDiff(std::string_view path, std::string_view content);

}  // namespace quillmoor::session::transcript
