/*
 * Answers four window commands about an agent pane's transcript and words the notices they bring.
 * A handler runs on the window's connection task, goes through askLoop for work on panes, and does
 * file searches and notices back off the loop. Installing stores the deps in a RecordingPart that
 * the hub holds and a handler looks up for each command, so a command that comes after
 * uninstalling ends without a reply. Exports share that part's map of waiting windows, which lets
 * a single run answer everyone who asks for the same conversation meanwhile.
 */
#include "server/recording.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "appwindow/window.h"
#include "base/error.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "server/settings.h"
#include "store/prefs.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

constexpr std::string_view kConsentFirst =
    "Recording stores what the agent and you say, including anything secret in it. Turn it on "
    "from the window to read what it keeps first";
constexpr std::string_view kNotAnAgent =
    "Only an agent pane can be recorded, and that pane is not one or is no longer open";
constexpr std::string_view kRecordingOn =
    "Recording this pane, from the start of its conversation. Transcripts are saved on this "
    "machine";
constexpr std::string_view kExportRelay =
    "A transcript is exported on the machine Quillmoor runs on, from its own window, not from one "
    "reached through the relay";
constexpr std::string_view kExportConsent =
    "Exporting writes the pane's whole stored conversation to a file, including anything secret "
    "in it. Export from the window to read what it keeps first";
constexpr std::string_view kRevealRelay =
    "A transcript is shown on the machine Quillmoor runs on, not from a window reached through "
    "the relay";
constexpr std::string_view kNoTranscriptYet =
    "This pane has no transcript file yet: it is not being recorded and has not been exported. "
    "Export transcript or Start recording makes one, and Open recordings folder shows where they "
    "go";
constexpr std::string_view kFolderRelay =
    "The recordings folder opens on the machine Quillmoor runs on, not from a window reached "
    "through the relay";
constexpr std::string_view kExportCrashed = "something went wrong, and nothing was exported";
// Only words the notice: changing it does not move the point where an export is cut, which
// ExportResult::Full reports.
constexpr int kExportCapMiB = 16;

using Window = std::shared_ptr<ControlClient>;

// A hub's recording commands: their deps and the exports running now, each
// with the windows waiting for its outcome (a window that asked twice is
// there twice and hears twice).
struct RecordingPart {
  // Filled in before the part is handed to the hub and only read from then on, which is why the
  // handlers use it without a lock.
  RecordingDeps deps;
  std::mutex exports_mu;
  // Keyed by conversation, not by pane. An entry lasts from the first window's request until
  // runExport or a failed start erases it, and its list is never left empty, since
  // exportTranscriptCmd takes an empty list to mean that nothing is running.
  std::map<std::string, std::vector<Window>> exports;  // under exports_mu
};

// Runs fn on the loop for a handler on the window's connection task. nullopt
// when the server is closing or fn failed on the loop: the handler then
// ends without a reply.
template <typename T>
std::optional<T> askLoop(CommandContext& ctx, std::function<T()> fn) {
  return ctx.loop.Ask<T>(std::move(fn));
}

// Checks consent on the connection task, then finds the pane and switches it in one task on the
// loop, so the focus cannot move between the two. Turning off skips the consent check and sends no
// notice when it works.
void recordPaneCmd(CommandContext& ctx, const Command& c) {
  auto part = ctx.hub.parts().Of<RecordingPart>();
  if (!part) return;
  const RecordingDeps& d = part->deps;
  // Without an acknowledged hook, consent counts as not given. Once consent is stored, confirmed
  // is not looked at.
  if (c.recording && !(d.acknowledged && d.acknowledged())) {
    if (!c.confirmed) {
      ctx.hub.Notify(*ctx.window, kConsentFirst, true);
      return;
    }
    // Posted before the recording request below, so the loop applies the
    // consent first; recording goes ahead even when it cannot be saved.
    if (auto s = SettingsOf(ctx.hub)) {
      s->UpdatePrefsThen(ctx.window, [](store::Prefs& p) {
        // The result tells whether p was changed: false when the consent was already there.
        if (p.recordingAcknowledged) return false;
        p.recordingAcknowledged = true;
        return true;
      });
    }
  }
  using Answer = std::pair<bool, base::Status>;
  // part is captured by value, so the deps stay alive if the commands are uninstalled while this
  // waits for its turn on the loop.
  auto answer = askLoop<Answer>(ctx, [part, id = c.id, on = c.recording] {
    const RecordingDeps& d = part->deps;
    return d.set_recording(d.pane_for(id), on);
  });
  if (!answer) return;
  auto& [found, st] = *answer;
  ctx.hub.MarkAsked();
  // The error is tested first, so kNotAnAgent is sent only when the call gave neither an error nor
  // an agent pane.
  if (!st) {
    ctx.hub.Notify(*ctx.window, "Could not start recording: " + st.error().Text(), true);
  } else if (!found) {
    ctx.hub.Notify(*ctx.window, kNotAnAgent, true);
  } else if (c.recording) {
    ctx.hub.Notify(*ctx.window, kRecordingOn, false);
  }
}

// Body of the export task: runs the job, takes the waiting windows off the map and sends them all
// the same notice. starter serves only the guard; it gets its notice as one of the listed windows.
void runExport(ControlHub& hub, const std::shared_ptr<RecordingPart>& part, const Window& starter,
               const PreparedExport& job, std::stop_token stop) {
  record::ExportResult res;
  base::Status err = base::Ok();
  bool ran = hub.GuardFor(starter.get(), "exporting a transcript", [&] {
    auto [r, e] = job.run(stop);
    res = std::move(r);
    err = std::move(e);
  });
  std::vector<Window> waiting;
  {
    // Taking the list and erasing the entry happen under one lock: a window that asks before this
    // hears this outcome, one that asks after it starts a new export. The notices go out once the
    // lock is released.
    std::lock_guard lk(part->exports_mu);
    auto it = part->exports.find(job.conversation);
    if (it != part->exports.end()) {
      waiting = std::move(it->second);
      part->exports.erase(it);
    }
  }
  // When the guard reports a failed run, err may still be its initial Ok, which ExportNotice would
  // word as a success.
  if (!ran) err = base::Unexpected(base::Error::New(std::string(kExportCrashed)));
  // Comes after the entry is erased, so a stopped export leaves no entry behind for later askers
  // to join in vain.
  if (hub.Closed() || stop.stop_requested()) return;
  auto [text, error] = ExportNotice(err, res);
  for (const Window& w : waiting) hub.Notify(*w, text, error);
}

// Even a window that will only join a running export goes through prepare_export, because the
// conversation that keys the map comes from there.
void exportTranscriptCmd(CommandContext& ctx, const Command& c) {
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kExportRelay, true);
    return;
  }
  if (!c.confirmed) {
    ctx.hub.Notify(*ctx.window, kExportConsent, true);
    return;
  }
  auto part = ctx.hub.parts().Of<RecordingPart>();
  if (!part) return;
  auto job = askLoop<base::Result<PreparedExport>>(ctx, [part, id = c.id] {
    const RecordingDeps& d = part->deps;
    return d.prepare_export(d.pane_for(id));
  });
  // Two layers: an empty optional means the loop gave no answer and the command ends silently,
  // while an error inside it is told to the window.
  if (!job) return;
  if (!*job) {
    ctx.hub.Notify(*ctx.window, "Could not export the transcript: " + job->error().Text(), true);
    return;
  }
  // joinExport: one export per conversation; later askers wait for its outcome.
  if (ctx.hub.Closed()) return;
  PreparedExport prepared = std::move(**job);
  bool fresh = false;
  {
    std::lock_guard lk(part->exports_mu);
    // operator[] makes an empty list for a conversation not in the map. If windows A and B ask in
    // turn, A finds it empty and starts the export; B finds one entry, adds itself and returns.
    auto& list = part->exports[prepared.conversation];
    fresh = list.empty();
    list.push_back(ctx.window);
  }
  if (!fresh) return;
  ControlHub* hub = &ctx.hub;
  // Copied before prepared is moved into the task, since a failed start still needs the key to
  // erase the entry.
  std::string conv = prepared.conversation;
  bool started = ctx.hub.SpawnFor(
      ctx.window.get(),
      [hub, part, starter = ctx.window, job = std::move(prepared)](std::stop_token st) {
        runExport(*hub, part, starter, job, std::move(st));
      });
  if (!started) {
    // The busy notice went to this window; the others that joined meanwhile
    // hear of it too, and nobody is left waiting on an export that never ran.
    std::vector<Window> waiting;
    {
      std::lock_guard lk(part->exports_mu);
      auto it = part->exports.find(conv);
      if (it != part->exports.end()) {
        waiting = std::move(it->second);
        part->exports.erase(it);
      }
    }
    for (const Window& w : waiting) {
      if (w != ctx.window) ctx.hub.Notify(*w, base::WorkerPool::kBusyText, true);
    }
  }
}

// Gets a finder from the loop, runs it here, then hands the path to the file manager. Success
// sends no notice.
void revealTranscriptCmd(CommandContext& ctx, const Command& c) {
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kRevealRelay, true);
    return;
  }
  auto part = ctx.hub.parts().Of<RecordingPart>();
  if (!part) return;
  auto find = askLoop<base::Result<workspace::TranscriptFinder>>(ctx, [part, id = c.id] {
    const RecordingDeps& d = part->deps;
    return d.transcript_file(d.pane_for(id));
  });
  if (!find) return;
  // Looked for here, off the loop: the agent's store may hold anything.
  std::optional<base::Result<std::string>> file;
  // A pane error from the loop and a failed search both end up in file, so the block below words
  // either one.
  if (*find) {
    file = (**find)();
  } else {
    file = base::Unexpected(find->error());
  }
  if (!*file) {
    if (base::Is(file->error(), workspace::kErrNoTranscriptFile)) {
      ctx.hub.Notify(*ctx.window, kNoTranscriptYet, true);
    } else {
      ctx.hub.Notify(*ctx.window, "Could not find the transcript: " + file->error().Text(), true);
    }
    return;
  }
  if (base::Status st = part->deps.reveal_file(**file); !st) {
    ctx.hub.Notify(*ctx.window,
                   "Could not show the transcript in the file manager: " + st.error().Text(), true);
  }
}

// Needs no pane and so no trip to the loop. A failure to get the folder and a failure to open it
// share one notice through st.
void openRecordingsCmd(CommandContext& ctx, const Command&) {
  if (ctx.window->remote()) {
    ctx.hub.Notify(*ctx.window, kFolderRelay, true);
    return;
  }
  auto part = ctx.hub.parts().Of<RecordingPart>();
  if (!part) return;
  base::Status st = base::Ok();
  auto dir = part->deps.recordings_dir();
  if (!dir) {
    st = base::Unexpected(dir.error());
  } else {
    st = part->deps.open_folder(*dir);
  }
  if (!st) {
    ctx.hub.Notify(*ctx.window, "Could not open the recordings folder: " + st.error().Text(), true);
  }
}

}  // namespace

std::pair<std::string, bool> ExportNotice(const base::Status& err, const record::ExportResult& r) {
  if (!err) return {"Could not export the transcript: " + err.error().Text(), true};
  // Flagged as an error although err is Ok, because the user did not get the fresh export asked
  // for.
  if (r.Kept) {
    return {fmt::format("Not exported again: the earlier export at {} has events this one would "
                        "lack (the stored conversation was cut or changed since), so it was kept "
                        "as it was and is not up to date. Delete it to have a fresh one",
                        r.Path),
            true};
  }
  std::string text =
      r.Replaced ? fmt::format("Exported {} lines to {}, replacing the earlier export of this "
                               "conversation, which had nothing this one lacks",
                               r.Lines, r.Path)
                 : fmt::format("Exported {} lines to {}", r.Lines, r.Path);
  if (r.Full) text += fmt::format(", cut at the {} MiB size cap", kExportCapMiB);
  if (r.Skipped == 1) {
    text += "; 1 entry of the stored conversation could not be read and is left out";
  } else if (r.Skipped > 1) {
    text += fmt::format(
        "; {} entries of the stored conversation could not be read and are left out", r.Skipped);
  }
  text += ". It may contain secrets. Reveal transcript shows it in your file manager";
  return {text, false};
}

// The lambdas for panes and the recordings folder hold ws by reference, so ws must outlive every
// copy of the deps, including those a running export keeps alive through its part.
RecordingDeps WorkspaceRecordingDeps(workspace::Workspace& ws) {
  RecordingDeps d;
  d.pane_for = [&ws](const std::string& id) -> std::string {
    // A named id is returned unchecked; judging whether it is a usable pane is left to the
    // operation that receives it.
    if (!id.empty()) return id;
    workspace::Tab* t = ws.CurrentTab();
    return t ? t->Focus : std::string();
  };
  d.set_recording = [&ws](const std::string& pane, bool on) {
    return ws.SetPaneRecording(pane, on);
  };
  d.prepare_export = [&ws](const std::string& pane) -> base::Result<PreparedExport> {
    auto job = ws.PrepareExport(pane);
    if (!job) return base::Unexpected(job.error());
    PreparedExport p;
    // Copied out before the next line moves the whole job into run.
    p.conversation = job->Conversation;
    p.run = [job = std::move(*job)](std::stop_token st) { return job.Run("", std::move(st)); };
    return p;
  };
  d.transcript_file = [&ws](const std::string& pane) { return ws.TranscriptFileFinder(pane); };
  d.recordings_dir = [&ws] { return ws.RecordingsDir(); };
  d.acknowledged = [] {
    // Reads the stored preferences on each call, so consent saved since the last command counts at
    // once.
    auto p = store::ReadPrefs();
    return p && p->recordingAcknowledged;
  };
  d.open_folder = [](const std::string& path) { return appwindow::OpenDefault(path); };
  d.reveal_file = [](const std::string& path) { return appwindow::RevealFile(path); };
  return d;
}

void InstallRecordingCommands(ControlHub& hub, RecordingDeps deps) {
  auto part = std::make_shared<RecordingPart>();
  part->deps = std::move(deps);
  hub.parts().Set<RecordingPart>(std::move(part));
  // Full relay devices may send all four commands. The three that act on this machine's files turn
  // them away with remote() inside the handler, so that check has to stay there.
  hub.AddCommands({
      {.name = "recordPane", .relay = relay::kFullDevices, .handler = recordPaneCmd},
      {.name = "exportTranscript", .relay = relay::kFullDevices, .handler = exportTranscriptCmd},
      {.name = "revealTranscript", .relay = relay::kFullDevices, .handler = revealTranscriptCmd},
      {.name = "openRecordings", .relay = relay::kFullDevices, .handler = openRecordingsCmd},
  });
}

// Drops only the hub's hold on the part: handlers and exports already running keep their own
// pointer and can finish.
void UninstallRecordingCommands(ControlHub& hub) { hub.parts().Erase<RecordingPart>(); }

// The hub is called with mu_ held, so Stop cannot return in the middle of a notice. For the same
// reason the call must not come back into this object on the same thread.
void RecordingNotices::Notice(const std::string& text) {
  std::lock_guard lk(mu_);
  if (hub_) hub_->NotifyAllOr(text, text, true);
}

void RecordingNotices::Ended(const std::string& reason) {
  std::string text = "A recording stopped: " + reason;
  std::lock_guard lk(mu_);
  if (hub_) hub_->NotifyAllOr(text, text, true);
}

// Waits for a notice being sent before it clears the pointer, so call it before the hub goes away.
void RecordingNotices::Stop() {
  std::lock_guard lk(mu_);
  hub_ = nullptr;
}

}  // namespace quillmoor::server
