// The Worktrees panel's commands (worktrees, worktreeAdd, worktreeRemove,
// worktreePrune); see changes.h.
#include <fmt/format.h>

#include <functional>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "gitx/worktree_edit.h"
#include "server/changes.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/gitprograms.h"
#include "server/history.h"
#include "server/per_hub.h"
#include "server/worktrees.h"

namespace quillmoor::server {

namespace {

using base::Json;

// Stored in the hub's parts by installWorktreeCommands and looked up anew by each handler, so a
// handler that runs after the uninstall finds null and returns. A running task holds its own
// shared_ptr, which keeps the state alive until it ends.
struct WorktreesState {
  std::shared_ptr<const GitPanelDeps> deps;
  NewestAnswer answers;
};

std::shared_ptr<WorktreesState> worktreesStateOf(const ControlHub& hub) {
  return hub.parts().Of<WorktreesState>();
}

// One worktree row before it is written, with room for its pane count.
struct WtRow {
  gitx::Worktree wt;
  // Filled in by sendWorktrees after the rows are collected; stays 0 when the panes could not be
  // counted.
  int64_t panes = 0;
  // Both stay empty when the list covers a single repository, and toJson then leaves their keys
  // out.
  std::string repo, repo_root;
  bool status_read = true;  // false: held back until the repository's programs are approved
};
struct WtBranchRow {
  gitx::Branch b;
  std::string repo, repo_root;
};
// The whole answer to one request. repos is filled only when root proves not to be in a
// repository, with those found under it; for a group, root and default_base are the first
// repository's.
struct WtList {
  std::string root, default_base, error;
  std::vector<WtRow> items;
  std::vector<WtBranchRow> branches;
  std::vector<PanelRepo> repos;

  // Counts and flags are written even when zero or false, while statusUnread, repo, repoRoot,
  // error and repos appear only when they hold something. A reader must take a missing key as its
  // empty value.
  Json toJson() const {
    Json m = Json::object();
    m["type"] = "worktrees";
    m["root"] = root;
    m["defaultBase"] = default_base;
    Json rows = Json::array();
    for (const WtRow& r : items) {
      const gitx::Worktree& w = r.wt;
      Json v = Json::object();
      v["path"] = w.Path;
      v["label"] = w.Label();
      v["branch"] = w.Branch;
      v["head"] = w.Status.Head;
      v["upstream"] = w.Status.Upstream;
      v["main"] = w.Main;
      v["locked"] = w.Locked;
      v["detached"] = w.Detached;
      v["dirty"] = w.Status.Dirty;
      v["untracked"] = w.Status.Untracked;
      v["ahead"] = w.Status.Ahead;
      v["behind"] = w.Status.Behind;
      v["prunable"] = w.Prunable;
      v["panes"] = r.panes;
      // Zero counts of a status never read must not read as clean.
      if (!r.status_read) v["statusUnread"] = true;
      if (!r.repo.empty()) v["repo"] = r.repo;
      if (!r.repo_root.empty()) v["repoRoot"] = r.repo_root;
      rows.push_back(std::move(v));
    }
    m["items"] = std::move(rows);
    Json bl = Json::array();
    for (const WtBranchRow& r : branches) {
      Json v = Json::object();
      v["name"] = r.b.Name;
      v["upstream"] = r.b.Upstream;
      v["current"] = r.b.Current;
      v["checkedIn"] = r.b.CheckedIn;
      if (!r.repo.empty()) v["repo"] = r.repo;
      if (!r.repo_root.empty()) v["repoRoot"] = r.repo_root;
      bl.push_back(std::move(v));
    }
    m["branches"] = std::move(bl);
    if (!error.empty()) m["error"] = error;
    if (!repos.empty()) {
      Json list = Json::array();
      for (const auto& r : repos) list.push_back(Json{{"name", r.name}, {"path", r.root}});
      m["repos"] = std::move(list);
    }
    return m;
  }
};

// Whether git may read the status of root's worktrees: a status read can run
// a filter the repository names, so it waits for the user's approval; until
// then the rows are listed without their status. Nothing is asked here (the
// list comes again on every action and pane change); the Changes sheet asks.
using StatusGate = std::function<bool(const std::string& root)>;

// Lists one repository's worktrees and branches. Failure to list the worktrees comes back in error
// rather than being thrown, with items and branches left empty.
WtList collectWorktrees(const gitx::Submitter& workers, const std::string& root,
                        const StatusGate& status_ok) {
  WtList msg;
  msg.root = root;
  if (!gitx::Available()) {
    msg.error = "git is not installed";
    return msg;
  }
  base::Result<std::vector<gitx::Worktree>> list;
  base::Result<std::vector<gitx::Branch>> branches;
  bool status_read = true;
  {
    gitx::TaskGroup g(workers);
    // The two tasks and the DefaultBase call on this thread overlap, each writing a different
    // variable. None of list, branches and status_read may be read before g.Wait() returns.
    g.Go([&] {
      status_read = status_ok(root);
      list = status_read ? gitx::ListDetailed({.workers = workers}, root)
                         : gitx::List({.workers = workers}, root);
    });
    g.Go([&] { branches = gitx::Branches(root); });
    msg.default_base = gitx::DefaultBase(root);
    g.Wait();
  }
  if (!list) {
    msg.error = list.error().Text();
    // Git's own message stands only when root is in a repository. Otherwise the text tells a
    // missing folder from a plain one, so /p/app yields either "/p/app no longer exists" or
    // "/p/app is not a git repository".
    if (!gitx::Root(root)) {
      auto st = base::Lstat(root);
      msg.error = root + (!st && base::IsNotExist(st.error()) ? " no longer exists"
                                                               : " is not a git repository");
      msg.repos = reposUnder(root);
    }
    return msg;
  }
  // A failed branch read leaves branches empty without setting error, and the worktree rows are
  // still sent.
  if (branches) {
    for (auto& b : *branches) {
      // A branch being rebased in a worktree is detached there, so git
      // names no worktree for it; yet it is checked out, and git refuses a
      // second worktree on it.
      if (b.CheckedIn.empty()) {
        for (const gitx::Worktree& w : *list) {
          if (w.Status.Operation == "rebasing" && w.Status.Branch == b.Name) b.CheckedIn = w.Path;
        }
      }
      msg.branches.push_back({std::move(b), "", ""});
    }
  }
  // Moving the worktrees out has to wait until here, because the branch loop above still reads
  // their status and path.
  for (auto& w : *list) msg.items.push_back({std::move(w), 0, "", "", status_read});
  return msg;
}

// Merges the lists of several repositories into one, tagging each row and branch with its
// repository. With fewer than two there is nothing to tell apart, so the plain list is returned
// untagged; no repositories at all means an empty root.
WtList collectGroupWorktrees(const gitx::Submitter& workers, const std::vector<PanelRepo>& repos,
                             const StatusGate& status_ok) {
  if (repos.size() < 2) {
    return collectWorktrees(workers, repos.empty() ? std::string() : repos[0].root, status_ok);
  }
  std::vector<WtList> each(repos.size());
  // Each task writes only its own slot of each, so no lock is needed, and the merge below keeps
  // the order of repos however the tasks finish.
  gitx::TaskGroup::ForEach(workers, repos.size(), repos.size(),
                           [&](size_t i) { each[i] = collectWorktrees(workers, repos[i].root, status_ok); });
  WtList msg;
  msg.root = each[0].root;
  msg.default_base = each[0].default_base;
  std::vector<std::string> failures;
  for (size_t i = 0; i < repos.size(); ++i) {
    if (!each[i].error.empty()) failures.push_back(repos[i].name + ": " + each[i].error);
    for (auto& r : each[i].items) {
      r.repo = repos[i].name;
      r.repo_root = repos[i].root;
      msg.items.push_back(std::move(r));
    }
    for (auto& b : each[i].branches) {
      b.repo = repos[i].name;
      b.repo_root = repos[i].root;
      msg.branches.push_back(std::move(b));
    }
  }
  // One repository's failure does not hide the others' rows: error is set only when no repository
  // gave any. Two failures then read as "a: reason; b: reason".
  if (msg.items.empty()) msg.error = base::Join(failures, "; ");
  return msg;
}

// One request's task.
struct WtTask {
  ControlHub* hub;
  std::shared_ptr<ControlClient> window;
  std::shared_ptr<WorktreesState> st;

  void notice(std::string_view text, bool error) const { hub->Notify(*window, text, error); }

  // Gives an empty string when no callback is set or the hub did not run the question.
  std::string activeRoot() const {
    std::string root;
    if (st->deps->active_root) hub->AskDone([&] { root = st->deps->active_root(); });
    return root;
  }
  // Never returns an empty list: without an answer it falls back to root alone with no name, which
  // collectGroupWorktrees treats as a single repository.
  std::vector<PanelRepo> projectRepos(const std::string& root) const {
    std::vector<PanelRepo> repos;
    if (st->deps->project_repos) hub->AskDone([&] { repos = st->deps->project_repos(root); });
    if (repos.empty()) repos.push_back({root, ""});
    return repos;
  }
  // The panes under each folder, and whether they could be counted.
  std::pair<std::vector<int64_t>, bool> panesPerPath(const std::vector<std::string>& paths) const {
    std::vector<std::string> cwds;
    bool asked = false;
    if (st->deps->pane_folders) {
      asked = hub->AskDone([&] { cwds = st->deps->pane_folders(); });
    }
    // The zeros only keep the vector as long as paths; with false beside them they mean unknown,
    // and removeWorktree relies on that difference.
    if (!asked) return {std::vector<int64_t>(paths.size(), 0), false};
    return {countPanesUnderResolved(cwds, paths), true};
  }
  // Collects the rows, adds the pane counts and sends the result under the ticket drawn when the
  // request came in. It runs git and waits on the hub, so it belongs in a spawned task.
  void sendWorktrees(const std::vector<PanelRepo>& repos, uint64_t ticket) const {
    WtList msg = collectGroupWorktrees(gitx::OnPool(&hub->pool()), repos,
                                       [this](const std::string& root) {
                                         // Runs inside the collecting tasks, possibly for several
                                         // repositories at once.
                                         return GitReadsAccepted(*hub, *window, root, "", "", "",
                                                                 false);
                                       });
    if (msg.error.empty()) {
      std::vector<std::string> paths;
      for (const auto& r : msg.items) paths.push_back(r.wt.Path);
      auto [counts, ok] = panesPerPath(paths);
      // counts follows the order of paths, which was built from items, so index i names the same
      // worktree in both.
      if (ok) {
        for (size_t i = 0; i < msg.items.size(); ++i) msg.items[i].panes = counts[i];
      }
    }
    const std::string text = base::MarshalCompact(msg.toJson());
    (void)st->answers.AnswerWith(window.get(), ticket, [&] { hub->Send(*window, text); });
  }
};

// Runs fn off the handler's thread of control, under the hub's guard, with words describing the
// action. Handlers pass everything fn needs by value, because ctx and the command belong to the
// call that is about to return.
void wtTask(CommandContext& ctx, std::string_view words, std::function<void(const WtTask&)> fn) {
  auto st = worktreesStateOf(ctx.hub);
  if (!st) return;
  WtTask t{&ctx.hub, ctx.window, st};
  ctx.hub.SpawnFor(ctx.window.get(),
                   [t, words = std::string(words), fn = std::move(fn)](std::stop_token) {
                     t.hub->GuardFor(t.window.get(), words, [&] { fn(t); });
                   });
}

// Sends the list when the action's task ends, whichever way it ends.
class ListAtEnd {
 public:
  ListAtEnd(const WtTask& t, std::vector<PanelRepo> repos, uint64_t ticket)
      : t_(t), repos_(std::move(repos)), ticket_(ticket) {}
  ListAtEnd(const ListAtEnd&) = delete;
  ListAtEnd& operator=(const ListAtEnd&) = delete;
  // Sending from the destructor covers early returns and exceptions alike, so a refused action
  // also refreshes the list. A destructor is noexcept by default, so an exception leaving it would
  // end the process; hence the catch.
  ~ListAtEnd() {
    try {
      t_.sendWorktrees(repos_, ticket_);
    } catch (...) {
      // the task's guard reports what went wrong
    }
  }

 private:
  // Held by reference, so the object must stay a local of the task function and not outlive its
  // WtTask.
  const WtTask& t_;
  std::vector<PanelRepo> repos_;
  uint64_t ticket_;
};

std::string rootOr(const WtTask& t, const std::string& root) {
  return root.empty() ? t.activeRoot() : root;
}

void listWorktrees(CommandContext& ctx, const Command& c) {
  auto st = worktreesStateOf(ctx.hub);
  if (!st) return;
  // The ticket is drawn before the task is spawned, so tickets follow the order of the requests
  // and not the order in which their tasks run.
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  wtTask(ctx, "listing worktrees", [root = c.root, ticket](const WtTask& t) {
    // A root named by the command is listed alone; without one, all repositories of the active
    // project are listed.
    std::vector<PanelRepo> repos =
        root.empty() ? t.projectRepos(t.activeRoot()) : std::vector<PanelRepo>{{root, ""}};
    t.sendWorktrees(repos, ticket);
  });
}

void addWorktree(CommandContext& ctx, const Command& c) {
  auto st = worktreesStateOf(ctx.hub);
  if (!st) return;
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  wtTask(ctx, "creating a worktree", [c, ticket](const WtTask& t) {
    std::string root = rootOr(t, c.root);
    // Built before the checks below, so that each of their returns still sends the list. It covers
    // the project's repositories, not just the one being changed.
    ListAtEnd list(t, t.projectRepos(root), ticket);
    std::string branch = base::TrimSpace(c.text);
    if (branch.empty()) {
      t.notice("A branch name is required", true);
      return;
    }
    // The checkout runs the repository's smudge filters and its
    // post-checkout hook, so it waits for the user's approval of them.
    if (!GitCheckoutAccepted(*t.hub, *t.window, root, c.path, "worktreeAdd", c.git_accept,
                             c.git_seen)) {
      return;
    }
    std::string path = c.path;
    // One branch is passed in, so the first path is the one for it. A path given by the command is
    // used as it stands.
    if (path.empty()) path = gitx::WorktreePaths(root, {branch})[0];
    auto done = gitx::AddFrom(root, path, branch, base::TrimSpace(c.base));
    if (!done) {
      t.notice(done.error().Text(), true);
      return;
    }
    t.notice("Created " + base::BaseName(path), false);
  });
}

void removeWorktree(CommandContext& ctx, const Command& c) {
  auto st = worktreesStateOf(ctx.hub);
  if (!st) return;
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  wtTask(ctx, "removing a worktree", [c, ticket](const WtTask& t) {
    std::string root = rootOr(t, c.root);
    // Declared first, so the repository's lock is let go before the list goes.
    ListAtEnd list(t, t.projectRepos(root), ticket);
    // Taken before the panes are counted and held through the removal, so no other holder of this
    // lock can create or remove a worktree of the repository in between.
    auto lock = lockRepo(root);
    const std::string name = base::BaseName(c.path);
    auto [counts, ok] = t.panesPerPath({c.path});
    // An unknown count refuses the removal, with force too, since the zero beside it proves
    // nothing.
    if (!ok) {
      t.notice(fmt::format("Could not tell whether an agent is working in {}, so it was not removed",
                           name),
               true);
      return;
    }
    // Force does not override this check either. One pane reads "1 pane is still working in x.
    // Close it first", three read "3 panes are still working in x. Close them first".
    if (int64_t n = counts[0]; n > 0) {
      t.notice(fmt::format("{} {} still working in {}. Close {} first", n,
                           n == 1 ? "pane is" : "panes are", name, n == 1 ? "it" : "them"),
               true);
      return;
    }
    // Without force git reads the worktree's status to refuse one with
    // changes, which can run a clean filter nobody approved.
    if (!c.force && !GitRemoveAccepted(*t.hub, *t.window, root, c.path, c.git_accept, c.git_seen)) {
      return;
    }
    auto done = gitx::Remove(root, c.path, c.force);
    if (!done) {
      t.notice(done.error().Text(), true);
      return;
    }
    t.notice("Removed " + name, false);
  });
}

void pruneWorktrees(CommandContext& ctx, const Command& c) {
  auto st = worktreesStateOf(ctx.hub);
  if (!st) return;
  uint64_t ticket = st->answers.Asked(ctx.window.get());
  wtTask(ctx, "pruning worktrees", [root_asked = c.root, ticket](const WtTask& t) {
    std::string root = rootOr(t, root_asked);
    ListAtEnd list(t, t.projectRepos(root), ticket);
    // The result holds the number of records pruned, so zero is a success with its own message and
    // not an error.
    auto n = gitx::Prune(root);
    if (!n) {
      t.notice(n.error().Text(), true);
    } else if (*n == 0) {
      t.notice("Nothing to prune. Every worktree is where its record says it is", false);
    } else if (*n == 1) {
      t.notice("Pruned 1 stale worktree record", false);
    } else {
      t.notice(fmt::format("Pruned {} stale worktree records", *n), false);
    }
  });
}

}  // namespace

// Compares whole path components of the cleaned text and never touches the disk, so links are not
// followed. An absolute path and a relative one never match, as there is no base to join them on.
bool underPath(const std::string& path, const std::string& folder) {
  std::string p = base::CleanPath(path), f = base::CleanPath(folder);
  bool pa = !p.empty() && p[0] == '/', fa = !f.empty() && f[0] == '/';
  if (pa != fa) return false;
  if (p == f) return true;
  // Needed because the prefix test below would look for "//", which no cleaned path starts with.
  if (f == "/") return true;
  // A relative path lies under "." unless it climbs out: "src/a" does, "../a" does not, and "..a"
  // does because only ".." as a whole component counts.
  if (f == ".") return p != ".." && !base::HasPrefix(p, "../");
  // The added slash keeps siblings apart: "/r/wt2" starts with "/r/wt" but not with "/r/wt/".
  return base::HasPrefix(p, f + "/");
}

// Counts each pane once, for the deepest folder that holds it. With folders /r and /r/wt, a pane
// in /r/wt/src adds to the second only and one in /r/src to the first, so the main worktree does
// not also claim panes of worktrees nested in it.
std::vector<int64_t> countPanesUnder(const std::vector<std::string>& pane_folders,
                                     const std::vector<std::string>& folders) {
  std::vector<int64_t> counts(folders.size(), 0);
  for (const auto& cwd : pane_folders) {
    // An index equal to folders.size() means no match yet; a pane that keeps it is under none of
    // the folders and is not counted.
    size_t best = folders.size(), best_len = 0;
    for (size_t i = 0; i < folders.size(); ++i) {
      size_t len = base::CleanPath(folders[i]).size();
      // The longer match wins, and the strict comparison gives a folder listed twice its panes at
      // the first entry, leaving the second at 0.
      if ((best == folders.size() || len > best_len) && underPath(cwd, folders[i])) {
        best = i;
        best_len = len;
      }
    }
    if (best < folders.size()) ++counts[best];
  }
  return counts;
}

// Resolves links on both sides first, so a pane that entered a worktree through a link still
// counts for it. Results keep the order of folders.
std::vector<int64_t> countPanesUnderResolved(const std::vector<std::string>& pane_folders,
                                             const std::vector<std::string>& folders) {
  auto resolved = [](std::vector<std::string> list) {
    for (auto& f : list) {
      // A path that cannot be resolved, such as a worktree whose folder is gone, stays as given
      // and is compared by its text.
      if (auto real = base::RealPath(f)) f = *real;
    }
    return list;
  };
  return countPanesUnder(resolved(pane_folders), resolved(folders));
}

void installWorktreeCommands(ControlHub& hub, std::shared_ptr<const GitPanelDeps> deps) {
  auto st = std::make_shared<WorktreesState>();
  st->deps = std::move(deps);
  // Set before the commands are added, because a handler that finds no state returns without any
  // answer.
  hub.parts().Set<WorktreesState>(st);
  hub.AddCommands({
      {.name = "worktrees", .relay = relay::kFullDevices, .handler = listWorktrees},
      {.name = "worktreeAdd", .relay = relay::kFullDevices, .handler = addWorktree},
      {.name = "worktreeRemove", .relay = relay::kFullDevices, .handler = removeWorktree},
      {.name = "worktreePrune", .relay = relay::kFullDevices, .handler = pruneWorktrees},
  });
}

// Drops only the state: the handlers then do nothing, while tasks already running keep their copy.
void uninstallWorktreeCommands(ControlHub& hub) { hub.parts().Erase<WorktreesState>(); }

}  // namespace quillmoor::server
