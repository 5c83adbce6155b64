// The window commands about one pane, answered to the asking window alone:
// paneInfo (what names the pane in files, logs and commands), findPane (a
// search over every open pane), paneSend (typing a text into a pane as the
// user would), attachImage (storing a picture for the agent, pictures.h) and
// permissionAnswer (waiting.h).
//
// The window server installs the commands with what they need of the
// workspace; every workspace read runs on the command loop:
//
//   server::InstallPaneCommands(hub, server::WorkspacePaneDeps(ws));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

class ControlHub;
class StructuredPane;

struct PaneInfoField {
  std::string label;
  std::string value;
  std::string note;  // omitted when empty
};

struct PaneMatch {
  std::string paneId, tabId, root, name, project, tab;
  std::vector<PaneInfoField> matched;  // label and value only; omitted when empty
};

// What typing a text into a pane did.
struct PaneSendResult {
  bool queued = false;   // the pane was working: the text waits behind its turn
  bool shell = false;    // the pane is a shell
  bool waiting = false;  // the pane was waiting on its agent's question
  bool routed = false;   // the text became the first turn through model routing
};

// What the pane commands need of the rest of the instance. Every function
// runs on the command loop; one left empty leaves its command out.
struct PaneCommandDeps {
  // The pane's details (command loop); nullopt when there is no such pane.
  std::function<std::optional<workspace::PaneDetails>(const std::string& pane)> details;
  // Command loop: what fills in the details' paths, run off the loop, since
  // it reads the agent's store; null when there are none to find.
  std::function<std::function<void(workspace::PaneDetails&)>(const std::string& pane)> paths;
  // The focused pane of the active tab; empty when there is none.
  std::function<std::string()> focused;
  // Every pane of every open project, tabs in order, panes in layout order.
  std::function<std::vector<workspace::PaneDetails>()> all;
  // The name the open projects list gives a root; empty when none.
  std::function<std::string(const std::string& root)> project_name;
  // Types text into the pane; the refusal's text on failure.
  std::function<base::Result<PaneSendResult>(const std::string& pane, const std::string& text,
                                             bool allow_shell)>
      send;
  // The pane exists.
  std::function<bool(const std::string& pane)> exists;
  // The structured runtime of a pane; null for a terminal pane or none.
  std::function<std::shared_ptr<StructuredPane>(const std::string& pane)> structured;
  // Where the permission-answer line goes; empty: standard error.
  std::function<void(const std::string& line)> print;
};

// The deps over a workspace: details, focus and existence (the operations
// the workspace does not offer yet stay empty).
PaneCommandDeps WorkspacePaneDeps(workspace::Workspace& ws);
// The structured runtime of a pane of ws, as the windows see it.
std::function<std::shared_ptr<StructuredPane>(const std::string& pane)> WorkspaceStructuredPane(
    workspace::Workspace& ws);

// Registers paneInfo, findPane, paneSend, attachImage and permissionAnswer
// for the windows of hub.
void InstallPaneCommands(ControlHub& hub, PaneCommandDeps deps);
// Forgets the hub's deps (before the hub goes).
void UninstallPaneCommands(ControlHub& hub);

// ---- Building the answers (pure) ----

// The open projects list's name for root, else the last element of root.
std::string projectLabel(const std::string& root, const std::string& listed_name);

std::vector<PaneInfoField> paneInfoFields(const workspace::PaneDetails& d,
                                          const std::string& project);
inline constexpr std::string_view kTranscriptOff =
    "This agent stores no conversation Quillmoor can read, so it cannot be recorded or exported.";
std::string PaneInfoJSON(const workspace::PaneDetails& d, const std::vector<PaneInfoField>& fields);

// The panes whose searchable fields contain every word of text, in order.
std::vector<PaneMatch> searchPanes(
    const std::vector<workspace::PaneDetails>& panes, std::string_view text,
    const std::function<std::string(const workspace::PaneDetails&)>& project_of);
std::string PaneMatchesJSON(std::string_view query, const std::vector<PaneMatch>& items);

std::string PaneSendJSON(const std::string& pane, const PaneSendResult& r);
std::string AttachImageResultJSON(const std::string& pane, std::string_view path,
                                  std::string_view error);

inline constexpr std::string_view kPaneInfoRelayRefusal =
    "Pane info and Find pane are shown on the machine Quillmoor runs on, not from a window "
    "reached through the relay";
inline constexpr std::string_view kPaneSendRelayRefusal =
    "Sending text into a pane is done on the machine Quillmoor runs on, not from a window reached "
    "through the relay";
inline constexpr std::string_view kPaneGone = "That pane is no longer open";

}  // namespace quillmoor::server
