/*
 * Builds the JSON answers to two window commands, browse and recents, and registers their handlers
 * with a hub. Each handler moves its work into a task spawned for the asking window, because both
 * answers touch the disk. BrowseFolder turns typed text into a clean absolute path, reads the
 * folders there and sorts them; RecentsFrame marks stored projects as existing or open. The
 * FolderDeps given at install time live among the hub's parts, and SendRecents looks them up
 * afresh for each answer.
 */
#include "server/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/loop.h"
#include "server/per_hub.h"

namespace quillmoor::server {

namespace {

// One row of either list in a browse answer. In places the name is a label such as "Home" or
// "source/repos", and both flags stay false because places are not probed for them.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_repo = false;
  bool hidden = false;
};

base::Json entryJSON(const DirEntry& e) {
  base::Json j = base::Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["isRepo"] = e.is_repo;
  j["hidden"] = e.hidden;
  return j;
}

// Expands only a lone "~" and a leading "~/". Text such as "~other/x" comes back unchanged and is
// then taken as a relative path.
std::string expandHome(const std::string& s, const std::string& home) {
  if (home.empty()) return s;
  if (s == "~") return home;
  if (base::HasPrefix(s, "~/")) return base::JoinPath(home, s.substr(2));
  return s;
}

// Tests only that the name .git exists, so a .git file counts as well as a folder. With lstat a
// link counts even when its target is gone; a failed lookup means no repository.
bool isRepoDir(const std::string& dir) {
  struct stat st {};
  return ::lstat(base::JoinPath(dir, ".git").c_str(), &st) == 0;
}

// The system's reason for errnum, as it reads inside a sentence.
std::string reason(int errnum) {
  // Text of two characters or fewer is returned whole, so cutting the front never leaves an empty
  // reason.
  std::string t = base::Error::Sys("", errnum).Text();
  return t.size() > 2 ? t.substr(2) : t;
}

// Never empty: "/" is added last without a check, and is the only place when home is unknown. The
// others appear in the order written here, and only if they exist now.
std::vector<DirEntry> places(const std::string& home) {
  std::vector<DirEntry> out;
  if (!home.empty()) {
    out.push_back({"Home", home});
    for (const char* rel : {"Documents", "Projects", "code", "src", "repos", "dev", "source/repos",
                            "Documents/GitHub", "Documents/repos", "Developer"}) {
      std::string p = base::JoinPath(home, rel);
      if (base::IsDir(p)) out.push_back({rel, p});
    }
  }
  out.push_back({"/", "/"});
  return out;
}

// A sort key only. Names that differ just in case give the same key, so both comparisons below
// fall back to the raw name to keep the order fixed.
std::string lower(const std::string& s) { return base::utf8::ToLower(s); }

}  // namespace

std::string UnquotePath(std::string_view text) {
  std::string s = base::TrimSpace(text);
  // The size check keeps a lone quote from serving as both ends. For "~/code" in double quotes, 8
  // characters, substr(1, 6) leaves ~/code.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = base::TrimSpace(s.substr(1, s.size() - 2));
  }
  return s;
}

// Blocks on the file system. Once the path is known, a failure still carries path, parent, places
// and an empty entries list, so the window can move elsewhere; a failed getcwd yields only type
// and error.
BrowseAnswer BrowseFolder(std::string_view text, const std::string& home) {
  std::string p = UnquotePath(text);
  if (p.empty()) p = home.empty() ? "." : home;
  p = expandHome(p, home);

  base::Json j = base::Json::object();
  j["type"] = "browse";
  // Relative text starts from the process's working folder. With home unknown, "~" also lands
  // here, as a folder of that name.
  if (p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      j["error"] = base::Error::Sys("getwd", errno).Text();
      return {base::Marshal(j), std::nullopt};
    }
    p = base::JoinPath(buf, p);
  }
  // Must precede path and parent, which are both taken from the cleaned form:
  // "~/Documents/../code" is reported as the code folder in home.
  p = base::CleanPath(p);

  j["path"] = p;
  std::string parent = base::DirName(p);
  // The root is its own parent, so the key is left out there.
  if (parent != p) j["parent"] = parent;
  j["isRepo"] = false;
  j["entries"] = base::Json::array();
  base::Json pl = base::Json::array();
  for (const auto& e : places(home)) pl.push_back(entryJSON(e));
  j["places"] = std::move(pl);

  DIR* d = nullptr;
  // O_DIRECTORY makes anything but a folder fail here, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Saved at once, since later calls may overwrite errno before the message is built.
  int err = errno;
  if (fd >= 0) {
    d = ::fdopendir(fd);
    err = errno;
    // On success the stream owns fd and closedir releases it; on failure it is still ours to
    // close.
    if (d == nullptr) ::close(fd);
  }
  if (d == nullptr) {
    std::string e;
    if (err == EACCES || err == EPERM) {
      e = "Quillmoor is not allowed to look inside " + p + ". Go up, or choose another folder";
    } else {
      e = "could not list " + p + ": " + reason(err);
    }
    // A plainer cause replaces the message above. A folder with mode 0 still passes stat when its
    // parent can be searched, so it keeps the permission text.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        e = base::BaseName(p) + " is a file, not a folder. Go up to the folder it is in";
      }
    } else if (errno == ENOENT) {
      e = p + " does not exist";
    }
    j["error"] = e;
    return {base::Marshal(j), std::nullopt};
  }

  j["isRepo"] = isRepoDir(p);
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (de->d_type == DT_REG) continue;
    if (de->d_type != DT_DIR) {
      // Links and entries the file system does not type: kept when they
      // lead to a folder.
      struct stat st {};
      // Flags of 0 follow links. A broken link fails the call and drops just that entry, not the
      // listing.
      if (::fstatat(::dirfd(d), de->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    names.emplace_back(n);
  }
  ::closedir(d);

  // Counted before the cut, because the notice reports the full number.
  const size_t total = names.size();
  // Cutting before the .git lookups bounds them to kMaxListedFolders. Sorting first makes the cut
  // predictable, as readdir promises no order; a repository past the cut is lost even though
  // repositories are shown first.
  if (total > kMaxListedFolders) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      std::string la = lower(a), lb = lower(b);
      return la != lb ? la < lb : a < b;
    });
    names.resize(kMaxListedFolders);
  }
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    DirEntry e;
    e.path = base::JoinPath(p, n);
    e.is_repo = isRepoDir(e.path);
    e.hidden = !n.empty() && n[0] == '.';
    // Moved last: path and hidden are read from n above.
    e.name = std::move(n);
    entries.push_back(std::move(e));
  }
  // Repositories first, then visible before hidden, then by name. A hidden repository therefore
  // comes before a visible plain folder.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.is_repo != b.is_repo) return a.is_repo;
    if (a.hidden != b.hidden) return !a.hidden;
    std::string la = lower(a.name), lb = lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  base::Json list = base::Json::array();
  for (const auto& e : entries) list.push_back(entryJSON(e));
  j["entries"] = std::move(list);

  BrowseAnswer a{base::Marshal(j), std::nullopt};
  if (total > kMaxListedFolders) {
    a.notice =
        fmt::format("Showing the first {} of {} folders in {}. Type a path to reach the others",
                    kMaxListedFolders, total, base::BaseName(p));
  }
  return a;
}

// Keeps the order of recents and looks each root up on disk.
std::string RecentsFrame(const std::vector<store::Project>& recents,
                         const std::vector<std::string>& open_roots) {
  base::Json items = base::Json::array();
  for (const auto& r : recents) {
    base::Json it = base::Json::object();
    it["root"] = r.Root;
    it["name"] = r.Name.empty() ? base::BaseName(r.Root) : r.Name;
    it["exists"] = base::IsDir(r.Root);
    it["open"] = std::find(open_roots.begin(), open_roots.end(), r.Root) != open_roots.end();
    if (r.Archived) it["archived"] = true;
    items.push_back(std::move(it));
  }
  base::Json j = base::Json::object();
  j["type"] = "recents";
  j["items"] = std::move(items);
  return base::Marshal(j);
}

// ---- Commands ----

namespace {

std::shared_ptr<const FolderDeps> folderDepsOf(const ControlHub& hub) {
  return hub.parts().Of<const FolderDeps>();
}

// Folders of this machine are shown to windows on the desktop only; a window
// reached through the relay is refused here until relay windows get their
// own rule.
constexpr std::string_view kBrowseRelayRefusal =
    "Folders are listed only in a window on the machine Quillmoor runs on, not from a window "
    "reached through the relay";

void browseCmd(CommandContext& ctx, const Command& c) {
  ControlHub& hub = ctx.hub;
  auto w = ctx.window;
  if (w->remote()) {
    hub.Notify(*w, kBrowseRelayRefusal, true);
    return;
  }
  // The path is copied and w held by value because the task can outlive this handler; hub is held
  // by reference and must outlive the task.
  hub.SpawnFor(w.get(), [&hub, w, path = c.path](std::stop_token) {
    hub.GuardFor(w.get(), "listing a folder", [&] {
      auto home = base::HomeDir();
      BrowseAnswer a = BrowseFolder(path, home ? *home : "");
      hub.Send(*w, std::move(a.frame));
      if (a.notice) hub.Notify(*w, *a.notice, false);
    });
  });
}

void recentsCmd(CommandContext& ctx, const Command&) {
  ControlHub& hub = ctx.hub;
  Loop& loop = ctx.loop;
  auto w = ctx.window;
  hub.SpawnFor(w.get(), [&hub, &loop, w](std::stop_token) {
    hub.GuardFor(w.get(), "reading the recent projects", [&] { SendRecents(hub, loop, *w); });
  });
}

}  // namespace

void SendRecents(ControlHub& hub, Loop& loop, ControlClient& window) {
  auto deps = folderDepsOf(hub);
  std::vector<std::string> open;
  if (deps && deps->open_roots) {
    // Waits for the loop to run open_roots. The captured deps stay alive even if the commands are
    // uninstalled meanwhile.
    auto roots = loop.Ask<std::vector<std::string>>([deps] { return deps->open_roots(); });
    if (!roots) return;
    open = std::move(*roots);
  }
  std::vector<store::Project> list;
  if (auto r = store::Recents(); r) {
    list = std::move(*r);
  } else {
    // The frame below still goes out, with no items, so the window gets an answer as well as the
    // reason.
    hub.Notify(window, "Could not read the recent projects: " + r.error().Text(), true);
  }
  hub.Send(window, RecentsFrame(list, open));
}

// Stores deps before adding the commands, so the first recents finds them. Whatever open_roots
// captures must stay valid until uninstall and until running answers are done.
void InstallFolderCommands(ControlHub& hub, FolderDeps deps) {
  hub.parts().Set<const FolderDeps>(std::make_shared<const FolderDeps>(std::move(deps)));
  hub.AddCommands({
      {.name = "browse", .relay = relay::kFullDevices, .handler = browseCmd},
      {.name = "recents", .relay = relay::kFullDevices, .handler = recentsCmd},
  });
}

// Removes the deps but not the commands. SendRecents accepts missing deps and then marks no
// project as open.
void UninstallFolderCommands(ControlHub& hub) { hub.parts().Erase<const FolderDeps>(); }

}  // namespace quillmoor::server
