/*
 * Opens files for reading beneath one folder and refuses whatever leaves it, passes a link, sits
 * on another device or bears a secret name. Root::New judges the folder once and holds it by
 * descriptor, and later lookups start from that descriptor. Root::Open turns the request into a
 * clean relative path, walks it part by part, opens it and passes the descriptor to vet, which
 * walks again and compares before a File is made. Refusals share one outward text and carry their
 * short reason as a detail.
 */
#include "artifacts/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/text.h"
#include "base/utf8.h"
#include "secretname/secretname.h"

namespace quillmoor::artifacts {

// Every Refusal wraps this, so callers can test for it whatever the reason was.
const base::Error ErrUnavailable = base::NewSentinel("artifact unavailable");
const base::Error ErrUnknownID = base::NewSentinel("unknown id");

namespace {

constexpr size_t kMaxRequest = 4096;
// A cleaned path must hold fewer slashes than this, so at most 64 names.
constexpr size_t kMaxSeparators = 64;
// In bytes, for one name of the path.
constexpr size_t kMaxName = 255;
// The most entries hasEntry passes over in one folder before it gives up.
constexpr long kMaxListed = 1'048'576;

base::Error refuse(const char* reason) { return Refusal::Make(reason); }

// Empty parts are kept: "a//b" gives "a", "" and "b". Even an empty string gives one part, so the
// result is never empty and openBeneath may call back() on it.
std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = p.find('/', start);
    out.emplace_back(
        p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string joinFirst(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A lookup or open beneath dirfd that can neither climb out nor pass a link:
// openat2 where the kernel has it, else one component at a time without
// following any link (the cleaned paths given here hold no "..").
int openBeneath(int dirfd, const std::string& rel, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means the kernel could not rule out an escape while names were being moved, so the
    // lookup is simply repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Only a kernel without the call leads to the fallback; any other error is the answer and must
    // not be tried again by other means.
    if (errno != ENOSYS) return -1;
    break;
  }
  auto parts = splitSlash(rel);
  base::UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // EXDEV is what openat2 reports for a path that climbs out, so callers see the same error
    // either way.
    if (parts[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // With O_DIRECTORY and O_NOFOLLOW a link fails as ENOTDIR; it is turned into ELOOP, as
      // openat2 reports it.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    // The previous folder is closed only now, after the next was opened from it. The caller's
    // dirfd is never put in cur and stays open.
    cur.reset(fd);
    at = fd;
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// A file that may not be read is reported like one that is not there.
bool missingErr(int e) { return e == ENOENT || e == EACCES || e == EPERM; }

// Anything that is none of the kinds the platform names.
bool irregular(mode_t m) {
  return !(S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m) || S_ISFIFO(m) || S_ISSOCK(m) || S_ISCHR(m) ||
           S_ISBLK(m));
}

base::Error alreadyClosed() { return base::Error::Wrap("file already closed", base::kErrClosed); }

}  // namespace

base::Error Refusal::Make(Reason reason, base::Error cause) {
  return base::Error::WithDetail("artifact unavailable",
                                 Refusal{std::move(reason), std::move(cause)}, ErrUnavailable);
}

const Refusal* Refusal::Of(const base::Error& err) { return base::As<Refusal>(err); }

// Refuses control characters (below 32 and 127 to 159) and the two Unicode line separators.
// Characters are decoded first, since single bytes would mislead: "é" is C3 A9, and its second
// byte alone is no control character's code.
bool cleanChars(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    char32_t r = base::utf8::Decode(text.substr(i), &n);
    if (r < 32 || (r >= 127 && r <= 159) || r == 0x2028 || r == 0x2029) return false;
    i += n;
  }
  return true;
}

bool checkLexical(std::string_view path) {
  if (path.empty() || !cleanChars(path)) return false;
  // Matches short names in the DOS manner, such as PROGRA~1, which can be a second spelling of a
  // longer name.
  static const std::regex tilde_digit("~[0-9]");
  for (const auto& c : splitSlash(path)) {
    if (c.empty() || c == "." || c == "..") continue;
    // Windows drops dots and spaces at the end of a name, so "notes." could stand for "notes"
    // there.
    if (c.size() > kMaxName || c.back() == '.' || c.back() == ' ') return false;
    if (std::regex_search(c, tilde_digit)) return false;
  }
  return true;
}

// Gives the part of path below base, or an empty string when path is base itself or lies
// elsewhere. The character after the prefix must be a slash: /home/ab/x starts with /home/a, but
// the next character is "b", so it is not under it. A base of "/" already ends in one.
std::string under(std::string_view base_in, std::string_view path_in) {
  std::string base = base::CleanPath(base_in);
  std::string path = base::CleanPath(path_in);
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return "";
  size_t rest = base.size();
  if (base.back() != '/') {
    if (path[rest] != '/') return "";
    ++rest;
  }
  return path.substr(rest);
}

// Returns the cleaned relative path, or an empty string with *reason set; *reason is left alone on
// success.
std::string lexicalRel(std::string_view request, const std::string& path, const std::string& given,
                       Reason* reason) {
  if (request.size() > kMaxRequest || !cleanChars(request)) {
    *reason = "lexical";
    return "";
  }
  std::string rel(request);
  bool absolute = !request.empty() && (request[0] == '/' || request[0] == '\\');
  // A drive letter such as "C:" also counts as absolute, so it must lie under the root like the
  // rest.
  if (request.size() >= 2 && request[1] == ':' &&
      ((request[0] >= 'a' && request[0] <= 'z') || (request[0] >= 'A' && request[0] <= 'Z'))) {
    absolute = true;
  }
  if (absolute) {
    // The request may use the resolved path or the spelling the root was given, for instance
    // through a link; both lead to the same relative path.
    rel = under(path, request);
    if (rel.empty()) rel = under(given, request);
    if (rel.empty()) {
      *reason = "outside";
      return "";
    }
  }
  if (rel.find('\\') != std::string::npos) {
    *reason = "lexical";
    return "";
  }
  // Cleaning comes before the test for climbing out: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and is refused.
  std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    *reason = "outside";
    return "";
  }
  size_t seps = 0;
  for (char c : clean) seps += c == '/';
  if (seps >= kMaxSeparators || !checkLexical(clean)) {
    *reason = "lexical";
    return "";
  }
  return clean;
}

base::Status File::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(alreadyClosed());
  closed_ = true;
  // The descriptor is given up before close, so it is not closed a second time even when close
  // reports an error.
  int fd = fd_.release();
  if (::close(fd) != 0)
    return base::Unexpected(Refusal::Make("read", base::Error::Sys("close", Rel, errno)));
  return base::Ok();
}

base::Result<std::unique_ptr<Root>> Root::New(std::string_view path) {
  return New(path, osGuardEnv());
}

base::Result<std::unique_ptr<Root>> Root::New(std::string_view path, const GuardEnv& env) {
  if (path.empty() || path[0] != '/') {
    return base::Unexpected(base::Error::New("artifacts: a root must be an absolute directory"));
  }
  std::unique_ptr<Root> root(new Root);
  root->given_ = base::CleanPath(path);
  // Links are resolved before the judgement, so a harmless-looking link to /etc is judged as /etc.
  auto real = base::RealPath(root->given_);
  if (!real) return base::Unexpected(real.error());
  root->path_ = *real;
  if (auto verdict = forbiddenRoot(root->path_, env); !verdict.empty()) {
    return base::Unexpected(
        base::Errorf("artifacts: {} is not a safe root: {}", std::string(path), verdict));
  }
  auto st = base::Stat(root->path_);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) {
    return base::Unexpected(base::Errorf("{} is not a directory", std::string(path)));
  }
  // O_PATH holds the folder itself without opening it for reading; if it is renamed later, lookups
  // still start from the same folder.
  auto fd = base::Open(root->path_, O_PATH | O_DIRECTORY);
  if (!fd) return base::Unexpected(fd.error());
  struct stat fst {};
  if (::fstat(fd->get(), &fst) == 0) {
    root->dev_ = fst.st_dev;
    root->has_dev_ = true;
  }
  root->fd_ = std::move(*fd);
  return root;
}

// Afterwards Open refuses with "missing". No lock is taken, so no other thread may be using this
// Root meanwhile.
base::Status Root::Close() {
  if (!fd_.valid()) return base::Unexpected(alreadyClosed());
  fd_.reset();
  return base::Ok();
}

struct Root::Found {
  struct stat st {};
};

// Looks up every prefix from the root's descriptor: for a/b/c.txt these are a, a/b and a/b/c.txt.
// All but the last must be folders and the last a regular file, whose stat is returned for vet to
// compare.
base::Result<Root::Found> Root::walk(const std::vector<std::string>& parts) const {
  Found last;
  for (size_t i = 1; i <= parts.size(); ++i) {
    std::string prefix = joinFirst(parts, i);
    int fd = openBeneath(fd_.get(), prefix, O_PATH | O_NOFOLLOW);
    if (fd < 0) return base::Unexpected(refuse(missingErr(errno) ? "missing" : "outside"));
    base::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return base::Unexpected(refuse(missingErr(errno) ? "missing" : "outside"));
    // A different device number means that another file system is mounted on the way.
    if (has_dev_ && st.st_dev != dev_) return base::Unexpected(refuse("mount"));
    // O_PATH with O_NOFOLLOW can return a descriptor for the link itself instead of failing, so
    // the type has to be tested here.
    if (S_ISLNK(st.st_mode) || irregular(st.st_mode)) return base::Unexpected(refuse("link"));
    bool final = i == parts.size();
    if (!final && !S_ISDIR(st.st_mode)) return base::Unexpected(refuse("not-regular"));
    if (final && !S_ISREG(st.st_mode)) return base::Unexpected(refuse("not-regular"));
    last.st = st;
  }
  return last;
}

base::Result<std::unique_ptr<File>> Root::Open(std::string_view request) const {
  if (!fd_.valid()) return base::Unexpected(refuse("missing"));
  Reason reason;
  std::string rel = lexicalRel(request, path_, given_, &reason);
  if (rel.empty()) return base::Unexpected(refuse(reason.c_str()));
  // Judged on the name alone, before the disk is touched.
  if (secretname::Path(rel)) return base::Unexpected(refuse("denied"));
  auto parts = splitSlash(rel);
  auto found = walk(parts);
  if (!found) return base::Unexpected(found.error());
  if (before_open_) before_open_();
  // The name may have changed since the walk: O_NONBLOCK keeps a FIFO put there from blocking the
  // open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = openBeneath(fd_.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Unexpected(refuse(missingErr(errno) ? "missing" : "outside"));
  if (after_open_) after_open_();
  return vet(base::UniqueFd(fd), rel, parts);  // the descriptor closes with a refusal
}

base::Result<std::unique_ptr<File>> Root::vet(base::UniqueFd fd, const std::string& rel,
                                              const std::vector<std::string>& parts) const {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(refuse("missing"));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(refuse("not-regular"));
  // The second walk, made while the file is held open, shows whether the path still leads to it;
  // device and inode together identify the file.
  auto found = walk(parts);
  if (!found) return base::Unexpected(found.error());
  if (found->st.st_dev != st.st_dev || found->st.st_ino != st.st_ino) {
    return base::Unexpected(refuse("changed"));
  }
  // A further hard link gives the file another name, perhaps outside the root or a secret one,
  // which the checks on this path cannot see.
  if (st.st_nlink != 1) return base::Unexpected(refuse("hardlink"));
  if (auto ok = checkRealName(parts); !ok) return base::Unexpected(ok.error());
  return std::make_unique<File>(std::move(fd), rel, static_cast<int64_t>(st.st_size),
                                base::ModTime(st));
}

// Some file systems find a non-ASCII name under another Unicode spelling, such as "é" for "e" with
// a combining accent. Each such part must therefore stand byte for byte in its folder's listing;
// plain ASCII parts are skipped.
base::Status Root::checkRealName(const std::vector<std::string>& parts) const {
  for (size_t i = 0; i < parts.size(); ++i) {
    bool ascii = true;
    for (unsigned char c : parts[i]) ascii = ascii && c < 128;
    if (ascii) continue;
    std::string parent = i == 0 ? "." : joinFirst(parts, i);
    auto has = hasEntry(parent, parts[i]);
    if (!has) return base::Unexpected(refuse("missing"));
    if (!*has) return base::Unexpected(refuse("alias"));
  }
  return base::Ok();
}

base::Result<bool> Root::hasEntry(const std::string& parent, const std::string& name) const {
  int pfd = openBeneath(fd_.get(), parent, O_PATH | O_NOFOLLOW);
  if (pfd < 0) return base::Unexpected(base::Error::Sys("look up", parent, errno));
  base::UniqueFd ppath(pfd);
  struct stat looked {};
  if (::fstat(pfd, &looked) != 0)
    return base::Unexpected(base::Error::Sys("look up", parent, errno));
  if (!S_ISDIR(looked.st_mode)) return base::Unexpected(base::Error::New("not a plain folder"));
  int dfd = openBeneath(fd_.get(), parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (dfd < 0) return base::Unexpected(base::Error::Sys("open", parent, errno));
  // On success the stream owns dfd and closedir closes it; on failure it is still ours to close,
  // after errno is saved.
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dfd);
    return base::Unexpected(base::Error::Sys("list", parent, e));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  struct stat opened {};
  if (::fstat(dfd, &opened) != 0) return base::Unexpected(base::Error::Sys("stat", parent, errno));
  // The folder was looked up twice by name, so the one being listed must be the one that was
  // checked.
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
    return base::Unexpected(base::Error::New("the folder changed"));
  }
  long read = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return base::Unexpected(base::Error::Sys("list", parent, errno));
      return false;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (name == e->d_name) return true;
    // Too long a listing is an error and not a "no", so checkRealName reports "missing" rather
    // than "alias".
    if (++read > kMaxListed) return base::Unexpected(base::Error::New("too many entries"));
  }
}

}  // namespace quillmoor::artifacts
