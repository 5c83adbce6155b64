/*
 * Holds the fixed list of window actions and answers lookups on it. The rows are built on the
 * first call that needs them and then stay in memory until the process ends, so the spans and row
 * pointers handed out stay valid. A second structure, an index from id to row, is built from those
 * rows on the first lookup and points into them instead of copying. Nothing changes either one
 * after it is built, so callers may read them from several threads without a lock.
 */
#include "help/actions.h"

#include <array>
#include <map>
#include <vector>

namespace quillmoor::help {

namespace {

// The order here is the order in which {{keys}} prints its sections. A row belongs to a section
// when its section string equals one of these exactly, so renaming a section means changing it
// here, in its rows and in the pages that name it.
constexpr std::array<std::string_view, 6> kSections = {
    "Panes", "Tabs", "Agents", "Git", "Finding your way", "The window",
};

// Rows are positional and follow the field order of Key: id, keys, label, short_, section, page,
// no_palette, confirm. Their order matters too, since Actions() and the tables in the manual keep
// it.
const std::vector<Key>& table() {
  // Allocated once and not deleted, so no destructor runs at exit while other static data may
  // still refer to a row. The vector is const, so it cannot grow and move its rows, which keeps
  // the pointers in byID() good.
  static const auto* t = new std::vector<Key>{
      {"splitRight", "Ctrl+Shift+D", "Split right (agent)", "", "Panes", "panes", false, ""},
      {"splitDown", "Ctrl+Shift+E", "Split down (agent)", "", "Panes", "panes", false, ""},
      {"splitRightChoose", "", "Split right (choose agent)…", "", "Panes", "agents", false, ""},
      {"splitRightShell", "", "Split right (shell)", "", "Panes", "panes", false, ""},
      {"movePaneLeft", "Ctrl+Shift+←", "Move pane left", "", "Panes", "rearranging", false, ""},
      {"movePaneRight", "Ctrl+Shift+→", "Move pane right", "", "Panes", "rearranging", false, ""},
      {"movePaneUp", "Ctrl+Shift+↑", "Move pane up", "", "Panes", "rearranging", false, ""},
      {"movePaneDown", "Ctrl+Shift+↓", "Move pane down", "", "Panes", "rearranging", false, ""},
      {"movePaneToNewTab", "", "Move pane to a tab of its own", "", "Panes", "rearranging", false,
       ""},
      {"tilePanes", "", "Tile these panes evenly", "", "Panes", "rearranging", false, ""},
      {"zoomPane", "Ctrl+Shift+Z", "Zoom pane", "", "Panes", "panes", false, ""},
      {"restartPane", "", "Restart pane", "", "Panes", "panes", false, ""},
      {"lockPane", "", "Lock pane", "", "Panes", "panes", false, ""},
      {"recordPane", "", "Start recording", "", "Panes", "recording", false, ""},
      {"exportTranscript", "", "Export transcript", "", "Panes", "recording", false, ""},
      {"revealTranscript", "", "Reveal transcript", "", "Panes", "recording", false, ""},
      {"paneInfo", "Ctrl+Shift+Y", "Pane info", "", "Panes", "panes", false, ""},
      {"closePane", "Ctrl+Shift+W", "Close pane", "", "Panes", "panes", false, ""},
      {"newAgentTab", "Ctrl+Shift+T", "New agent tab", "", "Tabs", "panes", false, ""},
      {"newAgentTabChoose", "", "New agent tab (choose agent)…", "", "Tabs", "agents", false, ""},
      {"newShellTab", "Ctrl+Shift+N", "New shell tab", "", "Tabs", "panes", false, ""},
      {"nextTab", "Ctrl+Tab", "Next tab", "", "Tabs", "", true, ""},
      {"prevTab", "Ctrl+Shift+Tab", "Previous tab", "", "Tabs", "", true, ""},
      {"selectTab", "Alt+1 … Alt+9", "Select tab by number", "", "Tabs", "", true, ""},
      {"mergeAllTabs", "", "Merge every tab into this one", "", "Tabs", "rearranging", false, ""},
      {"moveTabLeft", "", "Move tab left", "", "Tabs", "rearranging", false, ""},
      {"moveTabRight", "", "Move tab right", "", "Tabs", "rearranging", false, ""},
      {"toggleBroadcast", "Ctrl+Shift+B", "Toggle broadcast", "", "Agents", "broadcast", false, ""},
      {"toggleBroadcastMember", "", "Add this pane to broadcast, or take it out", "", "Agents",
       "broadcast", false, ""},
      {"promptAll", "Ctrl+Shift+P", "Prompt all panes", "", "Agents", "broadcast", false, ""},
      {"makeBaton", "", "Make baton: hand this pane's work to another agent", "Make baton",
       "Agents", "baton", false, ""},
      {"agents", "Ctrl+Shift+A", "All agents across projects", "Agents", "Agents", "status", false,
       ""},
      {"closeFinishedPanes", "",
       "Close finished panes — idle agents and cleanly exited panes, in every open project", "",
       "Agents", "status", false, ""},
      {"startTeam", "", "Start a team — a manager agent that starts the rest", "Start a team",
       "Agents", "agents", false, ""},
      {"team", "Ctrl+Shift+M", "Team — this project's roster, task board and messages", "Team",
       "Agents", "agents", false, ""},
      {"apiKeys", "", "API keys…", "API keys", "Agents", "agents", false, ""},
      {"worktrees", "Ctrl+Shift+G", "Worktrees", "", "Git", "worktrees", false, ""},
      {"changes", "Ctrl+Shift+S", "Review changes, commit and push", "Changes", "Git", "changes",
       false, ""},
      {"palette", "Ctrl+Shift+K", "Command palette", "", "Finding your way", "", true, ""},
      {"nextRegion", "F6", "Move to the next part of the window", "", "Finding your way", "", true,
       ""},
      {"prevRegion", "Shift+F6", "Move to the previous part of the window", "", "Finding your way",
       "", true, ""},
      {"findInTerminal", "Ctrl+Shift+F", "Find in terminal", "", "Finding your way", "", false, ""},
      {"findPane", "Ctrl+Shift+L", "Find pane", "", "Finding your way", "panes", false, ""},
      {"history", "Ctrl+Shift+R", "Resume — reopen a past conversation", "", "Finding your way",
       "history", false, ""},
      {"projects", "Ctrl+Shift+O", "Projects", "", "Finding your way", "projects", false, ""},
      {"nextNeedsYou", "Ctrl+Shift+U", "Next agent that needs you", "", "Finding your way", "",
       false, ""},
      {"managerBar", "Ctrl+Shift+H", "Message the manager", "", "Finding your way", "", false, ""},
      {"help", "F1", "Help", "", "Finding your way", "getting-started", false, ""},
      {"settings", "Ctrl+,", "Settings", "", "The window", "settings", false, ""},
      {"toggleRail", "Ctrl+B", "Expand or collapse the rail", "", "The window", "projects", false,
       ""},
      {"fontUp", "Ctrl+=", "Increase font size", "", "The window", "", false, ""},
      {"fontDown", "Ctrl+-", "Decrease font size", "", "The window", "", false, ""},
      {"fontReset", "Ctrl+0", "Reset font size", "", "The window", "", false, ""},
      {"remote", "", "Quillmoor Remote…", "Remote", "The window", "remote", false, ""},
      {"helpers", "", "Helper apps…", "Helpers", "The window", "cli", false, ""},
      {"openRecordings", "", "Open recordings folder", "", "The window", "recording", false, ""},
      {"detach", "", "Detach — close the window, leave agents running", "", "The window",
       "persistence", false, ""},
      {"quit", "", "Quit — stop every agent in every project", "", "The window", "", false,
       "Stop every agent in every open project?"},
  };
  return *t;
}

// The map keys are views of the id strings inside the rows of table(), and the values point at the
// same rows. Both rely on the table staying where it is; a table that was rebuilt or freed would
// leave this index dangling.
const std::map<std::string_view, const Key*>& byID() {
  static const auto* m = [] {
    auto* out = new std::map<std::string_view, const Key*>();
    // The loop must bind by reference: with a copy, the key and the pointer would refer to a
    // temporary. If two rows shared an id, the later one would replace the earlier in lookups,
    // while Actions() would still list both.
    for (const Key& k : table()) (*out)[k.id] = &k;
    return out;
  }();
  return *m;
}

}  // namespace

// The separator is an em dash with a space on each side, so a plain hyphen does not cut a label.
// "Detach — close the window, leave agents running" gives "Detach", and "Zoom pane" comes back
// whole.
std::string Key::Name() const {
  constexpr std::string_view dash = " — ";
  size_t at = label.find(dash);
  // Without the test for zero, a label that starts with the separator would yield an empty name.
  if (at == std::string::npos || at == 0) return label;
  return label.substr(0, at);
}

std::span<const std::string_view> Sections() { return kSections; }

// The span looks straight at the static vector; the rows are not copied.
std::span<const Key> Actions() { return table(); }

// The match is exact and case-sensitive: "zoomPane" is found, "zoompane" gives nullptr. A found
// pointer may be kept for the life of the process.
const Key* FindAction(std::string_view id) {
  auto it = byID().find(id);
  return it == byID().end() ? nullptr : it->second;
}

}  // namespace quillmoor::help
