#include "tasks/board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/fs.h"
#include "store/store.h"
#include "tasks/file_form.h"
#include "tasks/rules.h"
#include "tasks/text.h"

namespace quillmoor::tasks {

namespace {

// How long an operation waits for another process to finish its turn with
// the board before giving up. The wait starts again whenever the board
// changes: a board others keep writing is busy, not stuck, and polling for
// the lock is not fair to the waiter, so a burst of writers could otherwise
// outlast it.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// What changes when the board is written: it is replaced by a rename.
std::tuple<ino_t, int64_t, int64_t> boardStamp(const std::string& board) {
  auto st = base::Lstat(board);
  if (!st) return {0, 0, 0};
  return {st->st_ino, st->st_mtim.tv_sec * 1'000'000'000 + st->st_mtim.tv_nsec, st->st_size};
}

// Holds an exclusive lock on the board's folder; released when destroyed. The
// folder itself is locked (flock takes a directory's descriptor), so the
// board's folder holds the board file and nothing else: a lock file beside it
// would be one more file in every checkout that has a board.
class FileLock {
 public:
  static base::Result<FileLock> Take(const std::string& board) {
    const std::string path = base::DirName(board);
    auto fd = base::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return base::Unexpected(base::Errorf("lock the task board: {}", fd.error()));
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto seen = boardStamp(board);
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return base::Unexpected(
            base::Errorf("lock the task board: {}", base::Error::Sys("flock", path, errno)));
      }
      auto now = std::chrono::steady_clock::now();
      if (auto stamp = boardStamp(board); stamp != seen) {
        seen = stamp;
        deadline = now + kLockWait;
      }
      if (now >= deadline) {
        return fail(fmt::format(
            "the task board {} is held by another program for more than {}; try again shortly",
            board, base::FormatDuration(kLockWait)));
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    return FileLock(std::move(*fd));
  }

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing the descriptor releases the lock
};

// A board folder this process may read but not write into (someone else's
// checkout, a read-only mount) can still be listed without the lock: only
// writers, and the setting aside of a damaged file, need it.
bool readOnly(const base::Error& err) {
  int e = err.Errno();
  return e == EACCES || e == EPERM || e == EROFS;
}

int64_t unixNanos(const base::Time& t) { return t.unix_sec * 1'000'000'000 + t.nsec; }

// Go's standard log prefix: "2006/01/02 15:04:05 ".
void stderrLog(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix + line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  (void)base::WriteAll(STDERR_FILENO, out);
}

// Whether path is root or lies under it (both resolved).
bool within(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root == "/" ? root : root + "/");
}

}  // namespace

std::unique_ptr<Board> Open(const std::string& dir) {
  return std::make_unique<Board>(MainCheckout(dir));
}

// ---- The board ----

const base::Error& Board::nothingToWrite() {
  static const base::Error err = base::NewSentinel("nothing to write");
  return err;
}

Board::Board(std::string root)
    : root_(std::move(root)),
      path_(base::JoinPath(root_, kBoardPath)),
      clock_(&base::RealClock()),
      logf_(stderrLog),
      exclude_(EnsureExcluded) {}

void Board::SetClock(base::Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock != nullptr ? clock : &base::RealClock();
}

void Board::SetLogf(LogFunc logf) {
  std::lock_guard lock(mu_);
  logf_ = std::move(logf);
}

void Board::SetExclude(ExcludeFunc exclude) {
  std::lock_guard lock(mu_);
  exclude_ = std::move(exclude);
}

base::Time Board::now() const { return base::Time::FromSys(clock_->Now()); }

void Board::logf(const std::string& line) { pendingLogs_.push_back(line); }

// Runs one operation under the board's lock, then hands what it logged to
// the log function once the lock is released.
base::Status Board::locked(const std::function<base::Status()>& op) {
  std::vector<std::string> lines;
  LogFunc log;
  base::Status result;
  {
    std::lock_guard lock(mu_);
    result = op();
    lines.swap(pendingLogs_);
    log = logf_;
  }
  if (log) {
    for (const auto& line : lines) log(line);
  }
  return result;
}

std::string Board::Stamp() const {
  auto st = base::Stat(path_);
  if (!st) return "none";
  int64_t ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
  return fmt::format("{}@{}", static_cast<int64_t>(st->st_size), ns);
}

// A checkout's content is not to be trusted with where the board goes: a
// .quillmoor, team folder or board file that is a link leading out of the
// project is refused rather than read or written through.
base::Status Board::checkInside() const {
  auto realRoot = base::RealPath(root_);
  if (!realRoot) return base::Ok();  // nothing there to lead anywhere
  std::string path = root_;
  for (std::string_view part : {".quillmoor", "team", "tasks.json"}) {
    path = base::JoinPath(path, part);
    auto st = base::Lstat(path);
    if (!st) return base::Ok();
    if (!S_ISLNK(st->st_mode)) continue;
    auto target = base::RealPath(path);
    if (!target || !within(*target, *realRoot)) {
      return fail(fmt::format(
          "{} is a link that leads out of the project, and the task board is kept inside the "
          "project; remove the link",
          path));
    }
  }
  return base::Ok();
}

base::Result<Board::Loaded> Board::load() {
  loads_.fetch_add(1);
  Loaded out;
  auto bytes = store::ReadState(path_);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return out;
    return base::Unexpected(base::Errorf("read the task board: {}", bytes.error()));
  }
  auto decoded = decodeBoard(*bytes);
  if (!decoded) {
    std::string aside = fmt::format("{}.corrupt-{}", path_, unixNanos(now()));
    if (auto moved = base::Rename(path_, aside); !moved) {
      return base::Unexpected(
          base::Errorf("the task board file is damaged ({}) and could not be moved aside: {}",
                       decoded.error().Text(), moved.error()));
    }
    logf(fmt::format(
        "quillmoor: the task board file {} could not be read ({}); it was moved to {} and the "
        "board starts empty",
        path_, decoded.error().Text(), aside));
    return out;
  }
  if (decoded->Version > 1) {
    return fail(fmt::format(
        "the task board at {} was written by a newer Quillmoor (format {}, this one reads {})",
        path_, decoded->Version, 1));
  }
  out.existed = true;
  out.file.Version = 1;
  int64_t highest = 0;
  std::set<std::string> seen;
  for (auto& t : decoded->Tasks) {
    int64_t n = idNumber(t.ID);
    if (n <= 0 || !seen.insert(t.ID).second) continue;
    highest = std::max(highest, n);
    out.file.Tasks.push_back(std::move(t));
  }
  int64_t next = decoded->Next;
  if (highest < std::numeric_limits<int64_t>::max()) next = std::max(next, highest + 1);
  out.file.Next = std::max<int64_t>(next, 1);
  return out;
}

base::Status Board::save(const Loaded& board) {
  std::string bytes = encodeBoard(board.file);
  std::string folder = base::DirName(path_);
  if (auto made = base::MkdirAll(folder, 0700); !made) {
    return base::Unexpected(base::Errorf("create {}: {}", folder, made.error()));
  }
  if (!board.existed && exclude_) {
    if (auto added = exclude_(root_); !added) {
      logf(fmt::format("quillmoor: could not add {} to the exclude file of {}: {}", ".quillmoor/",
                       root_, added.error().Text()));
    }
  }
  if (auto written = store::WriteAtomic(path_, bytes); !written) {
    return base::Unexpected(base::Errorf("write the task board: {}", written.error()));
  }
  return base::Ok();
}

base::Status Board::update(const Work& work) {
  return locked([&] { return updateLocked(work); });
}

base::Status Board::updateLocked(const Work& work) {
  cache_.reset();
  if (auto inside = checkInside(); !inside) return inside;
  std::string folder = base::DirName(path_);
  // With no board folder yet, the change is first tried on the empty board,
  // so that a refused change leaves nothing behind; only a change that would
  // be written creates the folder, takes the lock and is then made afresh.
  if (!base::IsDir(folder)) {
    auto dry = load();
    if (!dry) return base::Unexpected(dry.error());
    if (auto tried = work(*dry); !tried) {
      if (base::Is(tried.error(), nothingToWrite())) return base::Ok();
      return tried;
    }
    if (auto made = base::MkdirAll(folder, 0700); !made) {
      return base::Unexpected(base::Errorf("create {}: {}", folder, made.error()));
    }
    if (auto inside = checkInside(); !inside) return inside;
  }
  auto held = FileLock::Take(path_);
  if (!held) return base::Unexpected(held.error());
  auto board = load();
  if (!board) return base::Unexpected(board.error());
  if (auto done = work(*board); !done) {
    if (base::Is(done.error(), nothingToWrite())) return base::Ok();
    return done;
  }
  return save(*board);
}

base::Status Board::view(const std::function<void(const BoardFile&)>& read) {
  return locked([&] { return viewLocked(read); });
}

base::Status Board::viewLocked(const std::function<void(const BoardFile&)>& read) {
  if (auto inside = checkInside(); !inside) return inside;
  std::string stamp = Stamp();
  if (cache_ && stamp != "none" && stamp == cacheStamp_) {
    read(*cache_);
    return base::Ok();
  }
  std::optional<FileLock> held;
  if (base::IsDir(base::DirName(path_))) {
    auto taken = FileLock::Take(path_);
    if (taken) {
      held.emplace(std::move(*taken));
    } else if (!readOnly(taken.error())) {
      return base::Unexpected(taken.error());
    }
  }
  auto board = load();
  if (!board) return base::Unexpected(board.error());
  auto file = std::make_shared<const BoardFile>(std::move(board->file));
  if (stamp != "none" && Stamp() == stamp) {
    cache_ = file;
    cacheStamp_ = stamp;
  }
  read(*file);
  return base::Ok();
}

}  // namespace quillmoor::tasks
