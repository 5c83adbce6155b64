/*
 * Turns a release into a staged program and later swaps it for the installed one. Staging works in
 * a private folder, renames the result to "staging" and then writes pending.json, holding a
 * process lock and a file lock throughout. Load is the gate between the two halves: it accepts a
 * record only when its fields, its path and the file it names fit together. Apply goes through
 * Load, checks a copy made beside the target and swaps by rename. Sweep later clears what the swap
 * left there.
 */
#include "selfupdate/stage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/defer.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "selfupdate/source.h"
#include "store/store.h"

namespace quillmoor::selfupdate {

namespace {

constexpr std::string_view kPending = "pending.json";
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kBinaryName = "quillmoor";
// An hour and a minute; a work folder must be older than this before sweepWork removes it.
constexpr auto kWorkAge = std::chrono::seconds(3660);

// Stages are one at a time: within the process by this lock, between
// processes (a window's install and the update command) by a file lock in
// the updates folder, so staging and pending.json always describe one
// release.
std::mutex& stageLock() {
  static std::mutex mu;
  return mu;
}

// Holds an exclusive flock for as long as the object lives. The kernel drops the lock when the
// descriptor closes, even if the process dies, so the lock file itself can stay in the folder. A
// lock file that cannot be opened does not stop the stage.
class FolderLock {
 public:
  explicit FolderLock(const std::string& updates) {
    auto fd =
        base::Open(base::JoinPath(updates, ".stage.lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!fd) return;
    // A signal can interrupt the wait, which then starts again; any other error ends the loop.
    while (::flock(fd->get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    fd_ = std::move(*fd);
  }

 private:
  base::UniqueFd fd_;
};

std::string randomSuffix() { return base::RandomHex(6); }

// Looks at the path itself without following it, so a link counts as present even when its target
// is gone.
bool exists(const std::string& p) { return base::Lstat(p).has_value(); }

// One attempt from one source. Until swapStaging runs, everything is written to a folder of this
// attempt's own, so a failure before that leaves the earlier staged update and its record
// untouched.
base::Result<Pending> stageOnce(const Ctx& ctx, const Release& r, const std::string& updates) {
  auto archive = r.assetFor("linux", "amd64");
  if (!archive) return base::Unexpected(base::Error::New(std::string(kNoBuildText)));
  auto sums = std::find_if(r.Assets.begin(), r.Assets.end(),
                           [](const Asset& a) { return a.Name == "checksums.txt"; });
  if (sums == r.Assets.end()) {
    return base::Unexpected(
        base::Error::New("release has no checksums.txt to check the download against"));
  }
  // The expected digest comes before the archive: if it cannot be had, no work folder is made and
  // nothing large is downloaded.
  auto sum = r.fetchSum(ctx, sums->URL, archive->Name);
  if (!sum) return base::Unexpected(sum.error());
  if (auto st = base::MkdirAll(updates, 0755); !st) return base::Unexpected(st.error());
  sweepWork(updates);
  std::string work = base::JoinPath(updates, "staging.new-" + randomSuffix());
  // Plain mkdir fails on a name that exists, so the folder is sure to be new and to belong to this
  // attempt.
  if (::mkdir(work.c_str(), 0755) != 0)
    return base::Unexpected(base::Error::Sys("mkdir", work, errno));
  // Runs on every way out. After a successful swap the folder has been renamed away, so nothing is
  // left under this name to remove.
  base::Defer removeWork([&] { (void)base::RemoveAll(work); });
  // The name comes from the release and becomes part of a path, so a slash or ".." could lead out
  // of the work folder.
  if (archive->Name.find('/') != std::string::npos || archive->Name == "." ||
      archive->Name == "..") {
    return base::Unexpected(mismatchError("the release's archive has no plain file name"));
  }
  std::string archivePath = base::JoinPath(work, archive->Name);
  if (auto st = download(ctx, archive->URL, archivePath, *sum, archive->Size); !st) {
    return base::Unexpected(st.error());
  }
  std::string bin = base::JoinPath(work, kBinaryName);
  if (auto st = unpack(archivePath, bin, std::string(kBinaryName)); !st)
    return base::Unexpected(st.error());
  (void)base::Remove(archivePath);
  // This is the digest of the unpacked program, not of the archive. It goes into the record, and
  // replace compares its copy with it.
  auto digest = fileSHA256(bin);
  if (!digest) return base::Unexpected(digest.error());
  std::string staging = base::JoinPath(updates, kStaging);
  if (auto st = swapStaging(updates, work, staging); !st) return base::Unexpected(st.error());
  Pending p;
  p.Version = r.Version;
  p.Notes = r.Notes;
  p.URL = r.URL;
  // Names the place after the swap, not the work folder. Load refuses any other path.
  p.Binary = base::JoinPath(staging, kBinaryName);
  p.Staged = base::Time::FromSysUTC(std::chrono::system_clock::now());
  p.SHA256 = *digest;
  // The earlier update is already gone by now. If the new record cannot be written, both parts are
  // dropped, so that an old pending.json never describes the new program.
  if (auto st = save(updates, p); !st) {
    Discard(updates);
    return base::Unexpected(st.error());
  }
  return p;
}

base::Result<Pending> stageLocked(const Ctx& ctx, const Release& r, const std::string& updates,
                                  bool chosen) {
  std::lock_guard lock(stageLock());
  // The lock file lives in this folder, so the folder has to exist before FolderLock opens it.
  if (auto st = base::MkdirAll(updates, 0755); !st) return base::Unexpected(st.error());
  FolderLock folder(updates);
  auto p = stageOnce(ctx, r, updates);
  // The mirror gets one try, and none when the caller has given up or the release has no build for
  // this platform. If it fails too, its error is the one returned; the first is only logged.
  if (!p && r.Mirror && !ctx.Ended() && p.error().Text() != kNoBuildText) {
    std::string phrase = "could not download " + r.Version + " from " + siteHost();
    if (suspicious(p.error())) {
      logLine(fmt::format("quillmoor: warning: {}: {}; using GitHub instead", phrase, p.error()));
    } else {
      logLine(fmt::format("quillmoor: {}: {}; using GitHub instead", phrase, p.error()));
    }
    p = stageOnce(ctx, *r.Mirror, updates);
  }
  if (!p) return p;
  // stageOnce has already saved the record without the mark, so it is saved again. If that fails
  // the whole stage is dropped, rather than left behind as an update nobody chose.
  if (chosen) {
    p->Chosen = true;
    if (auto st = save(updates, *p); !st) {
      Discard(updates);
      return base::Unexpected(st.error());
    }
  }
  return p;
}

base::Status renameRetry(const std::string& from, const std::string& to) {
  return store::RenameWithRetry(from, to);
}

}  // namespace

// Reads in blocks of 64 KiB, so memory use does not grow with the file. The result is hex, 64
// characters for the 32 bytes, which is the length Load insists on.
base::Result<std::string> fileSHA256(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Unexpected(fd.error());
  base::Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::Sys("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.Hex();
}

base::Result<std::string> Dir(const std::string& state_dir) {
  std::string d = base::JoinPath(state_dir, "updates");
  if (auto st = base::MkdirAll(d, 0755); !st) return base::Unexpected(st.error());
  return d;
}

base::Result<Pending> Stage(const Ctx& ctx, const Release& r, const std::string& updates) {
  return stageLocked(ctx, r, updates, false);
}

base::Result<Pending> StageChosen(const Ctx& ctx, const Release& r, const std::string& updates) {
  return stageLocked(ctx, r, updates, true);
}

// Does its best and reports nothing. The prefixes do not match "staging" itself, so the update in
// waiting is never swept.
void sweepWork(const std::string& updates) {
  auto names = base::ReadDirNames(updates);
  if (!names) return;
  auto now = std::chrono::system_clock::now();
  for (const std::string& n : *names) {
    if (!base::HasPrefix(n, "staging.new") && !base::HasPrefix(n, "staging.old-")) continue;
    std::string p = base::JoinPath(updates, n);
    auto st = base::Lstat(p);
    // A plain file or a link with such a name is left alone.
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (now - base::ModTime(*st) > kWorkAge) (void)base::RemoveAll(p);
  }
}

// A rename cannot replace a folder that has files in it, so the old "staging" moves into a fresh
// "staging.old-" folder, the work folder takes its name, and the old one is deleted last. If the
// second rename fails, the first is reversed.
base::Status swapStaging(const std::string& updates, const std::string& work,
                         const std::string& staging) {
  if (!exists(staging)) return renameRetry(work, staging);
  // The holding folder is new, so sweepWork counts its age from this swap and not from when the
  // update inside was staged.
  std::string old = base::JoinPath(updates, "staging.old-" + randomSuffix());
  if (::mkdir(old.c_str(), 0755) != 0) {
    return base::Unexpected(base::Errorf("move the update staged before aside: {}",
                                         base::Error::Sys("mkdir", old, errno)));
  }
  std::string inside = base::JoinPath(old, kStaging);
  if (auto st = renameRetry(staging, inside); !st) {
    (void)base::RemoveAll(old);
    return base::Unexpected(base::Errorf("move the update staged before aside: {}", st.error()));
  }
  if (auto st = renameRetry(work, staging); !st) {
    if (auto back = renameRetry(inside, staging); back) {
      (void)base::RemoveAll(old);
      return base::Unexpected(base::Errorf("put the download in place: {}", st.error()));
    } else {
      // The holding folder is kept here, since it has the only copy of the earlier update.
      return base::Unexpected(
          base::Errorf("put the download in place: {}; the update staged before could not be put "
                       "back either: {}",
                       st.error(), back.error().Text()));
    }
  }
  (void)base::RemoveAll(old);
  return {};
}

// Empty optional fields and a false "chosen" are left out; Load reads their absence as the
// default.
base::Status save(const std::string& updates, const Pending& p) {
  base::Json o = base::Json::object();
  o["version"] = p.Version;
  o["binary"] = p.Binary;
  if (!p.Chat.empty()) o["chat"] = p.Chat;
  if (!p.Notes.empty()) o["notes"] = p.Notes;
  if (!p.URL.empty()) o["url"] = p.URL;
  o["staged"] = base::FormatRFC3339(p.Staged.UTC());
  if (p.Chosen) o["chosen"] = true;
  o["sha256"] = p.SHA256;
  base::MarshalOptions mo;
  mo.trailing_newline = true;
  return store::WriteAtomic(base::JoinPath(updates, kPending), base::Marshal(o, mo));
}

// Any defect means no update. Nothing is deleted here, so a refused record stays on disk until
// Discard or the next stage.
std::optional<Pending> Load(const std::string& updates) {
  auto text = base::ReadFile(base::JoinPath(updates, kPending));
  if (!text) return std::nullopt;
  auto j = base::Parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Pending p;
  std::string staged;
  if (!base::GetString(*j, "version", p.Version) || !base::GetString(*j, "binary", p.Binary) ||
      !base::GetString(*j, "chat", p.Chat) || !base::GetString(*j, "notes", p.Notes) ||
      !base::GetString(*j, "url", p.URL) || !base::GetString(*j, "staged", staged) ||
      !base::GetBool(*j, "chosen", p.Chosen) || !base::GetString(*j, "sha256", p.SHA256)) {
    return std::nullopt;
  }
  // A staging time that cannot be parsed does not void the record; Staged keeps its default.
  if (!staged.empty()) {
    if (auto t = base::ParseRFC3339(staged)) p.Staged = *t;
  }
  if (p.Version.empty() || p.Binary.empty() || !exists(p.Binary)) return std::nullopt;
  // Only what a stage put in the staging folder is ever put in place.
  if (p.Binary != base::JoinPath(base::JoinPath(updates, kStaging), kBinaryName))
    return std::nullopt;
  if (!p.Chat.empty() && !exists(p.Chat)) return std::nullopt;
  // A record without the digest it was staged with cannot be checked again.
  if (p.SHA256.size() != 64) return std::nullopt;
  return p;
}

// The record goes first: if this is cut short, a staging folder without a record is no update to
// Load, and the next swap moves it aside.
void Discard(const std::string& updates) {
  (void)base::Remove(base::JoinPath(updates, kPending));
  (void)base::RemoveAll(base::JoinPath(updates, kStaging));
}

// Leaves either a complete, synced, executable copy or none: until done is set, each failure after
// the target is opened unlinks it.
base::Status copyFile(const std::string& from, const std::string& to) {
  auto in = base::Open(from, O_RDONLY | O_CLOEXEC);
  if (!in) return base::Unexpected(in.error());
  auto out = base::Open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (!out) return base::Unexpected(out.error());
  bool done = false;
  base::Defer removeIt([&] {
    if (!done) ::unlink(to.c_str());
  });
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::Sys("read", from, errno));
    if (n == 0) break;
    if (auto st = base::WriteAll(out->get(), std::string_view(buf.data(), static_cast<size_t>(n)));
        !st) {
      return st;
    }
  }
  // The bytes must reach the disk before the caller renames the file into place; otherwise a power
  // cut could leave a truncated program under the final name.
  if (::fsync(out->get()) != 0) return base::Unexpected(base::Error::Sys("sync", to, errno));
  // Closed by hand because close can report a late write error; release keeps the descriptor from
  // being closed twice.
  if (::close(out->release()) != 0) return base::Unexpected(base::Error::Sys("close", to, errno));
  // The mode given to open is cut by the umask and ignored for a file that already existed, so it
  // is set again.
  if (auto st = base::Chmod(to, 0755); !st) return st;
  done = true;
  return {};
}

// For "quillmoor" the steps are: copy to "quillmoor.new", check the copy, rename "quillmoor" to
// "quillmoor.old", rename the copy to "quillmoor". The copy sits in the target's own folder so
// that the last step is a plain rename, and renaming works while the old program runs. An empty
// sha256 skips the check. On success the caller gets a function that reverses the swap.
base::Result<std::function<base::Status()>> replace(const std::string& file,
                                                    const std::string& target,
                                                    const std::string& sha256) {
  const std::string fresh = target + ".new";
  if (auto st = copyFile(file, fresh); !st) {
    return base::Unexpected(
        base::Errorf("write the new version beside the old one: {}", st.error()));
  }
  // What goes in place is the copy: it is the one checked.
  if (!sha256.empty()) {
    auto got = fileSHA256(fresh);
    // A copy that cannot be read back counts as a mismatch too.
    if (!got || *got != sha256) {
      (void)base::Remove(fresh);
      return base::Unexpected(
          mismatchError("the staged update no longer matches the checksum it was staged with, so "
                        "it was not put in place"));
    }
  }
  if (!exists(target)) {
    if (auto st = renameRetry(fresh, target); !st) {
      (void)base::Remove(fresh);
      return base::Unexpected(base::Errorf("put the new version in place: {}", st.error()));
    }
    return std::function<base::Status()>([target] { return base::Remove(target); });
  }
  std::string aside = target + ".old";
  // A missing ".old" is fine. One that cannot be removed makes the name a timed one, whose ".old-"
  // prefix Sweep looks for.
  if (auto st = base::Remove(aside); !st && !base::IsNotExist(st.error())) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    aside = target + ".old-" + std::to_string(ns);
  }
  if (auto st = renameRetry(target, aside); !st) {
    (void)base::Remove(fresh);
    return base::Unexpected(base::Errorf("move the running version aside: {}", st.error()));
  }
  // Between the rename above and this one there is no program at target, so a failure here first
  // tries to put the old one back.
  if (auto st = renameRetry(fresh, target); !st) {
    if (auto back = renameRetry(aside, target); back) {
      (void)base::Remove(fresh);
      return base::Unexpected(base::Errorf("put the new version in place: {}", st.error()));
    }
    return base::Unexpected(base::Errorf(
        "put the new version in place: {}; the previous version could not be put back either and "
        "is now {}. Rename it to {} to run quillmoor again",
        st.error(), aside, target));
  }
  // Captures the paths by value, since it may run after the arguments are gone.
  return std::function<base::Status()>([target, aside]() -> base::Status {
    (void)base::Remove(target);
    return renameRetry(aside, target);
  });
}

// Links are resolved first, so the file behind a link is replaced and the link stays. A failure
// other than a mismatch keeps the staged update for another try.
base::Status Apply(const std::string& updates, const std::string& exe) {
  auto p = Load(updates);
  if (!p) return base::Unexpected(base::Error::New("no update has been staged"));
  auto target = base::RealPath(exe);
  if (!target) return base::Unexpected(target.error());
  auto undo = replace(p->Binary, *target, p->SHA256);
  if (!undo) {
    // One that was changed after it was staged is not kept to be tried again.
    if (base::Is(undo.error(), kErrMismatch)) Discard(updates);
    return base::Unexpected(undo.error());
  }
  Discard(updates);
  return {};
}

// Resolves links as Apply does, so it looks in the folder where the leftovers really are. Failed
// removals are ignored.
void Sweep(const std::string& exe) {
  if (exe.empty()) return;
  std::string path = exe;
  if (auto real = base::RealPath(exe)) path = *real;
  (void)base::Remove(path + ".old");
  (void)base::Remove(path + ".new");
  std::string prefix = base::BaseName(path) + ".old-";
  auto names = base::ReadDirNames(base::DirName(path));
  if (!names) return;
  for (const std::string& n : *names) {
    if (base::HasPrefix(n, prefix)) (void)base::Remove(base::JoinPath(base::DirName(path), n));
  }
}

base::Status EnsureChatTwin(const std::string&) { return {}; }

}  // namespace quillmoor::selfupdate
