/*
 * Unpacks a tar.gz or zip archive from a descriptor into an existing folder and stops at the first
 * member that breaks a rule. ExtractFile opens the destination as a ConfinedRoot and hands it to
 * an extractor, whose tar or zip method walks the members through libarchive. Each member is
 * counted, checked for type, then passed through member, which cleans and claims its name; only
 * then does mkdir or writeFile touch the disk. The name maps and byte totals build up across
 * members, so an extractor serves one archive. After the last member, finish looks for the program
 * on disk. Nothing written before a failure is removed here, so the destination may be left partly
 * filled.
 */
#include "helpers/extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "base/defer.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "selfupdate/archive_lib.h"

namespace quillmoor::helpers {

// The text is built before reason is moved into the detail; the other way round the message could
// lose its reason. The typed ArchiveError lets a caller tell a refused archive from a system
// error.
base::Error archiveError(std::string reason) {
  std::string text = "unsafe archive: " + reason;
  return base::Error::WithDetail(std::move(text), ArchiveError{std::move(reason)});
}

namespace {

base::Status fail(std::string reason) { return base::Unexpected(archiveError(std::move(reason))); }

// Compared with the upper-cased part of an element before its first dot, so entries here must be
// upper case and carry no extension.
constexpr std::array<std::string_view, 25> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1",   "COM2",    "COM3",  "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT1",   "LPT2",    "LPT3",  "LPT4", "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$", "CLOCK$"};

}  // namespace

base::Result<CleanName> cleanMember(std::string_view name, std::string_view root) {
  const std::string q = base::Quote(name);
  // Does the work of fail, but leaves the result as an Unexpected, which converts to
  // Result<CleanName> where a Status would not fit.
  auto bad = [](std::string reason) { return base::Unexpected(archiveError(std::move(reason))); };
  if (name.empty()) return bad("a member has no name");
  if (name.size() > 1024) return bad(fmt::format("a member's path is {} bytes long", name.size()));
  // The unsigned type matters: with a signed char, bytes from 128 up would be negative and be
  // reported as control characters.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return bad(q + " contains a control character");
    if (c > 127) return bad(q + " contains a character that is not plain ASCII");
  }
  if (name.find('\\') != std::string_view::npos) return bad(q + " contains a backslash");
  if (name.find(':') != std::string_view::npos) return bad(q + " contains a colon");
  if (name.front() == '/') return bad(q + " is an absolute path");
  CleanName out;
  std::string_view rest = name;
  // Just one trailing slash is taken off, and it alone marks a folder: "tool/lib/" gives the
  // elements tool and lib with dir set. The name is not empty and does not begin with a slash by
  // now, so rest keeps at least one character.
  if (rest.back() == '/') {
    out.dir = true;
    rest.remove_suffix(1);
  }
  out.elems = base::Split(rest, "/");
  if (out.elems.size() > 16) {
    return bad(fmt::format("{} is nested {} folders deep", q, out.elems.size()));
  }
  for (const std::string& e : out.elems) {
    if (e.empty() || e == "." || e == "..") {
      return bad(q + " has an empty, \".\" or \"..\" element");
    }
    if (e.size() > 255) return bad(fmt::format("{} has an element longer than {} bytes", q, 255));
    if (e.back() == '.' || e.back() == ' ') {
      return bad(q + " has an element ending in a dot or a space");
    }
    // A tilde followed by a digit is refused anywhere in an element, so "PROGRA~1" fails while
    // "notes~" passes. Writing the bound as i + 1 < size keeps e[i + 1] inside the string.
    for (size_t i = 0; i + 1 < e.size(); ++i) {
      if (e[i] == '~' && e[i + 1] >= '0' && e[i + 1] <= '9') {
        return bad(q + " looks like a Windows short name");
      }
    }
    // The name is cut at the first dot, not the last, and then loses its trailing spaces:
    // "con.tar.gz" and "con .txt" both come down to "con", which matches CON once upper-cased.
    std::string stem = e.substr(0, e.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::string upper = stem;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end()) {
      return bad(fmt::format("{} uses the reserved name {}", q, stem));
    }
  }
  // The root must match exactly, case included, although claim later compares names without regard
  // to case.
  if (out.elems.front() != root) {
    return bad(fmt::format("{} is not inside the folder {}", q, base::Quote(root)));
  }
  return out;
}

namespace {

// The destination as a confined root: every path below is opened one
// element at a time from the root's descriptor without following a link,
// and the file itself with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
// where the kernel has it.
class ConfinedRoot {
 public:
  static base::Result<ConfinedRoot> Open(const std::string& dir) {
    // The folder must already exist, as nothing here makes it. O_PATH gives a descriptor that
    // serves only as a starting point for the *at calls below, so the folder need not be readable.
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Unexpected(base::Error::Sys("open", dir, errno));
    return ConfinedRoot(dir, fd);
  }

  // The folder of elems[0..n), made (0755) where missing.
  base::Result<base::UniqueFd> Dir(const std::vector<std::string>& elems, size_t n,
                                   bool make) const {
    // Work starts from a duplicate, so the caller owns what it gets back and fd_ stays open for
    // the next member. With n at 0 the result is the root itself.
    base::UniqueFd cur(::dup(fd_.get()));
    if (!cur.valid()) return base::Unexpected(base::Error::Sys("dup", dir_, errno));
    std::string path = dir_;
    for (size_t i = 0; i < n; ++i) {
      path = base::JoinPath(path, elems[i]);
      // EEXIST is no error, since members share parent folders and a folder's own entry may come
      // after files in it. Whatever already has the name is judged by the openat that follows.
      if (make && ::mkdirat(cur.get(), elems[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Unexpected(base::Error::Sys("mkdir", path, errno));
      }
      // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would succeed on a
      // symbolic link and return the link itself. Together they make a link or a plain file in the
      // path an error.
      int next =
          ::openat(cur.get(), elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return base::Unexpected(base::Error::Sys("open", path, errno));
      cur = base::UniqueFd(next);
    }
    return cur;
  }

  // Makes missing parents through Dir, then the file itself. O_EXCL turns any existing entry of
  // that name into an error, so nothing is overwritten. The mode is fixed at 0644 before the
  // umask; the archive's own permission bits are not used.
  base::Result<base::UniqueFd> Create(const std::vector<std::string>& elems) const {
    auto parent = Dir(elems, elems.size() - 1, true);
    if (!parent) return base::Unexpected(parent.error());
    const std::string& leaf = elems.back();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The braces zero every field first, which openat2 needs because it refuses values it does not
    // know.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = 0644;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, parent->get(), leaf.c_str(), &how, sizeof how);
    // Falls back only when the kernel has no openat2; any other failure stands. The leaf is a
    // single element under an already opened parent, so O_NOFOLLOW and O_EXCL still cover its last
    // step.
    if (fd < 0 && errno == ENOSYS) fd = ::openat(parent->get(), leaf.c_str(), flags, 0644);
    if (fd < 0) {
      return base::Unexpected(
          base::Error::Sys("open", base::JoinPath(dir_, base::Join(elems, "/")), errno));
    }
    return base::UniqueFd(static_cast<int>(fd));
  }

  // The status of elems without following a link anywhere on the way.
  base::Result<struct stat> Lstat(const std::vector<std::string>& elems) const {
    // With make false a missing folder is an error, so asking about a path never creates part of
    // it.
    auto parent = Dir(elems, elems.size() - 1, false);
    if (!parent) return base::Unexpected(parent.error());
    struct stat st {};
    if (::fstatat(parent->get(), elems.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Unexpected(base::Error::Sys("lstat", elems.back(), errno));
    }
    return st;
  }

 private:
  // Private, so a root comes only from Open, with a descriptor already known to be valid.
  ConfinedRoot(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::string dir_;
  base::UniqueFd fd_;
};

// Holds the state of one extraction: limits, root, names seen and bytes written. lim_ is a
// reference, so the caller's ExtractLimits must outlive it.
class extractor {
 public:
  extractor(const ExtractLimits& lim, ConfinedRoot root) : lim_(lim), root_(std::move(root)) {}

  // Records a member's name and refuses clashes with earlier ones. Keys are lower-cased, so
  // "tool/Readme" and "tool/README" count as one, as they would on a file system that ignores
  // case. Join drops the folder's slash, so a file "tool/a" and a folder "tool/a/" clash too.
  base::Status claim(const CleanName& n) {
    const std::string written = base::Join(n.elems, "/");
    const std::string key = base::ToLowerASCII(written);
    if (auto it = names_.find(key); it != names_.end()) {
      return fail(base::Quote(it->second) + " appears twice");
    }
    names_[key] = written;
    std::string part;
    // Walks the proper parents only: for tool/a/b it looks up "tool" and "tool/a". If "tool/a"
    // came earlier as a file, the member is refused. Parents with no entry of their own are simply
    // not found, which is allowed.
    for (size_t i = 0; i + 1 < n.elems.size(); ++i) {
      part += (i ? "/" : "") + n.elems[i];
      auto k = kinds_.find(base::ToLowerASCII(part));
      if (k != kinds_.end() && k->second == 'f') {
        return fail(fmt::format("{} is inside {}, which is a file", base::Quote(written),
                                base::Quote(part)));
      }
    }
    kinds_[key] = n.dir ? 'd' : 'f';
    return {};
  }

  // Folders count as well as files, and a limit of 0 means none. With MaxFiles at 100 the 101st
  // member fails.
  base::Status count() {
    ++seen_;
    if (lim_.MaxFiles > 0 && seen_ > lim_.MaxFiles) {
      return fail(fmt::format("more than {} members", lim_.MaxFiles));
    }
    return {};
  }

  base::Status mkdir(const CleanName& n) {
    // Only the side effect of making the folders is wanted; the descriptor closes on return.
    auto d = root_.Dir(n.elems, n.elems.size(), true);
    if (!d) return base::Unexpected(d.error());
    return {};
  }

  // read gives up to n bytes into p, 0 at the end, or an error.
  template <class Read>
  base::Status writeFile(const CleanName& n, int64_t size, Read&& read) {
    const std::string q = base::Quote(base::Join(n.elems, "/"));
    // The declared size is tested first so that an oversized member is refused before its file
    // exists. It is not relied on further: the loop below counts the bytes that really arrive.
    if (size < 0) return fail(q + " has a negative size");
    if (lim_.MaxFile > 0 && size > lim_.MaxFile) {
      return fail(fmt::format("{} is {} bytes, over the {} byte limit for one file", q, size,
                              lim_.MaxFile));
    }
    if (lim_.MaxUnpacked > 0 && size + written_ > lim_.MaxUnpacked) {
      return fail(fmt::format("the archive unpacks to more than {} bytes", lim_.MaxUnpacked));
    }
    auto fd = root_.Create(n.elems);
    if (!fd) return base::Unexpected(fd.error());
    // The bytes this file may still take: what is left of the total, or MaxFile if smaller.
    // Without a total limit it is INT64_MAX - 1, so that room + 1 below cannot overflow.
    int64_t room = lim_.MaxUnpacked > 0 ? lim_.MaxUnpacked - written_ : INT64_MAX - 1;
    if (lim_.MaxFile > 0 && lim_.MaxFile < room) room = lim_.MaxFile;
    int64_t copied = 0;
    std::string buf(1 << 16, '\0');
    while (copied <= room) {
      // Asks for up to one byte more than allowed, to tell a file that exactly fits from one that
      // is too long. With room 10 and 10 bytes copied, want is 1: a read of 0 ends the file
      // normally, while one more byte makes copied 11 and ends the loop as a failure.
      size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), room + 1 - copied));
      auto got = read(buf.data(), want);
      if (!got) return base::Unexpected(got.error());
      if (*got == 0) break;
      if (auto st = base::WriteAll(fd->get(), std::string_view(buf.data(), *got)); !st) return st;
      copied += static_cast<int64_t>(*got);
    }
    // Closed by hand because a late write error may show only here. release gives up ownership
    // first, so the descriptor is not closed twice.
    if (::close(fd->release()) != 0) return base::Unexpected(base::Error::Sys("close", errno));
    if (copied > room) return fail(q + " unpacks to more than the limits allow");
    written_ += copied;
    if (lim_.MaxRatio > 0 && lim_.ArchiveSize > 0) {
      // The ratio applies to all files so far, not to this one alone, with a floor of 1 MiB so
      // that tiny archives are not refused. At ratio 100 and an archive of 2000 bytes, 200000 is
      // under the floor, so the cap is 1048576.
      const int64_t cap = std::max<int64_t>(lim_.MaxRatio * lim_.ArchiveSize, 1048576);
      if (written_ > cap) {
        return fail(fmt::format("the archive unpacks to {} bytes, more than {} times its own size",
                                written_, lim_.MaxRatio));
      }
    }
    return {};
  }

  base::Status finish() {
    // Looks at the disk without following a link, so only a regular file counts. A failed lookup,
    // whatever its cause, is reported as the program being absent.
    auto st = root_.Lstat({lim_.Root, lim_.Binary});
    if (!st || !S_ISREG(st->st_mode)) {
      return fail(fmt::format("the archive does not hold {}/{}", lim_.Root, lim_.Binary));
    }
    return {};
  }

  base::Status tar(int fd);
  base::Status zip(int fd);

 private:
  // The checks every member passes before anything of it is written.
  base::Result<CleanName> member(std::string_view name, bool isDir) {
    auto n = cleanMember(name, lim_.Root);
    if (!n) return base::Unexpected(n.error());
    // A folder's name must end in a slash and a file's must not; either mismatch is refused before
    // the name is claimed.
    if (n->dir != isDir) {
      return base::Unexpected(archiveError(
          base::Quote(name) + ": its name and its type disagree about being a folder"));
    }
    if (auto st = claim(*n); !st) return base::Unexpected(st.error());
    // A one-element name equals Root, since cleanMember has checked the first element. As a file
    // it would take the place of the top folder.
    if (!n->dir && n->elems.size() == 1) {
      return base::Unexpected(archiveError(fmt::format("{} is a file where the folder {} must be",
                                                       base::Quote(name), base::Quote(lim_.Root))));
    }
    return n;
  }

  const ExtractLimits& lim_;
  ConfinedRoot root_;
  std::map<std::string, std::string> names_;
  // Keyed like names_ by the lower-cased path: 'd' for a folder, 'f' for a file. Only members with
  // their own entry are in it.
  std::map<std::string, char> kinds_;
  int seen_ = 0;
  int64_t written_ = 0;
};

std::string kindOf(const selfupdate::ArchiveApi& api, struct archive_entry* e, bool zip) {
  // Asked before the file type, since a hard link in a tar can carry the type of a plain file.
  if (!zip && api.entry_hardlink(e) != nullptr) return "hard link";
  switch (api.entry_filetype(e)) {
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "device";
    case AE_IFIFO:
      return "named pipe";
    case AE_IFSOCK:
      return zip ? "socket" : fmt::format("member of type {}", base::Quote("s"));
    default:
      return zip ? "special file"
                 : fmt::format("member of type {}",
                               base::Quote(fmt::format("{:o}", api.entry_filetype(e))));
  }
}

// Reads n bytes as a little-endian number, from the last byte down: 34 12 gives 0x12, then 0x1234.
// n may be at most 8.
uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Gives all n bytes or false; reaching the end of the file early is a failure. pread leaves the
// descriptor's offset alone, so this can run between the libarchive passes.
bool readAt(int fd, std::string& buf, size_t n, off_t at) {
  buf.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// What the central directory says of each member, by name: the file type
// of a member made on a Unix system (0 otherwise), its compression method
// and its flags. libarchive hands some special types (a named pipe, a
// socket) over as plain files, so the directory's own word is read here.
// Empty when the directory cannot be found; the reader then judges alone.
struct ZipListing {
  uint32_t type = 0;
  uint64_t method = 0, flags = 0;
};
std::map<std::string, ZipListing> zipTypes(int fd) {
  std::map<std::string, ZipListing> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  const off_t size = st.st_size;
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within the last
  // 65557 bytes.
  const off_t tailLen = std::min<off_t>(size, 65557);
  std::string tail;
  if (!readAt(fd, tail, static_cast<size_t>(tailLen), size - tailLen)) return out;
  size_t eocd = std::string::npos;
  // Searches backwards from the last place where a whole 22-byte record fits, which keeps the
  // field reads below within tail. The match nearest the end wins.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return out;
  auto u = [&](const std::string& b, size_t at, int n) {
    return le(reinterpret_cast<const unsigned char*>(b.data()) + at, n);
  };
  uint64_t cdSize = u(tail, eocd + 12, 4), cdOffset = u(tail, eocd + 16, 4);
  // All ones in a 32-bit field means the real value is in the zip64 record. Its 20-byte locator
  // sits right before the end record and holds, at byte 8, the offset of that record.
  if ((cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20 &&
      tail.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
    std::string rec;
    if (!readAt(fd, rec, 56, static_cast<off_t>(u(tail, eocd - 20 + 8, 8)))) return out;
    if (rec.compare(0, 4, "PK\x06\x06") != 0) return out;
    cdSize = u(rec, 40, 8);
    cdOffset = u(rec, 48, 8);
  }
  // Bounds the memory taken for the directory to 64 MiB.
  if (cdSize > (64u << 20) || cdOffset + cdSize > static_cast<uint64_t>(size)) return out;
  std::string cd;
  if (!readAt(fd, cd, static_cast<size_t>(cdSize), static_cast<off_t>(cdOffset))) return out;
  // Each record has 46 fixed bytes, then the name, extra field and comment. The walk stops at the
  // first record that is cut short or lacks the signature, and keeps the ones already read.
  for (size_t at = 0; at + 46 <= cd.size() && cd.compare(at, 4, "PK\x01\x02") == 0;) {
    const uint64_t madeBy = u(cd, at + 4, 2), nameLen = u(cd, at + 28, 2);
    const uint64_t flags = u(cd, at + 8, 2), method = u(cd, at + 10, 2);
    const uint64_t extra = u(cd, at + 30, 2), comment = u(cd, at + 32, 2);
    const uint64_t external = u(cd, at + 38, 4);
    if (at + 46 + nameLen > cd.size()) break;
    // A high byte of 3 means made on Unix, where the upper 16 bits of the external attributes are
    // the file mode. For 0x11A40000 that is 0x11A4, octal 010644, and the mask leaves S_IFIFO, a
    // named pipe.
    const uint32_t type = (madeBy >> 8) == 3 ? static_cast<uint32_t>(external >> 16) & S_IFMT : 0;
    out.emplace(cd.substr(at + 46, nameLen), ZipListing{type, method, flags});
    at += 46 + nameLen + extra + comment;
  }
  return out;
}

// Frees the libarchive handle on every way out. Pass it by reference: a copy would free the same
// handle twice.
struct Reader {
  const selfupdate::ArchiveApi& api;
  struct archive* a = nullptr;
  ~Reader() {
    if (a) api.read_free(a);
  }
  std::string why() const {
    const char* s = api.error_string(a);
    return s ? s : "unreadable";
  }
};

}  // namespace

base::Status extractor::tar(int fd) {
  const auto& loaded = selfupdate::loadArchive();
  if (!loaded) return base::Unexpected(loaded.error());
  unsigned char magic[2] = {0, 0};
  // Checked here because libarchive passes data that no filter recognises straight on, so a bare
  // tar would otherwise be accepted. pread keeps the offset at 0, where open_fd starts reading.
  if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return fail("not a gzip file: gzip: invalid header");
  }
  Reader r{*loaded};
  r.a = r.api.read_new();
  if (!r.a) return base::Unexpected(base::Error::New("cannot read the archive"));
  r.api.filter_gzip(r.a);
  r.api.format_tar(r.a);
  if (r.api.open_fd(r.a, fd, 1 << 16) != ARCHIVE_OK) {
    return fail("not a gzip file: " + r.why());
  }
  int64_t cap = INT64_MAX;
  if (lim_.MaxUnpacked > 0) {
    // Limits the whole decompressed stream, including headers and padding that writeFile never
    // sees. With MaxFiles 100 and MaxUnpacked 50000000 the allowance is 204800 + 1048576, so cap
    // is 51253376. Ratio 10 on an archive of 1000000 bytes lowers it to 204800 + 10000000 =
    // 10204800.
    const int64_t headers = static_cast<int64_t>(std::max(lim_.MaxFiles, 0)) * 2048 + 1048576;
    cap = lim_.MaxUnpacked + headers;
    if (lim_.MaxRatio > 0 && lim_.ArchiveSize > 0) {
      cap = std::min(cap, static_cast<int64_t>(std::max(lim_.MaxFiles, 0)) * 2048 +
                              std::max<int64_t>(lim_.MaxRatio * lim_.ArchiveSize, 1048576));
    }
  }
  auto overCap = [&] { return r.api.filter_bytes(r.a, 0) > cap; };
  const base::Error tooBig = archiveError("the decompressed data is larger than the limits allow");
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = r.api.next_header(r.a, &e);
    // Comes before rc is looked at, because next_header may itself decompress a lot while skipping
    // data or reading long headers. An archive over the cap is thus reported as too large even if
    // it also ended or failed there.
    if (overCap()) return base::Unexpected(tooBig);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through; only results worse than ARCHIVE_WARN stop the extraction.
    if (rc < ARCHIVE_WARN) return fail("unreadable tar: " + r.why());
    if (auto st = count(); !st) return st;
    const char* path = r.api.entry_pathname(e);
    // A missing path becomes an empty name, which cleanMember refuses for a plain file or folder.
    std::string name = path ? path : "";
    const bool hard = r.api.entry_hardlink(e) != nullptr;
    const auto type = r.api.entry_filetype(e);
    if (hard || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail(fmt::format("{} is a {}, not a plain file or folder", base::Quote(name),
                              kindOf(r.api, e, false)));
    }
    auto n = member(name, type == AE_IFDIR);
    if (!n) return base::Unexpected(n.error());
    if (n->dir) {
      if (auto st = mkdir(*n); !st) return st;
      continue;
    }
    auto st = writeFile(*n, r.api.entry_size(e), [&](char* p, size_t want) -> base::Result<size_t> {
      la_ssize_t got = r.api.read_data(r.a, p, want);
      if (overCap()) return base::Unexpected(tooBig);
      if (got < 0) return base::Unexpected(archiveError("unreadable tar: " + r.why()));
      return static_cast<size_t>(got);
    });
    if (!st) return st;
  }
  return finish();
}

base::Status extractor::zip(int fd) {
  const auto& loaded = selfupdate::loadArchive();
  if (!loaded) return base::Unexpected(loaded.error());
  auto open = [&](Reader& r) -> base::Status {
    r.a = r.api.read_new();
    if (!r.a) return base::Unexpected(base::Error::New("cannot read the archive"));
    r.api.format_zip_seekable(r.a);
    // The first pass and its reader move the shared offset, so each opening must rewind.
    if (::lseek(fd, 0, SEEK_SET) != 0) return base::Unexpected(base::Error::Sys("seek", errno));
    if (r.api.open_fd(r.a, fd, 1 << 16) != ARCHIVE_OK) return fail("not a zip file: " + r.why());
    return {};
  };
  // The central directory first: the member count is judged before anything
  // is written.
  {
    Reader r{*loaded};
    if (auto st = open(r); !st) return st;
    int64_t members = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      int rc = r.api.next_header(r.a, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail("not a zip file: " + r.why());
      ++members;
      if (lim_.MaxFiles > 0 && members > lim_.MaxFiles) {
        return fail(fmt::format("more than {} members", lim_.MaxFiles));
      }
    }
  }
  // Read once, before the second pass, to supply the types, methods and flags that the loop checks
  // against.
  const std::map<std::string, ZipListing> listing = zipTypes(fd);
  Reader r{*loaded};
  if (auto st = open(r); !st) return st;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = r.api.next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail("not a zip file: " + r.why());
    if (auto st = count(); !st) return st;
    const char* path = r.api.entry_pathname(e);
    std::string name = path ? path : "";
    const auto type = r.api.entry_filetype(e);
    auto listed = listing.find(name);
    // 0 means the directory gave no Unix type or does not list the name; libarchive's own type
    // then decides.
    const uint32_t dirType = listed == listing.end() ? 0 : listed->second.type;
    if (type != AE_IFDIR && (type != AE_IFREG || (dirType != 0 && dirType != S_IFREG))) {
      std::string kind = kindOf(r.api, e, true);
      // Here libarchive saw a plain file and the directory disagreed, so the kind is named from
      // the directory's type instead of kindOf's answer.
      if (type == AE_IFREG) {
        kind = dirType == S_IFIFO                         ? "named pipe"
               : dirType == S_IFSOCK                      ? "socket"
               : dirType == S_IFCHR || dirType == S_IFBLK ? "device"
               : dirType == S_IFLNK                       ? "symbolic link"
                                                          : "special file";
      }
      return fail(fmt::format("{} is a {}, not a plain file or folder", base::Quote(name), kind));
    }
    auto n = member(name, type == AE_IFDIR);
    if (!n) return base::Unexpected(n.error());
    if (n->dir) {
      if (auto st = mkdir(*n); !st) return st;
      continue;
    }
    const int64_t size = r.api.entry_size(e);
    // Leaves headroom in int64_t for writeFile, which adds this size to the bytes already written.
    if (size > (int64_t{1} << 62)) return fail(base::Quote(name) + " declares an absurd size");
    // Releases are stored or deflated; a member in any other form, or
    // encrypted, cannot be opened.
    if (listed != listing.end()) {
      const ZipListing& l = listed->second;
      if (l.method != 0 && l.method != 8) {
        return fail(fmt::format("{} is unreadable: compression method {} is not supported",
                                base::Quote(name), l.method));
      }
      if (l.flags & 1) return fail(base::Quote(name) + " is unreadable: it is encrypted");
    }
    auto st = writeFile(*n, size, [&](char* p, size_t want) -> base::Result<size_t> {
      la_ssize_t got = r.api.read_data(r.a, p, want);
      if (got < 0) return base::Unexpected(base::Errorf("{}: {}", base::Quote(name), r.why()));
      return static_cast<size_t>(got);
    });
    if (!st) return st;
  }
  return finish();
}

// fd stays open and belongs to the caller. The tar path never rewinds, so it depends on fd being
// at its start.
base::Status ExtractFile(int fd, bool zip, const std::string& dest, const ExtractLimits& lim) {
  auto root = ConfinedRoot::Open(dest);
  if (!root) return base::Unexpected(root.error());
  extractor x(lim, std::move(*root));
  return zip ? x.zip(fd) : x.tar(fd);
}

}  // namespace quillmoor::helpers
