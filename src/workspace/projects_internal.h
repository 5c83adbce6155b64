// Helpers the workspace's project, group, layout and session files
// share; not for other packages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quillmoor::workspace {

// Both paths name the same folder after lexical cleaning.
bool sameDir(const std::string& a, const std::string& b);

// The last n elements of the cleaned path joined by "/", fewer when the path
// runs out; the cleaned path itself when none can be taken ("/" stays "/").
std::string pathTail(const std::string& path, int n);

// Short names for roots, in the same order: each root's last element, widened
// (at most three times) for names that occur more than once.
std::vector<std::string> projectNames(const std::vector<std::string>& roots);

// One error holding every text on its own line (the first as the cause);
// empty when the list is.
base::Error joinErrors(const std::vector<base::Error>& errs);

// A pane or tab id as this program makes them: a version-4 UUID in lower
// case. Ids read from files become file names, so no other form is taken.
bool isOwnID(const std::string& id);

// The current branch of a git checkout; empty when it has none or git is
// not there.
std::string branchOf(const std::string& dir);

}  // namespace quillmoor::workspace
