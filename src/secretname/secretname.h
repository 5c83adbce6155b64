// Whether a path, a path component or a folder names a place that holds
// secrets by its very name (environment files, credential stores, key files,
// password vaults, infrastructure state), judged from the text alone without
// opening anything. The answer never fails, is the same on every run, and
// leans to yes in doubt (a component of 256 bytes or more counts as secret).
// A no is not a promise that a place holds nothing secret.
//
// Besides plain rules the test uses ten name lists kept only as digests.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::secretname {

// Any component of the path (split at "/" and "\"), or any adjacent pair of
// its components, names a secret place.
bool Path(std::string_view path);
// One path component names a secret place.
bool Component(std::string_view name);
// The folder name is a known secret folder or one of the secret folder words.
bool Folder(std::string_view name);
// The folder name is a known secret folder (the folder words do not count).
bool StrictFolder(std::string_view name);
// The parent and child names together keep secrets.
bool FolderPair(std::string_view parent, std::string_view child);

// Whether the home-relative path is a known secret location (folderList
// false) or a folder worth looking inside for them (true); lower compares the
// lower-cased path with the lower-case lists.
bool homeLookup(std::string_view rel, bool lower, bool folderList);

// Inner steps, exposed for tests.
std::string fold(std::string_view text);
std::string normalise(std::string_view folded);
bool match(std::string_view folded);

}  // namespace quillmoor::secretname
