#include "store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/fs.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace quillmoor::store {
namespace {

constexpr int kAsideNames = 100;

// The process-wide state below is allocated once and never destroyed: the
// recents writer's task may still write while static objects are torn down.

// Remembers the state directory per configuration directory, so that the
// former folder is taken over at most once per process.
struct Resolver {
  std::mutex mu;
  bool answered = false;
  std::string config_dir;
  std::string dir;
};

Resolver& resolver() {
  static auto* p = new Resolver;
  return *p;
}

// One mutex per cleaned path, kept for the life of the process, so that all
// writers of one file share it while unrelated files never wait on each other.
class WriteLocks {
 public:
  std::mutex& For(const std::string& path) {
    std::string key = base::CleanPath(path);
    {
      std::shared_lock lock(mu_);
      auto it = locks_.find(key);
      if (it != locks_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

WriteLocks& writeLocks() {
  static auto* p = new WriteLocks;
  return *p;
}

// The kept mutex guards both the kept list and the unread set.
struct KeptState {
  std::mutex mu;
  std::vector<Kept> kept;
  std::set<std::string> unread;
};

KeptState& keptState() {
  static auto* p = new KeptState;
  return *p;
}

struct Seams {
  std::mutex mu;
  std::atomic<base::Clock*> clock{nullptr};
  StateReader reader;
  WriteFault fault;
};

Seams& seams() {
  static auto* p = new Seams;
  return *p;
}

base::Status injected(std::string_view step, const std::string& tmp) {
  WriteFault fault;
  {
    std::lock_guard lock(seams().mu);
    fault = seams().fault;
  }
  if (!fault) return base::Ok();
  return fault(step, tmp);
}

std::string adoptLegacyDir(const std::string& config_dir, const std::string& target) {
  auto st = base::Stat(target);
  if (st || !base::IsNotExist(st.error())) return target;
  std::string legacy = config_dir + "/vesko";
  if (!base::IsDir(legacy)) return target;
  base::Status moved = injected("adopt", legacy);
  if (moved) moved = base::Rename(legacy, target);
  if (moved) return target;
  // Another process may have taken the folder over first.
  if (base::IsDir(target)) return target;
  return legacy;
}

// The folder of path including its last slash, or "" when it has none.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Whether name is "<base>.tmp" followed by decimal digits: the name of an
// atomic write's temporary file of <base> (CreateTemp's pattern).
bool isTempOf(std::string_view name, std::string_view base) {
  constexpr std::string_view kTmp = ".tmp";
  if (base.empty() || name.size() <= base.size() + kTmp.size()) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), kTmp.size()) != kTmp) {
    return false;
  }
  std::string_view digits = name.substr(base.size() + kTmp.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The base name a temporary file's name was made from, or "" when name is
// not one.
std::string tempBase(std::string_view name) {
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0) return "";
  std::string base(name.substr(0, at));
  return isTempOf(name, base) ? base : "";
}

// Removes one leftover temporary file unless it is younger than min_age or a
// writer still holds its lock (the writer is alive: a killed one's lock went
// with its process). The caller holds the target's write mutex, so no writer
// of this process is between creating and locking its file.
bool removeIfStale(const std::string& tmp, std::chrono::nanoseconds min_age) {
  auto st = base::Lstat(tmp);
  if (!st || !S_ISREG(st->st_mode)) return false;
  const auto mtime = base::ModTime(*st);
  if (clock().Now() - mtime < min_age) return false;
  auto fd = base::Open(tmp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {};
  if (::fstat(fd->get(), &held) != 0 || held.st_ino != st->st_ino || held.st_dev != st->st_dev) {
    return false;  // replaced since it was looked at
  }
  return ::unlink(tmp.c_str()) == 0;
}

int removeStaleTempsLocked(const std::string& path, std::chrono::nanoseconds min_age) {
  const std::string folder = folderOf(path);
  const std::string base = base::BaseName(path);
  auto names = base::ReadDirNames(folder.empty() ? "." : folder);
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (isTempOf(name, base) && removeIfStale(folder + name, min_age)) ++removed;
  }
  return removed;
}

bool sameContent(const std::string& path, std::string_view data) {
  auto st = base::Stat(path);
  if (!st || !S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) != data.size()) {
    return false;
  }
  auto old = base::ReadFile(path);
  return old && *old == data;
}

}  // namespace

std::string Kept::Sentence() const {
  std::string_view middle;
  switch (Why) {
    case KeptDamaged:
      middle =
          " could not be used, because its file is damaged; the file has been set aside rather "
          "than saved over, and is kept as ";
      break;
    case KeptNewer:
      middle =
          " could not be used, because it was saved by a newer version of Quillmoor; the file has "
          "been set aside rather than saved over, and is kept as ";
      break;
    default:
      middle = " could not be read, so it was moved aside rather than saved over; it is kept as ";
      break;
  }
  std::string out = What;
  out += middle;
  out += Path;
  return out;
}

void makePrivate(const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return;
  if ((st->st_mode & 077) != 0) (void)base::Chmod(path, 0700);
}

base::Result<std::string> Dir() {
  auto config = base::UserConfigDir();
  if (!config) return base::Unexpected(base::Errorf("locate config dir: {}", config.error()));
  std::string dir;
  {
    Resolver& r = resolver();
    std::lock_guard lock(r.mu);
    if (!r.answered || r.config_dir != *config) {
      r.dir = adoptLegacyDir(*config, *config + "/quillmoor");
      r.config_dir = *config;
      r.answered = true;
    }
    dir = r.dir;
  }
  if (auto made = base::MkdirAll(dir, 0700); !made) {
    return base::Unexpected(base::Errorf("create config dir: {}", made.error()));
  }
  makePrivate(dir);
  return dir;
}

base::Result<std::string> SessionsDir() {
  auto dir = Dir();
  if (!dir) return dir;
  std::string sessions = *dir + "/sessions";
  if (auto made = base::MkdirAll(sessions, 0700); !made) {
    return base::Unexpected(base::Errorf("create sessions dir: {}", made.error()));
  }
  makePrivate(sessions);
  return sessions;
}

std::string normalizeRoot(std::string_view root) { return base::CleanPath(root); }

bool sameRoot(std::string_view a, std::string_view b) {
  return normalizeRoot(a) == normalizeRoot(b);
}

base::Status RenameWithRetry(const std::string& from, const std::string& to) {
  return base::Rename(from, to);
}

base::Status writeAtomic(const std::string& path, std::string_view data) {
  std::lock_guard lock(writeLocks().For(path));
  if (sameContent(path, data)) return base::Ok();

  // Temporary files of earlier writes that were killed before their rename
  // would otherwise stay for ever (for keys.json, each a copy of every key).
  (void)removeStaleTempsLocked(path, kLiveWriteBound);

  std::string folder = folderOf(path);
  auto tmp = base::CreateTemp(folder, base::BaseName(path) + ".tmp", 0600);
  if (!tmp) return base::Unexpected(tmp.error());
  // Held until the descriptor closes: it tells a live write from one whose
  // process was killed, for the clean-up above in any process.
  if (::flock(tmp->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    (void)::unlink(tmp->path.c_str());
    return base::Unexpected(base::Error::Sys("lock", tmp->path, err));
  }
  // Whatever happens from here, no temporary file is left behind; after a
  // successful rename the name is gone and the removal fails harmlessly.
  struct RemoveTmp {
    const std::string& p;
    ~RemoveTmp() { (void)::unlink(p.c_str()); }
  } remove_tmp{tmp->path};

  base::Status written = injected("write", tmp->path);
  if (written) written = base::WriteAll(tmp->fd.get(), data);
  if (!written) return written;  // the descriptor closes with tmp
  if (::fsync(tmp->fd.get()) != 0) {
    return base::Unexpected(base::Error::Sys("sync", tmp->path, errno));
  }
  // The lock belongs to the open file, which this second descriptor keeps
  // open through the rename while the first is closed to see its errors.
  base::UniqueFd lock_keeper(::fcntl(tmp->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_keeper.valid()) return base::Unexpected(base::Error::Sys("dup", tmp->path, errno));
  if (::close(tmp->fd.release()) != 0) {
    return base::Unexpected(base::Error::Sys("close", tmp->path, errno));
  }
  if (auto f = injected("rename", tmp->path); !f) return f;
  if (auto renamed = RenameWithRetry(tmp->path, path); !renamed) return renamed;
  lock_keeper.reset();
  (void)base::FsyncDir(folder.empty() ? "." : folder);
  return base::Ok();
}

base::Status WriteAtomic(const std::string& path, std::string_view data) {
  return writeAtomic(path, data);
}

int RemoveStaleTemps(const std::string& path, std::chrono::nanoseconds min_age) {
  std::lock_guard lock(writeLocks().For(path));
  return removeStaleTempsLocked(path, min_age);
}

int sweepStaleTemps(const std::string& folder) {
  auto names = base::ReadDirNames(folder);
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    const std::string base = tempBase(name);
    if (base.empty()) continue;
    const std::string tmp = base::JoinPath(folder, name);
    std::lock_guard lock(writeLocks().For(base::JoinPath(folder, base)));
    if (removeIfStale(tmp, kUnlockedTempBound)) ++removed;
  }
  return removed;
}

base::Result<std::string> readState(const std::string& path) {
  StateReader reader;
  {
    std::lock_guard lock(seams().mu);
    reader = seams().reader;
  }
  if (reader) return reader(path);
  // A pipe at a state file's name (left by a tool or a mistake) would hold
  // whoever reads it, at start the whole instance.
  return base::ReadRegularFile(path);
}

base::Result<std::string> ReadState(const std::string& path) { return readState(path); }

base::Result<std::string> asideName(const std::string& path, std::string_view suffix) {
  std::string first = path + std::string(suffix);
  for (int i = 0; i < kAsideNames; ++i) {
    std::string name = i == 0 ? first : fmt::format("{}.{}", first, i);
    auto st = base::Lstat(name);
    if (!st && base::IsNotExist(st.error())) return name;
  }
  return base::Unexpected(
      base::Error::New(fmt::format("{} copies of it are already kept beside it", kAsideNames)));
}

void noteRead(const std::string& path, const base::Error& err) {
  KeptState& k = keptState();
  std::lock_guard lock(k.mu);
  if (err && !base::IsNotExist(err)) {
    k.unread.insert(path);
  } else {
    k.unread.erase(path);
  }
}

base::Status keepUnread(const std::string& path, std::string_view what) {
  std::lock_guard write_lock(writeLocks().For(path));
  KeptState& k = keptState();
  std::lock_guard lock(k.mu);
  if (!k.unread.contains(path)) return base::Ok();
  auto refuse = [](const base::Error& cause) {
    return base::Unexpected(base::Errorf(
        "what was saved there before could not be read, and could not be moved aside either, so "
        "it has been left as it was rather than written over: {}",
        cause));
  };
  auto aside = asideName(path, ".unread");
  if (!aside) {
    if (!base::IsNotExist(aside.error())) return refuse(aside.error());
    k.unread.erase(path);
    return base::Ok();
  }
  auto renamed = RenameWithRetry(path, *aside);
  if (!renamed) {
    if (!base::IsNotExist(renamed.error())) return refuse(renamed.error());
    k.unread.erase(path);  // the file vanished in the meantime
    return base::Ok();
  }
  k.unread.erase(path);
  k.kept.push_back(Kept{std::string(what), *aside, KeptUnread});
  return base::Ok();
}

void quarantine(const std::string& path, std::string_view what, KeptWhy why) {
  std::string moved_to;
  base::Error failure;
  {
    std::lock_guard write_lock(writeLocks().For(path));
    auto aside = asideName(path, ".damaged");
    if (!aside) {
      failure = aside.error();
    } else if (auto renamed = base::Rename(path, *aside); !renamed) {
      failure = renamed.error();
    } else {
      moved_to = *aside;
    }
  }
  if (failure) {
    if (base::IsNotExist(failure)) return;
    // Left in place: it must not be written over, so it counts as unread.
    noteRead(path, failure);
    return;
  }
  KeptState& k = keptState();
  std::lock_guard lock(k.mu);
  k.kept.push_back(Kept{std::string(what), moved_to, why});
}

std::vector<Kept> TakeKept() {
  KeptState& k = keptState();
  std::lock_guard lock(k.mu);
  std::vector<Kept> out;
  out.swap(k.kept);
  return out;
}

StateReader SetStateReader(StateReader reader) {
  std::lock_guard lock(seams().mu);
  StateReader old = std::move(seams().reader);
  seams().reader = std::move(reader);
  return old;
}

void SetWriteFault(WriteFault fault) {
  std::lock_guard lock(seams().mu);
  seams().fault = std::move(fault);
}

void SetClock(base::Clock* c) { seams().clock.store(c); }

base::Clock& clock() {
  base::Clock* c = seams().clock.load();
  return c ? *c : base::RealClock();
}

void resetForTest() {
  KeptState& k = keptState();
  std::lock_guard lock(k.mu);
  k.kept.clear();
  k.unread.clear();
}

}  // namespace quillmoor::store
