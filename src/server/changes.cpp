/*
 * Answers the Changes panel's commands by running git on worker tasks and sending the outcome to
 * the asking window as JSON. A handler that ends in a list takes a ticket first, then changesTask
 * runs its body; the list goes out only if no newer ticket was issued to that window. Reading
 * passes through GitReadsAccepted, while commits and remote work must pass GitProgramsAccepted
 * before git starts. The dependencies and tickets sit in one ChangesState kept in the hub's parts,
 * which InstallGitPanelCommands must put there before any handler can act.
 */
#include "server/changes.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "gitx/changes.h"
#include "gitx/commit.h"
#include "gitx/remote.h"
#include "gitx/status.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/history.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

using base::Json;

// Limits the rows of a list, not what is reported: the surplus is sent as a number in "omitted".
constexpr size_t kChangesCap = 2000;
constexpr size_t kCountedFiles = 1000;
constexpr size_t kRepoChoices = 50;

// Why a list or a diff was not read: reading it would start a program the
// user has not accepted (a filter, say), which an agent may have set up.
constexpr std::string_view kReadsHeld =
    "The changes were not read: this repository's git settings make git run a program you have "
    "not accepted, and reading them would start it. Open the list again to see what it is and "
    "answer.";

// commitChanges recognises this value with base::Is, which lets it tell a refusal by its own
// recheck from an ordinary git failure.
const base::Error kRecheckRefused =
    base::NewSentinel("the repository's git settings or hooks changed while staging");

// What the Changes commands of one hub share.
struct ChangesState {
  // The same object is handed to the worktree commands, so it is const and shared.
  std::shared_ptr<const GitPanelDeps> deps;
  NewestAnswer answers;
};

// Handlers test the result for null and then do nothing. A task keeps its own shared pointer, so
// erasing the state doesn't take it away from work already running.
std::shared_ptr<ChangesState> changesStateOf(const ControlHub& hub) {
  return hub.parts().Of<ChangesState>();
}

// Lstat doesn't follow links, so a link whose target is gone still counts as present.
bool lexists(const std::string& path) { return base::Lstat(path).has_value(); }

// The checkout's top folder: a folder holding its own .git is its own top
// without asking git. Only absolute folders are looked at: a relative one
// would name a folder of the server's own.
base::Result<std::string> treeRoot(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') {
    return base::Unexpected(base::Error::New("not a git repository"));
  }
  // Existence is enough, with no test for a folder, because in a linked worktree .git is a plain
  // file.
  if (lexists(folder + "/.git")) return folder;
  return gitx::Root(folder);
}

// Outside any repository, whether git has no folder to run in: a relative
// one would be a folder of the server's own, and one that is gone is said so,
// not asked about as programs nobody could scan.
bool noFolderToRunIn(const std::string& folder) {
  return folder.empty() || folder[0] != '/' || !base::IsDir(folder);
}

std::string noRepoReason(const std::string& folder) {
  auto st = base::Lstat(folder);
  if (!st && base::IsNotExist(st.error())) return folder + " no longer exists";
  return folder + " is not a git repository";
}

Json repoChoicesJson(const std::vector<PanelRepo>& repos) {
  Json list = Json::array();
  for (const auto& r : repos) {
    Json c = Json::object();
    c["name"] = r.name;
    c["path"] = r.root;
    list.push_back(std::move(c));
  }
  return list;
}

// The file's name carries U+FFFD where its bytes were not UTF-8, so no file
// of that name is there.
bool notUTF8Name(const std::string& top, const std::string& file) {
  // Both tests are needed: a file may really have U+FFFD in its name, and then it is found on disk
  // under that name and is no special case.
  return file.find("\xef\xbf\xbd") != std::string::npos && !lexists(top + "/" + file);
}

// The answer a command carries about the programs git would run, which
// lets its lists be read, and whether a held list asks the window.
struct ReadAnswer {
  std::string path, accept, seen;
  bool ask = false;
};

// One request's task: the hub, the asking window and the shared state.
struct ChangesTask {
  // The hub is not owned, while the window and the state are shared, so each task's copy keeps
  // those two alive until it ends.
  ControlHub* hub;
  std::shared_ptr<ControlClient> window;
  std::shared_ptr<ChangesState> st;

  void send(const Json& m) const { hub->Send(*window, base::MarshalCompact(m)); }
  void notice(std::string_view text, bool error) const { hub->Notify(*window, text, error); }

  // A given path unchanged; an empty one the focused pane's folder, else the
  // active project's root, asked of the command loop.
  std::string reviewDir(const std::string& path) const {
    if (!path.empty()) return path;
    std::string dir;
    // Filled by reference and read right after, so this relies on AskDone returning only when the
    // question is over. If no answer comes, dir stays empty and treeRoot refuses it.
    if (st->deps->default_dir) hub->AskDone([&] { dir = st->deps->default_dir(); });
    return dir;
  }
  // Whether git may read the checkout holding folder for this window now.
  bool readsAllowed(const std::string& folder, const ReadAnswer& a) const {
    // With no git or no repository there is nothing to approve. Answering true lets the caller go
    // on to collectChangesUpTo, which puts the proper error in the message.
    if (!gitx::Available()) return true;
    auto top = treeRoot(folder);
    if (!top) return true;
    return GitReadsAccepted(*hub, *window, *top, a.path, a.accept, a.seen, a.ask,
                            st->deps->programs);
  }
  // Builds and sends the folder's changes message if ticket is still the
  // window's newest request. A list whose reading git would start a program
  // nobody accepted is not read: the message says so instead.
  void sendChanges(const std::string& folder, uint64_t ticket, const std::string& reason,
                   const ReadAnswer& answer = {}) const {
    Json m;
    if (readsAllowed(folder, answer)) {
      m = collectChangesUpTo(gitx::OnPool(&hub->pool()), folder, kChangesCap);
    } else {
      // The held answer has the shape of an ordinary changes message with no rows, so the window
      // still gets a reply to its request.
      auto top = treeRoot(folder);
      m = Json::object();
      m["type"] = "changes";
      m["cwd"] = top ? *top : folder;
      m["files"] = Json::array();
      m["error"] = kReadsHeld;
    }
    if (!reason.empty()) m["reason"] = reason;
    // Checked and queued in one step, so that an older list overtaken while
    // it was sent never arrives after the newer one.
    if (!st->answers.AnswerWith(window.get(), ticket, [&] { send(m); })) return;
    int64_t omitted = m.value("omitted", int64_t{0});
    // Only a list asked for by hand explains the cap; lists that merely follow changes would
    // repeat the notice each time. With 2300 changed files it says 2000 of 2300.
    if (reason == "asked" && omitted > 0) {
      int64_t listed = static_cast<int64_t>(m["files"].size());
      notice(fmt::format("Showing {} of {} changed files. The rest are left out to keep the list "
                         "usable",
                         listed, listed + omitted),
             false);
    }
  }
  void gitNow() const {
    if (st->deps->git_now) st->deps->git_now();
  }
};

// Runs fn on a worker task under the hub's guard, with words naming the work. The task can outlast
// the handler call, so it copies the window, the state and the text of words and keeps no
// reference to ctx.
void changesTask(CommandContext& ctx, std::string_view words,
                 std::function<void(const ChangesTask&)> fn) {
  auto st = changesStateOf(ctx.hub);
  if (!st) return;
  ChangesTask t{&ctx.hub, ctx.window, st};
  ctx.hub.SpawnFor(ctx.window.get(),
                   [t, words = std::string(words), fn = std::move(fn)](std::stop_token) {
                     t.hub->GuardFor(t.window.get(), words, [&] { fn(t); });
                   });
}

// ---- Handlers ----

void listChanges(CommandContext& ctx, const Command& c) {
  auto st = changesStateOf(ctx.hub);
  if (!st) return;
  // Taken here and not inside the task, so that tickets follow the order of the requests, whatever
  // order the workers get to them.
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  changesTask(ctx, "reading what changed",
              [path = c.path, follow = c.follow, accept = c.git_accept, seen = c.git_seen,
               ticket](const ChangesTask& t) {
                // A following refresh has an empty reason and doesn't ask, so it raises neither
                // the cap notice nor a question about programs; a request by hand may do both.
                t.sendChanges(t.reviewDir(path), ticket, follow ? "" : "asked",
                              ReadAnswer{path, accept, seen, !follow});
              });
}

// Sends one diff message whatever happens, with failures in "error". No ticket is involved, so a
// newer list request doesn't hold it back.
void showDiff(CommandContext& ctx, const Command& c) {
  changesTask(ctx, "showing a diff", [c](const ChangesTask& t) {
    const std::string& path = c.path;
    const std::string& file = c.text;
    std::string folder = t.reviewDir(path);
    auto top = treeRoot(folder);
    std::string dir = top ? *top : folder;
    Json m = Json::object();
    m["type"] = "diff";
    m["cwd"] = dir;
    m["file"] = file;
    std::string text, error;
    // Must come before the approval test: readsAllowed answers true when no repository is found,
    // so a relative folder would otherwise reach git and mean one of the server's own.
    if (folder.empty() || folder[0] != '/') {
      error = noRepoReason(folder);
    } else if (!t.readsAllowed(dir, ReadAnswer{c.path, c.git_accept, c.git_seen})) {
      // The ReadAnswer above leaves ask false, so a held diff only reports the fact; opening the
      // list is what raises the question.
      error = kReadsHeld;
    } else if (auto d = gitx::Diff({.workers = gitx::OnPool(&t.hub->pool())}, dir, file); !d) {
      error = d.error().Text();
    } else if (base::TrimSpace(*d).empty()) {
      text = notUTF8Name(dir, file)
                 ? "(this file's name is not valid UTF-8, so its diff cannot be shown here. Look "
                   "at it in a terminal. A commit still includes it.)"
                 : "(nothing to show: this file matches the last commit, so it may have been "
                   "changed back)";
    } else {
      text = std::move(*d);
    }
    m["text"] = text;
    if (!error.empty()) m["error"] = error;
    t.send(m);
  });
}

// Gets approval, stages and commits with a second approval in between, then pushes if asked under
// a third. Each way out leaves one list sent, either by a direct sendList with its reason or by
// the guard object below.
void commitChanges(CommandContext& ctx, const Command& c) {
  auto st = changesStateOf(ctx.hub);
  if (!st) return;
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  changesTask(ctx, "committing", [c, ticket](const ChangesTask& t) {
    std::string folder = t.reviewDir(c.path);
    auto found = treeRoot(folder);
    const std::string top = found ? *found : folder;
    bool sent = false;
    auto sendList = [&](const std::string& reason) {
      // Set before the sending, so that if sendChanges throws, the guard object doesn't try the
      // same thing again.
      sent = true;
      t.sendChanges(top, ticket, reason, ReadAnswer{c.path, c.git_accept, c.git_seen});
    };
    // Whatever happens below, the window hears the list once: it ends its wait.
    struct Last {
      const std::function<void()> fn;
      // Runs on early returns and while an exception unwinds. An exception leaving a destructor
      // ends the program, so whatever fn throws is dropped here.
      ~Last() {
        try {
          fn();
        } catch (...) {
        }
      }
    } last{[&] {
      // Declared after sent and sendList, hence destroyed before them, which keeps the references
      // it holds valid.
      if (!sent) sendList("");
    }};
    if (!found && noFolderToRunIn(folder)) {
      t.notice(noRepoReason(folder), true);
      return;
    }
    const GitProgramsDeps& programs = t.st->deps->programs;
    const std::string action = c.push ? "commit and push" : "commit";
    if (!GitProgramsAccepted(*t.hub, *t.window, top, c.path, action, "commit", c.git_accept,
                             c.git_seen, programs)) {
      return;
    }
    // Handed to the commit so that approval is asked again once the files are staged, because
    // settings or hooks may have changed since the first answer. A refusal stops the commit with
    // kRecheckRefused.
    gitx::Recheck recheck = [&]() -> base::Status {
      if (GitProgramsAccepted(*t.hub, *t.window, top, c.path, action, "commit", c.git_accept,
                              c.git_seen, programs)) {
        return {};
      }
      return base::Unexpected(kRecheckRefused);
    };
    // With has_files, only the files the window named are committed, along with the stamps it sent
    // back for them; otherwise everything changed goes in.
    base::Status done =
        c.has_files ? gitx::CommitReviewedGuarded(top, c.text, c.files, c.stamps, c.omitted,
                                                  recheck)
                    : gitx::CommitAllGuarded(top, c.text, recheck);
    if (!done) {
      // Tested before the general case to give the user a fuller text. The plain return leaves the
      // list to the guard object.
      if (base::Is(done.error(), kRecheckRefused)) {
        t.notice(
            "Nothing was committed: the repository's git settings or hooks changed while your "
            "files were being staged. They are staged. Answer the question to go on.",
            true);
        return;
      }
      t.notice(done.error().Text(), true);
      // The reason "refused" is kept for the case gitx calls moved; other failures send the list
      // with no reason.
      sendList(gitx::IsMoved(done.error()) ? "refused" : "");
      return;
    }
    t.notice("Committed in " + shortName(top), false);
    if (c.push) {
      // The commit is already made, so this approval names gitPush and not commit: repeating the
      // whole command after an answer would try to commit a second time.
      if (!GitProgramsAccepted(*t.hub, *t.window, top, c.path, "push", "gitPush", c.git_accept,
                               c.git_seen, programs)) {
        sendList("committed");
        return;
      }
      auto out = gitx::Push(top);
      if (!out) {
        t.notice(out.error().Text(), true);
      } else {
        t.notice(remoteSummary("push", *out), false);
      }
    }
    // The reason stays "committed" even when the push failed, since the commit stands and the
    // push's error went out as a notice.
    sendList("committed");
    t.gitNow();
  });
}

// Shared by fetch, pull and push: op picks the git call and the wording, resend is the command
// name passed along with the approval.
void runRemote(CommandContext& ctx, const Command& c, const std::string& op,
               const std::string& resend) {
  auto st = changesStateOf(ctx.hub);
  if (!st) return;
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  changesTask(ctx, "talking to the remote", [c, op, resend, ticket](const ChangesTask& t) {
    std::string folder = t.reviewDir(c.path);
    auto found = treeRoot(folder);
    const std::string top = found ? *found : folder;
    if (!found && noFolderToRunIn(folder)) {
      t.notice(noRepoReason(folder), true);
      // There is no guard object here as in commitChanges, so every early return must send the
      // list itself or the window would go on waiting.
      t.sendChanges(top, ticket, "", ReadAnswer{c.path, c.git_accept, c.git_seen});
      return;
    }
    if (!GitProgramsAccepted(*t.hub, *t.window, top, c.path, op, resend, c.git_accept, c.git_seen,
                             t.st->deps->programs)) {
      t.sendChanges(top, ticket, "", ReadAnswer{c.path, c.git_accept, c.git_seen});
      return;
    }
    // Anything other than fetch or pull ends in a push, so a new op needs its own branch here. The
    // handlers below pass only these three.
    base::Result<std::string> out = op == "fetch"  ? gitx::Fetch(folder)
                                    : op == "pull" ? gitx::Pull(folder)
                                                   : gitx::Push(folder);
    if (!out) {
      t.notice(out.error().Text(), true);
    } else {
      t.notice(remoteSummary(op, *out), false);
    }
    t.sendChanges(folder, ticket, "", ReadAnswer{c.path, c.git_accept, c.git_seen});
    t.gitNow();
  });
}

}  // namespace

// ---- Reading the changes ----

std::vector<PanelRepo> reposUnder(const std::string& folder) {
  std::vector<PanelRepo> out;
  if (folder.empty()) return out;
  auto names = base::ReadDirNames(folder);
  if (!names) return out;
  for (const auto& name : *names) {  // sorted by name
    if (name.empty() || name[0] == '.' || name == "node_modules") continue;
    std::string path = base::CleanPath(folder + "/" + name);
    auto st = base::Lstat(path);
    // Lstat reports a link as a link, so a linked folder is passed over even when it leads to a
    // repository.
    if (!st || !S_ISDIR(st->st_mode) || !lexists(path + "/.git")) continue;
    out.push_back({path, name});
    // Names come sorted, so past the limit it is the later ones that are dropped.
    if (out.size() == kRepoChoices) break;
  }
  return out;
}

// Reports failure inside the message and not to the caller: "error" is set, and the branch fields
// and "files" are written all the same, with empty or zero values.
Json collectChangesUpTo(const gitx::Submitter& workers, const std::string& folder, size_t cap) {
  Json m = Json::object();
  m["type"] = "changes";
  m["cwd"] = folder;
  gitx::Status status;
  bool has_remote = false;
  Json files = Json::array();
  int64_t omitted = 0;
  std::string error;
  std::vector<PanelRepo> repos;
  // Without git the folder is not looked up; the default result made here is never examined,
  // because the first branch below catches that case.
  auto top = gitx::Available() ? treeRoot(folder) : base::Result<std::string>();
  if (!gitx::Available()) {
    error = "git is not installed";
  } else if (!top) {
    error = noRepoReason(folder);
    // Outside a repository the ones directly below are offered, so that a folder grouping several
    // still leads somewhere.
    repos = reposUnder(folder);
  } else {
    m["cwd"] = *top;
    base::Result<gitx::Status> st;
    base::Result<std::vector<gitx::FileChange>> changed;
    {
      // Status and changes are read as two group tasks while this thread asks for the remotes.
      // Both tasks write to locals by reference, so neither result may be read before Wait
      // returns.
      gitx::TaskGroup g(workers);
      g.Go([&] { st = gitx::statusWithin(*top, gitx::kQueryLimit, {}); });
      g.Go([&] { changed = gitx::Changes({.workers = workers}, *top, kCountedFiles); });
      has_remote = !gitx::Remotes(*top).empty();
      g.Wait();
    }
    // A failed status is not reported: the branch fields stay at their defaults and the files are
    // still listed. Only a failed change list sets the error.
    if (st) status = *st;
    if (!changed) {
      error = changed.error().Text();
    } else {
      // The sizes are unsigned, so the comparison must come first or a short list would wrap to a
      // huge count. With 2300 files and a cap of 2000, omitted is 300 and n is 2000.
      if (changed->size() > cap) omitted = static_cast<int64_t>(changed->size() - cap);
      size_t n = std::min(changed->size(), cap);
      for (size_t i = 0; i < n; ++i) {
        const gitx::FileChange& f = (*changed)[i];
        Json row = Json::object();
        row["path"] = f.Path;
        row["status"] = f.Status;
        row["label"] = f.Label;
        row["added"] = f.Added;
        row["removed"] = f.Removed;
        row["untracked"] = f.Untracked;
        // The stamp is left out when none could be made, so a row without one is valid.
        if (std::string s = gitx::Stamp(*top, f.Path); !s.empty()) row["stamp"] = s;
        files.push_back(std::move(row));
      }
    }
  }
  m["branch"] = status.Branch;
  m["upstream"] = status.Upstream;
  m["ahead"] = status.Ahead;
  m["behind"] = status.Behind;
  m["hasRemote"] = has_remote;
  m["files"] = std::move(files);
  if (status.Detached) m["detached"] = true;
  if (status.Detached && !status.Head.empty()) m["head"] = status.Head;
  if (!status.Operation.empty()) m["operation"] = status.Operation;
  if (omitted > 0) m["omitted"] = omitted;
  if (!error.empty()) m["error"] = error;
  if (!repos.empty()) m["repos"] = repoChoicesJson(repos);
  return m;
}

// Uses the last line of git's output. Trimming comes first, as a closing newline would otherwise
// make that line empty: "remote: ok\nmain -> main\n" gives "main -> main". Blank output falls
// through to a fixed sentence for each op.
std::string remoteSummary(const std::string& op, const std::string& output) {
  std::string t = base::TrimSpace(output);
  if (!t.empty()) {
    auto nl = t.rfind('\n');
    return base::TrimSpace(nl == std::string::npos ? t : t.substr(nl + 1));
  }
  if (op == "pull") return "Already up to date";
  if (op == "fetch") return "Fetched, nothing new";
  return "Done";
}

// Closing slashes of either kind go first, so /work/app/ gives app and not an empty name. A path
// made only of slashes gives an empty string.
std::string shortName(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  auto at = p.find_last_of("/\\");
  return at == std::string::npos ? p : p.substr(at + 1);
}

// ---- Installing ----

void installWorktreeCommands(ControlHub& hub, std::shared_ptr<const GitPanelDeps> deps);
void uninstallWorktreeCommands(ControlHub& hub);

void InstallGitPanelCommands(ControlHub& hub, GitPanelDeps deps) {
  auto shared = std::make_shared<const GitPanelDeps>(std::move(deps));
  auto st = std::make_shared<ChangesState>();
  st->deps = shared;
  // Stored before the commands are added, so the first one to arrive already finds its state.
  hub.parts().Set<ChangesState>(st);
  hub.AddCommands({
      {.name = "changes", .relay = relay::kFullDevices, .handler = listChanges},
      {.name = "diff", .relay = relay::kFullDevices, .handler = showDiff},
      {.name = "commit", .relay = relay::kFullDevices, .handler = commitChanges},
      {.name = "gitFetch",
       .relay = relay::kFullDevices,
       .handler = [](CommandContext& ctx,
                     const Command& c) { runRemote(ctx, c, "fetch", "gitFetch"); }},
      {.name = "gitPull",
       .relay = relay::kFullDevices,
       .handler = [](CommandContext& ctx,
                     const Command& c) { runRemote(ctx, c, "pull", "gitPull"); }},
      {.name = "gitPush",
       .relay = relay::kFullDevices,
       .handler = [](CommandContext& ctx,
                     const Command& c) { runRemote(ctx, c, "push", "gitPush"); }},
  });
  installWorktreeCommands(hub, shared);
}

void UninstallGitPanelCommands(ControlHub& hub) {
  // Removing the state is what stops the handlers here, as they return when they find none; the
  // commands themselves are not taken off the hub by this function.
  hub.parts().Erase<ChangesState>();
  uninstallWorktreeCommands(hub);
}

}  // namespace quillmoor::server
