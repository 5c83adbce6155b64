// Thin, error-valued wrappers over the POSIX file system.
//
// Every descriptor opened here is close-on-exec, so a pane's program never
// inherits one. Errors carry the errno: test them with IsNotExist and Is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::base {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC always added.
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

Result<std::string> ReadFile(const std::string& path);
// Files other programs wrote, which may be pipes, devices or huge, are read
// with ReadRegularFile of base/regular_file.h instead.
// Writes data in one go (create or truncate) with mode for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Appends data to the file (creating it with mode).
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0600);
Status WriteAll(int fd, std::string_view data);

Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// A file's modification time, held within 146 years of 1970 (1823 to 2116):
// a file dated by hand further off is taken as dated at that bound, where the
// clock's nanoseconds would wrap round to another century, and the time less
// now, or now less the time, still holds.
std::chrono::system_clock::time_point ModTime(const struct stat& st);
bool IsDir(const std::string& path);  // follows links; false on any error

// Creates path and missing parents with mode (like mkdir -p).
Status MkdirAll(const std::string& path, mode_t mode);
// The folder rel beneath root, made where missing (mode for each made), as an
// open folder: every part of rel is opened without following a link, so a
// link that someone put in the instance's own folders cannot lead its writes
// elsewhere ("<path> is a link, which is not followed here"). root itself is
// taken as it is (made when missing). rel is relative and holds no "..".
Result<UniqueFd> MkdirBeneath(const std::string& root, std::string_view rel, mode_t mode);
Status Rename(const std::string& from, const std::string& to);
Status Remove(const std::string& path);  // a file or an empty folder
Status RemoveAll(const std::string& path);
Status Chmod(const std::string& path, mode_t mode);
Result<std::vector<std::string>> ReadDirNames(const std::string& path);  // sorted, no . and ..
Result<std::string> Readlink(const std::string& path);
Result<std::string> RealPath(const std::string& path);  // every link resolved
Status FsyncDir(const std::string& dir);

// Creates a new file in dir named prefix followed by a random decimal number,
// with the given mode; returns its descriptor and full path.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode = 0600);

// Path helpers, purely lexical.
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);   // like Go's filepath.Dir
std::string BaseName(std::string_view path);  // like Go's filepath.Base

// The environment.
std::string Getenv(const char* name);  // empty when unset
bool LookupEnv(const char* name, std::string* value);
// The value of name in an environment list of "NAME=value" entries, as a
// program started with that list reads it (the last entry wins); empty when
// the list has none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name);
// The user's home folder (HOME), or an error when it is unset.
Result<std::string> HomeDir();
// XDG_CONFIG_HOME when set (an error when relative), else $HOME/.config.
Result<std::string> UserConfigDir();

}  // namespace quillmoor::base
