/*
 * Edits the stored project list on behalf of a window. Each handler packs its command into two
 * closures, a step that does the edit and a notice that words its error, and passes both to
 * runEdit. The closures copy what they need out of the command, so the step holds no reference to
 * it on the loop. The callbacks come from the hub's parts and are looked up anew for each command.
 */
#include "server/projectlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"
#include "store/projects.h"
#include "store/store.h"

namespace quillmoor::server {

namespace {

// Runs one edit on the loop and answers the window: the error notice, or the
// reloaded names and a prompt push; a fresh recents list in every case.
void runEdit(CommandContext& ctx, std::function<base::Status(const ProjectListDeps&)> step,
             std::function<std::string(const std::string& error)> notice) {
  // This shared pointer keeps the callbacks alive to the end of the edit, even if the commands are
  // uninstalled meanwhile. With none installed the command gets no answer at all.
  std::shared_ptr<const ProjectListDeps> deps = ctx.hub.parts().Of<const ProjectListDeps>();
  if (!deps) return;
  std::optional<base::Status> r = ctx.loop.Ask<base::Status>([deps, step = std::move(step)] {
    base::Status st = step(*deps);
    // Reloads within the same loop task as the edit, so no other loop task sees the store changed
    // but the names still old. A failed step leaves them alone.
    if (st && deps->reload_meta) deps->reload_meta();
    return st;
  });
  // An empty result brings neither a notice nor a state push, but the recents list below is still
  // sent.
  if (r) {
    if (!*r) {
      ctx.hub.Notify(*ctx.window, notice(r->error().Text()), true);
    } else {
      ctx.hub.MarkAsked();
    }
  }
  // Sent last and outside the loop task, so the window gets it after an error notice.
  if (deps->send_recents) deps->send_recents(*ctx.window);
}

std::string nameOf(const std::string& root) { return base::BaseName(root); }

void forgetRecent(CommandContext& ctx, const Command& c) {
  runEdit(
      ctx,
      [root = c.root](const ProjectListDeps&) {
        // The status is held across the flush: the flush runs after a failure too, and the window
        // hears how the forgetting went.
        base::Status st = store::ForgetRecent(root);
        store::FlushRecents();
        return st;
      },
      [name = nameOf(c.root)](const std::string& e) {
        return fmt::format("Could not forget {}: {}", name, e);
      });
}

void renameProject(CommandContext& ctx, const Command& c) {
  runEdit(
      ctx,
      [root = c.root, text = base::TrimSpace(c.text)](const ProjectListDeps&) {
        // The text was trimmed when the closure was made, so "  My App  " is stored as "My App".
        return store::SetProjectName(root, text);
      },
      [name = nameOf(c.root)](const std::string& e) {
        return fmt::format("Could not rename {}: {}", name, e);
      });
}

void archiveProject(CommandContext& ctx, const Command& c) {
  runEdit(
      ctx,
      [root = c.root, archived = c.archived](const ProjectListDeps&) {
        return store::SetProjectArchived(root, archived);
      },
      [name = nameOf(c.root), archived = c.archived](const std::string& e) {
        return fmt::format("Could not {} {}: {}", archived ? "archive" : "unarchive", name, e);
      });
}

void reorderProjects(CommandContext& ctx, const Command& c) {
  runEdit(
      ctx, [roots = c.roots](const ProjectListDeps&) { return store::ReorderProjects(roots); },
      [](const std::string& e) { return fmt::format("Could not reorder projects: {}", e); });
}

void removeProject(CommandContext& ctx, const Command& c) {
  runEdit(
      ctx,
      [root = c.root](const ProjectListDeps& deps) -> base::Status {
        // Without this callback no project counts as open, and the root is simply forgotten.
        std::vector<std::string> open =
            deps.open_roots ? deps.open_roots() : std::vector<std::string>{};
        // The open project however the root is spelt ("/p/" is "/p").
        auto it = std::find_if(open.begin(), open.end(),
                               [&root](const std::string& o) { return store::sameRoot(o, root); });
        const bool is_open = it != open.end();
        // Counts open projects only when the root is one of them: the single open project is
        // refused, one of two is closed, and a project that is not open can be removed whatever
        // the count.
        if (is_open && open.size() < 2) {
          return base::Unexpected(base::Errorf(
              "{} can't be removed: close another project first, or it would leave nothing open",
              nameOf(*it)));
        }
        if (is_open) {
          if (!deps.close_project) {
            return base::Unexpected(
                base::Errorf("{} is open, and open projects cannot be closed here", nameOf(*it)));
          }
          // Closes by the workspace's own spelling, not the window's. A failed close returns here,
          // so the project stays in the recents. The list is a local copy, so closing does not
          // disturb the iterator.
          if (base::Status st = deps.close_project(*it); !st) return st;
        }
        base::Status st = store::ForgetRecent(root);
        store::FlushRecents();
        return st;
      },
      [name = nameOf(c.root)](const std::string& e) {
        return fmt::format("Could not remove {}: {}", name, e);
      });
}

}  // namespace

void InstallProjectListCommands(ControlHub& hub, ProjectListDeps deps) {
  // Set before the commands are added, so that a handler finds its callbacks from the first
  // command on.
  hub.parts().Set<const ProjectListDeps>(std::make_shared<const ProjectListDeps>(std::move(deps)));
  hub.AddCommands({
      {.name = "forgetRecent", .relay = relay::kFullDevices, .handler = forgetRecent},
      {.name = "renameProject", .relay = relay::kFullDevices, .handler = renameProject},
      {.name = "archiveProject", .relay = relay::kFullDevices, .handler = archiveProject},
      {.name = "reorderProjects", .relay = relay::kFullDevices, .handler = reorderProjects},
      {.name = "removeProject", .relay = relay::kFullDevices, .handler = removeProject},
  });
}

// Takes away the callbacks and not the commands: a command that comes later finds none in runEdit
// and returns without a word.
void UninstallProjectListCommands(ControlHub& hub) { hub.parts().Erase<const ProjectListDeps>(); }

}  // namespace quillmoor::server
