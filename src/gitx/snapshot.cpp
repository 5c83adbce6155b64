// Snapshots of checkouts for the conflict radar: the scratch folder, its
// environment, and the copy of a checkout's work into a commit there.
#include "gitx/snapshot.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace quillmoor::gitx {

// Snapshot returns these bare or at the head of a longer message, as in "in the middle of an
// operation: a merge".
const base::Error kErrNoScratch = base::NewSentinel("no scratch directory to work in");
const base::Error kErrMidOperation = base::NewSentinel("in the middle of an operation");
const base::Error kErrTooMany = base::NewSentinel("too many changed files to compare");
const base::Error kErrWorkTooLarge =
    base::NewSentinel("the changed files are too large to compare");
const base::Error kErrShallow = base::NewSentinel(
    "a shallow clone cannot say whether its history is shared with the base");

namespace {

// In bytes: 25 MiB for one file and 100 MiB for all the changed files together. kMaxChanged is
// applied to paths and to folders separately.
constexpr int64_t kFileLimit = int64_t{25} << 20;
constexpr int64_t kTotalLimit = int64_t{100} << 20;
constexpr size_t kMaxChanged = 1000;
// NewScratch names folders with this prefix and sweepScratch deletes folders by it, so both must
// use the same one, and it must not match anything else in the temporary folder.
constexpr const char* kScratchPrefix = "quillmoor-radar-";

std::string tempFolder() {
  std::string t = base::Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// A plain run: no extra environment.
base::Result<std::string> plainRun(const Ctx& ctx, const std::string& dir,
                                   std::vector<std::string> args) {
  return RunCapture(ctx, kQueryLimit, dir, std::move(args));
}

// Git may answer with a path relative to the folder it ran in: ".git" asked in /w/a becomes
// /w/a/.git, while an absolute answer is only cleaned.
std::string absoluteIn(const std::string& dir, const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  return base::CleanPath(base::JoinPath(dir, path));
}

// The real index file of the checkout at dir, asked plainly: with the
// scratch environment git would name the scratch copy GIT_INDEX_FILE points at.
base::Result<std::string> realIndex(const Ctx& ctx, const std::string& dir) {
  auto r = plainRun(ctx, dir, {"rev-parse", "--git-path", "index"});
  if (!r) return r;
  return absoluteIn(dir, base::TrimSpace(*r));
}

bool transientOpenError(const base::Error& e) { return base::Is(e, base::kErrPermission); }

// Only a permission error is tried again, once and after 50 ms. Any other failure, such as an
// index that was not read whole, goes back at once and Snapshot falls back to read-tree.
base::Status copyIndexRetrying(const std::string& from, const std::string& to) {
  base::Status s = copyIndex(from, to);
  if (s || !transientOpenError(s.error())) return s;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return copyIndex(from, to);
}

// unmerged means something only when copied is true; the default value says that no usable copy
// was made.
struct Seeded {
  bool copied = false;
  bool unmerged = false;
};

// Copies the real index to the scratch, then has git list unmerged entries from the copy. That
// listing also shows that git can read it: if it fails, the answer is the same as for a failed
// copy, and the caller starts over from HEAD.
Seeded seedIndex(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& env,
                 const std::string& index) {
  auto real = realIndex(ctx, dir);
  if (!real) return {};
  if (!copyIndexRetrying(*real, index)) return {};
  Buffer out;
  RunResult r = RunToEnv({.ctx = ctx,
                          .dir = dir,
                          .extra_env = env,
                          .out = &out,
                          .args = {"ls-files", "--unmerged", "-z"}});
  if (!r.ok()) return {};
  return {true, !out.String().empty()};
}

// Needed when the real index could not be copied: an index built from HEAD lacks submodules the
// user has staged but not committed, and these must not be taken for stray nested repositories.
// Failure gives an empty set, not an error.
std::set<std::string> realGitlinks(const Ctx& ctx, const std::string& dir,
                                   const std::vector<std::string>& env) {
  auto real = realIndex(ctx, dir);
  if (!real) return {};
  std::vector<std::string> e = env;
  // env already names the scratch index, so this relies on the later of two entries for one
  // variable winning.
  e.push_back("GIT_INDEX_FILE=" + *real);
  Buffer out;
  RunResult r =
      RunToEnv({.ctx = ctx, .dir = dir, .extra_env = e, .out = &out, .args = {"ls-files", "-s", "-z"}});
  if (!r.ok()) return {};
  std::set<std::string> links;
  // An entry is the mode, the object id and the stage, then a tab and the path. One starting with
  // "160000 " and ending in a tab and "libs/a" is a gitlink and yields "libs/a".
  for (const std::string& entry : SplitNul(out.String())) {
    auto sp = entry.find(' ');
    auto tab = entry.find('\t');
    if (sp == std::string::npos || tab == std::string::npos) continue;
    if (entry.substr(0, sp) == "160000") links.insert(entry.substr(tab + 1));
  }
  return links;
}

// Lists tracked files that changed or are gone, and untracked files that are not ignored. A nested
// repository appears as its folder name with a trailing slash, which reposIn and checkSize look
// for. Both also skip empty elements, so splitting on NUL needs no cleaning up.
base::Result<std::vector<std::string>> listWork(const Ctx& ctx, const std::string& dir,
                                                const std::vector<std::string>& env) {
  Buffer out;
  RunResult r = RunToEnv({.ctx = ctx,
                          .dir = dir,
                          .extra_env = env,
                          .out = &out,
                          .args = {"ls-files", "--modified", "--others", "--exclude-standard", "-z"}});
  if (!r.ok()) return base::Unexpected(r.err);
  return base::Split(out.String(), std::string_view("\0", 1));
}

// A failed git add with its warnings left out of the message.
base::Error withoutWarnings(const RunResult& r) {
  if (r.err_text.empty()) return r.err;
  std::vector<std::string> kept;
  for (const std::string& l : base::Split(r.err_text, "\n")) {
    std::string t = base::TrimSpace(l);
    if (t.empty() || base::HasPrefix(t, "warning:")) continue;
    kept.push_back(l);
  }
  if (kept.empty()) return r.err;
  return base::Error::Wrap("git add: " + FirstLines(WithoutHints(base::Join(kept, "\n")), 5),
                           r.err.Cause());
}

// Stages everything, leaving out the nested repositories in repos. The pathspecs go through
// standard input, separated by NUL, so neither their number nor odd characters in a name matter;
// "literal" keeps a name such as a[1] from being read as a pattern.
RunResult stage(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& env,
                const std::vector<std::string>& repos) {
  if (repos.empty()) {
    return RunToEnv({.ctx = ctx, .dir = dir, .extra_env = env, .args = {"add", "-A"}});
  }
  // The length is given because a string built from the bare literal would end before the NUL that
  // closes the first pathspec.
  std::string in(".\0", 2);
  for (const std::string& r : repos) {
    in += ":(exclude,literal)" + r;
    in.push_back('\0');
  }
  return RunToEnv({.ctx = ctx,
                   .dir = dir,
                   .extra_env = env,
                   .input = std::move(in),
                   .args = {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"}});
}

// Removes gitlinks that git add recorded for nested repositories which
// appeared too late to be left out.
base::Status dropLateRepos(const Ctx& ctx, const std::string& dir,
                           const std::vector<std::string>& env,
                           const std::set<std::string>& gitlinks) {
  Buffer out;
  // Compares the scratch index with HEAD and keeps only added entries, so a submodule already
  // committed in HEAD is never a candidate for removal.
  RunResult r = RunToEnv(
      {.ctx = ctx,
       .dir = dir,
       .extra_env = env,
       .out = &out,
       .args = {"diff-index", "--cached", "--raw", "-z", "--no-renames", "--diff-filter=A", "HEAD"}});
  if (!r.ok()) return base::Unexpected(r.err);
  std::vector<std::string> late;
  std::vector<std::string> el = SplitNul(out.String());
  // With -z a header and its path are separate elements. In a header such as ":000000 160000 ..."
  // the second field is the new mode. The extra step over the path keeps a file whose name starts
  // with a colon from being read as a header.
  for (size_t i = 0; i + 1 < el.size(); ++i) {
    if (!base::HasPrefix(el[i], ":")) continue;
    std::vector<std::string> f = base::Fields(el[i]);
    const std::string& path = el[i + 1];
    if (f.size() >= 2 && f[1] == "160000" && !gitlinks.count(path)) late.push_back(path);
    ++i;
  }
  if (late.empty()) return base::Ok();
  // gitlinks is empty when the index was copied, so a submodule the user staged also ends up in
  // late. The real index decides: what is a gitlink there stays, and only those that git add
  // itself introduced are removed.
  auto real = realIndex(ctx, dir);
  if (!real) return base::Unexpected(real.error());
  std::vector<std::string> e = env;
  e.push_back("GIT_INDEX_FILE=" + *real);
  std::vector<std::string> args = {"ls-files", "-s", "-z", "--"};
  for (const std::string& p : late) args.push_back(":(literal)" + p);
  Buffer listed;
  RunResult lr =
      RunToEnv({.ctx = ctx, .dir = dir, .extra_env = e, .out = &listed, .args = std::move(args)});
  if (!lr.ok()) return base::Unexpected(lr.err);
  std::set<std::string> real_links;
  for (const std::string& entry : SplitNul(listed.String())) {
    auto sp = entry.find(' ');
    auto tab = entry.find('\t');
    if (sp == std::string::npos || tab == std::string::npos) continue;
    if (entry.substr(0, sp) == "160000") real_links.insert(entry.substr(tab + 1));
  }
  std::string in;
  for (const std::string& p : late) {
    if (real_links.count(p)) continue;
    in += p;
    in.push_back('\0');
  }
  if (in.empty()) return base::Ok();
  // The nested repository is still on disk, and --force-remove drops the entry from the scratch
  // index all the same. The working tree is not touched.
  RunResult ur = RunToEnv({.ctx = ctx,
                           .dir = dir,
                           .extra_env = env,
                           .input = std::move(in),
                           .args = {"update-index", "--force-remove", "-z", "--stdin"}});
  if (!ur.ok()) return base::Unexpected(ur.err);
  return base::Ok();
}

// Sizes are checked before anything is staged, so no large file is written to the scratch first.
// Then the work is staged without nested repositories, and gitlinks that slipped in are dropped
// again.
base::Status addAll(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& env,
                    const std::set<std::string>& gitlinks) {
  auto listed = listWork(ctx, dir, env);
  if (!listed) return base::Unexpected(listed.error());
  if (auto s = checkSize(dir, *listed, kFileLimit, kTotalLimit); !s) return s;
  std::vector<std::string> repos = reposIn(*listed, gitlinks);
  RunResult r = stage(ctx, dir, env, repos);
  if (r.ok()) return dropLateRepos(ctx, dir, env, gitlinks);
  // A nested repository created between the listing and git add can make the add fail. The work is
  // listed again, and a second try is made only if a new one has turned up: {a} becoming {a, b}
  // counts, {a, b} becoming {a} does not. Otherwise the first error stands.
  if (!ctx.Done()) {
    auto again = listWork(ctx, dir, env);
    if (again) {
      std::vector<std::string> now = reposIn(*again, gitlinks);
      std::set<std::string> before(repos.begin(), repos.end());
      bool appeared = false;
      for (const std::string& x : now) appeared = appeared || !before.count(x);
      if (appeared) {
        RunResult r2 = stage(ctx, dir, env, now);
        if (r2.ok()) return dropLateRepos(ctx, dir, env, gitlinks);
        return base::Unexpected(withoutWarnings(r2));
      }
    }
  }
  return base::Unexpected(withoutWarnings(r));
}

base::Result<Changed> changedPaths(const Ctx& ctx, const std::string& dir,
                                   const std::vector<std::string>& env, const std::string& from,
                                   const std::string& to) {
  // --find-renames yields the two-path entries parseChanged takes folders from. --no-ext-diff and
  // --no-textconv keep programs named in the user's configuration from being run.
  auto out = RunEnvOut(ctx, dir, env,
                       {"diff", "--raw", "-z", "--no-abbrev", "--find-renames", "--no-ext-diff",
                        "--no-textconv", from, to});
  if (!out) return base::Unexpected(out.error());
  return parseChanged(*out);
}

}  // namespace

// ---- The scratch ----

std::string fnv64Hex(std::string_view s) {
  // This is 64-bit FNV-1a: xor first, then multiply, with the overflow wrapping as unsigned
  // arithmetic does. The bytes are taken as unsigned char, since a negative char would be
  // sign-extended and change the result for non-ASCII paths. The hex is not padded to 16 digits.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:x}", h);
}

std::vector<std::string> scratchEnv(const std::string& obj) {
  // New objects go to obj instead of the user's repository. The pathspec variables are set to 0
  // because an inherited GIT_LITERAL_PATHSPECS=1 would make git read the exclusions stage sends as
  // plain file names. Messages stay untranslated because withoutWarnings looks for "warning:".
  std::vector<std::string> env = {
      "GIT_OBJECT_DIRECTORY=" + obj,
      "GIT_AUTHOR_NAME=Quillmoor",
      std::string("GIT_AUTHOR_EMAIL=") + kRadarEmail,
      "GIT_COMMITTER_NAME=Quillmoor",
      std::string("GIT_COMMITTER_EMAIL=") + kRadarEmail,
      "GIT_NO_LAZY_FETCH=1",
      "GIT_LITERAL_PATHSPECS=0",
      "GIT_GLOB_PATHSPECS=0",
      "GIT_NOGLOB_PATHSPECS=0",
      "GIT_ICASE_PATHSPECS=0",
      "LANGUAGE=C",
      "LC_MESSAGES=C",
      "GIT_TERMINAL_PROMPT=0",
  };
  // Settings already passed through the environment are kept, and three are added after them. With
  // a count of 2 the new keys get numbers 2, 3 and 4 and the count becomes 5. A missing,
  // unreadable or negative count is taken as 0.
  int64_t n = 0;
  std::string count;
  if (!base::LookupEnv("GIT_CONFIG_COUNT", &count) || !base::ParseInt(count, &n) || n < 0) n = 0;
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n + 3));
  const std::pair<const char*, const char*> settings[] = {
      {"commit.gpgsign", "false"}, {"core.splitIndex", "false"}, {"core.longpaths", "true"}};
  for (int64_t i = 0; i < 3; ++i) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", n + i, settings[i].first));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n + i, settings[i].second));
  }
  return env;
}

// Makes a private folder with an object store that borrows from the repository through
// info/alternates: git reads the existing objects there and writes new ones here. git_dir must be
// the folder that itself holds objects, which a linked worktree's own git directory does not.
base::Result<std::shared_ptr<Scratch>> NewScratch(const std::string& git_dir) {
  std::string tmpl = base::JoinPath(tempFolder(), std::string(kScratchPrefix) + "XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Unexpected(base::Error::Sys("make the radar's scratch folder", tmpl, errno));
  }
  std::string root(buf.data());
  std::string obj = base::JoinPath(root, "obj");
  // From here on the folder exists, so each failure has to remove it before returning.
  auto fail = [&](base::Error e) -> base::Result<std::shared_ptr<Scratch>> {
    (void)base::RemoveAll(root);
    return base::Unexpected(std::move(e));
  };
  if (auto s = base::MkdirAll(base::JoinPath(obj, "info"), 0700); !s) return fail(s.error());
  if (auto s = base::WriteFile(base::JoinPath(obj, "info/alternates"),
                               base::JoinPath(git_dir, "objects") + "\n", 0600);
      !s) {
    return fail(s.error());
  }
  std::shared_ptr<Scratch> sc(new Scratch());
  sc->root_ = root;
  sc->env_ = scratchEnv(obj);
  return sc;
}

// The folder is not removed here. Close does that, and SweepScratch takes old ones that were never
// closed.
Scratch::~Scratch() = default;

// The flag is set before the removal, so a Snapshot that starts meanwhile is refused with
// kErrNoScratch instead of working in a vanishing folder. Snapshot checks it only at its start, so
// one already under way should end before this is called.
base::Status Scratch::Close() {
  closed_.store(true);
  return base::RemoveAll(root_);
}

bool Scratch::usable() const { return !closed_.load() && !root_.empty(); }

// One index file for each checkout, so checkouts sharing a scratch do not overwrite each other's.
// The name comes from dir as spelled: the same folder written another way gets another file.
std::string Scratch::index(const std::string& dir) const {
  return base::JoinPath(root_, "idx-" + fnv64Hex(dir));
}

// For commands that read or write the index. Without GIT_INDEX_FILE, git add would change the
// user's own index.
std::vector<std::string> Scratch::envFor(const std::string& dir) const {
  std::vector<std::string> e = env_;
  e.push_back("GIT_INDEX_FILE=" + index(dir));
  return e;
}

// Removes scratch folders last modified more than age ago: with an age of one hour at 12:00, those
// from before 11:00. Nothing marks a folder as still in use, so age must be longer than a scratch
// can live. Failures are passed over, and the folder is left for a later sweep.
void sweepScratch(const std::string& tmp, std::chrono::nanoseconds age) {
  auto names = base::ReadDirNames(tmp);
  if (!names) return;
  auto cutoff = std::chrono::system_clock::now() - age;
  for (const std::string& n : *names) {
    if (!base::HasPrefix(n, kScratchPrefix)) continue;
    std::string path = base::JoinPath(tmp, n);
    auto st = base::Stat(path);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto mtime = base::ModTime(*st);
    if (mtime < cutoff) (void)base::RemoveAll(path);
  }
}

void SweepScratch(std::chrono::nanoseconds age) { sweepScratch(tempFolder(), age); }

// ---- The steps ----

std::string midOperation(const std::string& git_dir) {
  static const std::pair<const char*, const char*> kOps[] = {
      {"MERGE_HEAD", "a merge"},          {"CHERRY_PICK_HEAD", "a cherry-pick"},
      {"REVERT_HEAD", "a revert"},        {"rebase-merge", "a rebase"},
      {"rebase-apply", "a rebase or am"}, {"BISECT_LOG", "a bisect"},
  };
  for (const auto& [entry, name] : kOps) {
    if (base::Lstat(base::JoinPath(git_dir, entry))) return name;
  }
  return "";
}

// Accepts an index whose trailer is the SHA-1 or SHA-256 of all before it. The least sizes are the
// 12-byte header plus the trailer: 12 + 20 = 32 and 12 + 32 = 44. The hash kind is not known here,
// so both are tried.
bool indexIsWhole(std::string_view d) {
  if (d.size() < 32 || d.substr(0, 4) != "DIRC") return false;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  auto allZero = [](std::string_view s) {
    for (char c : s) {
      if (c != 0) return false;
    }
    return true;
  };
  // Large enough for either digest; after SHA1 only the first 20 bytes are set and compared.
  unsigned char sum[SHA256_DIGEST_LENGTH];
  std::string_view body20 = d.substr(0, d.size() - 20);
  SHA1(u(body20), body20.size(), sum);
  if (std::string_view(reinterpret_cast<char*>(sum), 20) == d.substr(d.size() - 20)) return true;
  if (d.size() >= 44) {
    std::string_view body32 = d.substr(0, d.size() - 32);
    SHA256(u(body32), body32.size(), sum);
    if (std::string_view(reinterpret_cast<char*>(sum), 32) == d.substr(d.size() - 32)) return true;
  }
  // Git writes zeros for the trailer when index.skipHash is set. Such an index has no checksum to
  // compare, so only its signature and length are checked.
  if (allZero(d.substr(d.size() - 20))) return true;
  return d.size() >= 44 && allZero(d.substr(d.size() - 32));
}

base::Status copyIndex(const std::string& from, const std::string& to) {
  auto fd = base::Open(from, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Unexpected(fd.error());
  struct stat st;
  // Size and times are taken from the open descriptor, not from the path. Git replaces the index
  // by renaming a new file over it, and a second look at the path could describe a different file
  // from the one being read.
  if (::fstat(fd->get(), &st) != 0) return base::Unexpected(base::Error::Sys("stat", from, errno));
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked for, so it is repeated until the size is reached. If the
  // file ends early, the data is cut to what came, and indexIsWhole then judges it.
  while (got < data.size()) {
    ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::Sys("read", from, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (!indexIsWhole(data)) return base::Unexpected(base::Error::New("the index was not read whole"));
  if (auto s = base::WriteFile(to, data, 0600); !s) return s;
  // Git compares file times with the index's own time to find entries that may have changed just
  // after they were recorded. With a newer time on the copy, such a change could pass as unchanged
  // and be missing from the snapshot.
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    return base::Unexpected(base::Error::Sys("set the times of", to, errno));
  }
  return base::Ok();
}

// A file exactly at a limit passes. One of 30 MiB is over 25 MiB and is reported as "30 MB"; the
// division drops fractions. The first breach ends the check.
base::Status checkSize(const std::string& dir, const std::vector<std::string>& paths,
                       int64_t file_limit, int64_t total_limit) {
  int64_t total = 0;
  for (const std::string& p : paths) {
    if (p.empty() || p.back() == '/') continue;
    auto st = base::Lstat(base::JoinPath(dir, p));
    // Deleted files are in the listing too and have no size, and a symbolic link is stored as its
    // short target, so neither counts.
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (st->st_size > file_limit) {
      return base::Unexpected(
          base::Errorf("{}: {} is {} MB", kErrWorkTooLarge, p, st->st_size / 1048576));
    }
    total += st->st_size;
    if (total > total_limit) {
      return base::Unexpected(
          base::Errorf("{}: more than {} MB in all", kErrWorkTooLarge, total_limit / 1048576));
    }
  }
  return base::Ok();
}

// Picks nested repositories by their trailing slash and returns them without it: "libs/a/" gives
// "libs/a", unless gitlinks has that name, in which case git add should record it as a submodule.
std::vector<std::string> reposIn(const std::vector<std::string>& listed,
                                 const std::set<std::string>& gitlinks) {
  std::vector<std::string> out;
  for (const std::string& p : listed) {
    if (p.empty() || p.back() != '/') continue;
    std::string name = p.substr(0, p.size() - 1);
    if (!gitlinks.count(name)) out.push_back(name);
  }
  return out;
}

// Collects each changed path once, in order of appearance, both names of a rename included. The
// folders a file was moved out of are gathered as well.
base::Result<Changed> parseChanged(std::string_view raw) {
  Changed c;
  std::set<std::string> seen_paths, seen_dirs;
  std::vector<std::string> el = base::Split(raw, std::string_view("\0", 1));
  for (size_t i = 0; i < el.size(); ++i) {
    if (!base::HasPrefix(el[i], ":")) continue;
    std::vector<std::string> f = base::Fields(el[i]);
    if (f.size() < 5) continue;
    // The fifth field is the status, with a score for renames: "R087" starts with R, so two paths
    // follow. Other kinds have one path.
    char status = f[4].empty() ? ' ' : f[4][0];
    size_t want = (status == 'R' || status == 'C') ? 2 : 1;
    std::vector<std::string> names;
    while (names.size() < want && i + 1 < el.size()) names.push_back(el[++i]);
    for (const std::string& p : names) {
      if (seen_paths.insert(p).second) c.paths.push_back(p);
    }
    // Moving a/b/x to c/x adds the folders "a/b" and "a", since either may have moved as a whole.
    // A rename within one folder adds none.
    if (names.size() == 2 && base::DirName(names[0]) != base::DirName(names[1])) {
      for (std::string d = base::DirName(names[0]); d != "." && d != "/" && !d.empty();
           d = base::DirName(d)) {
        if (seen_dirs.insert(d).second) c.dirs.push_back(d);
      }
    }
    // Checked after each entry, so a huge list is given up on early. 1000 paths pass, and 1001 do
    // not.
    if (c.paths.size() > kMaxChanged || c.dirs.size() > kMaxChanged) {
      return base::Unexpected(kErrTooMany);
    }
  }
  return c;
}

// ---- The snapshot ----

base::Result<Snap> Snapshot(const Ctx& ctx, const std::string& dir, const Scratch& scratch,
                            const std::string& base, bool with_work) {
  if (!scratch.usable()) return base::Unexpected(kErrNoScratch);
  // The answer when there is nothing to compare: no changes, or, with Unrelated set, no history
  // shared with base.
  Snap blank;
  blank.Blank = true;
  auto rp = plainRun(ctx, dir, {"rev-parse", "--git-dir", "HEAD"});
  if (!rp) return base::Unexpected(rp.error());
  std::string answer = base::TrimSpace(*rp);
  std::vector<std::string> lines = base::Split(answer, "\n");
  // One line for the git directory and one for HEAD are expected. Any other number, as from a
  // folder name with a line break in it, is refused rather than split wrongly.
  if (lines.size() != 2) {
    return base::Unexpected(base::Error::New("git rev-parse said " + base::Quote(answer)));
  }
  std::string git_dir = absoluteIn(dir, lines[0]);
  const std::string head = lines[1];
  if (std::string op = midOperation(git_dir); !op.empty()) {
    return base::Unexpected(base::Errorf("{}: {}", kErrMidOperation, op));
  }
  // With an empty base the comparison starts at HEAD, so only uncommitted work can show up.
  std::string merge_base = head;
  if (!base.empty()) {
    auto mb = plainRun(ctx, dir, {"merge-base", head, base});
    if (!mb) {
      // Exit status 1 means git found no common ancestor; other failures are real errors. In a
      // shallow clone the shared commit may simply lie beyond the cut, so unrelated is claimed
      // only for a full history.
      if (ExitStatus(mb.error()) != 1) return base::Unexpected(mb.error());
      auto shallow = plainRun(ctx, dir, {"rev-parse", "--is-shallow-repository"});
      if (!shallow) return base::Unexpected(shallow.error());
      if (base::TrimSpace(*shallow) == "true") return base::Unexpected(kErrShallow);
      blank.Unrelated = true;
      return blank;
    }
    merge_base = base::TrimSpace(*mb);
  }
  std::string commit;
  std::vector<std::string> env;
  // Without the work HEAD itself is compared, so no index is needed and no commit is made.
  if (!with_work) {
    if (merge_base == head) return blank;
    commit = head;
    env = scratch.Env();
  } else {
    env = scratch.envFor(dir);
    const std::string index = scratch.index(dir);
    Seeded seeded = seedIndex(ctx, dir, env, index);
    if (seeded.unmerged) {
      return base::Unexpected(base::Errorf("{}: unmerged files", kErrMidOperation));
    }
    // Stays empty when the index was copied, because the copy already holds the user's staged
    // submodules.
    std::set<std::string> gitlinks;
    if (!seeded.copied) {
      (void)base::Remove(index);
      // An index built from HEAD lacks the marks for files that a sparse checkout leaves out, so
      // git add -A would record them all as deleted. Failing is better than such a snapshot.
      auto sparse = plainRun(ctx, dir, {"config", "--bool", "--get", "core.sparseCheckout"});
      if (sparse && base::TrimSpace(*sparse) == "true") {
        return base::Unexpected(
            base::Error::New("the index of a sparse checkout could not be copied"));
      }
      RunResult rt = RunToEnv({.ctx = ctx, .dir = dir, .extra_env = env, .args = {"read-tree", "HEAD"}});
      if (!rt.ok()) return base::Unexpected(rt.err);
      gitlinks = realGitlinks(ctx, dir, env);
    }
    if (auto s = addAll(ctx, dir, env, gitlinks); !s) return base::Unexpected(s.error());
    auto tree = RunEnvOut(ctx, dir, env, {"write-tree"});
    if (!tree) return base::Unexpected(tree.error());
    // A snapshot is no commit of the user's: it is never signed, which
    // would start the signing program commit.gpgSign names.
    auto made = RunEnvOut(ctx, dir, env,
                          {"commit-tree", "--no-gpg-sign", *tree, "-p", head, "-m", "snapshot"});
    if (!made) return base::Unexpected(made.error());
    commit = *made;
  }
  // Run with the scratch environment because a commit made above exists only in the scratch's
  // object folder.
  auto tree = RunEnvOut(ctx, dir, env, {"rev-parse", "--verify", "--quiet", commit + "^{tree}"});
  if (!tree) return base::Unexpected(tree.error());
  auto changed = changedPaths(ctx, dir, env, merge_base, commit);
  if (!changed) return base::Unexpected(changed.error());
  // Reached by a clean checkout, and also when later commits undo earlier ones, so that nothing
  // differs from the merge base.
  if (changed->paths.empty()) return blank;
  // With the work included, Commit and any new objects last only as long as the scratch, and git
  // finds them only with its environment.
  return Snap{.Commit = commit,
              .Tree = *tree,
              .Head = head,
              .Dirs = std::move(changed->dirs),
              .Paths = std::move(changed->paths)};
}

}  // namespace quillmoor::gitx
