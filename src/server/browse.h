// The Projects sheet's folder browser and recent projects. A page cannot hand
// the program a real path, so the window sends `browse` with a path and gets
// back the folders in it; `recents` answers the projects opened before, each
// marked with whether its folder still exists and whether it is open now.
// Both run in a task of their own and answer only the window that asked.
//
//   server::InstallFolderCommands(hub, {.open_roots = [&] { return ws.OpenRoots(); }});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/projects.h"

namespace quillmoor::server {

class ControlClient;
class ControlHub;
class Loop;

// Folders listed at most; the rest are left out and the window is told.
inline constexpr size_t kMaxListedFolders = 2000;

// One `browse` answer: the encoded message, and the plain notice that follows
// it when the listing was cut.
struct BrowseAnswer {
  std::string frame;
  std::optional<std::string> notice;
};

// A path as a user may paste it: trimmed, one pair of matching quotes
// removed, trimmed again.
std::string UnquotePath(std::string_view text);

// Lists the folders in path (quoted or not, "~" for home, empty for home).
// home is the user's home folder, or empty when it is not known.
BrowseAnswer BrowseFolder(std::string_view path, const std::string& home);

// The `recents` message for the store's list, marking the roots in open.
std::string RecentsFrame(const std::vector<store::Project>& recents,
                         const std::vector<std::string>& open_roots);

struct FolderDeps {
  // Runs on the loop: the roots of the open projects.
  std::function<std::vector<std::string>()> open_roots;
};

// Registers `browse` and `recents` for this hub's windows.
void InstallFolderCommands(ControlHub& hub, FolderDeps deps);
void UninstallFolderCommands(ControlHub& hub);

// Sends window a fresh `recents` answer; waits for the loop, so call it off
// the loop (a command's reader or task). Sends nothing when the loop closes
// first.
void SendRecents(ControlHub& hub, Loop& loop, ControlClient& window);

}  // namespace quillmoor::server
