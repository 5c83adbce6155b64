// The projects open at exit, reopened at the next start. A folder missing at
// a start (an unmounted disk, a share not there yet) is carried along as away
// for up to ten starts in a row before it drops out of the list.

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "store/projects.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

namespace {

// RestoreSession reads the saved list and sorts its folders into two members: those that exist
// join open_roots_ and get their tabs back, and missing ones go to away_ with a raised count.
// Session joins both members into one list again, and SaveSession writes it. A save made before
// the restore would therefore hold only what is open in memory, without the folders that were
// away.
constexpr int kMaxAwayStarts = 10;

base::Result<std::string> absoluteFolder(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Unexpected(base::Error::Sys("getwd", errno));
  }
  return base::CleanPath(base::JoinPath(buf, p));
}

}  // namespace

bool Workspace::sessionRootIsOpen(const std::string& folder) const {
  for (const auto& r : open_roots_) {
    if (sameDir(r, folder)) return true;
  }
  return openRootOnDisk(folder).second;
}

int Workspace::RestoreSession() {
  list_reopened_ = true;
  auto loaded = store::LoadSession();
  if (!loaded) {
    restore_errs_.push_back(base::Errorf(
        "the list of open projects could not be read, so no others are reopened; the file is "
        "kept, and moved aside rather than written over when the list is next saved: {}",
        loaded.error()));
    return 0;
  }
  if (!*loaded) return 0;
  const store::Session& saved = **loaded;

  const std::string shown_tab = active_tab_;
  std::vector<PaneRef> deferred;
  defer_launch_ = &deferred;
  std::vector<std::string> reopened;
  for (const auto& entry : saved.Open) {
    auto abs = absoluteFolder(entry);
    if (!abs || sessionRootIsOpen(*abs)) continue;
    if (!base::IsDir(*abs)) {
      int count = 0;
      if (auto it = saved.Away.find(entry); it != saved.Away.end()) count = it->second;
      // A folder not in Away starts from 0, so its first missed start stores 1. A stored 9 becomes
      // 10 and is kept; a stored 10 would become 11, so the folder is dropped.
      if (count + 1 <= kMaxAwayStarts) away_.push_back({*abs, count + 1});
      continue;
    }
    open_roots_.push_back(*abs);
    ensureGroup(*abs);
    reopened.push_back(*abs);
    if (restoreProject(*abs) == 0) {
      // The new tab is made with this project as the active one, then both members go back, so
      // reopening a project does not change what is on show.
      const std::string keep = active_root_;
      const std::string keep_tab = active_tab_;
      active_root_ = *abs;
      bool agent = AgentSpec("").has_value();
      NewTabWith(agent ? session::KindAgent : session::KindShell, "", "", *abs, "");
      active_root_ = keep;
      active_tab_ = keep_tab;
    }
  }
  // It points at a local vector, so it must be cleared before this method returns.
  defer_launch_ = nullptr;
  launch(deferred);

  const workspace::Tab* shown = Tab(shown_tab);
  if (shown != nullptr && shown->Root == active_root_) {
    active_tab_ = shown_tab;
  } else {
    active_tab_ = shown_tab;  // so that focusFirstTabOf sees the tab that was on show
    if (Tab(active_tab_) == nullptr) active_tab_.clear();
    focusFirstTabOf(active_root_);
  }

  std::vector<std::string> touches = {active_root_};
  touches.insert(touches.end(), reopened.begin(), reopened.end());
  (void)store::TouchRecents(touches);
  return static_cast<int>(reopened.size());
}

store::Session Workspace::Session() const {
  store::Session s;
  s.Open = open_roots_;
  s.Active = active_root_;
  for (const auto& a : away_) {
    // A folder opened since the restore is already in Open; skipping it here avoids a second entry
    // and drops its count.
    if (sessionRootIsOpen(a.root)) continue;
    s.Open.push_back(a.root);
    s.Away[a.root] = a.starts;
  }
  return s;
}

base::Status Workspace::SaveSession() {
  store::Session now = Session();
  auto st = store::SaveSession(now);
  // Changed only after a successful write, so it keeps matching what was last stored.
  if (st) list_saved_ = std::move(now);
  return st;
}

}  // namespace quillmoor::workspace
