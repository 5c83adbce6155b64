/*
 * Runs the scan's file-system calls on helper threads, so that a call that hangs costs a thread
 * and not the scan. Operations wrap their system call in a lambda for boxed, which checks the
 * stuck counts, takes a slot, queues the job and waits on a shared FsCall. Worker and waiter
 * settle with one compare-exchange whether the answer came in time, and the stuck counts follow
 * that outcome. A job may outlive its ScanFS and the caller's frame, so it owns copies of paths
 * and shared pointers to what it needs. Folder batches share one DIR in the same way.
 */
#include "gitx/scanfs.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/regular_file.h"
#include "base/sha256.h"
#include "base/text.h"

namespace quillmoor::gitx {

const base::Error kErrNoAnswer = base::NewSentinel("no answer from the file system");
const base::Error kErrScanTooLong = base::NewSentinel("the scan took too long");
const base::Error kErrNotOrdinary = base::NewSentinel("not an ordinary file, so it is not opened");
const base::Error kErrTooLarge =
    base::NewSentinel("this repository is too large to scan within the limits");
const base::Error kErrNotGitDir = base::NewSentinel("not a git directory");
const base::Error kErrEndOfFolder = base::NewSentinel("end of folder");

namespace {

using std::chrono::steady_clock;

}  // namespace

// The calls of one checkout's scans given up on that have not returned.
struct CheckoutStuck {
  std::string checkout;
  std::atomic<int64_t> stuck{0};
  std::atomic<bool> logged{false};
};

namespace {

// The bounds shared by every scan of the process.
struct FsBounds {
  std::atomic<int64_t> stuck{0};  // calls given up on that have not returned
  std::atomic<bool> logged{false};
  std::mutex mu;  // guards the members below
  // Kept for good: one small record per checkout ever scanned.
  std::map<std::string, std::shared_ptr<CheckoutStuck>> checkouts;
  Duration limit = std::chrono::seconds(2);
  std::function<void(std::string_view)> log;
  std::function<void(const std::function<void()>&)> before_give_up;
};

FsBounds& fsBounds() {
  static auto* b = new FsBounds;  // lives as long as the calls it counts
  return *b;
}

void writeRefusalLog(std::string_view line) {
  // Copied under the lock and called without it, so a log function may itself use functions that
  // take this lock, and a slow one holds nobody up.
  std::function<void(std::string_view)> log;
  {
    std::lock_guard lk(fsBounds().mu);
    log = fsBounds().log;
  }
  if (log) {
    log(line);
    return;
  }
  std::string text =
      base::FormatRFC3339Seconds(base::Time::FromSysUTC(std::chrono::system_clock::now())) + " " +
      std::string(line) + "\n";
  (void)!::write(2, text.data(), text.size());
}

// The threads the file-system calls run on. A call that never returns keeps
// its thread for good, so these are not the instance's worker pool; a thread
// whose call returned waits for the next one. The count is bounded by the
// calls the bounds let start: 16 per scan, and none while 64 hang.
class FsCallThreads {
 public:
  static FsCallThreads& Get() {
    static auto* t = new FsCallThreads;  // its threads may be stuck at exit
    return *t;
  }
  void Run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    // Compared with the queue and not with zero, because a notified thread still counts as idle
    // until it gets the lock: with one idle thread and two quick jobs, 2 > 1 starts a second
    // thread. No job then waits behind a call that hangs.
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  std::vector<std::thread> threads_;
};

template <class T>
struct FsCall {
  std::atomic<int> state{0};  // 0 running, 1 handed over in time, 2 given up
  std::mutex mu;
  std::condition_variable cv;
  // Set once under mu, also for a call given up on, so waitResult ends when the call does.
  std::optional<base::Result<T>> result;

  void waitResult() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return result.has_value(); });
  }
};

base::Error sysErr(const char* op, const std::string& path) {
  return base::Error::Sys(op, path, errno);
}

base::Error notOrdinary(const std::string& path) {
  return base::Error::Wrap(std::string(kErrNotOrdinary.Text()) + ": " + path, kErrNotOrdinary);
}

// Opens an ordinary file without ever blocking on it (a fifo opened for
// reading would otherwise wait for a writer), and refuses anything else.
base::Result<base::UniqueFd> openOrdinary(const std::string& path) {
  auto opened = base::OpenRegular(path);
  if (!opened) {
    const base::Error& e = opened.error();
    // These three mean the wrong kind of file and become the scan's own refusal. Other errors pass
    // through unchanged, so absent and errText can still read their errno.
    if (base::Is(e, base::kErrNotRegular) || base::Is(e, base::kErrIsFolder) ||
        base::Is(e, base::kErrChangedOpen)) {
      return base::Unexpected(notOrdinary(path));
    }
    return base::Unexpected(e);
  }
  const int fd = opened->fd.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::move(opened->fd);
}

base::Result<std::string> readOrdinaryCapped(const std::string& path, size_t limit) {
  auto f = openOrdinary(path);
  if (!f) return base::Unexpected(f.error());
  std::string out;
  char buf[65536];
  // Reads up to one byte past limit: with limit 4096 the loop ends at 4097 bytes, which tells the
  // caller that the file is larger. A shorter file ends at read's 0.
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(f->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(sysErr("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A read error is kept in the digest beside the hash of the bytes read before it, so callers get a
// successful result and must look at err too. A file of exactly limit bytes and a longer one look
// the same here.
ScanDigest hashCapped(base::UniqueFd f, const std::string& path, int64_t limit) {
  ScanDigest d;
  base::Sha256 h;
  char buf[65536];
  while (d.read < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - d.read));
    ssize_t n = ::read(f.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      d.err = sysErr("read", path);
      break;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    d.read += n;
  }
  d.hex = h.Hex().substr(0, 16);
  return d;
}

}  // namespace

// ---- The bounded call ----

struct ScanFS::Slots {
  std::atomic<int> held{0};
  bool take() {
    // A failed exchange reloads n, so the cap is tested again before the next try and held never
    // passes kSlots, which adding first and checking later would allow.
    int n = held.load();
    while (n < kSlots) {
      if (held.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void give() { held.fetch_sub(1); }
};

namespace {
// Finds or creates the record, so scans of one cleaned path share their counts. Takes mu itself,
// so the caller must not hold it.
std::shared_ptr<CheckoutStuck> stuckOf(const std::string& checkout) {
  FsBounds& b = fsBounds();
  std::lock_guard lk(b.mu);
  auto& rec = b.checkouts[checkout];
  if (!rec) {
    rec = std::make_shared<CheckoutStuck>();
    rec->checkout = checkout;
  }
  return rec;
}
}  // namespace

ScanFS::ScanFS(Ctx ctx, const std::string& checkout)
    : ctx_(std::move(ctx)),
      slots_(std::make_shared<Slots>()),
      mine_(stuckOf(base::CleanPath(checkout))) {}
ScanFS::~ScanFS() = default;

// Cancellation and the limit of a single call both read as kErrNoAnswer as long as the deadline
// has not passed.
base::Error ScanFS::stopped() const {
  return steady_clock::now() >= ctx_.deadline ? kErrScanTooLong : kErrNoAnswer;
}

template <class T>
base::Result<T> ScanFS::boxed(std::function<base::Result<T>()> call) {
  // Both counts are checked before a slot is taken, because only a queued job gives its slot back.
  // Nothing is reserved by the check: two calls let in at 63 can both be given up on and bring the
  // checkout's count to 65.
  FsBounds& b = fsBounds();
  if (b.stuck.load() >= kStuckCapAll) {
    if (!b.logged.exchange(true)) {
      writeRefusalLog(fmt::format(
          "gitx: {} file system calls that never returned are still waiting; refusing more "
          "until they do",
          kStuckCapAll));
    }
    return base::Unexpected(kErrNoAnswer);
  }
  if (mine_->stuck.load() >= kStuckCap) {
    if (!mine_->logged.exchange(true)) {
      writeRefusalLog(fmt::format(
          "gitx: {} file system calls for {} that never returned are still waiting; refusing "
          "more for it until they do",
          kStuckCap, mine_->checkout));
    }
    return base::Unexpected(kErrNoAnswer);
  }
  if (!slots_->take()) return base::Unexpected(kErrNoAnswer);
  auto c = std::make_shared<FsCall<T>>();
  FsCallThreads::Get().Run([c, slots = slots_, mine = mine_, call = std::move(call)] {
    std::optional<base::Result<T>> r;
    // An exception that left the job would end the process, so it becomes the call's answer.
    try {
      r.emplace(call());
    } catch (const std::exception& e) {
      r.emplace(base::Unexpected(base::Errorf("a file system call failed: {}", e.what())));
    } catch (...) {
      r.emplace(base::Unexpected(base::Error::New("a file system call failed")));
    }
    // Given back before the answer is published, so a scan that has its answer no longer finds
    // this call in a slot.
    slots->give();
    int running = 0;
    // Failure means state 2: the waiter gave up and has already raised both counts, so they come
    // down now. Going from 64 to 63 also lets a later stall of the checkout be logged again.
    if (!c->state.compare_exchange_strong(running, 1)) {
      fsBounds().stuck.fetch_sub(1);
      if (mine->stuck.fetch_sub(1) == kStuckCap) mine->logged.store(false);
    }
    {
      std::lock_guard lk(c->mu);
      c->result = std::move(r);
    }
    c->cv.notify_all();
  });

  Duration limit;
  std::function<void(const std::function<void()>&)> hook;
  {
    std::lock_guard lk(b.mu);
    limit = b.limit;
    hook = b.before_give_up;
  }
  const auto until = std::min(steady_clock::now() + limit, ctx_.deadline);
  {
    // A cancellation of the scan wakes the wait as the call's answer would.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (ctx_.stop.stop_possible()) {
      // If the stop was requested already, the callback runs inside this constructor and locks
      // c->mu, so the wait's own lock must come later. Taking the lock in the callback keeps the
      // notice from falling between the waiter's check and its sleep.
      wake.emplace(ctx_.stop, std::function<void()>([c] {
                     std::lock_guard lk(c->mu);
                     c->cv.notify_all();
                   }));
    }
    // Declared after wake, so it unlocks first: the destructor of wake waits for a callback
    // running on another thread, and that callback may need this lock.
    std::unique_lock lk(c->mu);
    c->cv.wait_until(lk, until,
                     [&] { return c->result.has_value() || ctx_.stop.stop_requested(); });
    if (c->result.has_value()) return std::move(*c->result);
  }
  // Chosen before the hook runs, so time spent there cannot turn a missing answer into a passed
  // deadline.
  base::Error err = stopped();
  if (hook) hook([c] { c->waitResult(); });
  // Raised before the claim: once state is 2 the worker may lower the counts at any moment, and
  // must find this call included.
  b.stuck.fetch_add(1);
  mine_->stuck.fetch_add(1);
  int running = 0;
  if (!c->state.compare_exchange_strong(running, 2)) {
    // The call finished just now: its answer wins over the give-up.
    b.stuck.fetch_sub(1);
    mine_->stuck.fetch_sub(1);
    // The worker sets state 1 before it stores the result, so the answer may still be a moment
    // away.
    c->waitResult();
    std::lock_guard lk(c->mu);
    return std::move(*c->result);
  }
  return base::Unexpected(err);
}

base::Result<int> ScanFS::BoxedForTest(std::function<base::Result<int>()> call) {
  return boxed<int>(std::move(call));
}

// ---- Operations ----

base::Result<struct stat> ScanFS::Stat(const std::string& path) {
  return boxed<struct stat>([path]() -> base::Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Unexpected(sysErr("stat", path));
    return st;
  });
}

base::Result<struct stat> ScanFS::Lstat(const std::string& path) {
  return boxed<struct stat>([path]() -> base::Result<struct stat> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Unexpected(sysErr("lstat", path));
    return st;
  });
}

base::Result<struct stat> ScanFS::StatChild(const std::string& path) {
  // Counts before it checks, so call 100,000 passes and the next is refused without touching the
  // file system. The second look through Stat is not counted.
  if (++stat_ops_ > kMaxStatChild) return base::Unexpected(kErrTooLarge);
  auto st = Lstat(path);
  if (st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return Stat(path);
  return st;
}

base::Result<std::string> ScanFS::ReadChild(const std::string& path, size_t limit) {
  return boxed<std::string>([path, limit] { return readOrdinaryCapped(path, limit); });
}

base::Result<std::string> ScanFS::ReadFile(const std::string& path, size_t limit) {
  // Stat and read are two bounded calls, so this can take twice the limit. A fifo is refused
  // before any open, and openOrdinary checks again in case the path changed meanwhile.
  auto st = Stat(path);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return base::Unexpected(notOrdinary(path));
  return ReadChild(path, limit);
}

base::Result<ScanDigest> ScanFS::hash(const std::string& path, int64_t limit) {
  return boxed<ScanDigest>([path, limit]() -> base::Result<ScanDigest> {
    auto f = openOrdinary(path);
    if (!f) return base::Unexpected(f.error());
    return hashCapped(std::move(*f), path, limit);
  });
}

base::Result<ScanDigest> ScanFS::Hash(const std::string& path, int64_t limit) {
  auto st = Stat(path);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return base::Unexpected(notOrdinary(path));
  return hash(path, limit);
}

std::pair<std::string, base::Error> ScanFS::Canonical(const std::string& path) {
  std::string clean = base::CleanPath(path);
  auto r = boxed<std::string>([clean]() -> base::Result<std::string> {
    char buf[PATH_MAX];
    if (::realpath(clean.c_str(), buf) == nullptr) {
      return base::Unexpected(sysErr("realpath", clean));
    }
    return std::string(buf);
  });
  if (r) return {*r, {}};
  if (blocked(r.error())) return {clean, r.error()};
  return {clean, {}};
}

// Tries .git as a folder, as a link to a folder, and then as a file holding a gitdir: line. In
// /r/wt the line gitdir: ../main/.git/worktrees/wt gives /r/main/.git/worktrees/wt. The result is
// not checked to exist.
base::Result<std::string> ScanFS::resolveGitDir(const std::string& folder) {
  const std::string cand = base::JoinPath(folder, ".git");
  auto st = Lstat(cand);
  if (!st) {
    if (absent(st.error())) return base::Unexpected(kErrNotGitDir);
    return base::Unexpected(st.error());
  }
  if (S_ISDIR(st->st_mode)) return cand;
  bool link = S_ISLNK(st->st_mode);
  if (link) {
    auto target = Stat(cand);
    if (target && S_ISDIR(target->st_mode)) return cand;
  } else if (!S_ISREG(st->st_mode)) {
    return base::Unexpected(notOrdinary(cand));
  }
  constexpr size_t kMax = 4096;
  // A link's own size is the length of its target's path, so only a plain file can be judged
  // before reading; a link is judged by the bytes read.
  if (!link && st->st_size > static_cast<off_t>(kMax)) return base::Unexpected(kErrNotGitDir);
  auto data = ReadFile(cand, kMax);
  if (!data) {
    if (blocked(data.error())) return base::Unexpected(data.error());
    return base::Unexpected(kErrNotGitDir);
  }
  // A link to something larger than a .git file can be is no .git file.
  if (data->size() > kMax) return base::Unexpected(kErrNotGitDir);
  std::string first = base::TrimSpace(data->substr(0, data->find('\n')));
  if (!base::HasPrefix(first, "gitdir:")) return base::Unexpected(kErrNotGitDir);
  std::string dir = base::TrimSpace(first.substr(7));
  if (base::HasPrefix(dir, "/")) {
    auto [p, err] = Canonical(dir);
    if (err) return base::Unexpected(err);
    return p;
  }
  return base::CleanPath(base::JoinPath(folder, dir));
}

// ---- Folders ----

struct ScanDirReader::State {
  std::mutex mu;
  DIR* d = nullptr;
  // Set while a read uses d without holding mu. While it is set, close leaves d to the read;
  // whoever closes d sets it to null, so it is closed once.
  bool busy = false;
  bool closed = false;
  // Closes a folder whose open came back after OpenDir had given up: the state then goes with the
  // last FsCall reference.
  ~State() {
    if (d) ::closedir(d);
  }
};

base::Result<std::unique_ptr<ScanDirReader>> ScanFS::OpenDir(const std::string& path) {
  auto st = Stat(path);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Unexpected(notOrdinary(path));
  auto s = boxed<std::shared_ptr<ScanDirReader::State>>(
      [path]() -> base::Result<std::shared_ptr<ScanDirReader::State>> {
        int fd;
        do {
          fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return base::Unexpected(sysErr("open", path));
        DIR* d = ::fdopendir(fd);
        if (!d) {
          // Taken before close, which can overwrite errno.
          auto err = sysErr("open", path);
          ::close(fd);
          return base::Unexpected(err);
        }
        auto state = std::make_shared<ScanDirReader::State>();
        state->d = d;
        return state;
      });
  if (!s) return base::Unexpected(s.error());
  // The reader keeps a bare pointer to this ScanFS, so next must not be called after it is gone;
  // close does not need it.
  return std::unique_ptr<ScanDirReader>(new ScanDirReader(this, std::move(*s)));
}

ScanDirReader::~ScanDirReader() { close(); }

void ScanDirReader::close() {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  if (!s_->busy && s_->d) {
    ::closedir(s_->d);
    s_->d = nullptr;
  }
}

// With 5 entries and n = 3 the calls give 3, then 2, then kErrEndOfFolder; n = 0 gives an empty
// batch and no end. stat_if runs on the call's thread, perhaps after next has given up, so it must
// not refer to the caller's locals.
base::Result<std::vector<ScanDirEntry>> ScanDirReader::next(
    size_t n, const std::function<bool(std::string_view)>& stat_if) {
  return fs_->boxed<std::vector<ScanDirEntry>>(
      [s = s_, n, stat_if]() -> base::Result<std::vector<ScanDirEntry>> {
        DIR* d;
        {
          std::lock_guard lk(s->mu);
          if (s->closed || !s->d) return base::Unexpected(base::kErrClosed);
          s->busy = true;
          d = s->d;
        }
        std::vector<ScanDirEntry> out;
        base::Error err;
        bool end = false;
        while (out.size() < n) {
          // readdir returns null for the end and for an error alike; only errno, cleared first,
          // tells them apart.
          errno = 0;
          struct dirent* e = ::readdir(d);
          if (!e) {
            if (errno != 0) {
              err = base::Error::Sys("readdir", errno);
            } else {
              end = true;
            }
            break;
          }
          std::string_view name(e->d_name);
          if (name == "." || name == "..") continue;
          ScanDirEntry entry{std::string(name), e->d_type, std::nullopt};
          if (entry.type == DT_UNKNOWN || (stat_if && stat_if(name))) {
            struct stat st {};
            // Looks the name up in the open folder itself. If that fails the entry stays without
            // info, and a type still unknown counts as Irregular.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
              entry.info = st;
              if (entry.type == DT_UNKNOWN) {
                // Sockets, devices and other special files all become DT_FIFO, which is enough for
                // Irregular to hold.
                entry.type = S_ISREG(st.st_mode)   ? DT_REG
                             : S_ISDIR(st.st_mode) ? DT_DIR
                             : S_ISLNK(st.st_mode) ? DT_LNK
                                                   : DT_FIFO;
              }
            }
          }
          out.push_back(std::move(entry));
        }
        {
          std::lock_guard lk(s->mu);
          s->busy = false;
          if (s->closed && s->d) {
            ::closedir(s->d);
            s->d = nullptr;
          }
        }
        if (err) return base::Unexpected(err);
        if (out.empty() && end) return base::Unexpected(kErrEndOfFolder);
        return out;
      });
}

// ---- Errors as items ----

bool blocked(const base::Error& err) {
  return base::Is(err, kErrNoAnswer) || base::Is(err, kErrScanTooLong) ||
         base::Is(err, kErrNotOrdinary) || base::Is(err, kErrTooLarge);
}

bool absent(const base::Error& err) {
  int e = err.Errno();
  return e == ENOENT || e == ENOTDIR;
}

std::string errText(const base::Error& err) {
  // The errno's reason alone: a system error with no operation reads ": reason".
  if (int e = err.Errno()) {
    std::string reason = base::Error::Sys("", e).Text();  // ": reason"
    return reason.size() > 2 ? reason.substr(2) : reason;
  }
  return err.Text();
}

Program fsItem(const base::Error& err, const std::string& path, const std::string& label) {
  // Starts as a refusal and turns to unreadable in the last branch. Only a passed scan deadline
  // sets timedOut; a single call without an answer does not.
  Program p{.Kind = "unscannable", .Where = path, .Submodule = label};
  if (base::Is(err, kErrNoAnswer)) {
    p.Value = "the file system did not answer";
  } else if (base::Is(err, kErrNotOrdinary)) {
    p.Value = kErrNotOrdinary.Text();
  } else if (base::Is(err, kErrTooLarge)) {
    p.Value = kErrTooLarge.Text();
  } else if (base::Is(err, kErrScanTooLong)) {
    p.Value = kErrScanTooLong.Text();
    p.timedOut = true;
  } else {
    p.Kind = "unreadable";
    p.Value = errText(err);
  }
  return p;
}

// ---- Test seams ----

namespace scanfs_testing {
void SetCallLimit(Duration d) {
  std::lock_guard lk(fsBounds().mu);
  fsBounds().limit = d;
}
void SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard lk(fsBounds().mu);
  fsBounds().log = std::move(log);
  fsBounds().logged.store(false);
}
int64_t StuckCalls() { return fsBounds().stuck.load(); }
// Asking about an unknown checkout creates its record and gives 0.
int64_t StuckCallsFor(const std::string& checkout) {
  return stuckOf(base::CleanPath(checkout))->stuck.load();
}
void SetBeforeGiveUp(std::function<void(const std::function<void()>&)> hook) {
  std::lock_guard lk(fsBounds().mu);
  fsBounds().before_give_up = std::move(hook);
}
}  // namespace scanfs_testing

}  // namespace quillmoor::gitx
