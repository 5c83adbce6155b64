/*
 * Lists recorded transcripts, or writes one stored agent conversation out as a transcript,
 * depending on the first argument. An export resolves its id to an agent, a reader and a
 * record::Meta, checks any chosen target path, then follows the conversation and hands the
 * follower to record::Export. The state folder, agent catalog, saved panes, readers and file
 * manager are reached through RecordingsEnv, so a caller can swap them. Results go to `out`, usage
 * text goes to env.err, and failures travel back as a base::Status for RunRecordings to finish
 * with.
 */
#include "cmd/recordings_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <set>

#include "agent/catalog.h"
#include "appwindow/window.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/action_args.h"
#include "cmd/entry.h"
#include "cmd/failure.h"
#include "cmd/team_cmd.h"
#include "record/export.h"
#include "scrub/scrub.h"
#include "session/transcript/claude_home.h"
#include "session/transcript/transcript.h"
#include "store/prefs.h"
#include "store/projects.h"
#include "store/store.h"

namespace quillmoor::cmd {

namespace tr = session::transcript;

namespace {

// Feeds the usage text and the message about a cut transcript. It is not passed to record::Export,
// so a change to the limit applied there has to be repeated here.
constexpr int kCapMiB = 16;

// Ends at the "Flags:" heading because callers append fs.Defaults() to it.
constexpr std::string_view kRecordingsListUsage =
    "Usage: quillmoor recordings [flags]\n"
    "\n"
    "Lists the transcripts panes have recorded, newest first: when it started, the\n"
    "project, the conversation's id (its first eight characters), its size and the file.\n"
    "Exports are not listed: they are in each project's exports folder.\n"
    "\n"
    "A pane records only while recording is on for it (the record button in its\n"
    "header, or Start recording in the command palette), and nothing is recorded by\n"
    "default. A pane that was not recorded can still have a transcript made from\n"
    "its agent's stored conversation: see `quillmoor recordings export -h`.\n"
    "\n"
    "Each recording is a JSON Lines file. The format is documented in\n"
    "docs/recording-format.md in the Quillmoor repository, with a JSON Schema in\n"
    "docs/recording-line.schema.json.\n"
    "\n"
    "Flags:\n";

// The text is a fmt format string, so a literal brace added to it must be doubled.
std::string exportUsage() {
  return fmt::format(
      "Usage: quillmoor recordings export [-o file] [-reveal] <pane-id | conversation-id>\n"
      "\n"
      "Writes the whole conversation an agent has stored as a transcript, in the format\n"
      "recordings use, whether or not the pane was ever recorded. A transcript is made\n"
      "from the agent's own stored conversation, so a recording of it and an export of\n"
      "it are the same lines. Claude Code is the agent whose conversations Quillmoor can\n"
      "read; for any other, nothing is exported and nothing is written.\n"
      "\n"
      "The id is a pane's, as the saved layouts hold it, or a Claude Code\n"
      "conversation's (its file's name under ~/.claude/projects).\n"
      "\n"
      "The transcript can contain secrets: common ones are removed and very long\n"
      "output is clipped, but that is best effort. It is written 0600 on Linux and\n"
      "macOS (on Windows, with your profile's permissions), never into the project\n"
      "or a git repository. A transcript stops at {} MiB, and an entry of the stored\n"
      "conversation that cannot be read, such as one over 8 MiB, is left out; the\n"
      "command says how many were.\n"
      "\n"
      "If an earlier export of the conversation has events this one would lack (the\n"
      "stored conversation was cut or changed), it is kept, nothing new is written,\n"
      "and the command exits with an error; delete that file to have a fresh one.\n"
      "\n"
      "The format is documented in docs/recording-format.md in the Quillmoor\n"
      "repository.\n"
      "\n"
      "Flags:\n",
      kCapMiB);
}

// The parser's outcome: nullopt to go on, else what the command ends with.
std::optional<base::Status> parsed(const base::Status& st) {
  if (st) return std::nullopt;
  // Asking for help ends the command but counts as success, so `-h` yields Ok.
  if (base::Is(st.error(), base::kErrHelp)) return base::Ok();
  // The parse error's own text is dropped; callers get the sentinel, which tells them not to
  // report the failure a second time.
  return base::Unexpected(kErrAlreadyReported);
}

// Formats in the machine's local time zone, so one recording can show different times on two
// machines. A four-digit year gives 16 characters, as in "2026-03-14 09:05", well within the
// buffer.
std::string localMinute(std::chrono::system_clock::time_point tp) {
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string specLabel(const agent::Spec& spec) { return spec.Name.empty() ? spec.ID : spec.Name; }

// With both flags given, -dir wins because it is tested first. It also returns before the
// recordings are listed, so it still answers when listing would fail.
base::Status listRecordings(const std::vector<std::string>& args, std::FILE* out,
                            const RecordingsEnv& env) {
  bool dirOnly = false, json = false;
  base::FlagSet fs("recordings");
  fs.SetOutput(env.err);
  fs.Bool(&dirOnly, "dir", false, "print the folder the recordings are kept in, and nothing else");
  fs.Bool(&json, "json", false, "print the list as JSON, one object per recording");
  fs.SetUsage([&fs] { fs.Print(std::string(kRecordingsListUsage) + fs.Defaults()); });
  // The condition tests the optional, not the Status inside it: help gives a set optional holding
  // Ok, and the command must stop there too.
  if (auto end = parsed(fs.Parse(args))) return *end;
  if (!fs.Args().empty()) {
    fs.Print(std::string(kRecordingsListUsage) + fs.Defaults());
    return base::Unexpected(base::Error::New("recordings takes no arguments, only flags"));
  }
  auto root = record::Root(env.dir);
  if (!root) return base::Unexpected(root.error());
  if (dirOnly) {
    WriteNow(out, *root + "\n");
    return base::Ok();
  }
  auto list = record::ListContext({}, std::nullopt, env.dir);
  if (!list) return base::Unexpected(list.error());
  // An empty list prints nothing at all in this form, not the "no recordings" sentence, so a
  // reader can treat each output line as one JSON object.
  if (json) {
    for (const record::Info& info : *list) {
      WriteNow(out, base::MarshalCompact(record::InfoJSON(info)) + "\n");
    }
    return base::Ok();
  }
  if (list->empty()) {
    WriteNow(out, "no recordings; turn on recording for a pane to make one (folder: " + *root + ")\n");
    return base::Ok();
  }
  for (const record::Info& info : *list) {
    // The start time comes from the recording's own text and may be absent or malformed; the
    // file's modification time then stands in, so the row still has a date.
    auto when = info.Modified;
    if (auto t = base::ParseRFC3339(info.Started)) when = t->ToSys();
    // Names come from folders and from the files themselves: control
    // characters in them must not reach the user's terminal.
    std::string conv =
        info.Conversation.empty() ? "-" : printableField(info.Conversation.substr(0, 8));
    // The widths are minimums: nothing is clipped, and a long value pushes the later columns
    // right. A size such as "1023.0 KiB" takes ten characters, not eight, and moves the path by
    // two. The path comes last because its length varies most freely.
    WriteNow(out, fmt::format("{}  {:<20} {:<20} {:>8}  {}\n", localMinute(when),
                              printableField(info.Project.empty() ? info.Folder : info.Project),
                              conv, byteSize(info.Size), printableField(info.Path)));
  }
  return base::Ok();
}

// Whether a conversation is stored: one poll, stopped at its first event.
bool stored(const tr::Exporter& ex, const agent::Spec& spec, const std::string& id) {
  // The callback returns this sentinel as an error purely to stop Poll early, so meeting it
  // afterwards means success. It is static so that every call compares against the same error.
  static const base::Error kFirst = base::NewSentinel("first event read");
  auto f = ex.Follow(spec, id);
  if (!f) return false;
  auto [stats, st] = f->Poll([](const tr::ExportEvent&) -> base::Status {
    return base::Unexpected(kFirst);
  });
  // A poll that finishes cleanly without delivering an event also counts as stored; any error
  // other than the sentinel does not.
  return st || base::Is(st.error(), kFirst);
}

// What an export needs to know once its id is understood. The exporter is borrowed from the
// environment and is not freed here.
struct resolvedExport {
  agent::Spec spec;
  const tr::Exporter* exporter = nullptr;
  record::Meta meta;
  // Set when the id named a saved pane; left empty when it named a conversation.
  std::string checkoutRoot;
};

// Tries the id as a saved pane first and as a conversation second. Once a pane matches, its
// failures are final: an unknown agent or one without a reader is reported, with no fall back to
// the conversation search.
base::Result<resolvedExport> resolveExport(const std::string& id, const RecordingsEnv& env) {
  ExportAgents agents = env.agents();
  resolvedExport r;
  if (auto saved = env.findSavedPane(id)) {
    std::string agentID = saved->pane.Agent.empty() ? agents.defaultAgent : saved->pane.Agent;
    // Points into the local `agents`, so the spec is copied into the result before this function
    // returns.
    const agent::Spec* spec = nullptr;
    for (const agent::Spec& s : agents.specs) {
      if (s.ID == agentID) {
        spec = &s;
        break;
      }
    }
    if (!spec) {
      return base::Unexpected(base::Errorf(
          "pane {} runs {}, which is not an agent in this machine's catalog, so its "
          "conversation cannot be read",
          id, base::Quote(agentID)));
    }
    r.spec = *spec;
    r.exporter = env.exporterOf(r.spec);
    if (!r.exporter) {
      return base::Unexpected(base::Errorf(
          "{} stores no conversation Quillmoor can read, so there is nothing to export",
          specLabel(r.spec)));
    }
    // A pane saved without a conversation id is looked up under its own id.
    std::string conv = saved->pane.Conversation.empty() ? saved->pane.ID : saved->pane.Conversation;
    r.meta = record::MetaFor(*r.exporter, conv, r.spec);
    // The pane's own root is preferred; the root of the project whose layout held it is used when
    // the pane has none.
    r.checkoutRoot = saved->pane.Root.empty() ? saved->root : saved->pane.Root;
    return r;
  }
  // Agents that share a Claude home see the same conversations, so each home is probed once. If
  // two specs use one home, the first in catalog order is tried and the second skipped, whatever
  // the first probe found. Specs without an exporter are passed over before the insert, so they
  // cannot claim a home.
  std::set<std::string> homes;
  for (const agent::Spec& spec : agents.specs) {
    const tr::Exporter* ex = env.exporterOf(spec);
    if (!ex) continue;
    if (!homes.insert(tr::ClaudeHomeFor(spec)).second) continue;
    // Either sign is enough. The poll runs just when no working directory is known for the id.
    if (!ex->Cwd(spec, id).empty() || stored(*ex, spec, id)) {
      r.spec = spec;
      r.exporter = ex;
      r.meta = record::MetaFor(*ex, id, spec);
      return r;
    }
  }
  return base::Unexpected(base::Errorf(
      "no pane or stored conversation {} was found. A pane's id is in the saved layout and a "
      "conversation's is its file's name under ~/.claude/projects; agents other than Claude Code "
      "store nothing Quillmoor can read, so nothing can be exported for them",
      base::Quote(id)));
}

// Makes the target independent of the current folder before it is checked: "out/t.jsonl" run from
// /home/u becomes /home/u/out/t.jsonl. getcwd can fail, for instance when the current folder has
// been deleted.
base::Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with("/")) return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Unexpected(base::Error::Sys("find the current folder", errno));
  }
  return base::CleanPath(base::JoinPath(buf, path));
}

base::Status exportRecording(const std::vector<std::string>& args, std::FILE* out,
                             const RecordingsEnv& env) {
  std::string target;
  bool reveal = false;
  base::FlagSet fs("recordings export");
  fs.SetOutput(env.err);
  fs.String(&target, "o", "",
            "write the transcript to this `file`, which must not exist and must not be inside the "
            "project or a git repository; by default it goes in the project's exports folder "
            "under the recordings folder");
  fs.Bool(&reveal, "reveal", false,
          "show the exported file in the file manager, selected, when it has been written");
  fs.SetUsage([&fs] { fs.Print(exportUsage() + fs.Defaults()); });
  if (auto end = parsed(fs.Parse(args))) return *end;
  std::vector<std::string> words = fs.Args();
  // Parsing stops at the first plain word, so flags after the id need a second pass. For `ID -o f
  // -reveal` the first pass leaves all four words; the second parses the last three into the same
  // variables and leaves none, so `words` ends as just ID. For `a b` the second pass leaves b,
  // `words` is again a and b, and the count check below refuses it.
  if (words.size() > 1) {
    std::vector<std::string> after(words.begin() + 1, words.end());
    if (auto end = parsed(fs.Parse(after))) return *end;
    std::vector<std::string> rest = fs.Args();
    rest.insert(rest.begin(), words[0]);
    words = std::move(rest);
  }
  if (words.size() != 1) {
    fs.Print(exportUsage() + fs.Defaults());
    return base::Unexpected(base::Error::New("export takes one pane or conversation id"));
  }
  auto resolved = resolveExport(words[0], env);
  if (!resolved) return base::Unexpected(resolved.error());
  const resolvedExport& r = *resolved;
  // Runs before anything is written. Both roots are checked because the pane's checkout may differ
  // from the project root held in the metadata.
  if (!target.empty()) {
    auto abs = absolutePath(target);
    if (!abs) return base::Unexpected(abs.error());
    target = *abs;
    if (auto st = record::CheckExportPath(target, r.meta.ProjectRoot); !st) return st;
    if (auto st = record::CheckExportPath(target, r.checkoutRoot); !st) return st;
  }
  auto follower = r.exporter->Follow(r.spec, r.meta.Conversation);
  if (!follower) {
    return base::Unexpected(base::Errorf(
        "{} has no stored conversation for {} on this machine, so nothing was exported",
        specLabel(r.spec), r.meta.Conversation));
  }
  // The detectors and this process's own secret-named variables.
  auto [res, err] =
      record::Export(env.dir, r.meta, *follower, target, 0,
                     scrub::DocumentFilter(scrub::NewScrubber(scrub::ProcessEnvValues())));
  // `err` is a Status, so this is the failing branch.
  if (!err) {
    // A missing conversation can also come to light during the export, after Follow has given a
    // follower; the user gets the same message either way.
    if (base::Is(err.error(), tr::kErrNoConversation)) {
      return base::Unexpected(base::Errorf(
          "{} has no stored conversation for {} on this machine, so nothing was exported",
          specLabel(r.spec), r.meta.Conversation));
    }
    if (base::Is(err.error(), record::kErrNothingToExport)) {
      return base::Unexpected(base::Errorf("the stored conversation {} has nothing in it to export",
                                           r.meta.Conversation));
    }
    return err;
  }
  // Reported as an error although nothing broke, so that a script does not take the older file for
  // a fresh export.
  if (res.Kept) {
    return base::Unexpected(base::Errorf(
        "not exported again: the earlier export at {} has events this one would lack (the stored "
        "conversation was cut or changed since), so it was kept as it was and is not up to date; "
        "delete it to have a fresh one",
        res.Path));
  }
  WriteNow(out, fmt::format("exported {} lines ({} prompts, {} messages, {} tool calls) to {}\n",
                         res.Lines, res.Prompts, res.Messages, res.ToolCalls, res.Path));
  if (res.Replaced) {
    WriteNow(out, "replaced the earlier export of this conversation, which had nothing this one "
               "lacks\n");
  }
  // Reaching the cap or skipping entries is noted in the output but leaves the export a success.
  if (res.Full) {
    WriteNow(out, fmt::format("the conversation is longer than a transcript can be, so it was cut "
                           "at its {} MiB cap\n",
                           kCapMiB));
  }
  if (res.Skipped > 0) {
    WriteNow(out, fmt::format("{} entries of the stored conversation could not be read (not JSON or "
                           "over 8 MiB, for example) and are left out\n",
                           res.Skipped));
  }
  WriteNow(out, "it may contain secrets: common ones are removed, but that is best effort\n");
  if (!reveal) return base::Ok();
  std::string shown = res.Path;
  // A file in the default place is passed through InRecordings, and the path that returns is the
  // one shown. A file chosen with -o need not be under the recordings folder, so it is shown as it
  // is. Failures from here on leave the finished export on disk, which is why their messages begin
  // with "exported, but".
  if (target.empty()) {
    auto inside = record::InRecordings(env.dir, res.Path);
    if (!inside) {
      return base::Unexpected(base::Error::Wrap("exported, but not showing it: " +
                                                    inside.error().Text(),
                                                inside.error()));
    }
    shown = *inside;
  }
  if (auto st = env.reveal(shown); !st) {
    return base::Unexpected(base::Error::Wrap(
        "exported, but could not show it in the file manager: " + st.error().Text(), st.error()));
  }
  return base::Ok();
}

}  // namespace

// The unit is picked before rounding: 1048575 is below the MiB threshold, and 1048575 / 1024
// rounds to "1024.0 KiB". MiB is the largest unit, so 1 GiB prints as "1024.0 MiB".
std::string byteSize(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
}

namespace {

// Searches a saved tree: the node's own pane, then its children in order.
const store::Pane* findInNode(const store::Node& node, const std::string& id) {
  // The result points into the tree passed in, so it is valid just as long as that tree.
  if (node.Pane && node.Pane->ID == id) return &*node.Pane;
  for (const store::Node& child : node.Children) {
    if (const store::Pane* p = findInNode(child, id)) return p;
  }
  return nullptr;
}

}  // namespace

std::optional<SavedPane> FindSavedPane(const std::string& id) {
  auto recents = store::Recents();
  // An unreadable recents list looks the same as no match, which lets resolveExport go on to try
  // the id as a conversation.
  if (!recents) return std::nullopt;
  for (const store::Project& project : *recents) {
    auto state = store::Peek(project.Root);
    // Covers both a failed read and a project with no saved state; either skips that project and
    // the search continues.
    if (!state || !*state) continue;
    for (const store::Tab& tab : (*state)->Tabs) {
      if (!tab.Root) continue;
      if (const store::Pane* p = findInNode(*tab.Root, id)) {
        // The pane is copied because `p` points into `state`, which is destroyed at the end of
        // this iteration.
        return SavedPane{*p, project.Root};
      }
    }
  }
  return std::nullopt;
}

// The callbacks do their reading when called, not here, so building the environment loads no
// catalog, preferences or layouts.
RecordingsEnv RealRecordingsEnv() {
  RecordingsEnv env;
  env.dir = [] { return store::Dir(); };
  env.agents = [] {
    agent::Catalog cat = agent::Load();
    base::Error err;
    // Unreadable preferences do not stop an export: the defaults stand in.
    cat.Structured = store::ReadPrefsOrDefaults(&err).structuredPanes;
    return ExportAgents{cat.Visible(), cat.DefaultsFor("").Agent};
  };
  env.findSavedPane = FindSavedPane;
  env.exporterOf = [](const agent::Spec& spec) { return tr::ExporterFor(spec); };
  env.reveal = [](const std::string& path) { return appwindow::RevealFile(path); };
  return env;
}

base::Status runRecordings(const std::vector<std::string>& args, std::FILE* out,
                           const RecordingsEnv& env) {
  // Recognised just as the first word. After a flag, as in `-json export`, it reaches the list as
  // a stray argument and is refused there.
  if (!args.empty() && args[0] == "export") {
    return exportRecording(std::vector<std::string>(args.begin() + 1, args.end()), out, env);
  }
  return listRecordings(args, out, env);
}

// Binds the command to standard output and this machine's environment; runRecordings holds the
// logic, so it can be run with other streams.
int RunRecordings(const std::vector<std::string>& args) {
  return Finish("recordings", runRecordings(args, stdout, RealRecordingsEnv()));
}

}  // namespace quillmoor::cmd
