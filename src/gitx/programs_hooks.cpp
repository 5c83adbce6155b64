// The program scan's two walks: the hooks a hooks folder holds, and the
// repository's submodules with their configuration and hooks. Both read only
// through the scan's bounded file access and stay within its limits.
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "gitx/programs_scan.h"

namespace quillmoor::gitx {

// Finds the hooks and submodules of a repository and reports them as Program items. hooksIn picks
// the hooks folder, hooksInDir lists it or falls back to hooksByName, and both pass their finds to
// hookItem, which hashes them. submoduleGitDirs collects submodule git directories from the index
// and from the modules folders, and scanSubmodule then reads the configuration and hooks of one of
// them. Hook contents and submodule configurations draw on one shared allowance, spent against
// budget, so the order of the scan decides what still fits.
const base::Error kErrOverBudget = base::NewSentinel("over the budget for reading files");

// Serves both as the filter for listed folders and as the list of names to probe, so a file whose
// name is not here is not reported. Names must be lower case, because isHookName lowers its
// argument before looking it up.
const std::vector<std::string>& hookNames() {
  static const std::vector<std::string> names = {"applypatch-msg",
                                                 "commit-msg",
                                                 "post-applypatch",
                                                 "post-checkout",
                                                 "post-commit",
                                                 "post-index-change",
                                                 "post-merge",
                                                 "post-receive",
                                                 "post-rewrite",
                                                 "post-update",
                                                 "pre-applypatch",
                                                 "pre-auto-gc",
                                                 "pre-commit",
                                                 "pre-merge-commit",
                                                 "pre-push",
                                                 "pre-rebase",
                                                 "pre-receive",
                                                 "prepare-commit-msg",
                                                 "proc-receive",
                                                 "push-to-checkout",
                                                 "reference-transaction",
                                                 "sendemail-validate",
                                                 "update"};
  return names;
}

namespace {

bool isHookName(std::string_view name) {
  static const std::set<std::string, std::less<>> names(hookNames().begin(), hookNames().end());
  // Case is ignored because on a case-insensitive file system git also finds a hook stored as
  // "Pre-Commit".
  return names.count(base::ToLowerASCII(name)) > 0;
}

constexpr size_t kHookBatch = 256;
constexpr size_t kHookEntries = 1024;
constexpr size_t kModulesBatch = 128;

}  // namespace

// Handles plain paths and the user's own "~". Git's "%(prefix)" form, "~name" and a missing home
// directory give nullopt, which hooksIn reports as unscannable instead of guessing a folder.
std::optional<std::string> expandPath(const std::string& path) {
  if (base::HasPrefix(path, "%(")) return std::nullopt;
  if (path == "~" || base::HasPrefix(path, "~/") || base::HasPrefix(path, "~\\")) {
    auto home = base::HomeDir();
    if (!home || home->empty()) return std::nullopt;
    return base::JoinPath(*home, path.substr(1));
  }
  if (base::HasPrefix(path, "~")) return std::nullopt;
  return path;
}

// A purely textual test on cleaned paths, so links must be resolved beforehand. An empty argument,
// or one absolute and one relative path, gives false.
bool within(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return false;
  std::string f = base::CleanPath(folder), p = base::CleanPath(path);
  if ((f[0] == '/') != (p[0] == '/')) return false;
  if (f == p) return true;
  if (f == "/") return true;
  // The added slash keeps /a/bc from counting as inside /a/b. The root is handled above because
  // "//" would match no cleaned path.
  return base::HasPrefix(p, f + "/");
}

// ---- Hooks ----

std::vector<Program> Scanner::hooksIn(const std::string& gitDir, const std::string& commonDir,
                                      const std::string& top,
                                      const std::optional<ConfigEntry>& entry,
                                      const std::string& label) {
  // Without core.hooksPath, git takes hooks from the common directory, which linked worktrees
  // share.
  std::string folder = base::JoinPath(commonDir, "hooks");
  bool machine = false;
  if (entry) {
    auto expanded = expandPath(entry->value);
    if (!expanded) {
      return {Program{.Kind = "unscannable",
                      .Value = "core.hooksPath cannot be worked out: " + entry->value,
                      .Where = entry->origin,
                      .Submodule = label}};
    }
    std::string p = *expanded;
    // A relative core.hooksPath starts at the top of the work tree, or at the git directory when
    // there is none.
    if (!base::HasPrefix(p, "/")) p = base::JoinPath(top.empty() ? gitDir : top, p);
    auto [canon, err] = files.Canonical(p);
    if (err) return {fsItem(err, canon, label)};
    folder = canon;
    // A machine-wide setting can still lead into the checkout: a global ".githooks" resolves to a
    // folder the repository itself fills. Such hooks are not marked as the machine's.
    machine = entry->machine && !within(top, folder);
  }
  return hooksInDir(folder, label, machine);
}

std::vector<Program> Scanner::hooksInDir(const std::string& folder, const std::string& label,
                                         bool machine) {
  auto dir = files.OpenDir(folder);
  if (!dir) {
    // A missing folder simply means no hooks. One that cannot be listed for another reason may
    // still let known names be opened, hence the probe by name.
    if (absent(dir.error())) return {};
    if (blocked(dir.error())) return {fsItem(dir.error(), folder, label)};
    return hooksByName(folder, label, machine);
  }
  std::vector<ScanDirEntry> entries;
  for (;;) {
    auto batch = (*dir)->next(kHookBatch, isHookName);
    if (!batch) {
      if (base::Is(batch.error(), kErrEndOfFolder)) break;
      if (blocked(batch.error())) return {fsItem(batch.error(), folder, label)};
      (*dir)->close();
      return hooksByName(folder, label, machine);
    }
    if (batch->empty()) break;
    for (ScanDirEntry& e : *batch) entries.push_back(std::move(e));
    // Different spellings count separately, so a folder can hold many matching names. Past the
    // limit the listing is dropped and the fixed names are probed, which bounds the work.
    if (entries.size() > kHookEntries) {
      (*dir)->close();
      return hooksByName(folder, label, machine);
    }
  }
  (*dir)->close();

  std::vector<Program> items;
  for (const ScanDirEntry& e : entries) {
    if (!isHookName(e.name)) continue;
    const std::string name = base::ToLowerASCII(e.name);
    // The item carries the lower-case name, but the path keeps the spelling on disk, without which
    // a case-sensitive file system would not find the file.
    const std::string path = base::JoinPath(folder, e.name);
    // Links and irregular entries are followed, so that the target's type and mode are judged.
    // Other entries use the information from the listing or Lstat, and go to hookItem as direct.
    const bool followed = e.IsLink() || e.Irregular();
    base::Result<struct stat> info = base::Unexpected(base::Error());
    if (followed) {
      info = files.Stat(path);
    } else if (e.info) {
      info = *e.info;
    } else {
      info = files.Lstat(path);
    }
    if (!info) {
      // The file went away after the listing, or a link points nowhere; either way there is
      // nothing to run.
      if (absent(info.error())) continue;
      if (blocked(info.error())) {
        items.push_back(fsItem(info.error(), path, label));
        continue;
      }
      items.push_back(Program{.Kind = "unreadable",
                              .Value = errText(info.error()),
                              .Where = folder,
                              .Submodule = label});
      // An unexpected error is reported once for the folder and ends the loop, keeping the items
      // gathered so far.
      break;
    }
    for (Program& p : hookItem(folder, name, path, *info, !followed, label, machine)) {
      items.push_back(std::move(p));
    }
  }
  return items;
}

// Probes each known name with Stat and needs no permission to list the folder. Stat follows links,
// so hookItem is told the path is not direct.
std::vector<Program> Scanner::hooksByName(const std::string& folder, const std::string& label,
                                          bool machine) {
  std::vector<Program> items;
  for (const std::string& name : hookNames()) {
    const std::string path = base::JoinPath(folder, name);
    auto st = files.Stat(path);
    if (!st) {
      if (absent(st.error())) continue;
      if (blocked(st.error())) {
        items.push_back(fsItem(st.error(), path, label));
        continue;
      }
      items.push_back(Program{
          .Kind = "unreadable", .Value = errText(st.error()), .Where = folder, .Submodule = label});
      break;
    }
    for (Program& p : hookItem(folder, name, path, *st, false, label, machine)) {
      items.push_back(std::move(p));
    }
  }
  return items;
}

std::vector<Program> Scanner::hookItem(const std::string& folder, const std::string& name,
                                       const std::string& path, const struct stat& info,
                                       bool direct, const std::string& label, bool machine) {
  // Git skips hooks that are not executable, so these give no item. Any one of the three execute
  // bits is enough: 0644 & 0111 is 0, while 0744 & 0111 is 0100.
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return {};
  auto digest = hashFile(path, info.st_size, direct);
  Program hook{
      .Kind = "hook", .Name = name, .Where = folder, .Submodule = label, .Machine = machine};
  if (!digest) {
    if (base::Is(digest.error(), kErrOverBudget)) {
      return {Program{.Kind = "unscannable",
                      .Value = "a hook too large to read within the limit of " +
                               std::to_string(kScanBudget >> 20) + " MB for a scan",
                      .Where = path,
                      .Submodule = label}};
    }
    if (blocked(digest.error())) return {fsItem(digest.error(), path, label)};
    // The hook is still reported, with the reason in place of a hash. Sum is part of the ID, so
    // the item counts as changed once the file becomes readable.
    hook.Sum = "unreadable: " + errText(digest.error());
    return {hook};
  }
  hook.Sum = digest->hex;
  return {hook};
}

// Charges the bytes read to the shared allowance, even when the read then fails. A file whose
// known size does not fit is refused without being opened.
base::Result<ScanDigest> Scanner::hashFile(const std::string& path, int64_t size, bool direct) {
  const int64_t remain = budget - spent;
  if (size > remain) return base::Unexpected(kErrOverBudget);
  // The one extra byte reveals a file that grew after its size was taken. With a budget of 100 and
  // 90 spent, remain is 10 and the limit 11; reading 11 makes spent 101, which the check below
  // rejects. From then on remain is -1, so even an empty file is refused.
  auto d = direct ? files.hash(path, remain + 1) : files.Hash(path, remain + 1);
  if (!d) return d;
  spent += d->read;
  if (d->err) return base::Unexpected(d->err);
  if (spent > budget) return base::Unexpected(kErrOverBudget);
  return d;
}

// ---- Submodules ----

namespace {

// The submodule search of one scan.
struct SubmoduleFinder {
  ScanFS& files;
  std::vector<Program> items;
  // Git directories already in subs. The same submodule is often met both through the index and in
  // the modules folder, and this keeps it to one entry.
  std::set<std::string> seen;
  std::vector<ScanSubmodule> subs;
  // Counts entries examined across both walks, not per folder.
  int dirs = 0;
  bool over = false;

  // over alone is not enough, because the depth and submodule limits set it too without ending the
  // search. Only passing the directory limit makes every level of the recursion return.
  bool stopAll() const { return over && dirs > kMaxModuleDirs; }

  // Records a git directory once, under its canonical path. The walk passes canonical for real
  // directories, which saves resolving them again.
  void add(const std::string& gitDir, const std::string& path, const std::string& work,
           bool canonical) {
    std::string dir = gitDir;
    if (!canonical) {
      auto [c, err] = files.Canonical(gitDir);
      if (err) {
        items.push_back(fsItem(err, c, ""));
        return;
      }
      dir = c;
    }
    // Comes before the limit check so that meeting a known submodule again does not count as
    // exceeding the limit.
    if (seen.count(dir)) return;
    if (subs.size() >= static_cast<size_t>(kMaxSubmodules)) {
      over = true;
      return;
    }
    seen.insert(dir);
    subs.push_back(ScanSubmodule{dir, path, work});
  }

  // Looks for git directories below a modules folder, recognising them by their HEAD. The depth
  // limit also ends a loop of links.
  void walkModules(const std::string& folder, int depth) {
    auto dir = files.OpenDir(folder);
    if (!dir) {
      if (blocked(dir.error())) items.push_back(fsItem(dir.error(), folder, ""));
      return;
    }
    // Tested only after the folder opened, so a missing "modules" folder just past the depth limit
    // does not mark the search as incomplete.
    if (depth > kMaxModuleDepth) {
      over = true;
      return;
    }
    for (;;) {
      auto batch = (*dir)->next(kModulesBatch);
      if (!batch) {
        // The end of the folder also arrives as an error; only a blocked one becomes an item.
        if (blocked(batch.error())) items.push_back(fsItem(batch.error(), folder, ""));
        return;
      }
      if (batch->empty()) return;
      for (const ScanDirEntry& e : *batch) {
        if (!e.IsDir() && !e.IsLink() && !e.Irregular()) continue;
        if (++dirs > kMaxModuleDirs) {
          over = true;
          return;
        }
        const std::string path = base::JoinPath(folder, e.name);
        const std::string head = base::JoinPath(path, "HEAD");
        auto st = e.IsDir() ? files.StatChild(head) : files.Stat(head);
        if (st) {
          add(path, "", "", e.IsDir());
          // A submodule's own submodules sit in the modules folder inside its git directory.
          walkModules(base::JoinPath(path, "modules"), depth + 1);
        } else if (blocked(st.error())) {
          items.push_back(fsItem(st.error(), path, ""));
        } else {
          // Without a HEAD this may be one part of a longer name: a submodule named libs/zlib is
          // stored in modules/libs/zlib, so libs has to be entered.
          walkModules(path, depth + 1);
        }
        if (stopAll()) return;
      }
    }
  }
};

}  // namespace

// Reads the index first and then walks the folders. The order matters: add keeps the first entry
// for a directory, and only the index supplies the path and work folder that scanSubmodule uses.
base::Result<Scanner::SubmoduleList> Scanner::submoduleGitDirs(const std::string& folder,
                                                               const std::string& gitDir,
                                                               const std::string& commonDir,
                                                               const std::string& top) {
  SubmoduleFinder f{files};
  if (!top.empty()) {
    auto out = git(folder, {"ls-files", "--stage", "-z"});
    if (!out) return base::Unexpected(out.error());
    for (const std::string& rec : SplitNul(*out)) {
      auto tab = rec.find('\t');
      // Mode 160000 marks a gitlink, the index entry of a submodule. A record reads "160000 <hash>
      // <stage>", a tab and the path.
      if (tab == std::string::npos || !base::HasPrefix(rec.substr(0, tab), "160000 ")) continue;
      std::string path = rec.substr(tab + 1);
      std::string work = base::JoinPath(top, path);
      auto dir = files.resolveGitDir(work);
      if (dir) {
        f.add(*dir, path, work, false);
      } else if (blocked(dir.error())) {
        // Only blocked paths become items; a gitlink whose git directory cannot be found, such as
        // a submodule never checked out, adds nothing here.
        f.items.push_back(fsItem(dir.error(), work, path));
      }
    }
  }
  f.walkModules(base::JoinPath(gitDir, "modules"), 0);
  // In a linked worktree the two directories differ and each can hold submodules. Where they are
  // the same, seen drops the repeats.
  if (!f.stopAll()) f.walkModules(base::JoinPath(commonDir, "modules"), 0);
  // Problems met during the search go to the scanner's own found list, not into the returned
  // value, which holds the submodules and whether a limit was hit.
  for (Program& p : f.items) found.push_back(std::move(p));
  return SubmoduleList{std::move(f.subs), f.over};
}

// Checks type, size and remaining allowance before reading the configuration. Whatever comes of
// that, the hooks are scanned too, from the default folder if no core.hooksPath was learned. A
// missing configuration is passed over silently.
std::vector<Program> Scanner::scanSubmodule(const ScanSubmodule& sub) {
  const std::string label = sub.path.empty() ? sub.gitDir : sub.path;
  const std::string config = base::JoinPath(sub.gitDir, "config");
  std::vector<Program> items;
  std::optional<ConfigEntry> hooksPath;
  auto st = files.StatChild(config);
  if (st && !S_ISREG(st->st_mode)) {
    items.push_back(fsItem(
        base::Error::Wrap(kErrNotOrdinary.Text() + ": " + config, kErrNotOrdinary), config, label));
  } else if (st && st->st_size > kConfigLimit) {
    items.push_back(Program{.Kind = "limit",
                            .Value = "a configuration file of " + std::to_string(st->st_size) +
                                     " bytes is larger than the " + std::to_string(kConfigLimit) +
                                     " Quillmoor reads",
                            .Where = config});
  } else if (st && st->st_size > budget - spent) {
    items.push_back(
        Program{.Kind = "unscannable",
                .Value = "the submodules' configuration is more than a scan reads in all",
                .Where = config});
  } else if (st) {
    // Charged by the size from the stat and before reading, so a read that fails still uses up
    // allowance.
    spent += st->st_size;
    auto entries = readConfig(config, sub.gitDir);
    if (entries) {
      Settings s = settingsIn(*entries, label, sub.gitDir, false, false);
      for (Program& p : s.items) items.push_back(std::move(p));
      hooksPath = s.hooksPath;
    } else {
      items.push_back(
          unscannableBecause(config, "git could not read it: ", entries.error(), label));
    }
  } else if (!absent(st.error())) {
    items.push_back(fsItem(st.error(), config, label));
  }
  // The git directory also serves as the common directory. sub.work is empty for submodules found
  // only by the walk, so a relative hooks path then starts at the git directory.
  for (Program& p : hooksIn(sub.gitDir, sub.gitDir, sub.work, hooksPath, label)) {
    items.push_back(std::move(p));
  }
  // Some items above are built without a label; setting it here ties them all to this submodule,
  // and it must happen before their IDs are taken, since the ID covers this field.
  for (Program& p : items) p.Submodule = label;
  return items;
}

}  // namespace quillmoor::gitx
