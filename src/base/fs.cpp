/*
 * Wraps POSIX calls so that failures come back as error values carrying the errno, the operation
 * and usually the path. Open is the base for whole-file reads and writes, folder listing, syncing
 * and temporary files; it hands out a UniqueFd, so early returns close the descriptor. MkdirAll
 * and RemoveAll recurse over the single-step calls, while MkdirBeneath walks from descriptor to
 * descriptor instead of by path. The path helpers only edit text and never look at the disk.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>

namespace quillmoor::base {

// Any negative number means no descriptor, so resetting an empty holder closes nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Tries again when a signal interrupts the call, which can happen while an open blocks, as on a
// pipe waiting for its other end.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Error::Sys("open", path, errno));
  return UniqueFd(fd);
}

namespace {

Result<std::string> readOpened(int fd, const std::string& path, const struct stat& st) {
  std::string out;
  // The size is only a hint for the allocation: files under /proc report 0, and a file can grow
  // meanwhile. The loop therefore reads until read returns 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  struct stat st {};
  // Opening a folder read-only succeeds, so it is caught here, before any read. A failed fstat is
  // let pass, because the size is only a hint.
  if (::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Unexpected(Error::Sys("read", path, EISDIR));
  }
  return readOpened(fd->get(), path, st);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::Sys("write", errno));
    }
    // write may take fewer bytes than offered: if it takes 4 of 10, the next turn offers the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Unexpected(fd.error());
  auto st = WriteAll(fd->get(), data);
  // WriteAll knows only the descriptor, so its errno is wrapped again, this time with the path.
  if (!st) return Unexpected(Error::Sys("write", path, st.error().Errno()));
  // Some file systems report a failed write only at close, so the result is checked. release comes
  // first, or the destructor would close the same number a second time.
  if (::close(fd->release()) != 0) return Unexpected(Error::Sys("close", path, errno));
  return Ok();
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_APPEND makes the kernel place each write at the file's current end, so several writers do
  // not overwrite one another.
  auto fd = Open(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return Unexpected(fd.error());
  auto st = WriteAll(fd->get(), data);
  if (!st) return Unexpected(Error::Sys("write", path, st.error().Errno()));
  return Ok();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Unexpected(Error::Sys("stat", path, errno));
  return st;
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  using Clock = std::chrono::system_clock;
  constexpr int64_t kBound = Time::kClockBoundNanos;
  // Comparing in whole seconds comes before any conversion, as a far-off date would overflow once
  // turned into nanoseconds. Past the upper check tv_sec is at most kBoundSeconds - 1, so adding
  // less than a second of nanoseconds stays below kBound.
  constexpr int64_t kBoundSeconds = kBound / 1'000'000'000;
  if (st.st_mtim.tv_sec >= kBoundSeconds) return Clock::time_point(std::chrono::nanoseconds(kBound));
  if (st.st_mtim.tv_sec <= -kBoundSeconds) {
    return Clock::time_point(std::chrono::nanoseconds(-kBound));
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(Error::Sys("lstat", path, errno));
  return st;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (IsDir(path)) return Ok();
  if (path.empty()) return Unexpected(Error::Sys("mkdir", path, ENOENT));
  std::string parent = DirName(path);
  // DirName gives "/" for "/" and "." for a bare name, so the recursion ends at a path that is its
  // own parent. With only "/a" present, "/a/b/c" makes "/a/b" first and then itself.
  if (parent != path && !parent.empty()) {
    auto st = MkdirAll(parent, mode);
    if (!st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made the folder since the first check, which is fine; a file of that
    // name is still an error.
    if (e == EEXIST && IsDir(path)) return Ok();
    return Unexpected(Error::Sys("mkdir", path, e));
  }
  return Ok();
}

Result<UniqueFd> MkdirBeneath(const std::string& root, std::string_view rel, mode_t mode) {
  if (auto made = MkdirAll(root, mode); !made) return Unexpected(made.error());
  // O_NOFOLLOW is absent here on purpose of the contract: root may itself be a link, and only the
  // parts beneath it may not.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::Sys("open", root, errno));
  UniqueFd dir(fd);
  std::string at = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // Empty and "." parts are skipped, so "a//b/./c" walks a, b, c.
    if (part.empty() || part == ".") continue;
    at = JoinPath(at, part);
    if (part == "..") return Unexpected(Error::Sys("open", at, EINVAL));
    const std::string name(part);
    // EEXIST says only that something has the name; the openat below decides whether it is a real
    // folder.
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Unexpected(Error::Sys("mkdir", at, errno));
    }
    // O_NOFOLLOW guards only the last part of a path, so each part is opened alone, relative to
    // the folder already held. Renaming or replacing a folder higher up cannot redirect the walk
    // after that.
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int e = errno;
      struct stat st {};
      // ENOTDIR can mean a plain file as well as a link, so the entry itself is examined before
      // the error calls it a link.
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir.get(), name.c_str(), &st,
                                                    AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Unexpected(Error::New(at + " is a link, which is not followed here"));
      }
      return Unexpected(Error::Sys("open", at, e));
    }
    // Closes the parent only now that the child is open; the last one opened is what the caller
    // gets.
    dir.reset(next);
  }
  return dir;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(Error::Sys("rename", from + " " + to, errno));
  }
  return Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // When rmdir says ENOTDIR the path is no folder, so unlink's error is the telling one. Otherwise
  // rmdir's is kept, such as ENOTEMPTY for a folder with entries.
  if (errno != ENOTDIR && errno != ENOENT) e = errno;
  return Unexpected(Error::Sys("remove", path, e));
}

Status RemoveAll(const std::string& path) {
  // Lstat rather than Stat, so a link to a folder is removed as a link and the folder's contents
  // stay. A missing path counts as success; the first failure stops the work with the rest left in
  // place.
  auto st = Lstat(path);
  if (!st) return IsNotExist(st.error()) ? Ok() : Unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    auto names = ReadDirNames(path);
    if (!names) return Unexpected(names.error());
    for (const auto& n : *names) {
      auto r = RemoveAll(JoinPath(path, n));
      if (!r) return r;
    }
  }
  auto r = Remove(path);
  // The entry may have vanished since Lstat, which is the result wanted.
  if (!r && IsNotExist(r.error())) return Ok();
  return r;
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Unexpected(Error::Sys("chmod", path, errno));
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  // Opened here rather than by opendir, so that close-on-exec is certain.
  auto fd = Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Unexpected(fd.error());
  DIR* d = ::fdopendir(fd->get());
  // fdopendir takes the descriptor over only on success, so on this path the UniqueFd still closes
  // it.
  if (!d) return Unexpected(Error::Sys("open", path, errno));
  fd->release();  // the DIR owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir tells the end from a failure only through errno.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Unexpected(Error::Sys("readdir", path, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> Readlink(const std::string& path) {
  // A link's text can be longer than PATH_MAX (a /proc link to a deep path):
  // a full buffer may mean the text was cut, so grow it and read again.
  constexpr size_t kMaxLink = size_t{1} << 20;
  for (size_t size = PATH_MAX;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Unexpected(Error::Sys("readlink", path, errno));
    // Only a result shorter than the buffer proves that nothing was cut. With a PATH_MAX of 4096,
    // eight doublings reach the limit of 1048576 bytes, the last size tried.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (size >= kMaxLink) return Unexpected(Error::Sys("readlink", path, ENAMETOOLONG));
  }
}

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free below.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return Unexpected(Error::Sys("realpath", path, errno));
  std::string out = r;
  std::free(r);
  return out;
}

// Syncing a folder makes its entries durable, such as a file just created or renamed in it;
// syncing the file alone does not promise that. An empty dir means the current one.
Status FsyncDir(const std::string& dir) {
  auto fd = Open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return Unexpected(Error::Sys("sync", dir, errno));
  return Ok();
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 10000; ++i) {
    std::string name = std::string(prefix) + std::to_string(rng() % 4294967296ULL);
    std::string path = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    // O_EXCL makes the open fail if the name is taken, even by a link, so the file is certainly
    // new. Only that failure leads to another number; others are returned at once.
    auto fd = Open(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) {
      // The umask may have narrowed the mode; the caller asked for exactly this.
      if (::fchmod(fd->get(), mode) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        (void)::unlink(path.c_str());
        return Unexpected(Error::Sys("chmod", path, err));
      }
      return TempFile{std::move(*fd), path};
    }
    if (!Is(fd.error(), kErrExist)) return Unexpected(fd.error());
  }
  return Unexpected(
      Error::Sys("createtemp", std::string(dir) + "/" + std::string(prefix) + "*", EEXIST));
}

// Puts exactly one slash at the seam: "a/" and "/b" give "a/b". If either side is empty the other
// comes back unchanged, so an empty a keeps b's leading slash.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// "a//b" gives "a", "/a" gives "/", and a trailing slash counts as a separator, so "a/b/" gives
// "a/b".
std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, pos);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

// Trailing slashes go first, so "/a/b/" gives "b" and "///" gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  if (pos != std::string_view::npos) path = path.substr(pos + 1);
  return std::string(path);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Tells an unset variable from one set to nothing, which Getenv cannot. value may be null to ask
// only that; it is left alone when the variable is unset.
bool LookupEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  if (value) *value = v;
  return true;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // The strict size check keeps the index of the equals sign in range, and testing that
    // character stops "PATH" from matching "PATHX=1".
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return "";
}

Result<std::string> HomeDir() {
  std::string h = Getenv("HOME");
  if (h.empty()) return Unexpected(Error::New("$HOME is not defined"));
  return h;
}

Result<std::string> UserConfigDir() {
  std::string d = Getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME.
  if (!d.empty()) {
    if (d[0] != '/') return Unexpected(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return d;
  }
  std::string h = Getenv("HOME");
  if (h.empty()) return Unexpected(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return h + "/.config";
}

}  // namespace quillmoor::base
