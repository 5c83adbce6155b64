/*
 * Confines file access to one directory and supplies the argument decoding and text reading that
 * go with it. Make fixes the directory and holds a descriptor on it; Resolve turns an argument
 * into an absolute path, and Open works out that path's real location again before opening it
 * beneath the descriptor, through openat2 or an element-by-element walk. Reading is a stack of
 * sources: a descriptor feeds a buffer, and for UTF-16 text a converter and a second buffer sit on
 * top. Read errors are held back until the bytes before them have been handed out.
 */
#include "chat/tool/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::chat::tool {

const base::Error kErrOutside = base::NewSentinel("path is outside the pane's working directory");

namespace {

// The system's text for an errno, lower-cased at the start as messages use it.
std::string reason(int errnum) {
  char buf[256];
  // The char* form of strerror_r may return a fixed string and leave buf unused, so the returned
  // pointer is what counts.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string r = s ? s : "unknown error";
  // "Permission denied" becomes "permission denied", while a text that opens with two capitals,
  // such as an abbreviation, keeps them.
  if (r.size() > 1 && r[0] >= 'A' && r[0] <= 'Z' && !(r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

std::string cleanAbs(std::string_view p) { return base::CleanPath(p); }

std::string joinClean(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return base::CleanPath(s);
}

// Every link of an existing path resolved; an error when it does not exist.
base::Result<std::string> evalLinks(const std::string& p) { return base::RealPath(p); }

// Empty elements are dropped, so "/a//b/" gives a and b. The results are views into rel, whose
// text must outlive them.
std::vector<std::string_view> elements(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool within(std::string_view dir_in, std::string_view path_in) {
  std::string dir = cleanAbs(dir_in), path = cleanAbs(path_in);
  if (dir == path) return true;
  // The slash stops "/work" from containing "/workshop"; a dir of "/" already ends in one. The
  // comparison is on text alone, so callers resolve links first where those matter.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0;
}

// Climbs from the full path until something resolves, moving each missing element into tail. With
// only /w existing, /w/new/f yields the tails "f" and "new/f", then /w resolves and the two are
// joined again.
std::string evalExisting(const std::string& start) {
  std::string cur = start;
  std::string tail;  // the missing elements, joined by "/"
  int links = 0;
  for (;;) {
    if (auto real = evalLinks(cur)) return tail.empty() ? *real : joinClean(*real, tail);
    // Reaching here means cur did not resolve. If it is a link all the same, its target is
    // followed, so a dangling link is judged by where it points and not by where it lies.
    auto target = base::Readlink(cur);
    if (!target) {
      std::string parent = base::DirName(cur);
      if (parent == cur || cur.find('/') == std::string::npos) return start;
      std::string last = base::BaseName(cur);
      tail = tail.empty() ? last : last + "/" + tail;
      cur = parent;
      continue;
    }
    // The empty result is no path; Resolve and realRel both test for it and treat it as outside.
    if (++links > 255) return "";
    std::string t = *target;
    // A relative target starts from the folder that holds the link, and that folder's own links
    // are resolved first. If /w/l really is /x/y, a link in it to "../f" means /x/f, not /w/f.
    if (t.empty() || t[0] != '/') {
      std::string d = base::DirName(cur);
      if (auto rd = evalLinks(d)) d = *rd;
      t = d + "/" + t;
    }
    cur = base::CleanPath(t);
  }
}

std::string relPath(std::string_view base_in, std::string_view target_in) {
  std::string base = cleanAbs(base_in), target = cleanAbs(target_in);
  if (base == target) return ".";
  if (base == "/") return target.substr(1);
  // After the shared leading elements, each one left in base costs a "..": from /a/b/c to /a/d
  // only a is shared, which gives "../../d".
  auto b = elements(base), t = elements(target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  std::string out;
  for (size_t k = i; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

base::Result<std::shared_ptr<const Root>> Root::Make(std::string_view dir_in) {
  std::string dir = base::TrimSpace(dir_in);
  if (dir.empty()) return base::Unexpected(base::Error::New("no working directory for the tools"));
  // As given: only blanks around it are not part of the name.
  dir = std::string(dir_in);
  if (dir[0] != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) {
      return base::Unexpected(
          base::Errorf("resolve working directory: {}", base::Error::Sys("getwd", errno)));
    }
    dir = std::string(buf) + "/" + dir;
  }
  dir = base::CleanPath(dir);
  // A failure is not reported here: dir stays as it was, and the stat below gives the reason.
  if (auto real = evalLinks(dir)) dir = *real;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Unexpected(
        base::Errorf("working directory: {}", base::Error::Sys("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Unexpected(base::Errorf("working directory {} is not a directory", dir));
  }
  auto root = std::make_shared<Root>();
  root->dir_ = base::CleanPath(dir);
  // O_PATH needs no read permission on the folder itself. The descriptor keeps referring to this
  // same directory even if it is renamed later.
  int fd = ::open(root->dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::Unexpected(
        base::Errorf("working directory: {}", base::Error::Sys("open", root->dir_, errno)));
  }
  root->fd_.reset(fd);
  return std::shared_ptr<const Root>(std::move(root));
}

base::Result<std::string> Root::Resolve(std::string_view path_in) const {
  std::string path = base::TrimSpace(path_in);
  if (path.empty() || path == ".") return dir_;
  std::string clean = path[0] == '/' ? base::CleanPath(path) : joinClean(dir_, path);
  std::string real = evalExisting(clean);
  // Text inside the root is not enough, since a link in it may lead out. The clean form is
  // returned with its links unresolved, so messages show the path as it was named.
  if (within(dir_, clean)) {
    if (!real.empty() && within(dir_, real)) return clean;
  } else if (!real.empty() && within(dir_, real)) {
    // An outside spelling can still name a place inside: with the root at /data/w and /home/w a
    // link to it, /home/w/a is accepted as /data/w/a.
    return real;
  }
  return base::Unexpected(base::Errorf("{}: {}", path, kErrOutside));
}

base::Result<std::string> Root::ResolveFile(std::string_view path) const {
  // The blank test has to come before Resolve, which would take a blank path for the root
  // directory.
  if (base::TrimSpace(path).empty()) return base::Unexpected(base::Error::New("path is required"));
  return Resolve(path);
}

std::string Root::Rel(std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::string(path);
  return relPath(dir_, path);
}

base::Error Root::fsError(const std::string& path, int errnum) const {
  // ELOOP is what a refused link gives and EXDEV a step out of the root. walkRel uses the same two
  // numbers, so both ways of opening end in the same message.
  if (errnum == ELOOP || errnum == EXDEV) return base::Errorf("{}: {}", Rel(path), kErrOutside);
  if (errnum == ENOENT) return base::Errorf("{}: {}", Rel(path), base::kErrNotExist);
  return base::Error::Wrap(fmt::format("{}: {}", Rel(path), reason(errnum)),
                           base::Error::Sys("", errnum));
}

// openRel refuses links outright, so they are resolved here; this is what lets a link that stays
// inside the root keep working.
base::Result<std::string> Root::realRel(const std::string& path) const {
  std::string real = evalExisting(path);
  if (real.empty() || !within(dir_, real)) {
    return base::Unexpected(base::Errorf("{}: {}", Rel(path), kErrOutside));
  }
  return relPath(dir_, real);
}

base::Result<base::UniqueFd> Root::Open(const std::string& path, int flags, mode_t mode) const {
  auto rel = realRel(path);
  if (!rel) return base::Unexpected(rel.error());
  if (before_open_) before_open_();
  auto fd = openRel(*rel, flags, mode);
  // The message is built from path, not from the real location, so it names what the caller asked
  // for.
  if (!fd) return base::Unexpected(fsError(path, fd.error().Errno()));
  return fd;
}

base::Result<struct stat> Root::Stat(const std::string& path) const {
  // O_PATH gets a descriptor without opening the object for reading, so a named pipe can be
  // examined without waiting for its other end.
  auto fd = Open(path, O_PATH);
  if (!fd) return base::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Unexpected(fsError(path, errno));
  return st;
}

base::Result<base::UniqueFd> Root::openRel(const std::string& rel, int flags, mode_t mode) const {
  if (!walk_) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode that comes without a creating flag, where open would ignore it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, fd_.get(), rel.c_str(), &how, sizeof how);
      if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
      // EAGAIN can mean that a rename elsewhere kept the kernel from proving the path stayed
      // beneath the root; trying again is the expected answer.
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel or a seccomp filter without openat2: the walk does the same.
      if (errno == ENOSYS || errno == EPERM) break;
      return base::Unexpected(base::Error::Sys("open", rel, errno));
    }
  }
  return walkRel(rel, flags, mode);
}

base::Result<base::UniqueFd> Root::walkRel(const std::string& rel, int flags, mode_t mode) const {
  auto parts = elements(rel);
  if (rel == ".") parts.clear();
  int dirfd = fd_.get();
  base::UniqueFd cur;
  auto fail = [&](int e) { return base::Unexpected(base::Error::Sys("open", rel, e)); };
  // Opens the folders before the last element one by one, each relative to the one before: for
  // "a/b/f" that is a, then b. Writing i + 1 < size also copes with an empty list, where size - 1
  // would wrap round.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    if (name == "..") return fail(EXDEV);
    int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // errno is saved before fstatat can overwrite it. With O_DIRECTORY a link may be reported as
      // ENOTDIR, so the element is looked at again and a link becomes ELOOP, which fsError words
      // as outside.
      int e = errno;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        e = ELOOP;
      }
      return fail(e);
    }
    // The previous folder is closed only now that the next one has been opened through it. The
    // root's own descriptor is not held by cur and stays open.
    cur.reset(fd);
    dirfd = fd;
  }
  std::string last = parts.empty() ? "." : std::string(parts.back());
  if (last == "..") return fail(EXDEV);
  int fd = ::openat(dirfd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  base::UniqueFd out(fd);
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return fail(ELOOP);
  }
  return out;
}

base::Status regularFile(const Root& root, const std::string& path, const struct stat& st) {
  const char* what = nullptr;
  if (S_ISFIFO(st.st_mode)) {
    what = "a named pipe";
  } else if (S_ISSOCK(st.st_mode)) {
    what = "a socket";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    what = "a device";
  }
  // Regular files and directories leave what unset and pass.
  if (!what) return base::Ok();
  return base::Unexpected(
      base::Errorf("{} is not a regular file but {}, which the file tools do not read or write",
                   root.Rel(path), what));
}

std::string humanBytes(int64_t n) {
  // One decimal, an exact half to the even digit: printf's rounding of the
  // double, which holds these quotients exactly enough.
  if (n < 1024) return fmt::format("{} B", n);
  // 1536 gives "1.5 kB". The unit is chosen before rounding, so 1048575 gives "1024.0 kB" and not
  // "1.0 MB".
  if (n < 1048576) return fmt::format("{:.1f} kB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
}

bool looksBinary(std::string_view head) {
  // The length is capped to what head holds, and an empty head counts as text. Undecoded UTF-16
  // would usually count as binary, since its plain letters carry zero bytes.
  return std::memchr(head.data(), 0, std::min<size_t>(head.size(), 8192)) != nullptr;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

base::Status decode(std::string_view args, const std::vector<Arg>& fields) {
  if (args.empty()) return base::Ok();
  auto fail = [](const base::Error& e) {
    return base::Unexpected(base::Errorf("arguments are not valid JSON for this tool: {}", e));
  };
  auto v = base::Parse(args);
  if (!v) return fail(v.error());
  if (v->is_null()) return base::Ok();  // as an empty object
  if (!v->is_object()) {
    return fail(base::Error::New(fmt::format("cannot read {} into the tool's arguments",
                                             v->is_array() ? "an array" : "a single value")));
  }
  std::vector<base::JsonField> table;
  table.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.s) {
      table.push_back({f.name, base::StringField(*f.s)});
    } else if (f.i) {
      // Whole numbers only: 2.5 for a count is the model's mistake to hear of.
      int64_t* out = f.i;
      table.push_back(
          {f.name,
           [out](const base::Json& j, const std::string& path) -> std::optional<base::ValueError> {
             if (j.is_null()) return std::nullopt;
             if (j.is_number_integer() || j.is_number_unsigned()) {
               // 9223372036854775808 is one past the largest int64_t; without this test the
               // conversion below could turn it negative.
               if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
                 return base::ValueError{path, "number", 0};
               }
               *out = j.get<int64_t>();
               return std::nullopt;
             }
             return base::ValueError{path, base::JSONKind(j), 0};
           }});
    } else if (f.b) {
      table.push_back({f.name, base::BoolField(*f.b)});
    }
  }
  auto st = base::DecodeFields(*v, table);
  if (!st) return fail(st.error());
  return base::Ok();
}

// ---- Reading ----

base::Result<size_t> FdSource::Read(char* p, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that arrives before any byte is read is not an error, so the read is repeated. A
    // short read is passed on as it is.
    if (errno == EINTR) continue;
    return base::Unexpected(base::Error::Sys("read", errno));
  }
}

Buffered::Buffered(Source& src, size_t size) : src_(src), buf_(size) {}

// The unread bytes lie from r_ to w_. They are moved to the front to make room, which invalidates
// views given out earlier, and then the source is read at most once.
base::Status Buffered::fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A full buffer must not reach the source: a request for zero bytes would return 0 and be taken
  // for the end.
  if (eof_ || err_ || w_ == buf_.size()) return base::Ok();
  auto n = src_.Read(buf_.data() + w_, buf_.size() - w_);
  if (!n) {
    // The error is kept and not returned, so the callers can first give out the bytes that came
    // before it.
    err_ = n.error();
  } else if (*n == 0) {
    eof_ = true;
  } else {
    w_ += *n;
  }
  return base::Ok();
}

base::Result<size_t> Buffered::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (r_ == w_) {
    if (err_) return base::Unexpected(err_);
    if (eof_) return size_t{0};
    r_ = w_ = 0;
    // A read as large as the buffer goes straight to the source.
    if (n >= buf_.size()) return src_.Read(p, n);
    (void)fill();
    if (r_ == w_) {
      if (err_) return base::Unexpected(err_);
      return size_t{0};
    }
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return k;
}

base::Result<std::string_view> Buffered::Peek(size_t n) {
  // Without this cap a request larger than the buffer would loop for good, since a full buffer no
  // longer grows.
  n = std::min(n, buf_.size());
  while (w_ - r_ < n && !eof_ && !err_) (void)fill();
  if (w_ - r_ < n && err_) return base::Unexpected(err_);
  return std::string_view(buf_.data() + r_, std::min(n, w_ - r_));
}

// Drops only bytes that are already buffered, so a Peek of the same length has to come first.
void Buffered::Discard(size_t n) { r_ += std::min(n, w_ - r_); }

base::Result<Buffered::Slice> Buffered::ReadSlice() {
  // Counts the bytes already searched, measured from r_ and not from the buffer's start, so it
  // stays right when fill moves the data. Each byte is searched once.
  size_t scanned = 0;
  for (;;) {
    const char* start = buf_.data() + r_;
    if (const void* nl = std::memchr(start + scanned, '\n', w_ - r_ - scanned)) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      r_ += len;
      return Slice{std::string_view(start, len), End::kLine};
    }
    scanned = w_ - r_;
    if (err_ || eof_) {
      if (scanned == 0 && err_) return base::Unexpected(err_);
      std::string_view rest(start, scanned);
      r_ = w_;
      return Slice{rest, End::kEOF};
    }
    // The whole buffer is one unfinished line. With a buffer of 65536, a line of 100000 bytes
    // including its feed comes as 65536 bytes marked kFull, then 34464 marked kLine.
    if (scanned == buf_.size()) {
      r_ = w_;
      return Slice{std::string_view(buf_.data(), buf_.size()), End::kFull};
    }
    (void)fill();
  }
}

TextReader::TextReader(int fd) : fd_(fd), file_(fd_), top_(&file_) {
  auto head = file_.Peek(2);
  // A file too short for a mark, or one that fails to read, stays on the plain buffer, which
  // reports a stored error to the next reader that runs out of bytes.
  if (!head || head->size() < 2) return;
  unsigned char a = (*head)[0], b = (*head)[1];
  bool le = a == 0xFF && b == 0xFE, be = a == 0xFE && b == 0xFF;
  if (!le && !be) return;
  file_.Discard(2);
  // The converter refers to file_, and decoded_ to the converter, so a TextReader must stay at the
  // address where it was built.
  utf16_ = std::make_unique<Utf16Source>(file_, be);
  decoded_ = std::make_unique<Buffered>(*utf16_);
  top_ = decoded_.get();
}

base::Result<bool> Utf16Source::unit(uint16_t& u) {
  if (have_next_) {
    have_next_ = false;
    u = next_;
    return true;
  }
  unsigned char b[2];
  size_t got = 0;
  // The source may give a single byte at a time, so the loop goes on until the pair is complete.
  while (got < 2) {
    auto n = src_.Read(reinterpret_cast<char*>(b) + got, 2 - got);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) return false;  // the end, or an odd last byte
    got += *n;
  }
  u = be_ ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
  return true;
}

base::Result<size_t> Utf16Source::Read(char* p, size_t n) {
  size_t out = 0;
  auto give = [&](std::string_view bytes) {
    size_t k = std::min(bytes.size(), n - out);
    std::memcpy(p + out, bytes.data(), k);
    out += k;
    pending_.assign(bytes.substr(k));
  };
  if (!pending_.empty()) {
    // The held bytes are moved out first because give assigns to pending_ while it still reads
    // from its argument.
    std::string held = std::move(pending_);
    pending_.clear();
    give(held);
  }
  while (out < n && pending_.empty()) {
    uint16_t u = 0;
    auto more = unit(u);
    if (!more) {
      // Characters already converted are returned first; the error is met again on the next call.
      if (out == 0) return base::Unexpected(more.error());
      break;
    }
    if (!*more) break;
    char32_t r = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint16_t lo = 0;
      auto got = unit(lo);
      if (got && *got && lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 61 * 1024 + 512, which is
        // U+1F600.
        r = 0x10000 + (char32_t(u) - 0xD800) * 1024 + (char32_t(lo) - 0xDC00);
      } else {
        r = 0xFFFD;
        if (got && *got) {
          // The unit after an unpaired high half is put back, as it may be a character of its own:
          // D800 0041 gives U+FFFD and then A.
          have_next_ = true;
          next_ = lo;
        }
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      r = 0xFFFD;
    }
    std::string enc;
    base::utf8::Append(enc, r);
    give(enc);
  }
  return out;
}

}  // namespace quillmoor::chat::tool
