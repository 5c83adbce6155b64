// startAgent: a window starts an agent in a role with a task, optionally in a
// worktree and branch of its own cut beside the repository before the pane
// starts. The agent and model are chosen on the command loop; git and the
// start run in a background task, so the window's connection keeps reading.
#include <chrono>

#include "agent/catalog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "gitx/workers.h"
#include "gitx/worktree.h"
#include "gitx/worktree_edit.h"
#include "server/agent_requests.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/gitprograms.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "server/worktrees.h"
#include "workspace/helper_worktree.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

namespace {

constexpr size_t kStartBurst = 5;
constexpr auto kStartSpan = std::chrono::seconds(10);

// The loop's answer to the first question. Either err is set, or root, agent and model are
// resolved; the background task works from this copy and does not have to choose again.
struct StartFacts {
  std::string root, agent, model;
  base::Error err;
};

// The id is the one the window sent with its command, so it can match the answer to its request.
std::string agentStartedJSON(const std::string& pane, const std::string& id) {
  base::Json j = base::Json::object();
  j["type"] = "agentStarted";
  j["paneId"] = pane;
  j["id"] = id;
  return base::MarshalCompact(j);
}

// Runs in three steps: cheap checks right here, the choice of agent and model on the command loop,
// then git and the start in a background task, which goes back to the loop for the start itself.
// Refusals found along the way reach the window as notices.
void startAgentCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  Loop& loop = ctx.loop;
  auto w = ctx.window;
  std::shared_ptr<workspace::Workspace> ws_ref = hub.parts().Of<workspace::Workspace>();
  // The part is missing once UninstallStartAgentCommand has run; the command then ends without an
  // answer.
  if (!ws_ref) return;
  workspace::Workspace* ws = ws_ref.get();
  if (!w->start_agent_limit().Allow(kStartBurst, kStartSpan)) {
    hub.Notify(*w, "Too many agents started too quickly -- wait a moment and try again", true);
    return;
  }
  // From here on the trimmed text is used, so a task of blanks counts as empty.
  const std::string task = base::TrimSpace(c.task);
  if (task.empty()) {
    hub.Notify(*w, "A task is required to start an agent", true);
    return;
  }
  auto facts = loop.Ask<StartFacts>([ws, c] {
    StartFacts f;
    std::string agent = c.agent, model = c.model;
    if (!c.role.empty()) {
      if (c.kind == "shell") {
        f.err = base::Error::New("a role is for an agent, and -shell starts a shell");
        return f;
      }
      // From the window any role may be started: the limits on which roles a
      // role may start apply to agents.
      const std::string default_agent = ws->SpawnTarget("", c.root, "", "").first;
      // With a role, the requested agent and model are only input to the choice: the pair that
      // comes back replaces both before the start is resolved. Without a role they go to
      // resolveStartAgent as the window sent them.
      auto chosen = chooseInRole(ws->Catalog(), "", c.role, agent, model, default_agent);
      if (!chosen) {
        f.err = chosen.error();
        return f;
      }
      std::tie(agent, model) = *chosen;
    }
    auto resolved = ws->resolveStartAgent(c.root, agent, model);
    if (!resolved) {
      f.err = resolved.error();
      return f;
    }
    std::tie(f.root, f.agent, f.model) = *resolved;
    return f;
  });
  // No answer from the loop is different from an answer with an error: there is nothing to report,
  // so the command just ends.
  if (!facts) return;
  if (facts->err) {
    hub.Notify(*w, facts->err.Text(), true);
    return;
  }
  hub.SpawnFor(w.get(), [&hub, &loop, w, ws_ref, f = *facts, c, task](std::stop_token) {
    hub.GuardFor(w.get(), "starting an agent", [&] {
      workspace::Workspace* ws = ws_ref.get();
      // Without a worktree the job keeps this folder, the resolved root, and created stays false,
      // so nothing is cleaned up if the start fails.
      WorktreeJob job{.task = task, .cwd = f.root};
      std::string repo_root;
      if (c.worktree) {
        repo_root = gitRoot(f.root);
        // Tested before the empty root, so that a missing git is reported as such and not as a
        // folder outside a repository.
        if (!gitx::Available()) {
          hub.Notify(*w, "Git is not installed, so no worktree can be created", true);
          return;
        }
        if (repo_root.empty()) {
          hub.Notify(*w,
                     base::BaseName(f.root) +
                         " is not in a git repository, so no worktree can be created",
                     true);
          return;
        }
        // Cutting the worktree checks files out, which runs the repository's
        // smudge filters and post-checkout hook: they wait for the user.
        if (!GitCheckoutAccepted(hub, *w, repo_root, "", "startAgent", c.git_accept,
                                 c.git_seen)) {
          // Nothing has been created at this point, so stopping leaves nothing to undo.
          return;
        }
        std::vector<WorktreeJob> jobs{job};
        // Two kinds of failure: false means the window has already been told, while a failure of
        // this one job comes back in job.err and is reported below.
        if (!prepareWorktrees(hub, *w, repo_root, jobs)) return;
        job = jobs.front();
        if (job.err) {
          hub.Notify(*w, job.err.Text(), true);
          return;
        }
      }
      // git, off the loop: the branch of the folder the pane starts in.
      const workspace::KnownBranch known = workspace::ReadBranch(job.cwd.empty() ? f.root : job.cwd);
      auto started = loop.Ask<base::Result<std::string>>([ws, f, job, c, known] {
        return ws->StartAgentAs(f.root, f.agent, f.model, job.cwd, job.task, c.role, known);
      });
      if (!started) return;
      // The outer value says whether the loop answered, the inner one whether the pane started.
      if (!*started) {
        std::string text = started->error().Text();
        // The worktree was cut for a pane that never started, so it is taken away again. If that
        // fails, the reason follows the start's error in brackets, and the window gets one notice
        // with both.
        if (job.created) {
          auto gone = discardWorktree(repo_root, job, [&loop, ws](const std::string& folder) {
            return paneWorkingIn(loop, ws, folder);
          });
          if (!gone) text += " (" + gone.error().Text() + ")";
        }
        hub.Notify(*w, text, true);
        return;
      }
      hub.Send(*w, agentStartedJSON(**started, c.id));
      hub.MarkDirty();
    });
  });
}

}  // namespace

// Returns base if it is free, else the first free name counting from 2: with fix and fix-2 taken
// it gives fix-3. existing_lower must hold lower case names, because the candidate is lowered
// before it is looked up there; Fix therefore collides with an existing fix.
std::string uniqueBranch(const std::string& base, const std::set<std::string>& existing_lower,
                         const std::set<std::string>& given) {
  auto taken = [&](const std::string& name) {
    return existing_lower.contains(base::ToLowerASCII(name)) || given.contains(name);
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string name = base + "-" + std::to_string(n);
    if (!taken(name)) return name;
  }
}

// Maps a folder of the repository to the same folder in a worktree: for the repository /r/app,
// /r/app/sub becomes sub inside the worktree. The repository's root and folders outside it give
// the worktree itself.
std::string sameFolderIn(const std::string& repo_root, const std::string& cwd,
                         const std::string& worktree) {
  const std::string root = base::CleanPath(repo_root), dir = base::CleanPath(cwd);
  // The slash added to the prefix keeps /r/app2 from passing as a folder inside /r/app.
  if (dir == root || dir.rfind(root + "/", 0) != 0) return worktree;
  const std::string rel = dir.substr(root.size() + 1);
  if (rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0) return worktree;
  std::string inside = base::JoinPath(worktree, rel);
  // A folder that is not part of the checkout, such as an untracked one, does not exist in a fresh
  // worktree; the pane then starts at the worktree's top.
  return base::IsDir(inside) ? inside : worktree;
}

// Gives each job a branch and a path, then cuts all worktrees at once. It returns false only when
// the branches cannot be read, after telling the window. A worktree that fails sets err in its own
// job and the result is still true, so callers have to look at each job.
bool prepareWorktrees(ControlHub& hub, ControlClient& window, const std::string& repo_root,
                      std::vector<WorktreeJob>& jobs) {
  // Held until the function returns, so the names found free below are still free when the
  // branches are made. discardWorktree takes the same lock.
  auto lock = lockRepo(repo_root);
  std::set<std::string> existing;
  if (!repo_root.empty()) {
    auto branches = gitx::Branches(repo_root);
    if (!branches) {
      hub.Notify(window,
                 "Could not read the branches of " + base::BaseName(repo_root) +
                     ", so no worktrees were created: " + branches.error().Text(),
                 true);
      return false;
    }
    for (const gitx::Branch& b : *branches) existing.insert(base::ToLowerASCII(b.Name));
  }
  std::set<std::string> given;
  std::vector<std::string> names;
  for (WorktreeJob& job : jobs) {
    // Names already given in this batch count as taken, since their branches do not exist yet: two
    // jobs with the same task get, say, fix and fix-2.
    job.branch = uniqueBranch(workspace::BranchNameFor(job.task), existing, given);
    given.insert(job.branch);
    names.push_back(job.branch);
  }
  std::vector<std::string> paths = gitx::WorktreePaths(repo_root, names);
  std::vector<std::string> remembered;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Names were collected in job order, so path i belongs to job i.
    jobs[i].path = paths[i];
    // The tasks below overwrite cwd, and the original folder is needed afterwards to find its
    // counterpart in the worktree.
    remembered.push_back(jobs[i].cwd);
  }
  // One task per job, all at once; the preparation waits for all of them.
  // Checkouts run hooks and may take minutes: on the task threads.
  gitx::TaskGroup::ForEach(gitx::OnPool(&hub.taskPool()), jobs.size(), jobs.size(), [&](size_t i) {
    // Each task touches only its own element of jobs, so the tasks need no lock among themselves.
    WorktreeJob& job = jobs[i];
    auto st = gitx::AddNewBranch(repo_root, job.path, job.branch);
    if (!st) {
      // A failed job keeps its old cwd and created stays false, which makes discardWorktree leave
      // it alone.
      job.err = st.error();
      return;
    }
    job.cwd = job.path;
    job.created = true;
  });
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Has to wait for the checkouts, because sameFolderIn looks on disk for the folder inside the
    // worktree.
    if (jobs[i].created) jobs[i].cwd = sameFolderIn(repo_root, remembered[i], jobs[i].path);
  }
  return true;
}

// Undoes what prepareWorktrees made for one job. pane_test answers with two flags: whether a pane
// is working in the folder, and whether that could be told at all.
base::Status discardWorktree(
    const std::string& repo_root, const WorktreeJob& job,
    const std::function<std::pair<bool, bool>(const std::string&)>& pane_test) {
  if (repo_root.empty() || !job.created) return base::Ok();
  auto lock = lockRepo(repo_root);
  // The second flag is looked at first, since the first means nothing without it. In doubt the
  // worktree is kept and the caller gets an error; with a pane at work in it, it is kept too, but
  // that counts as success.
  auto [working, told] = pane_test(job.path);
  if (!told) {
    return base::Unexpected(base::Error::New(
        "its worktree " + base::BaseName(job.path) +
        " was kept: whether a pane is working in it could not be told"));
  }
  if (working) return base::Ok();
  // The worktree goes before the branch, because git refuses to delete a branch that is checked
  // out in a worktree. If this step fails, the branch stays as well.
  if (auto rm = gitx::Remove(repo_root, job.path, true); !rm) {
    return base::Unexpected(base::Errorf("its worktree {} could not be removed: {}",
                                         base::BaseName(job.path), rm.error()));
  }
  if (auto del = gitx::DeleteBranch(repo_root, job.branch); !del) {
    return base::Unexpected(
        base::Errorf("its branch {} could not be deleted: {}", job.branch, del.error()));
  }
  return base::Ok();
}

void InstallStartAgentCommand(ControlHub& hub, workspace::Workspace& ws) {
  // The workspace outlives the hub's commands (they are uninstalled first).
  hub.parts().Set<workspace::Workspace>(std::shared_ptr<workspace::Workspace>(&ws, [](auto*) {}));
  // Added after the workspace is stored, so the handler finds it from the first command on. The
  // stored pointer has a deleter that does nothing: the caller keeps ownership.
  hub.AddCommands({{.name = "startAgent",
                    .runs = Runs::kReader,
                    .relay = relay::kFullDevices,
                    .handler = startAgentCmd}});
}

// Only the stored workspace is dropped here; a startAgent command that still arrives finds none
// and returns.
void UninstallStartAgentCommand(ControlHub& hub) { hub.parts().Erase<workspace::Workspace>(); }

}  // namespace quillmoor::server
