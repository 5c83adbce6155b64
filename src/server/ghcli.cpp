#include "server/ghcli.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/fs.h"
#include "base/json.h"
#include "gitx/worktree.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

using base::Json;

constexpr std::string_view kGhBusyRun = "An install or a sign-in is already running";
constexpr std::string_view kPRTitle = "A pull request needs a title";
constexpr std::string_view kIssueTitle = "An issue needs a title";
constexpr int kGhChecksRuns = 10;

// What the GitHub commands of one hub share.
struct GitHubState {
  GitHubDeps deps;
  ghcli::Runner gh;

  std::mutex mu;                       // guards busy and cancel; never held while gh runs
  bool busy = false;                   // an install or a sign-in holds the mark
  // The sign-in's cancel step, from its acceptance on (before its task
  // runs), or none.
  std::shared_ptr<std::stop_source> cancel;

  explicit GitHubState(GitHubDeps d) : deps(std::move(d)), gh(deps.gh) {}
};

// Clears the one-at-a-time mark when the run's task ends, whatever happened
// in it, or when the task never ran.
class GhRunMark {
 public:
  explicit GhRunMark(std::shared_ptr<GitHubState> st) : st_(std::move(st)) {}
  GhRunMark(const GhRunMark&) = delete;
  GhRunMark& operator=(const GhRunMark&) = delete;
  ~GhRunMark() {
    std::lock_guard lk(st_->mu);
    st_->busy = false;
    st_->cancel.reset();
  }

 private:
  std::shared_ptr<GitHubState> st_;
};

std::shared_ptr<GitHubState> ghStateOf(const ControlHub& hub) {
  return hub.parts().Of<GitHubState>();
}

// One request's task: the hub, the asking window and the shared state.
struct GhTask {
  ControlHub* hub;
  std::shared_ptr<ControlClient> window;
  std::shared_ptr<GitHubState> st;

  void send(const Json& msg) const { hub->Send(*window, base::MarshalCompact(msg)); }
  void notice(std::string_view text) const { hub->Notify(*window, text, true); }

  // The folder an empty path means, asked of the command loop.
  std::string defaultDir() const {
    std::string dir;
    if (st->deps.default_dir) hub->AskDone([&] { dir = st->deps.default_dir(); });
    return dir;
  }
  // A given path unchanged; an empty one the focused pane's folder, else the
  // active project's root.
  std::string resolve(const std::string& path) const { return path.empty() ? defaultDir() : path; }
};

// The folder gh is to run in must be one: a window's path is only ever used
// as the working directory, and a relative one would name a folder of the
// server's own.
std::string ghFolderError(const std::string& dir) {
  if (dir.empty()) return "";
  if (!std::filesystem::path(dir).is_absolute() || !base::IsDir(dir)) {
    return fmt::format("gh: {} is not a folder", dir);
  }
  return "";
}

// Starts fn on a task of the hub's pool, guarded under words.
// False when the task was refused (the window has the busy notice).
bool ghRunTask(CommandContext& ctx, std::string_view words,
               std::function<void(const GhTask&, std::stop_token)> fn) {
  auto st = ghStateOf(ctx.hub);
  if (!st) return false;
  GhTask t{&ctx.hub, ctx.window, st};
  return ctx.hub.SpawnFor(
      ctx.window.get(), [t, words = std::string(words), fn = std::move(fn)](std::stop_token stop) {
        t.hub->GuardFor(t.window.get(), words, [&] { fn(t, stop); });
      });
}

// ---- Status ----

Json ghStatusMsg(const GhTask& t, const std::string& dir) {
  Json m = Json::object();
  m["type"] = "ghStatus";
  m["cwd"] = dir;
  bool busy;
  {
    std::lock_guard lk(t.st->mu);
    busy = t.st->busy;
  }
  std::string error, account, host, manager, url;
  bool installed = t.st->gh.Installed(), logged_in = false;
  if (installed) {
    // The sign-in does not depend on a project: a path that is no folder
    // leaves gh in the program's own.
    auto a = t.st->gh.GetAuthStatus(ghFolderError(dir).empty() ? dir : std::string());
    if (!a) {
      error = a.error().Text();
    } else {
      logged_in = a->LoggedIn;
      account = a->Account;
      host = a->Host;
    }
  } else {
    ghcli::Installer in = t.st->gh.DetectInstaller();
    manager = in.Manager;
    url = in.URL;
  }
  m["installed"] = installed;
  m["loggedIn"] = logged_in;
  if (!account.empty()) m["account"] = account;
  if (!host.empty()) m["host"] = host;
  if (!manager.empty()) m["installManager"] = manager;
  if (!url.empty()) m["installUrl"] = url;
  m["busy"] = busy;
  if (!error.empty()) m["error"] = error;
  return m;
}

void ghStatus(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "reading GitHub CLI status", [path = c.path](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(path);
    t.send(ghStatusMsg(t, dir));
  });
}

// One at a time: the mark, or the busy notice and nothing else.
Json ghProgressMsg(std::string_view kind) {
  Json m = Json::object();
  m["type"] = "ghProgress";
  m["kind"] = kind;
  return m;
}

// A refused run also ends, for the window that asked: it shows its run from
// the click on, and would otherwise wait for the end of a run that is not
// its own (one started before a reload, or in another window).
std::shared_ptr<GhRunMark> ghBeginRun(CommandContext& ctx, const std::shared_ptr<GitHubState>& st,
                                      std::string_view kind) {
  std::lock_guard lk(st->mu);
  if (st->busy) {
    ctx.hub.Notify(*ctx.window, kGhBusyRun, true);
    Json end = ghProgressMsg(kind);
    end["done"] = true;
    // The window puts back what it showed before the click: the run going
    // on may be one it follows.
    end["refused"] = true;
    ctx.hub.Send(*ctx.window, base::MarshalCompact(end));
    return nullptr;
  }
  st->busy = true;
  return std::make_shared<GhRunMark>(st);
}

// A run whose task was refused ends for the window that asked, which shows
// it from the click on.
void ghRunRefused(CommandContext& ctx, std::string_view kind) {
  Json end = ghProgressMsg(kind);
  end["done"] = true;
  ctx.hub.Send(*ctx.window, base::MarshalCompact(end));
}

void ghInstall(CommandContext& ctx, const Command&) {
  auto st = ghStateOf(ctx.hub);
  if (!st) return;
  auto mark = ghBeginRun(ctx, st, "install");
  if (!mark) return;
  ghcli::Installer in = st->gh.DetectInstaller();
  bool queued = ghRunTask(
      ctx, "installing the GitHub CLI", [mark, in](const GhTask& t, std::stop_token stop) {
        auto done =
            t.st->gh.TryInstall(stop, in.Manager, in.Command, in.URL, [&](const std::string& line) {
              Json m = ghProgressMsg("install");
              m["line"] = line;
              t.send(m);
            });
        Json end = ghProgressMsg("install");
        end["done"] = true;
        if (!done) end["error"] = done.error().Text();
        t.send(end);
        t.send(ghStatusMsg(t, t.defaultDir()));
      });
  if (!queued) ghRunRefused(ctx, "install");
}

void ghLogin(CommandContext& ctx, const Command&) {
  auto st = ghStateOf(ctx.hub);
  if (!st) return;
  auto mark = ghBeginRun(ctx, st, "login");
  if (!mark) return;
  // Not tied to the asking window: any window may cancel, from now on (the
  // task may wait for a thread), and the hub's closing ends it too.
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lk(st->mu);
    st->cancel = cancel;
  }
  bool queued = ghRunTask(
      ctx, "signing in to GitHub", [mark, cancel](const GhTask& t, std::stop_token hub_stop) {
        std::stop_callback closing(hub_stop, [&cancel] { cancel->request_stop(); });
        if (cancel->stop_requested()) {
          Json end = ghProgressMsg("login");
          end["done"] = true;
          t.send(end);
          t.send(ghStatusMsg(t, t.defaultDir()));
          return;
        }
        auto done = t.st->gh.Login(cancel->get_token(), [&](const ghcli::LoginEvent& e) {
          Json m = ghProgressMsg("login");
          if (!e.Err.empty()) {
            t.send(m);
            return;
          }
          if (!e.Code.empty()) m["code"] = e.Code;
          if (!e.Line.empty()) m["line"] = e.Line;
          if (e.Done) m["done"] = true;
          t.send(m);
        });
        {
          std::lock_guard lk(t.st->mu);
          t.st->cancel.reset();
        }
        if (!done) {
          Json end = ghProgressMsg("login");
          end["done"] = true;
          end["error"] = done.error().Text();
          t.send(end);
        }
        t.send(ghStatusMsg(t, t.defaultDir()));
      });
  if (!queued) ghRunRefused(ctx, "login");
}

void ghLoginCancel(CommandContext& ctx, const Command&) {
  auto st = ghStateOf(ctx.hub);
  if (!st) return;
  std::lock_guard lk(st->mu);
  if (st->cancel) st->cancel->request_stop();
}

void ghLogout(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "signing out of GitHub", [path = c.path](const GhTask& t, std::stop_token) {
    // Signing out concerns no project: a folder that is gone (a removed
    // worktree) is no reason to refuse it.
    std::string dir = t.resolve(path);
    auto done = t.st->gh.Logout(ghFolderError(dir).empty() ? dir : std::string());
    if (!done) t.notice(done.error().Text());
    t.send(ghStatusMsg(t, dir));
  });
}

// ---- Lists and items ----

template <class T>
Json ghListMsg(std::string_view type, const base::Result<std::vector<T>>& r,
               const std::string& dir) {
  Json m = Json::object();
  m["type"] = type;
  Json items = Json::array();
  if (r) {
    for (const T& x : *r) items.push_back(ghcli::ToJSON(x));
  }
  m["items"] = std::move(items);
  m["cwd"] = dir;
  if (!r) m["error"] = r.error().Text();
  return m;
}

// created marks the answer to a create: it comes as a view's does, and a
// view asked for before or during the create must not be taken for it.
template <class T>
Json ghItemMsg(std::string_view type, const base::Result<T>& r, bool created = false) {
  Json m = Json::object();
  m["type"] = type;
  if (created) m["created"] = true;
  if (r) {
    m["item"] = ghcli::ToJSON(*r);
  } else {
    m["error"] = r.error().Text();
  }
  return m;
}

template <class T>
base::Result<T> ghRefused(const std::string& why) {
  return base::Unexpected(base::Error::New(why));
}

void ghPRs(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "listing pull requests",
            [path = c.path, state = c.gh_state](const GhTask& t, std::stop_token) {
              std::string dir = t.resolve(path);
              std::string bad = ghFolderError(dir);
              auto r = bad.empty() ? t.st->gh.ListPRs(dir, state, 0)
                                   : ghRefused<std::vector<ghcli::PR>>(bad);
              t.send(ghListMsg("ghPRs", r, dir));
            });
}

void ghIssues(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "listing issues",
            [path = c.path, state = c.gh_state](const GhTask& t, std::stop_token) {
              std::string dir = t.resolve(path);
              std::string bad = ghFolderError(dir);
              auto r = bad.empty() ? t.st->gh.ListIssues(dir, state, 0)
                                   : ghRefused<std::vector<ghcli::Issue>>(bad);
              t.send(ghListMsg("ghIssues", r, dir));
            });
}

void ghPR(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "reading a pull request",
            [path = c.path, n = c.gh_number](const GhTask& t, std::stop_token) {
              std::string dir = t.resolve(path);
              std::string bad = ghFolderError(dir);
              auto r = bad.empty() ? t.st->gh.ViewPR(dir, n) : ghRefused<ghcli::PR>(bad);
              t.send(ghItemMsg("ghPR", r));
            });
}

void ghIssue(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "reading an issue",
            [path = c.path, n = c.gh_number](const GhTask& t, std::stop_token) {
              std::string dir = t.resolve(path);
              std::string bad = ghFolderError(dir);
              auto r = bad.empty() ? t.st->gh.ViewIssue(dir, n) : ghRefused<ghcli::Issue>(bad);
              t.send(ghItemMsg("ghIssue", r));
            });
}

void ghPRCreate(CommandContext& ctx, const Command& c) {
  if (c.gh_title.empty()) {
    ctx.hub.Notify(*ctx.window, kPRTitle, true);
    return;
  }
  ghRunTask(ctx, "opening a pull request", [c](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(c.path);
    std::string bad = ghFolderError(dir);
    auto r = bad.empty() ? t.st->gh.CreatePR(dir, c.gh_title, c.gh_body, c.gh_base, c.gh_draft)
                         : ghRefused<ghcli::PR>(bad);
    t.send(ghItemMsg("ghPR", r, true));
    // The open ones, whatever filter the window shows: the new item is there.
    if (r) t.send(ghListMsg("ghPRs", t.st->gh.ListPRs(dir, "", 0), dir));
  });
}

void ghIssueCreate(CommandContext& ctx, const Command& c) {
  if (c.gh_title.empty()) {
    ctx.hub.Notify(*ctx.window, kIssueTitle, true);
    return;
  }
  ghRunTask(ctx, "opening an issue", [c](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(c.path);
    std::string bad = ghFolderError(dir);
    auto r = bad.empty() ? t.st->gh.CreateIssue(dir, c.gh_title, c.gh_body)
                         : ghRefused<ghcli::Issue>(bad);
    t.send(ghItemMsg("ghIssue", r, true));
    if (r) t.send(ghListMsg("ghIssues", t.st->gh.ListIssues(dir, "", 0), dir));
  });
}

void ghPRComment(CommandContext& ctx, const Command& c) {
  if (c.gh_body.empty()) return;
  ghRunTask(ctx, "commenting on a pull request", [c](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(c.path);
    std::string bad = ghFolderError(dir);
    auto r = bad.empty() ? t.st->gh.CommentPR(dir, c.gh_number, c.gh_body)
                         : ghRefused<ghcli::Comment>(bad);
    if (!r) {
      t.notice(r.error().Text());
      return;
    }
    t.send(ghItemMsg("ghPR", t.st->gh.ViewPR(dir, c.gh_number)));
  });
}

void ghIssueComment(CommandContext& ctx, const Command& c) {
  if (c.gh_body.empty()) return;
  ghRunTask(ctx, "commenting on an issue", [c](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(c.path);
    std::string bad = ghFolderError(dir);
    auto r = bad.empty() ? t.st->gh.CommentIssue(dir, c.gh_number, c.gh_body)
                         : ghRefused<ghcli::Comment>(bad);
    if (!r) {
      t.notice(r.error().Text());
      return;
    }
    t.send(ghItemMsg("ghIssue", t.st->gh.ViewIssue(dir, c.gh_number)));
  });
}

// ---- Checks ----

void ghChecks(CommandContext& ctx, const Command& c) {
  ghRunTask(ctx, "reading CI status", [path = c.path](const GhTask& t, std::stop_token) {
    std::string dir = t.resolve(path);
    Json m = Json::object();
    m["type"] = "ghChecks";
    m["cwd"] = dir;
    std::string error = ghFolderError(dir);
    std::string branch = error.empty() ? gitx::CurrentBranch(dir) : "";
    m["branch"] = branch;
    ghcli::Summary summary;
    if (error.empty()) {
      auto pr = t.st->gh.CurrentPR(dir);
      if (!pr) {
        error = pr.error().Text();
      } else if (pr->has_value()) {
        m["pr"] = ghcli::ToJSON(**pr);
        auto checks = t.st->gh.PRChecks(dir, (*pr)->number);
        if (checks) {
          Json list = Json::array();
          for (const auto& ch : *checks) list.push_back(ghcli::ToJSON(ch));
          m["checks"] = std::move(list);
          summary = ghcli::Summarize(*checks);
        } else if (error.empty()) {
          error = checks.error().Text();
        }
      }
      auto runs = t.st->gh.ListRuns(dir, branch, kGhChecksRuns);
      if (runs) {
        Json list = Json::array();
        for (const auto& r : *runs) list.push_back(ghcli::ToJSON(r));
        m["runs"] = std::move(list);
      } else if (error.empty()) {
        error = runs.error().Text();
      }
    }
    m["summary"] = ghcli::ToJSON(summary);
    if (!error.empty()) m["error"] = error;
    t.send(m);
  });
}

}  // namespace

void InstallGitHubCommands(ControlHub& hub, GitHubDeps deps) {
  hub.parts().Set<GitHubState>(std::make_shared<GitHubState>(std::move(deps)));
  hub.AddCommands({
      {.name = "ghStatus", .relay = relay::kFullDevices, .handler = ghStatus},
      {.name = "ghInstall", .relay = relay::kFullDevices, .handler = ghInstall},
      {.name = "ghLogin", .relay = relay::kFullDevices, .handler = ghLogin},
      {.name = "ghLoginCancel", .relay = relay::kFullDevices, .handler = ghLoginCancel},
      {.name = "ghLogout", .relay = relay::kFullDevices, .handler = ghLogout},
      {.name = "ghPRs", .relay = relay::kFullDevices, .handler = ghPRs},
      {.name = "ghPR", .relay = relay::kFullDevices, .handler = ghPR},
      {.name = "ghPRCreate", .relay = relay::kFullDevices, .handler = ghPRCreate},
      {.name = "ghPRComment", .relay = relay::kFullDevices, .handler = ghPRComment},
      {.name = "ghIssues", .relay = relay::kFullDevices, .handler = ghIssues},
      {.name = "ghIssue", .relay = relay::kFullDevices, .handler = ghIssue},
      {.name = "ghIssueCreate", .relay = relay::kFullDevices, .handler = ghIssueCreate},
      {.name = "ghIssueComment", .relay = relay::kFullDevices, .handler = ghIssueComment},
      {.name = "ghChecks", .relay = relay::kFullDevices, .handler = ghChecks},
  });
}

void UninstallGitHubCommands(ControlHub& hub) { hub.parts().Erase<GitHubState>(); }

}  // namespace quillmoor::server
