/*
 * Decides whether a folder may be served as a root, and answers with the reason for refusal or an
 * empty string when no rule objects. The checks run from cheap to costly: the path's own names,
 * its shape as a home, then comparison with real homes, the secret folders in them, settings
 * folders and system folders. Comparisons use both resolved names and file identity, so a link or
 * another spelling of a folder is judged as the folder itself. What is known about the user comes
 * in through GuardEnv, so the rules can be run against made-up surroundings.
 */
#include "artifacts/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "artifacts/root.h"
#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "secretname/secretname.h"

namespace quillmoor::artifacts {

namespace {

// Entries looked at per home, not in total: each home starts with the full amount.
constexpr long kWalkBudget = 200'000;
constexpr int64_t kPasswdMax = 1'048'576;

// Paths relative to a home. Only the folder itself is refused by this list: Documents is,
// Documents/demo is not.
constexpr std::array<std::string_view, 14> kSettingsNames = {".config",
                                                             ".local",
                                                             ".local/share",
                                                             ".cache",
                                                             "Library",
                                                             "Library/Application Support",
                                                             "Library/Preferences",
                                                             "AppData",
                                                             "AppData/Roaming",
                                                             "AppData/Local",
                                                             "AppData/LocalLow",
                                                             "Documents",
                                                             "Desktop",
                                                             "Downloads"};

// These are refused with everything inside them, unlike kSharedFolders, where only the folder
// itself is.
constexpr std::array<std::string_view, 31> kSystemFolders = {"/etc",
                                                             "/proc",
                                                             "/sys",
                                                             "/dev",
                                                             "/root",
                                                             "/boot",
                                                             "/private/etc",
                                                             "/System",
                                                             "/Library",
                                                             "/run/secrets",
                                                             "/bin",
                                                             "/sbin",
                                                             "/lib",
                                                             "/lib32",
                                                             "/lib64",
                                                             "/usr/bin",
                                                             "/usr/sbin",
                                                             "/usr/lib",
                                                             "/usr/lib64",
                                                             "/usr/libexec",
                                                             "/usr/share",
                                                             "/var/lib",
                                                             "/var/log",
                                                             "/var/run",
                                                             "/var/spool",
                                                             "/var/cache",
                                                             "/var/mail",
                                                             "/var/db",
                                                             "/private/var/db",
                                                             "/private/var/log",
                                                             "/Applications"};

constexpr std::array<std::string_view, 6> kSystemVars = {
    "SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData"};

// Common parents of ordinary projects: /srv is refused, while /srv/site passes this list.
constexpr std::array<std::string_view, 16> kSharedFolders = {
    "/var", "/usr",     "/usr/local",   "/tmp",         "/run",     "/opt",  "/srv",   "/media",
    "/mnt", "/private", "/private/var", "/private/tmp", "/var/tmp", "/home", "/Users", "/Volumes"};

constexpr std::array<std::string_view, 7> kSettingsVars = {
    "APPDATA",       "LOCALAPPDATA",   "PROGRAMDATA",   "XDG_CONFIG_HOME",
    "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// An unset variable, an empty one and a missing lookup function all read as "", so callers test
// only for empty.
std::string env(const GuardEnv& g, std::string_view name) {
  std::string v;
  if (g.lookup && g.lookup(name, &v)) return v;
  return "";
}

// Only a leading slash counts, so a value such as C:\Users is not absolute here.
bool absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string lower(std::string_view s) { return base::utf8::ToLower(s); }

// Splits at both kinds of slash and drops empty parts: "/home//u/" gives "home" and "u".
std::vector<std::string> names(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Takes the half-open range from..to; to must not be past the end of v.
std::string join(const std::vector<std::string>& v, size_t from, size_t to,
                 std::string_view sep = "/") {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

// A path that cannot be resolved keeps its cleaned spelling, so the callers' comparisons still
// have something to work with.
std::string canonOr(std::string_view p) {
  std::string c = base::CleanPath(p);
  auto r = base::RealPath(c);
  return r ? *r : c;
}

// Resolves the longest leading part that can be resolved and puts the rest back behind it. If
// /link leads to /data and "new" does not exist, /link/new/x becomes /data/new/x. The climb ends
// at the folder that is its own parent.
std::string canonNear(std::string_view p) {
  std::string c = base::CleanPath(p);
  std::string head = c, tail;
  for (;;) {
    if (auto r = base::RealPath(head)) return tail.empty() ? *r : base::JoinPath(*r, tail);
    std::string parent = base::DirName(head);
    if (parent == head) return c;
    std::string last = base::BaseName(head);
    tail = tail.empty() ? last : last + "/" + tail;
    head = parent;
  }
}

// Device and inode together identify a file whatever name led to it; an inode number alone can
// repeat on another device.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The second test catches one folder under two resolved names, such as a bind mount or another
// letter case on a disk that ignores case.
bool same(std::string_view a, std::string_view b) {
  if (canonOr(a) == canonOr(b)) return true;
  auto sa = base::Stat(std::string(a));
  auto sb = base::Stat(std::string(b));
  return sa && sb && sameFile(*sa, *sb);
}

// b is a or lies inside it.
bool sameOrUnder(std::string_view a, std::string_view b) {
  auto sa = base::Stat(std::string(a));
  std::string ca = canonOr(a), cb = canonOr(b);
  // Without a file to identify, names are the only evidence left.
  if (!sa) return ca == cb || !under(ca, cb).empty();
  if (same(a, b) || !under(ca, cb).empty()) return true;
  // Climbs from b to the top and compares each folder with a by identity. This finds a parent that
  // the name test misses because it is spelled differently. Folders that do not exist are stepped
  // over.
  std::string p = base::CleanPath(b);
  for (;;) {
    if (auto sp = base::Stat(p); sp && sameFile(*sa, *sp)) return true;
    std::string parent = base::DirName(p);
    if (parent == p) return false;
    p = parent;
  }
}

// Any failure gives "", which homes() then drops because it is not absolute.
std::string passwdHome(const GuardEnv& g) {
  if (g.passwd.empty() || g.uid < 0) return "";
  auto f = base::OpenRegular(g.passwd);
  if (!f) return "";
  std::string buf(static_cast<size_t>(kPasswdMax), '\0');
  ssize_t n =
      base::ReadAt(f->fd.get(), buf.data(), buf.size(), 0, base::Deadline(std::chrono::seconds(5)));
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return parsePasswd(buf, g.uid);
}

// Gathers every hint of where the user's home is and keeps those that hold up on disk: absolute,
// an existing folder and, except for the profile, owned by g.uid. More than one may remain, and
// the rules are applied to each of them.
std::vector<std::string> homes(const GuardEnv& g) {
  struct Candidate {
    std::string path;
    bool profile = false;
  };
  std::vector<Candidate> c;
  c.push_back({env(g, "HOME")});
  c.push_back({env(g, "USERPROFILE")});
  std::string drive = env(g, "HOMEDRIVE"), hpath = env(g, "HOMEPATH");
  if (!drive.empty() && !hpath.empty()) c.push_back({base::JoinPath(drive, hpath)});
  for (const char* v : {"APPDATA", "LOCALAPPDATA"}) {
    std::string val = env(g, v);
    if (val.empty()) continue;
    // Steps from the settings folder to the home: /x/u/AppData/Roaming has the parent AppData,
    // whose own parent /x/u is the candidate. Another layout gives no candidate.
    std::string parent = base::DirName(base::CleanPath(val));
    if (lower(base::BaseName(parent)) == "appdata") c.push_back({base::DirName(parent)});
  }
  c.push_back({passwdHome(g)});
  if (g.profile) c.push_back({g.profile(), true});
  std::vector<std::string> out;
  for (const auto& cand : c) {
    if (!absolute(cand.path)) continue;
    auto st = base::Stat(cand.path);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // A variable can name a folder of someone else, so ownership has to confirm it. A negative uid
    // means there is no owner to compare with.
    if (!cand.profile && g.uid >= 0 && st->st_uid != static_cast<uid_t>(g.uid)) continue;
    std::string clean = base::CleanPath(cand.path);
    bool dup = false;
    // Compares spellings only. Two names for one home both stay, which costs a second walk but
    // changes no answer.
    for (const auto& h : out) dup = dup || h == clean;
    if (!dup) out.push_back(clean);
  }
  return out;
}

// Lower-case names the user may go by. homeShape needs them for homes on mounted drives, where it
// accepts a matching name in place of a matching folder.
std::vector<std::string> userNames(const GuardEnv& g, const std::vector<std::string>& hs) {
  std::vector<std::string> out;
  auto lastName = [](std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    size_t i = s.find_last_of("/\\");
    return lower(i == std::string::npos ? s : s.substr(i + 1));
  };
  for (const auto& h : hs) {
    if (auto n = lastName(h); !n.empty()) out.push_back(n);
  }
  if (auto n = lastName(env(g, "USERPROFILE")); !n.empty()) out.push_back(n);
  for (const char* v : {"USER", "LOGNAME", "USERNAME"}) {
    std::string val = env(g, v);
    // A value with a slash in it is a path and not a user name.
    if (!val.empty() && val.find_first_of("/\\") == std::string::npos) out.push_back(lower(val));
  }
  return out;
}

// The last name is judged by one rule and the folders above it by another. Pairs are tested from
// every name but the last, which keeps i + 1 in range and still covers a pair that ends the path.
std::string namedAsSecret(const std::vector<std::string>& n) {
  for (size_t i = 0; i < n.size(); ++i) {
    bool last = i + 1 == n.size();
    if (last ? secretname::Folder(n[i]) : secretname::StrictFolder(n[i])) {
      return "a folder that is itself named as a secret (" + n[i] + ")";
    }
    if (!last && secretname::FolderPair(n[i], n[i + 1])) {
      return "a folder that keeps secrets (" + n[i] + "/" + n[i + 1] + ")";
    }
  }
  return "";
}

// Counts characters and not bytes, so one non-ASCII letter counts as one.
bool oneChar(std::string_view s) { return base::utf8::RuneCount(s) == 1; }

// Judges the part of a path below the home by names alone, so it works for folders that do not
// exist. It takes a copy because a leading cloud folder is cut off: "OneDrive - Work/Documents" is
// then judged as "Documents".
std::string restForbidden(std::vector<std::string> rest) {
  if (!rest.empty() && lower(rest[0]).starts_with("onedrive")) {
    if (rest.size() == 1) return "a cloud folder that holds the user's folders";
    rest.erase(rest.begin());
  }
  // Each leading part is looked up, so a root deep inside a secret folder is refused as well. For
  // a/b/c/d/e the lookups are a, a/b, a/b/c and a/b/c/d.
  for (size_t k = 1; k <= std::min<size_t>(4, rest.size()); ++k) {
    std::string prefix = join(rest, 0, k);
    if (secretname::homeLookup(lower(prefix), true, false)) {
      return "a folder that keeps secrets (" + prefix + ")";
    }
  }
  // The whole remainder has to match here, so folders inside a settings folder are not caught by
  // this test.
  std::string whole = lower(join(rest, 0, rest.size()));
  for (auto name : kSettingsNames) {
    if (whole == lower(name)) {
      return "a folder that holds every program's settings (" + std::string(name) + ")";
    }
  }
  return "";
}

// Rule 4; *shaped says whether the path had a home's shape at all.
std::string homeShape(const std::vector<std::string>& n, const std::vector<std::string>& hs,
                      const std::vector<std::string>& users) {
  std::vector<std::string> lc;
  for (const auto& s : n) lc.push_back(lower(s));
  if (lc.size() == 1 && (lc[0] == "home" || lc[0] == "users" || lc[0] == "mnt")) {
    return "a folder that holds homes or drives";
  }
  if (lc.size() == 2 && lc[0] == "mnt" && oneChar(lc[1])) return "a mounted drive";
  if (lc.size() == 3 && lc[0] == "mnt" && oneChar(lc[1]) && lc[2] == "users") {
    return "a folder that holds homes";
  }
  // How many leading names make up the home: 2 for /home/u/site, 4 for /mnt/c/Users/u/site. Paths
  // without such a shape leave with "" and are left to the later rules.
  size_t homeN = 0;
  if (lc.size() >= 2 && (lc[0] == "home" || lc[0] == "users")) {
    homeN = 2;
  } else if (lc.size() >= 4 && lc[0] == "mnt" && oneChar(lc[1]) && lc[2] == "users") {
    homeN = 4;
  } else {
    return "";
  }
  // Built from the names as given and not from the lower-case copies, since the result is looked
  // up on disk, where case may matter.
  std::string home = "/" + join(n, 0, homeN);
  bool mine = false;
  for (const auto& h : hs) mine = mine || same(home, h);
  // Only the form on a mounted drive may be claimed by user name; a folder under /home or /Users
  // must be one of the homes found.
  if (!mine && homeN == 4) {
    for (const auto& u : users) mine = mine || u == lc[3];
  }
  if (!mine) return "another user's home directory, or one this process does not know as its own";
  if (n.size() == homeN) return "the home directory itself";
  return restForbidden(std::vector<std::string>(n.begin() + static_cast<long>(homeN), n.end()));
}

// Looks up the names from home down to root without changing their case, unlike restForbidden. An
// empty remainder means root is not inside home, so there is nothing to judge.
std::string secretByName(const std::string& home, const std::string& root) {
  std::string rest = under(home, root);
  if (rest.empty()) return "";
  auto parts = names(rest);
  for (size_t k = 1; k <= std::min<size_t>(4, parts.size()); ++k) {
    std::string prefix = join(parts, 0, k);
    if (secretname::homeLookup(prefix, false, false)) {
      return "a folder that keeps secrets (" + prefix + ")";
    }
  }
  return "";
}

// Tells whether an entry leads back to its own folder or one above it. Following a link such as
// ~/a/up to ~ would make the walk go round until its budget ran out. A real directory cannot lead
// upwards, so it is ruled out first.
bool linksUp(const std::string& folder, const std::string& entry) {
  auto lst = base::Lstat(entry);
  if (!lst) return false;
  if (S_ISDIR(lst->st_mode)) return false;
  auto real = base::RealPath(entry);
  if (!real) return false;
  std::string p = canonNear(folder);
  for (;;) {
    if (*real == p) return true;
    std::string parent = base::DirName(p);
    if (parent == p) return false;
    p = parent;
  }
}

// Searches a home for secret folders that are, or contain, the root on disk. It finds what names
// cannot show: if a secret folder in the home is a link to /data/k, then the root /data/k is
// refused. It goes down only into entries that the lookup, asked with its last flag set, says are
// worth it.
std::string walkHome(const std::string& home, const std::string& rel, const std::string& root,
                     long* budget) {
  std::string folder = rel.empty() ? home : home + "/" + rel;
  auto list = base::ReadDirNames(folder);
  if (!list) return "";
  for (const auto& name : *list) {
    // All levels of the walk draw on one budget. Running out refuses the root, because a search
    // that was cut short has not shown that the root is clear.
    if (--*budget < 0) return "a home folder with too many entries to look through for secrets";
    std::string entryRel = rel.empty() ? name : rel + "/" + name;
    std::string full = folder + "/" + name;
    if (secretname::homeLookup(entryRel, false, false) && sameOrUnder(full, root)) {
      return "a folder that keeps secrets (" + entryRel + ")";
    }
    auto lst = base::Lstat(full);
    bool regular = lst && S_ISREG(lst->st_mode);
    // Links count as not regular, so a linked folder is entered too, unless linksUp finds that it
    // leads back.
    if (!regular && secretname::homeLookup(entryRel, false, true) && !linksUp(folder, full)) {
      if (auto v = walkHome(home, entryRel, root, budget); !v.empty()) return v;
    }
  }
  return "";
}

// Tries the names first, resolved and then as spelled, because either form may show a secret
// folder that the other hides. The walk over the disk comes last as the costly step. The budget is
// a copy, so one home's walk does not use up the next one's.
std::string secretUnderHome(const std::string& home, const std::string& root, long budget) {
  if (auto v = secretByName(canonNear(home), canonNear(root)); !v.empty()) return v;
  if (auto v = secretByName(base::CleanPath(home), base::CleanPath(root)); !v.empty()) return v;
  return walkHome(home, "", root, &budget);
}

}  // namespace

// Finds the home in the sixth field of the line whose third field is the uid: with 1000,
// "u:x:1000:1000::/home/u:/bin/sh" gives /home/u. The uid is compared as text, so "01000" does not
// match. A matching line with no home is passed over and the search goes on.
std::string parsePasswd(std::string_view text, int uid) {
  std::string want = std::to_string(uid);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    std::vector<std::string_view> f;
    size_t s = 0;
    for (;;) {
      size_t c = line.find(':', s);
      f.push_back(line.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    if (f.size() > 5 && f[2] == want && !f[5].empty()) return base::TrimSpace(f[5]);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

GuardEnv osGuardEnv() {
  GuardEnv g;
  g.lookup = [](std::string_view name, std::string* value) {
    return base::LookupEnv(std::string(name).c_str(), value);
  };
  g.uid = static_cast<int>(::getuid());
  g.passwd = "/etc/passwd";
  // An empty profile is not absolute, so homes() drops it.
  g.profile = [] { return std::string(); };
  return g;
}

std::string forbiddenRoot(const std::string& root, const GuardEnv& env) {
  return forbiddenRootWithBudget(root, env, kWalkBudget);
}

std::string forbiddenRootWithBudget(const std::string& root_in, const GuardEnv& g, long budget) {
  std::string root = base::CleanPath(root_in);
  // Only a top folder is its own parent.
  if (base::DirName(root) == root) return "a filesystem or drive root";
  auto hs = homes(g);
  // The rules below compare against homes; with none to compare they would find nothing, so the
  // root is refused.
  if (hs.empty()) return "no home directory could be found, so a root cannot be judged";
  auto n = names(root);
  if (auto v = namedAsSecret(n); !v.empty()) return v;
  if (auto v = homeShape(n, hs, userNames(g, hs)); !v.empty()) return v;
  for (const auto& h : hs) {
    // The root comes first here, which asks whether the home lies inside it: with the home
    // /data/u, the root /data is refused.
    if (sameOrUnder(root, h)) return "the home directory or a folder above it";
  }
  for (const auto& h : hs) {
    if (auto v = secretUnderHome(h, root, budget); !v.empty()) return v;
    for (auto name : kSettingsNames) {
      // Compares on disk, so a settings folder reached through a link or another name is found
      // where homeShape saw only the spelling.
      if (same(h + "/" + std::string(name), root)) {
        return "a folder that holds every program's settings (" + std::string(name) + ")";
      }
    }
  }
  for (auto var : kSettingsVars) {
    std::string v = env(g, var);
    if (absolute(v) && same(v, root)) return "a folder that holds every program's settings";
  }
  std::vector<std::string> system(kSystemFolders.begin(), kSystemFolders.end());
  for (auto var : kSystemVars) {
    std::string v = env(g, var);
    // Values that are empty or not absolute are left out, so they are not compared with the root
    // as if they were relative paths.
    if (absolute(v)) system.push_back(v);
  }
  for (const auto& s : system) {
    // The system folder comes first, so the root is refused when it lies anywhere inside it.
    if (sameOrUnder(s, root)) return "a system folder";
  }
  for (auto s : kSharedFolders) {
    if (same(root, s)) return "a system folder";
  }
  return "";
}

}  // namespace quillmoor::artifacts
