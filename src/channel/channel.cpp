/*
 * Serves a small HTTP channel on a Unix socket that its owner alone may use, and keeps that socket
 * in place. Start binds in the first directory that passes the checks and then starts a watcher
 * thread. The watcher wakes at intervals, verifies directory, socket and server, and binds again
 * at the same path when something is wrong, waiting longer after each failure. mu_ guards the
 * server, path, file identity and failure state shared by the watcher and the callers; slow work
 * such as closing a server is done outside it. Close ends the watcher and removes the socket if it
 * is still the one bound here.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/aligned_timer.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "net/http.h"

namespace quillmoor::channel {

namespace {

constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// A socket that is bound but not yet listening refuses connections just like a dead one, so sweep
// leaves young sockets alone.
constexpr auto kSweepAge = std::chrono::seconds(60);
// The address field of a Unix socket holds 108 bytes on Linux and 104 on macOS, the final zero
// included, so 100 fits both.
constexpr int kDefaultMaxPath = 100;
constexpr int kMaxFailuresBeforeLost = 3;

const char* const kLostMessage =
    "The local channel stopped and could not be started again. It is not used for anything you "
    "can see yet.";

// Sentinels are matched with base::Is and not by text: watch ends when rebind reports kErrClosed.
const base::Error kErrTooLong = base::NewSentinel("path is too long for a socket");
const base::Error kErrClosed = base::NewSentinel("closed");

// Whether a connection to the socket at path is refused (nothing listens).
bool dialRefused(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The final zero must fit too, hence >=. Answering false means not refused, which makes sweep
  // keep the socket.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so a listener with a full queue cannot hold up the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is saved before close, which may change it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Other failures, such as no permission or a busy listener, do not prove that nobody listens, so
  // they do not count.
  return err == ECONNREFUSED;
}

// Matches the names bind makes: eight lower-case hex digits and .sock, 13 characters in all. Sweep
// passes over files with other names.
bool isInstanceSocketName(const std::string& name) {
  if (name.size() != 13 || !base::HasSuffix(name, ".sock")) return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string octal4(unsigned v) { return fmt::format("{:04o}", v); }

}  // namespace

// Hashes the process id and start time and keeps the first four bytes, which give eight hex
// digits. For pid 42 started one second after the epoch the hashed text is 42/1000000000. The same
// inputs give the same name, and a reused pid with another start time gives a different text.
std::string ID(int64_t pid, std::chrono::system_clock::time_point started) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch());
  std::string text = fmt::format("{}/{}", pid, ns.count());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

// Type and special letters come first, or a dash when there are none, then nine permission
// characters. A socket with 0600 gives Srw-------, a plain file with 0644 gives -rw-r--r--, and a
// directory with 1777 gives dtrwxrwxrwx.
std::string ModeString(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  if (S_ISLNK(mode)) s += 'L';
  if (S_ISBLK(mode)) s += 'D';
  if (S_ISCHR(mode)) s += "Dc";
  if (S_ISFIFO(mode)) s += 'p';
  if (S_ISSOCK(mode)) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s = "-";
  const char* rwx = "rwxrwxrwx";
  // Bit 8 is the owner's read permission, so i = 0 tests 0400 and i = 8 tests 0001.
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

// The initializers read cfg_ and not cfg, which has been moved from, so cfg_ must stay declared
// before them. An interval of zero or less selects the default.
Channel::Channel(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Seams.Clock ? *cfg_.Seams.Clock : base::RealClock()),
      uid_(cfg_.Seams.UID ? *cfg_.Seams.UID : ::geteuid()),
      self_(cfg_.Seams.Self.empty() ? std::to_string(::geteuid()) : cfg_.Seams.Self),
      interval_(cfg_.Seams.Interval > std::chrono::nanoseconds(0) ? cfg_.Seams.Interval
                                                                  : kDefaultInterval) {}

Channel::~Channel() { Close(); }

void Channel::log(const std::string& text) const {
  if (cfg_.Logf) cfg_.Logf(text);
}

base::Result<std::unique_ptr<Channel>> Channel::Start(Config cfg) {
  if (!cfg.Window) return base::Unexpected(base::Error::New("channel: no window verb"));
  if (cfg.Pool == nullptr) return base::Unexpected(base::Error::New("channel: no I/O pool"));
  std::unique_ptr<Channel> ch(new Channel(std::move(cfg)));
  // When binding fails, the destructor still runs Close, which then finds no server, an empty path
  // and no thread to join.
  if (auto st = ch->bind(); !st) return base::Unexpected(st.error());
  // Started after bind, so path_ is set before the first check. The thread holds a plain pointer,
  // which stays valid because Close joins it before the object goes.
  ch->watcher_ = std::jthread([c = ch.get()](std::stop_token stop) { c->watch(stop); });
  return ch;
}

// Tries the state directory first and the temporary one second, stopping at the first success. A
// long state path fails the length check, while /tmp/quillmoor-1000 plus the name is just 33
// bytes. If both fail, the message lists both reasons and the first error is the one wrapped.
base::Status Channel::bind() {
  std::string name = ID(cfg_.PID, cfg_.Started) + ".sock";
  std::string tmp = cfg_.Seams.Tmp.empty() ? "/tmp" : cfg_.Seams.Tmp;
  std::string places[2] = {base::JoinPath(cfg_.StateDir, "c"),
                           base::JoinPath(tmp, fmt::format("quillmoor-{}", ::geteuid()))};
  std::vector<std::string> reasons;
  base::Error first;
  for (const auto& dir : places) {
    std::string path = base::JoinPath(dir, name);
    auto st = bindIn(dir, path);
    if (st) return {};
    reasons.push_back(fmt::format("{}: {}", path, st.error().Text()));
    if (first.ok()) first = st.error();
  }
  return base::Unexpected(base::Error::Wrap(
      "no safe place for the local channel: " + base::Join(reasons, "\n"), first));
}

base::Status Channel::bindIn(const std::string& dir, const std::string& path) {
  int max_path = cfg_.Seams.MaxPath > 0 ? cfg_.Seams.MaxPath : kDefaultMaxPath;
  // The length is checked before anything is created. With the default limit 100 bytes pass and
  // 101 do not.
  if (static_cast<int>(path.size()) > max_path) {
    return base::Unexpected(base::Error::Wrap(
        fmt::format("{} ({} bytes, the limit is {})", kErrTooLong.Text(), path.size(), max_path),
        kErrTooLong));
  }
  if (auto st = ensureDir(dir); !st) return st;
  sweep(dir);
  auto l = listenAt(path);
  if (!l) return base::Unexpected(l.error());
  std::lock_guard lk(mu_);
  raw_ = std::move(l->first);
  id_ = l->second;
  path_ = path;
  return {};
}

base::Status Channel::ensureDir(const std::string& dir) const {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Unexpected(base::Error::Sys("lstat", dir, errno));
    if (auto m = base::MkdirAll(base::DirName(dir), 0700); !m) return m;
    int rc;
    do {
      rc = ::mkdir(dir.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    // Another process may have made the directory since the lstat. That is no error here, because
    // checkDir judges whatever now stands at the name.
    if (rc != 0 && errno != EEXIST) return base::Unexpected(base::Error::Sys("mkdir", dir, errno));
  }
  return checkDir(dir);
}

// Uses lstat so that a link is seen as a link and not as its target. In a shared place such as
// /tmp another user could have made the name first, so type, owner and exact mode must all fit.
base::Status Channel::checkDir(const std::string& dir) const {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return base::Unexpected(base::Error::Sys("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return base::Unexpected(base::Errorf("{} is a link", dir));
  if (!S_ISDIR(st.st_mode)) return base::Unexpected(base::Errorf("{} is not a directory", dir));
  if (st.st_uid != uid_) {
    return base::Unexpected(base::Errorf("{} is owned by user {}, not {}", dir, st.st_uid, uid_));
  }
  // The mask keeps the setuid, setgid and sticky bits, so a directory with mode 2700 is refused
  // too.
  unsigned perm = st.st_mode & 07777;
  if (perm != 0700) {
    return base::Unexpected(base::Errorf("{} has mode {}, not 0700", dir, octal4(perm)));
  }
  return {};
}

base::Status Channel::checkSocket(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Unexpected(base::Error::Sys("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Errorf("{} is not a socket", path));
  if (st.st_uid != uid_) {
    return base::Unexpected(base::Errorf("{} is owned by user {}, not {}", path, st.st_uid, uid_));
  }
  unsigned perm = st.st_mode & 07777;
  if (perm != 0600) {
    return base::Unexpected(base::Errorf("{} has mode {}, not 0600", path, octal4(perm)));
  }
  return {};
}

// Removes sockets left behind by instances that are gone. A candidate must be old enough, belong
// to this user and refuse a connection twice with a pause between. Failures just skip the file or
// end the sweep, since binding does not depend on it.
void Channel::sweep(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  if (!names) return;
  struct Candidate {
    std::string path;
    FileID id;
    base::Clock::WallTime mod;
  };
  auto refused = cfg_.Seams.SweepRefused ? cfg_.Seams.SweepRefused : dialRefused;
  auto now = clock_.Now();
  std::vector<Candidate> candidates;
  for (const auto& name : *names) {
    if (!isInstanceSocketName(name)) continue;
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != uid_) continue;
    // A modification time in the future gives a negative age, so such a socket is kept as well.
    if (now - base::ModTime(st) < kSweepAge) continue;
    if (!refused(path)) continue;
    candidates.push_back({path, {st.st_dev, st.st_ino}, base::ModTime(st)});
  }
  if (candidates.empty()) return;
  if (cfg_.Seams.Pause) {
    cfg_.Seams.Pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (const auto& c : candidates) {
    if (!refused(c.path)) continue;
    if (cfg_.Seams.BeforeRemove) cfg_.Seams.BeforeRemove(c.path);
    // The name may have been given to a new socket since the first look. Device, inode and
    // modification time must all still match, because an inode number alone can be reused.
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != uid_) continue;
    if (FileID{st.st_dev, st.st_ino} != c.id || base::ModTime(st) != c.mod) continue;
    if (::unlink(c.path.c_str()) == 0) log("local channel: removed a stale socket, " + c.path);
  }
}

// Binds a new server at path and returns it with the identity of its socket file. Binding fails
// when the name exists, so an old socket of this user is unlinked first, and anything else there
// is left in place and reported.
base::Result<std::pair<std::unique_ptr<net::HttpServer>, Channel::FileID>> Channel::listenAt(
    const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid == uid_) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Unexpected(base::Error::Sys("remove", path, errno));
      }
    } else {
      return base::Unexpected(
          base::Errorf("something that is not this instance's socket is in the way (mode {})",
                       ModeString(st.st_mode)));
    }
  } else if (errno != ENOENT) {
    return base::Unexpected(base::Error::Sys("lstat", path, errno));
  }

  net::ServerOptions opts;
  opts.max_header_bytes = 4096;
  opts.header_timeout = std::chrono::seconds(5);
  opts.body_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(30);
  opts.max_connections = 8;
  // Eight at once is the channel's whole rule: a ninth is closed, never let in
  // by ending one of the eight.
  opts.make_room = false;
  // The body cap is enforced by the handler, so that an oversized request is
  // told so in the channel's own words; the reader only needs a sane bound.
  opts.max_body_bytes = 64 * 1024;
  net::Handlers h;
  // The handler captures this, so the server must be closed before the channel is destroyed.
  h.http = [this](net::Request& req, net::Reply reply) { handle(req, std::move(reply)); };
  auto srv = net::HttpServer::ListenUnix(*cfg_.Pool, path, 0600, opts, std::move(h));
  if (!srv) return base::Unexpected(srv.error());
  if (auto c = checkSocket(path); !c) {
    (*srv)->Close(std::chrono::milliseconds(0));
    return base::Unexpected(c.error());
  }
  if (::lstat(path.c_str(), &st) != 0) {
    // Close may change errno, so it is saved first.
    int e = errno;
    (*srv)->Close(std::chrono::milliseconds(0));
    return base::Unexpected(base::Error::Sys("lstat", path, e));
  }
  // Device and inode are kept so that removeSocket can later tell this socket from another put at
  // the same path.
  return std::make_pair(std::move(*srv), FileID{st.st_dev, st.st_ino});
}

// Copies the shared state under the lock and examines the file system without it. After a failed
// rebind raw_ is empty, so the check keeps failing until a new server is in place.
base::Status Channel::verify() {
  std::string path;
  bool listening;
  {
    std::lock_guard lk(mu_);
    path = path_;
    listening = raw_ != nullptr;
  }
  if (auto st = checkDir(base::DirName(path)); !st) return st;
  if (auto st = checkSocket(path); !st) return st;
  // A socket file nobody serves is as good as none: put it back too.
  if (!listening) return base::Unexpected(base::Errorf("nothing listens on {}", path));
  return {};
}

// Takes the old server out under the lock, closes it outside, and binds again at the same path;
// the other place is not tried. On failure raw_ stays empty.
base::Status Channel::rebind() {
  std::unique_ptr<net::HttpServer> old;
  std::string path;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Unexpected(kErrClosed);
    old = std::move(raw_);
    path = path_;
  }
  if (old) old->Close(std::chrono::milliseconds(1000));
  old.reset();
  if (auto st = ensureDir(base::DirName(path)); !st) return st;
  auto l = listenAt(path);
  if (!l) return base::Unexpected(l.error());
  std::unique_lock lk(mu_);
  // Close may have run while the new server was being set up. It found raw_ empty then, so this
  // server has to be closed here or it would go on listening.
  if (closed_) {
    lk.unlock();
    l->first->Close(std::chrono::milliseconds(0));
    return base::Unexpected(kErrClosed);
  }
  raw_ = std::move(l->first);
  id_ = l->second;
  return {};
}

// Doubles the interval for each failure up to the limit. From five seconds, failures 1, 2 and 3
// give 10, 20 and 40 seconds, and the fourth would give 80 and is cut to 60. The check before
// doubling avoids overflow with a very long interval.
std::chrono::nanoseconds Channel::backoff(int failures) const {
  if (cfg_.Seams.Backoff) return cfg_.Seams.Backoff(failures);
  auto d = interval_;
  for (int i = 0; i < failures; ++i) {
    if (d > std::chrono::nanoseconds::max() / 2) return kMaxBackoff;
    d *= 2;
    if (d >= kMaxBackoff) return kMaxBackoff;
  }
  return d;
}

void Channel::watch(std::stop_token stop) {
  base::NameThisThread("qm-channel");
  auto wait = interval_;
  // On the common grid, the check wakes the program together with its other
  // loops rather than once more of its own.
  while (clock_.SleepUntil(stop, base::NextAligned(clock_, wait))) {
    if (verify()) {
      wait = interval_;
      continue;
    }
    auto st = rebind();
    if (!st && base::Is(st.error(), kErrClosed)) return;
    // A success clears the count and the lost mark, so a later series of three failures is
    // reported again.
    if (st) {
      std::lock_guard lk(mu_);
      failures_ = 0;
      lost_ = false;
      wait = interval_;
      continue;
    }
    int failures;
    bool tell_lost = false;
    {
      std::lock_guard lk(mu_);
      failures = ++failures_;
      if (failures_ >= kMaxFailuresBeforeLost && !lost_) {
        lost_ = true;
        tell_lost = true;
      }
    }
    log(fmt::format("local channel: could not put the socket back (attempt {}): {}", failures,
                    st.error().Text()));
    // Called without mu_, since the callback may ask Path or Lost, which take it. It runs on the
    // watcher thread, so it must not call Close, which joins that thread.
    if (tell_lost && cfg_.OnLost) cfg_.OnLost(kLostMessage);
    wait = backoff(failures);
  }
}

// Unlinks the file only if it is still the socket bound here; a socket that has since taken the
// name stays.
void Channel::removeSocket(const std::string& path, FileID id) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid_) return;
  if (FileID{st.st_dev, st.st_ino} != id) return;
  ::unlink(path.c_str());
}

base::Status Channel::Close() {
  std::unique_ptr<net::HttpServer> srv;
  std::string path;
  FileID id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // Set under the same lock that takes the server out, so a rebind in progress sees it and does
    // not install a new one.
    closed_ = true;
    srv = std::move(raw_);
    path = path_;
    id = id_;
  }
  watcher_.request_stop();
  if (srv) srv->Close(std::chrono::milliseconds(2000));
  removeSocket(path, id);
  srv.reset();
  // Joined last and without mu_, because the watcher may need that lock to finish. There is no
  // thread to join if bind failed.
  if (watcher_.joinable()) watcher_.join();
  return {};
}

std::string Channel::Path() const {
  std::lock_guard lk(mu_);
  return path_;
}

// True from the third failed rebind in a row until one succeeds.
bool Channel::Lost() const {
  std::lock_guard lk(mu_);
  return lost_;
}

}  // namespace quillmoor::channel
