// The window's recording commands: recordPane turns a pane's recording on or
// off, exportTranscript writes a pane's whole stored conversation to the
// exports folder, revealTranscript shows a pane's transcript file in the file
// manager and openRecordings opens the recordings folder. Each is answered
// with notices to the window that asked.
//
// Turning recording on needs the user's consent once (the preference
// recordingAcknowledged) and every export needs it again; both travel with the
// command as `confirmed`, so a client that draws no dialog cannot skip them.
// Export, reveal and the recordings folder act on this machine's files and
// file manager, so windows reached through the relay are refused them.
//
//   server::InstallRecordingCommands(hub, server::WorkspaceRecordingDeps(ws));
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "record/export.h"

namespace quillmoor::workspace {
class Workspace;
}

namespace quillmoor::server {

class ControlHub;

// One export made ready on the command loop, run later on a task of its own.
struct PreparedExport {
  std::string conversation;
  // Writes the transcript to the exports folder; a stop on the token ends it
  // at the next event, leaving no file.
  std::function<std::pair<record::ExportResult, base::Status>(std::stop_token)> run;
};

// What the commands need. The members marked "loop" run on the command loop;
// the others on the window's connection task or the export's task. The pane
// id they get is the one the window named, else the focused pane of the
// current tab (empty when there is no current tab).
struct RecordingDeps {
  // loop: the pane a command names, or the focused pane of the current tab.
  std::function<std::string(const std::string& id)> pane_for;
  // loop: whether the pane exists and is an agent, and the error of turning
  // its recording on or off.
  std::function<std::pair<bool, base::Status>(const std::string& pane, bool on)> set_recording;
  // loop: the export of the pane's conversation, ready to run.
  std::function<base::Result<PreparedExport>(const std::string& pane)> prepare_export;
  // loop: what finds the pane's transcript file (its recording, else its
  // newest export), run off the loop.
  // (The finder is a workspace::TranscriptFinder.)
  std::function<base::Result<std::function<base::Result<std::string>()>>(const std::string& pane)>
      transcript_file;
  // The recordings folder, created (0700) when missing.
  std::function<base::Result<std::string>()> recordings_dir;
  // Whether the user has consented to recording (a preferences file that
  // cannot be read counts as not).
  std::function<bool()> acknowledged;
  // The desktop's opener and file revealer.
  std::function<base::Status(const std::string& path)> open_folder;
  std::function<base::Status(const std::string& path)> reveal_file;
};

// The deps as the live workspace and this machine's desktop offer them.
RecordingDeps WorkspaceRecordingDeps(workspace::Workspace& ws);

void InstallRecordingCommands(ControlHub& hub, RecordingDeps deps);
void UninstallRecordingCommands(ControlHub& hub);

// The notice an export's outcome is reported with: its text and whether it
// is an error.
std::pair<std::string, bool> ExportNotice(const base::Status& err, const record::ExportResult& r);

// The notices every window gets from the workspace's recordings, for hooks
// that may fire on any thread until Stop: a problem that did not stop a
// recording, and a recording that stopped on its own.
class RecordingNotices {
 public:
  explicit RecordingNotices(ControlHub& hub) : hub_(&hub) {}
  void Notice(const std::string& text);
  void Ended(const std::string& reason);
  // After Stop returns no notice reaches the hub.
  void Stop();

 private:
  std::mutex mu_;
  ControlHub* hub_;  // under mu_; null once stopped
};

}  // namespace quillmoor::server
