/*
 * Commits a working tree only after a chain of checks, each returning its error at once: message,
 * status records, the reviewed list (reviewed commits only), conflicts, staging, the caller's
 * recheck, then git commit. A refusal before staging adds nothing to the index, while one after it
 * leaves the files staged. Commands that write the index share one retry loop that polls while
 * index.lock is in the way. Paths keep git's raw bytes for git and the disk, and take a valid
 * UTF-8 form for matching the window's list.
 */
#include "gitx/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gitx/status.h"

namespace quillmoor::gitx {

namespace {

using std::chrono::steady_clock;

constexpr auto kIndexWait = std::chrono::seconds(3);
constexpr auto kIndexStep = std::chrono::milliseconds(100);

const base::Error kMovedKind = base::NewSentinel("files moved since the list was read");

// The path a status record is listed under in the window, or none (a file
// added and deleted again is not listed).
std::optional<std::string> listedPath(const StatusRecord& r) {
  if (r.code == "AD" || r.code == "CD") return std::nullopt;
  // Renamed in the index, then deleted in the tree: a.txt moved to b.txt with b.txt gone amounts
  // to deleting a.txt, so the old name is listed.
  if (r.code == "RD" && !r.from.empty()) return r.from;
  return r.path;
}

std::string joinedPath(const std::string& dir, const std::string& rel) {
  // git rev-parse --git-path may print an absolute path, as it does in a linked worktree; joining
  // that to dir would name the wrong file.
  if (!rel.empty() && rel[0] == '/') return rel;
  return dir + "/" + rel;
}

base::Status requireMessage(const std::string& message) {
  if (base::TrimSpace(message).empty()) {
    return base::Unexpected(GitError("a commit message is required"));
  }
  return {};
}

base::Result<std::vector<StatusRecord>> readStatusRecords(const std::string& dir) {
  auto out =
      RunCapture({}, kQueryLimit, dir, {"status", "--porcelain", "--untracked-files=all", "-z"});
  if (!out) return base::Unexpected(out.error());
  return StatusRecords(*out);
}

// The lock file a failure was about: the index lock git names for dir, when
// it exists or the failure mentions it; else empty.
std::string indexLockOf(const std::string& dir, const base::Error& failure) {
  auto out = RunCapture({}, kQueryLimit, dir, {"rev-parse", "--git-path", "index.lock"});
  if (!out) return "";
  std::string lock = base::TrimSpace(*out);
  if (lock.empty()) return "";
  lock = joinedPath(dir, lock);
  // The lock may vanish between git's failure and this look, so a mention in the failure text
  // still marks it as worth another try.
  if (base::Lstat(lock) || failure.Text().find("index.lock") != std::string::npos) return lock;
  return "";
}

// Runs a command that writes the index, trying again for up to 3 s while
// another git holds the index lock.
base::Status writingIndex(const std::string& dir, const std::string& input,
                          std::vector<std::string> args, std::string* said = nullptr) {
  const auto deadline = steady_clock::now() + kIndexWait;
  for (;;) {
    Buffer out;
    // The commit's own staging runs the filters the user accepted for it.
    RunResult r = RunToEnv({.limit = kNetworkLimit,
                            .dir = dir,
                            .input = input,
                            .out = &out,
                            .args = args,
                            .accepted_programs = true});
    if (said) *said = out.String();
    if (r.ok()) return {};
    std::string lock = indexLockOf(dir, r.err);
    if (lock.empty()) return base::Unexpected(r.err);
    if (steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kIndexStep);
      continue;
    }
    // Out of time, but the lock has just gone: git's own error is returned, since the other text
    // would name a file that no longer exists.
    if (!base::Lstat(lock)) return base::Unexpected(r.err);
    return base::Unexpected(indexLockedError(lock));
  }
}

base::Status commitIndex(const std::string& dir, const std::string& message,
                         const Recheck& recheck) {
  if (recheck) {
    if (auto st = recheck(); !st) return st;
  }
  std::string said;
  auto committed = writingIndex(dir, message, {"commit", "-F", "-"}, &said);
  if (committed) return {};
  // git diff --quiet exits with 0 only when the index matches HEAD, so success here means nothing
  // is staged. With changes still staged, the commit's own failure is returned.
  auto staged = RunCapture({}, kQueryLimit, dir,
                           {"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"});
  if (staged) {
    // git add records a submodule's checked-out commit, not the edits inside it, so a tree whose
    // only changes lie there gets here with nothing staged.
    auto subs = submoduleWork(dir, {});
    if (!subs.empty()) {
      return base::Unexpected(GitError(
          "nothing here to commit: the changes are inside " + base::Join(subs, ", ") +
          ", a submodule -- a repository of its own. Commit them there first; committing here "
          "then records its new commit."));
    }
    // Staged, yet git found nothing left to commit: another commit (another
    // window's, an agent's) took the changes between the check and this one.
    // Git then prints the status on its standard output, in the user's
    // language; a hook that refused the commit after unstaging writes to
    // standard error alone (git sends a hook's output there), and speaks for
    // itself.
    if (!base::TrimSpace(said).empty()) {
      return base::Unexpected(
          GitError("nothing to commit: the changes were committed or undone meanwhile"));
    }
  }
  return committed;
}

struct MergeAttr {
  int marker_size = 7;
  bool no_markers = false;
};

std::map<std::string, MergeAttr> mergeAttrs(const std::string& dir,
                                            const std::vector<std::string>& paths) {
  std::map<std::string, MergeAttr> attrs;
  for (const auto& p : paths) attrs[p] = MergeAttr{};
  std::vector<std::string> args = {"check-attr", "-z", "conflict-marker-size", "merge", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto out = RunCapture({}, kQueryLimit, dir, std::move(args));
  if (!out) return attrs;
  auto f = SplitNul(*out);
  // The output comes in groups of three, such as wide.txt, conflict-marker-size, 10. The bound i +
  // 2 skips an incomplete last group.
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    auto it = attrs.find(f[i]);
    if (it == attrs.end()) continue;
    const std::string& attr = f[i + 1];
    const std::string& value = f[i + 2];
    if (attr == "merge") {
      // git prints unset for a path marked -merge. As with binary, the merge leaves our version in
      // the file without markers, so a search for them would prove nothing.
      it->second.no_markers = value == "binary" || value == "unset";
    } else if (attr == "conflict-marker-size") {
      int64_t n = 0;
      // Words such as unspecified fail to parse and keep the 7, as do zero, negatives and
      // 1,000,000 or more; what passes fits an int.
      if (base::ParseInt(value, &n) && n > 0 && n < 1'000'000) {
        it->second.marker_size = static_cast<int>(n);
      }
    }
  }
  return attrs;
}

}  // namespace

// Keeps the nine permission bits in place and moves the file kind and special bits to fixed high
// positions, so a file swapped for a link changes its stamp. A regular file sets no kind bit: 0644
// stays 0644.
uint32_t modeWord(unsigned m) {
  uint32_t w = m & 0777;
  if (m & S_ISUID) w |= 1u << 23;
  if (m & S_ISGID) w |= 1u << 22;
  if (m & S_ISVTX) w |= 1u << 20;
  switch (m & S_IFMT) {
    case S_IFLNK: w |= 1u << 27; break;
    case S_IFBLK: w |= 1u << 26; break;
    case S_IFCHR: w |= (1u << 26) | (1u << 21); break;
    case S_IFIFO: w |= 1u << 25; break;
    case S_IFSOCK: w |= 1u << 24; break;
    default: break;
  }
  return w;
}

std::string Stamp(const std::string& dir, const std::string& path) {
  struct stat st {};
  std::string full = joinedPath(dir, path);
  if (::lstat(full.c_str(), &st) != 0) return errno == ENOENT ? "gone" : "";
  if (S_ISDIR(st.st_mode)) return "";
  int64_t ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}:{:o}", static_cast<int64_t>(st.st_size), ns, modeWord(st.st_mode));
}

base::Error MovedError(int64_t n) {
  std::string text =
      n == 1 ? std::string("nothing was committed: 1 file changed since the list was read. The "
                           "list now shows it; check it and commit again.")
             : fmt::format("nothing was committed: {} files changed since the list was read. The "
                           "list now shows them; check it and commit again.",
                           n);
  return base::Error::Wrap(std::move(text), kMovedKind);
}

bool IsMoved(const base::Error& err) { return base::Is(err, kMovedKind); }

base::Error indexLockedError(const std::string& lock) {
  return GitError(
      "another git command is using this repository right now; try again in a moment. If nothing "
      "is running, " +
      lock + " was left behind by one that stopped part way, and deleting it lets git go on.");
}

// Unlike writingIndex this runs no command again; it only waits. When the failure names a lock
// that has already gone, the path comes back with false at once.
std::pair<std::string, bool> waitForIndex(const std::string& dir, const base::Error& failure) {
  std::string lock = indexLockOf(dir, failure);
  if (lock.empty()) return {"", false};
  const auto deadline = steady_clock::now() + kIndexWait;
  while (base::Lstat(lock)) {
    if (steady_clock::now() >= deadline) return {lock, true};
    std::this_thread::sleep_for(kIndexStep);
  }
  return {lock, false};
}

std::string jsonName(std::string_view path) {
  if (base::utf8::Valid(path)) return std::string(path);
  return base::utf8::ToValid(path);
}

// Adds up three kinds of movement: listed files whose stamp differs, listed files no longer in the
// status, and the gap between unlisted files and hidden. With a.txt listed and unchanged, hidden
// 1, and b.txt and c.txt also changed, unlisted is 2 and the result is 0 + (2 - 1) = 1.
int64_t changedSince(const std::string& dir, const std::vector<StatusRecord>& records,
                     const std::vector<std::string>& paths,
                     const std::map<std::string, std::string>& stamps, int64_t hidden) {
  std::set<std::string> reviewed(paths.begin(), paths.end());
  std::set<std::string> present;
  int64_t changed = 0, unlisted = 0;
  for (const StatusRecord& r : records) {
    auto shown = listedPath(r);
    if (!shown) continue;
    std::string name = jsonName(*shown);
    present.insert(name);
    if (reviewed.count(name)) {
      auto it = stamps.find(name);
      // An absent or empty stamp cannot be compared, so such a file is checked for presence only.
      // Stamp needs the raw name, the lookup the JSON form.
      if (it != stamps.end() && !it->second.empty() && Stamp(dir, *shown) != it->second) ++changed;
    } else {
      ++unlisted;
    }
  }
  for (const auto& p : reviewed) {
    if (!present.count(p)) ++changed;
  }
  int64_t diff = unlisted - hidden;
  // A shortfall counts as well: a left-out file that is no longer changed is also a move.
  return changed + (diff < 0 ? -diff : diff);
}

bool isBinaryFile(const std::string& path) {
  // A pipe or a device in the checkout is never read (nor waited on).
  auto fd = base::OpenRegular(path);
  if (!fd) return false;
  char buf[8000];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd->fd.get(), buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf, got).find('\0') != std::string_view::npos;
}

// Looks for runs of < or > only; a ======= line is ignored, as ordinary text uses it as an
// underline. A file that cannot be opened has no markers to find, so it gives false.
bool hasConflictMarkers(const std::string& path, int size) {
  auto fd = base::OpenRegular(path);
  if (!fd) return false;
  constexpr size_t kLine = 4096;
  std::string line;  // the first kLine bytes of the current line
  // A marker is exactly size '<' or '>' followed by a blank, the line's end
  // or the file's end.
  auto isMarker = [size](std::string_view l) {
    for (char c : {'<', '>'}) {
      size_t n = 0;
      while (n < l.size() && l[n] == c) ++n;
      // The whole run is measured first, so eight < with size 7 give n = 8 and no marker, where a
      // prefix test would accept them.
      if (n != static_cast<size_t>(size)) continue;
      if (n == l.size() || l[n] == ' ' || l[n] == '\r') return true;
    }
    return false;
  };
  char buf[65536];
  for (;;) {
    // line is kept from one read to the next, so a marker split across two buffers is still seen
    // whole.
    ssize_t n = ::read(fd->fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (isMarker(line)) return true;
        line.clear();
        continue;
      }
      if (line.size() < kLine) line.push_back(c);
    }
  }
  return !line.empty() && isMarker(line);
}

// Sorts the conflict codes by whether markers can settle them. One-sided conflicts block whatever
// the file holds; AA and UU block only while the file is binary, merged without markers or still
// has some. DD does not block: the file is gone on both sides, and git add --all records that.
base::Status unresolved(const std::string& dir, const std::vector<StatusRecord>& records) {
  struct Block {
    std::string path, why;
  };
  std::vector<Block> one_sided, others;
  std::vector<std::string> aside;
  for (const StatusRecord& r : records) {
    if (r.code == "AU" || r.code == "UA") {
      one_sided.push_back({r.path, "added on one side"});
    } else if (r.code == "UD" || r.code == "DU") {
      one_sided.push_back({r.path, "deleted on one side"});
    } else if (r.code == "AA" || r.code == "UU") {
      aside.push_back(r.path);
    }
  }
  if (!aside.empty()) {
    auto attrs = mergeAttrs(dir, aside);
    for (const auto& p : aside) {
      const MergeAttr& a = attrs[p];
      std::string full = joinedPath(dir, p);
      if (isBinaryFile(full)) {
        others.push_back({p, "binary"});
      } else if (a.no_markers) {
        others.push_back({p, "merged without markers"});
      } else if (hasConflictMarkers(full, a.marker_size)) {
        others.push_back({p, ""});
      }
    }
  }
  std::vector<Block> all = one_sided;
  all.insert(all.end(), others.begin(), others.end());
  if (all.empty()) return {};
  std::vector<std::string> named;
  bool all_markers = true;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].why.empty()) all_markers = false;
    if (i < 3) named.push_back(all[i].why.empty() ? all[i].path
                                                  : all[i].path + " (" + all[i].why + ")");
  }
  std::string names = base::Join(named, ", ");
  if (all.size() > 3) names += fmt::format(" and {} more", all.size() - 3);
  if (all_markers) {
    return base::Unexpected(GitError("still in conflict: " + names +
                                     ": resolve the <<<<<<< markers first, then commit"));
  }
  return base::Unexpected(GitError(
      "still in conflict: " + names +
      ". A conflict with no markers to edit cannot be settled from here. In a terminal, keep the "
      "side you want (git checkout --ours or --theirs, or git rm) and git add it, then commit"));
}

base::Status CommitAllGuarded(const std::string& dir, const std::string& message,
                              const Recheck& recheck) {
  if (auto st = requireMessage(message); !st) return st;
  auto records = readStatusRecords(dir);
  if (!records) return base::Unexpected(records.error());
  // Must come before git add: staging an unmerged file clears its conflict state, and leftover
  // markers would be committed as content.
  if (auto st = unresolved(dir, *records); !st) return st;
  if (auto st = writingIndex(dir, "", {"add", "--all"}); !st) return st;
  return commitIndex(dir, message, recheck);
}

// One reading of the status serves the comparison, the conflict check and the staging. Staging
// follows the records, not paths, so changed files counted in hidden are committed too.
base::Status CommitReviewedGuarded(const std::string& dir, const std::string& message,
                                   const std::vector<std::string>& paths,
                                   const std::map<std::string, std::string>& stamps,
                                   int64_t hidden, const Recheck& recheck) {
  if (auto st = requireMessage(message); !st) return st;
  auto records = readStatusRecords(dir);
  if (!records) return base::Unexpected(records.error());
  if (int64_t n = changedSince(dir, *records, paths, stamps, hidden); n > 0) {
    return base::Unexpected(MovedError(n));
  }
  if (auto st = unresolved(dir, *records); !st) return st;
  std::string input;
  for (const StatusRecord& r : *records) {
    if (r.code.size() < 2) continue;
    // The second letter is the tree's side: a blank there means already staged, and git add would
    // fail on a staged deletion, whose path matches nothing any more. The literal prefix switches
    // off wildcards, so a file named *.txt stages only itself.
    if (r.code == "??" || r.code[1] != ' ') input += ":(literal)" + r.path + '\0';
    // A rename seen in the tree needs its old path as well, or the old file's deletion would be
    // left out of the commit.
    if (r.code[1] == 'R' && !r.from.empty()) input += ":(literal)" + r.from + '\0';
  }
  if (!input.empty()) {
    auto st = writingIndex(dir, input,
                           {"add", "--all", "--pathspec-from-file=-", "--pathspec-file-nul"});
    if (!st) return st;
  }
  return commitIndex(dir, message, recheck);
}

}  // namespace quillmoor::gitx
