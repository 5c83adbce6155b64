// The working-directory root every tool of the set is confined to, and the
// pieces the tools share: argument decoding, the refusal of pipes, sockets and
// devices, sizes in words, the binary test and a buffered reader that turns
// UTF-16 text with a byte-order mark into UTF-8.
//
// Resolve says, on the text of a path and the links that exist now, whether
// it names a place inside the root and gives the form messages show. What
// keeps a call inside is the opening: every file and folder is opened beneath
// the root's own descriptor through the real location of the path, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or, where the kernel has no
// openat2, one element at a time with O_NOFOLLOW. A link swapped in after
// Resolve then fails the call instead of leading outside.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json_fwd.h"

namespace quillmoor::chat::tool {

// "path is outside the pane's working directory".
extern const base::Error kErrOutside;

class Root {
 public:
  // NewRoot: dir made absolute, its links resolved, and checked to be a
  // directory.
  static base::Result<std::shared_ptr<const Root>> Make(std::string_view dir);

  const std::string& Dir() const { return dir_; }
  // The absolute place a tool argument names, when it lies inside the root
  // ("%s: path is outside the pane's working directory" otherwise). Empty or
  // "." is the root.
  base::Result<std::string> Resolve(std::string_view path) const;
  // Resolve, but "path is required" for an empty path.
  base::Result<std::string> ResolveFile(std::string_view path) const;
  // path relative to the root, "." for the root; path itself when no
  // relative form can be made.
  std::string Rel(std::string_view path) const;

  // An error of the system call op on the resolved path, in the words every
  // message uses: "<Rel(path)>: file does not exist", "<Rel(path)>: permission
  // denied"; the errno stays the cause.
  base::Error fsError(const std::string& path, int errnum) const;

  // Opens the resolved absolute path beneath the root (see the top of this
  // file); flags are open(2)'s, O_CLOEXEC added. A link met on the way, one
  // swapped in included, fails as outside.
  base::Result<base::UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0) const;
  // The status of what path names, links followed within the root.
  base::Result<struct stat> Stat(const std::string& path) const;

  // The descriptor of the root folder itself (O_PATH).
  int fd() const { return fd_.get(); }

  // Forces the O_NOFOLLOW walk instead of openat2 (for tests of the walk).
  void useWalkForTests(bool walk) const { walk_ = walk; }
  // Runs f between working out a path's real location and opening it, where
  // a link swapped in is the kernel's to refuse (for tests of that race).
  void beforeOpenForTests(std::function<void()> f) const { before_open_ = std::move(f); }

 private:
  // The real location of path relative to the root, or the outside error.
  base::Result<std::string> realRel(const std::string& path) const;
  base::Result<base::UniqueFd> openRel(const std::string& rel, int flags, mode_t mode) const;
  base::Result<base::UniqueFd> walkRel(const std::string& rel, int flags, mode_t mode) const;

  std::string dir_;
  base::UniqueFd fd_;
  mutable bool walk_ = false;
  mutable std::function<void()> before_open_;
};

// within(dir, path): path is dir or below it, byte for byte after cleaning.
bool within(std::string_view dir, std::string_view path);
// The real location of a path that may not exist yet: links of the existing
// part resolved, the missing tail kept; empty after 255 links (a circle).
std::string evalExisting(const std::string& path);
// Go's filepath.Rel for two absolute, cleaned paths.
std::string relPath(std::string_view base, std::string_view target);

// Refuses named pipes, sockets and devices: "%s is not a regular file but
// %s, which the file tools do not read or write". Directories pass.
base::Status regularFile(const Root& root, const std::string& path, const struct stat& st);

// "%d B", "%.1f kB", "%.1f MB".
std::string humanBytes(int64_t n);
// A zero byte among the first 8192.
bool looksBinary(std::string_view head);
// "%d line" / "%d lines" and friends: n and the singular or plural word.
std::string counted(int64_t n, std::string_view one, std::string_view many);

// ---- Decoding arguments ----

// One parameter of an argument record.
struct Arg {
  std::string_view name;
  std::string* s = nullptr;
  int64_t* i = nullptr;
  bool* b = nullptr;
};
// Fills the record's parameters from args (names matched regardless of
// letter case; empty text leaves every parameter at zero); "arguments are not
// valid JSON for this tool: %w".
base::Status decode(std::string_view args, const std::vector<Arg>& fields);

// ---- Reading ----

// Something bytes are read from; 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<size_t> Read(char* p, size_t n) = 0;
};

class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  int fd_;
};

// A reader with a buffer of fixed size over a source, in the manner of Go's
// bufio.Reader: Peek looks ahead without consuming, ReadSlice gives the bytes
// up to a line feed as a view of the buffer.
class Buffered : public Source {
 public:
  explicit Buffered(Source& src, size_t size = 64 << 10);
  base::Result<size_t> Read(char* p, size_t n) override;
  // Up to n bytes (at most the buffer's size) without consuming them; fewer
  // only at the end or on an error (which is then given).
  base::Result<std::string_view> Peek(size_t n);
  void Discard(size_t n);

  enum class End { kLine, kFull, kEOF };
  struct Slice {
    std::string_view bytes;  // with its line feed when End::kLine
    End end = End::kLine;
  };
  // The bytes up to and including the next line feed, or the whole buffer
  // when none is in it (kFull), or what is left at the end (kEOF). Valid
  // until the next call.
  base::Result<Slice> ReadSlice();
  size_t size() const { return buf_.size(); }

 private:
  base::Status fill();

  Source& src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  bool eof_ = false;
  base::Error err_{};
};

// A file's text: the buffered reader, or, when it begins with a UTF-16
// byte-order mark, a buffered reader over its text in UTF-8 (utf16Text).
class TextReader {
 public:
  explicit TextReader(int fd);
  Buffered& reader() { return *top_; }
  bool utf16() const { return utf16_ != nullptr; }

 private:
  FdSource fd_;
  Buffered file_;
  std::unique_ptr<Source> utf16_;
  std::unique_ptr<Buffered> decoded_;
  Buffered* top_;
};

// The UTF-16 to UTF-8 turn, exposed for tests: pending holds the bytes of a
// character that did not fit in the caller's buffer.
class Utf16Source : public Source {
 public:
  Utf16Source(Source& src, bool big_endian) : src_(src), be_(big_endian) {}
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  base::Result<bool> unit(uint16_t& u);  // false at the end

  Source& src_;
  bool be_;
  std::string pending_;
  bool have_next_ = false;
  uint16_t next_ = 0;
};

}  // namespace quillmoor::chat::tool
