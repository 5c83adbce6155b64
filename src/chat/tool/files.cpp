// read_file, write_file and edit_file, and the text helpers of their
// questions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "chat/tool/tools.h"

namespace quillmoor::chat::tool {

namespace {

constexpr size_t kLineCap = 4096;
constexpr size_t kReadBudget = 262144;
constexpr int64_t kDefaultLimit = 2000;
// The most of a file write_file and edit_file take into memory to rewrite it.
constexpr int64_t kRewriteCap = int64_t{128} << 20;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::vector<std::string_view> splitLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

bool hasBOM(std::string_view s) { return s.substr(0, 3) == kBOM; }

std::string normSpace(std::string_view s) { return base::Join(base::Fields(s), " "); }

// The whole of a regular file opened beneath the root, bounded.
base::Result<std::string> readAll(const Root& root, const std::string& path) {
  auto fd = root.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Unexpected(root.fsError(path, errno));
  if (auto reg = regularFile(root, path, st); !reg) return base::Unexpected(reg.error());
  if (S_ISDIR(st.st_mode))
    return base::Unexpected(base::Errorf("{} is a directory", root.Rel(path)));
  if (st.st_size > kRewriteCap) {
    return base::Unexpected(
        base::Errorf("{} is larger than {}, which is more than the file tools rewrite",
                     root.Rel(path), humanBytes(kRewriteCap)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(root.fsError(path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kRewriteCap) {
      return base::Unexpected(
          base::Errorf("{} is larger than {}, which is more than the file tools rewrite",
                       root.Rel(path), humanBytes(kRewriteCap)));
    }
  }
  return out;
}

// The parent folders of path that are missing, made beneath the root.
base::Status makeParents(const Root& root, const std::string& path) {
  std::string parent = base::DirName(path);
  std::string real = evalExisting(parent);
  if (real.empty() || !within(root.Dir(), real)) {
    return base::Unexpected(base::Errorf("{}: {}", root.Rel(parent), kErrOutside));
  }
  std::string rel = relPath(root.Dir(), real);
  if (rel == ".") return base::Ok();
  base::UniqueFd cur;
  int dirfd = root.fd();
  std::string done = root.Dir();
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty()) continue;
    done += "/" + part;
    int fd = ::openat(dirfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dirfd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Unexpected(root.fsError(done, errno));
      }
      fd = ::openat(dirfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int e = errno;
      struct stat st {};
      if (::fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        e = ELOOP;
      }
      return base::Unexpected(root.fsError(done, e));
    }
    cur.reset(fd);
    dirfd = fd;
  }
  return base::Ok();
}

}  // namespace

std::function<ssize_t(int fd, const void* p, size_t n)> writeSeam =
    [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };

base::Status replaceFile(const Root& root, const std::string& path, std::string_view data,
                         mode_t mode) {
  std::string real = evalExisting(path);
  if (real.empty() || !within(root.Dir(), real) || real == root.Dir()) {
    return base::Unexpected(base::Errorf("{}: {}", root.Rel(path), kErrOutside));
  }
  auto dir = root.Open(base::DirName(real), O_PATH | O_DIRECTORY);
  if (!dir) return base::Unexpected(dir.error());
  std::string name = base::BaseName(real);
  struct stat old {};
  bool existed = ::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISLNK(old.st_mode)) {
    // The real location has no link in it; one here was put in meanwhile.
    return base::Unexpected(base::Errorf("{}: {}", root.Rel(path), kErrOutside));
  }
  if (existed && !S_ISREG(old.st_mode)) {
    if (auto reg = regularFile(root, path, old); !reg) return reg;
    return base::Unexpected(base::Errorf("{} is a directory", root.Rel(path)));
  }
  std::string tmp = "." + name + ".tmp" + base::RandomHex(6);
  int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    existed ? (old.st_mode & 07777) : mode);
  if (fd < 0) return base::Unexpected(root.fsError(path, errno));
  base::UniqueFd out(fd);
  auto fail = [&](int e) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Unexpected(root.fsError(path, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = writeSeam(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ENOSPC);
    off += static_cast<size_t>(n);
  }
  // The owner too, where this process may give it (as root, or its own group).
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  // The umask took bits off the old mode at the creation, and a change of
  // owner clears set-user-id: the file keeps them all.
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  ::fsync(dir->get());
  return base::Ok();
}

// ---- Text helpers ----

std::string dropInvalid(std::string_view s) {
  if (base::utf8::Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    char32_t r = base::utf8::Decode(s.substr(i), &n);
    if (!(r == base::utf8::kRuneError && n == 1)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

base::Result<Line> nextLine(Buffered& r, size_t cap) {
  Line line;
  std::string kept;
  for (;;) {
    auto slice = r.ReadSlice();
    if (!slice) return base::Unexpected(slice.error());
    std::string_view piece = slice->bytes;
    bool ends = slice->end != Buffered::End::kFull;
    if (ends) {
      while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) {
        piece.remove_suffix(1);
      }
    }
    size_t room = cap - std::min(cap, kept.size());
    kept.append(piece.substr(0, room));
    if (piece.size() > room) line.cut += static_cast<int64_t>(piece.size() - room);
    if (ends) {
      line.eof = slice->end == Buffered::End::kEOF;
      break;
    }
  }
  if (line.cut == 0) {
    while (!kept.empty() && kept.back() == '\r') kept.pop_back();
  }
  line.text = dropInvalid(kept);
  return line;
}

std::string withCRLF(std::string_view text) {
  return replaceAll(replaceAll(text, "\r\n", "\n"), "\n", "\r\n");
}

int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string linesOf(std::string_view text) { return counted(countLines(text), "line", "lines"); }

std::vector<std::string> textLines(std::string_view text) {
  std::string t = replaceAll(text, "\r\n", "\n");
  std::string_view v = t;
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  std::vector<std::string> out;
  for (auto l : splitLF(v)) out.emplace_back(l);
  return out;
}

std::string marked(const std::vector<std::string>& lines, std::string_view mark) {
  std::string out;
  size_t shown = std::min<size_t>(lines.size(), 6);
  for (size_t i = 0; i < shown; ++i) {
    std::string_view l = lines[i];
    out += fmt::format("  {} ", mark);
    if (base::utf8::RuneCount(l) > 100) {
      out += base::utf8::CutRunes(l, 100);
      out += "…";
    } else {
      out += l;
    }
    out += '\n';
  }
  if (lines.size() > shown) {
    out +=
        fmt::format("  {} … {}", mark,
                    counted(static_cast<int64_t>(lines.size() - shown), "more line", "more lines"));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string excerpt(std::string_view text, int64_t n) {
  auto lines = textLines(text);
  if (n < 1 || n > static_cast<int64_t>(lines.size())) return "";
  return marked(std::vector<std::string>(lines.begin() + (n - 1), lines.end()), "│");
}

int64_t firstChange(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return 0;
  auto o = splitLF(old_text), n = splitLF(new_text);
  for (size_t i = 0; i < n.size(); ++i) {
    if (i >= o.size() || o[i] != n[i]) return static_cast<int64_t>(i + 1);
  }
  return static_cast<int64_t>(n.size());
}

int64_t looseMatch(std::string_view content, std::string_view needle) {
  std::vector<std::string> c, n;
  for (const auto& l : textLines(content)) c.push_back(normSpace(l));
  for (const auto& l : textLines(needle)) n.push_back(normSpace(l));
  const size_t N = n.size();
  for (size_t i = 0; i + N <= c.size(); ++i) {
    bool ok;
    if (N == 1) {
      ok = c[i].find(n[0]) != std::string::npos;
    } else {
      ok = base::HasSuffix(c[i], n[0]) && base::HasPrefix(c[i + N - 1], n[N - 1]);
      for (size_t k = 1; ok && k + 1 < N; ++k) ok = c[i + k] == n[k];
    }
    if (ok) return static_cast<int64_t>(i + 1);
  }
  return 0;
}

std::string firstMissingDir(const std::string& dir) {
  std::string cur = dir, last;
  struct stat st {};
  while (::stat(cur.c_str(), &st) != 0) {
    last = cur;
    std::string parent = base::DirName(cur);
    if (parent == cur) return cur;
    cur = parent;
  }
  return last;
}

bool repoPart(const Root& root, const std::string& path) {
  for (const auto& el : base::Split(root.Rel(path), "/")) {
    if (base::utf8::EqualFold(el, ".git") || base::utf8::EqualFold(el, ".hg")) return true;
  }
  return false;
}

std::string editPrefix(const Root& root, std::string_view path) {
  auto p = root.ResolveFile(path);
  if (!p) return "";
  if (repoPart(root, *p)) return "";
  std::string real = evalExisting(*p);
  if (real.empty() || repoPart(root, real)) return "";
  return "edits to files";
}

// ---- read_file ----

Schema ReadFile::Describe() {
  Schema s{.Name = "read_file",
           .Description =
               "Read a file from the working directory. Returns the file's lines, each prefixed "
               "with its 1-based line number and a tab; the numbers are not part of the file. Use "
               "offset and limit to page through a large file."};
  s.Params.Properties = {
      {"path",
       {.Type = "string", .Description = "Path to the file, relative to the working directory."}},
      {"offset",
       {.Type = "integer", .Description = "1-based line to start at. Defaults to the first line."}},
      {"limit", {.Type = "integer", .Description = "How many lines to return. Defaults to 2000."}},
  };
  s.Params.Required = {"path"};
  return s;
}

base::Result<std::string> ReadFile::Run(std::stop_token stop, std::string_view args) {
  std::string path_arg;
  int64_t offset = 0, limit = 0;
  if (auto st = decode(
          args, {{"path", &path_arg}, {"offset", nullptr, &offset}, {"limit", nullptr, &limit}});
      !st) {
    return base::Unexpected(st.error());
  }
  auto path = root_->ResolveFile(path_arg);
  if (!path) return base::Unexpected(path.error());
  auto info = root_->Stat(*path);
  if (!info) return base::Unexpected(info.error());
  const std::string rel = root_->Rel(*path);
  if (S_ISDIR(info->st_mode))
    return base::Unexpected(base::Errorf("{} is a directory; use list_dir", rel));
  if (auto reg = regularFile(*root_, *path, *info); !reg) return base::Unexpected(reg.error());
  auto fd = root_->Open(*path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Unexpected(root_->fsError(*path, errno));
  // What was opened is what was checked, or a special file swapped in since.
  if (auto reg = regularFile(*root_, *path, st); !reg) return base::Unexpected(reg.error());
  if (S_ISDIR(st.st_mode))
    return base::Unexpected(base::Errorf("{} is a directory; use list_dir", rel));
  TextReader text(fd->get());
  Buffered& r = text.reader();
  auto head = r.Peek(8192);
  if (!head) return base::Unexpected(head.error());
  if (looksBinary(*head)) {
    return base::Unexpected(
        base::Errorf("{} looks like a binary file ({})", rel, humanBytes(st.st_size)));
  }
  if (st.st_size == 0) return fmt::format("{} is empty.", rel);
  if (offset < 1) offset = 1;
  if (limit < 1) limit = kDefaultLimit;
  const int64_t last_wanted = offset > INT64_MAX - limit ? INT64_MAX : offset + limit - 1;

  std::string out;
  int64_t n = 0, last_shown = 0;
  bool refused = false;
  for (;;) {
    if ((n & 0xFFFF) == 0 && stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
    auto line = nextLine(r, kLineCap);
    if (!line) return base::Unexpected(line.error());
    if (line->eof && line->text.empty() && line->cut == 0) break;
    ++n;
    if (n >= offset && n <= last_wanted && !refused) {
      std::string text = std::move(line->text);
      if (line->cut > 0) text += fmt::format(" [... {} more on this line]", humanBytes(line->cut));
      std::string shown = fmt::format("{}\t{}\n", n, text);
      if (!out.empty() && out.size() + shown.size() > kReadBudget) {
        refused = true;
      } else {
        out += shown;
        last_shown = n;
      }
    }
    if (line->eof) break;
  }
  if (n < offset) {
    return base::Unexpected(
        base::Errorf("{} has {} lines; offset {} is past the end", rel, n, offset));
  }
  if (n > last_shown) {
    out += fmt::format("\n[{} more {}; read again with offset {}]\n", n - last_shown,
                       n - last_shown == 1 ? "line" : "lines", last_shown + 1);
  }
  return out;
}

// ---- write_file ----

Schema WriteFile::Describe() {
  Schema s{.Name = "write_file",
           .Description =
               "Create a file, or replace one entirely, in the working directory. Missing parent "
               "directories are created. To change part of an existing file use edit_file "
               "instead. The user is asked before anything is written."};
  s.Params.Properties = {
      {"path",
       {.Type = "string", .Description = "Path to the file, relative to the working directory."}},
      {"content", {.Type = "string", .Description = "The complete new contents of the file."}},
  };
  s.Params.Required = {"path", "content"};
  return s;
}

std::string WriteFile::Prefix(std::string_view args) {
  std::string path, content;
  if (!decode(args, {{"path", &path}, {"content", &content}})) return "";
  return editPrefix(*root_, path);
}

std::string WriteFile::Approval(std::string_view args) {
  std::string path_arg, content;
  if (!decode(args, {{"path", &path_arg}, {"content", &content}})) return "";
  auto path = root_->ResolveFile(path_arg);
  if (!path) return "";
  const std::string rel = root_->Rel(*path);
  auto info = root_->Stat(*path);
  if (!info) {
    std::string making;
    std::string missing = firstMissingDir(base::DirName(*path));
    if (!missing.empty()) making = fmt::format(", making the directory {}/", root_->Rel(missing));
    return fmt::format("Create {} ({}, {}){}?\n{}", rel,
                       humanBytes(static_cast<int64_t>(content.size())), linesOf(content), making,
                       excerpt(content, 1));
  }
  if (S_ISDIR(info->st_mode) || !S_ISREG(info->st_mode)) return "";
  auto current = readAll(*root_, *path);
  if (!current) {
    // Still asked: an empty question would let the write go ahead unasked.
    return fmt::format(
        "Overwrite {} ({}) with {}, {}?\n  (what it holds now could not be read: {})", rel,
        humanBytes(info->st_size), humanBytes(static_cast<int64_t>(content.size())),
        linesOf(content), current.error());
  }
  std::string q = fmt::format("Overwrite {} ({}, {}) with {}, {}?", rel, humanBytes(info->st_size),
                              linesOf(*current), humanBytes(static_cast<int64_t>(content.size())),
                              linesOf(content));
  std::string cmp = current->find("\r\n") != std::string::npos ? withCRLF(content) : content;
  std::string_view a = *current, b = cmp;
  if (hasBOM(a)) a.remove_prefix(3);
  if (hasBOM(b)) b.remove_prefix(3);
  int64_t n = firstChange(a, b);
  if (n == 0) return q + "\n  (it is the same as what the file holds now)";
  return q + fmt::format("\n  the first change is at line {}:\n{}", n, excerpt(content, n));
}

base::Result<std::string> WriteFile::Run(std::stop_token, std::string_view args) {
  std::string path_arg, content;
  if (auto st = decode(args, {{"path", &path_arg}, {"content", &content}}); !st) {
    return base::Unexpected(st.error());
  }
  auto path = root_->ResolveFile(path_arg);
  if (!path) return base::Unexpected(path.error());
  const std::string rel = root_->Rel(*path);
  auto info = root_->Stat(*path);
  if (info) {
    if (S_ISDIR(info->st_mode)) return base::Unexpected(base::Errorf("{} is a directory", rel));
    if (auto reg = regularFile(*root_, *path, *info); !reg) return base::Unexpected(reg.error());
    auto current = readAll(*root_, *path);
    if (!current && !base::Is(current.error(), base::kErrPermission)) {
      return base::Unexpected(current.error());
    }
    if (current) {
      if (current->find("\r\n") != std::string::npos) content = withCRLF(content);
      if (hasBOM(*current) && !hasBOM(content)) content = std::string(kBOM) + content;
    }
  } else if (base::Is(info.error(), kErrOutside)) {
    return base::Unexpected(info.error());
  }
  if (auto st = makeParents(*root_, *path); !st) return base::Unexpected(st.error());
  if (auto again = root_->Stat(*path)) {
    if (auto reg = regularFile(*root_, *path, *again); !reg) return base::Unexpected(reg.error());
  }
  if (auto st = replaceFile(*root_, *path, content, 0644); !st) return base::Unexpected(st.error());
  return fmt::format("Wrote {} ({}, {}).", rel, linesOf(content),
                     humanBytes(static_cast<int64_t>(content.size())));
}

// ---- edit_file ----

Schema EditFile::Describe() {
  Schema s{.Name = "edit_file",
           .Description =
               "Replace an exact piece of text in a file. old_string must match the file exactly, "
               "including indentation, and must occur exactly once unless replace_all is true. "
               "Read the file first so the match is exact. The user is asked before anything is "
               "changed."};
  s.Params.Properties = {
      {"path",
       {.Type = "string", .Description = "Path to the file, relative to the working directory."}},
      {"old_string",
       {.Type = "string",
        .Description = "The text to replace, exactly as it appears in the file."}},
      {"new_string", {.Type = "string", .Description = "The text to put in its place."}},
      {"replace_all",
       {.Type = "boolean",
        .Description = "Replace every occurrence instead of requiring exactly one."}},
  };
  s.Params.Required = {"path", "old_string", "new_string"};
  return s;
}

namespace {
struct EditArgs {
  std::string path, old_s, new_s;
  bool all = false;
};
base::Result<EditArgs> editArgs(std::string_view args) {
  EditArgs a;
  auto st = decode(args, {{"path", &a.path},
                          {"old_string", &a.old_s},
                          {"new_string", &a.new_s},
                          {"replace_all", nullptr, nullptr, &a.all}});
  if (!st) return base::Unexpected(st.error());
  return a;
}
}  // namespace

base::Result<EditFile::Plan> EditFile::plan(std::string_view path_arg, std::string old_s,
                                            std::string new_s, bool replace_all) {
  auto path = root_->ResolveFile(path_arg);
  if (!path) return base::Unexpected(path.error());
  const std::string rel = root_->Rel(*path);
  if (old_s.empty()) {
    return base::Unexpected(
        base::Error::New("old_string is empty; use write_file to create a file"));
  }
  if (old_s == new_s) {
    return base::Unexpected(base::Error::New(
        "old_string and new_string are identical, so the edit would change nothing"));
  }
  if (auto info = root_->Stat(*path)) {
    if (auto reg = regularFile(*root_, *path, *info); !reg) return base::Unexpected(reg.error());
  }
  auto content = readAll(*root_, *path);
  if (!content) return base::Unexpected(content.error());
  if (content->size() >= 2 &&
      (content->compare(0, 2, "\xFF\xFE") == 0 || content->compare(0, 2, "\xFE\xFF") == 0)) {
    return base::Unexpected(base::Errorf(
        "{} is UTF-16 text, which edit_file cannot change in place; write_file can rewrite it "
        "whole, as UTF-8",
        rel));
  }
  if (looksBinary(*content))
    return base::Unexpected(base::Errorf("{} looks like a binary file", rel));
  if (content->find("\r\n") != std::string::npos) {
    new_s = withCRLF(new_s);
    if (content->find(old_s) == std::string::npos) old_s = withCRLF(old_s);
  }
  int64_t count = 0;
  for (size_t i = content->find(old_s); i != std::string::npos;
       i = content->find(old_s, i + old_s.size())) {
    ++count;
  }
  if (count == 0) {
    int64_t at = looseMatch(*content, old_s);
    if (at == 0) return base::Unexpected(base::Errorf("old_string does not appear in {}", rel));
    return base::Unexpected(base::Errorf(
        "old_string does not appear in {} as written, but does at line {} with different spacing "
        "or indentation; read those lines again and copy them exactly",
        rel, at));
  }
  if (count > 1 && !replace_all) {
    return base::Unexpected(base::Errorf(
        "old_string appears {} times in {}; include more surrounding text so it is unique, or set "
        "replace_all",
        count, rel));
  }
  Plan p{.path = *path, .content = replaceAll(*content, old_s, new_s), .count = count};
  return p;
}

std::string EditFile::Prefix(std::string_view args) {
  auto a = editArgs(args);
  if (!a) return "";
  return editPrefix(*root_, a->path);
}

std::string EditFile::Approval(std::string_view args) {
  auto a = editArgs(args);
  if (!a) return "";
  auto p = plan(a->path, a->old_s, a->new_s, a->all);
  if (!p) return "";
  std::string q =
      fmt::format("Edit {}, replacing {}?\n{}\n", root_->Rel(p->path),
                  counted(p->count, "occurrence", "occurrences"), marked(textLines(a->old_s), "-"));
  q += a->new_s.empty() ? "  + (nothing: the text is removed)" : marked(textLines(a->new_s), "+");
  return q;
}

base::Result<std::string> EditFile::Run(std::stop_token, std::string_view args) {
  auto a = editArgs(args);
  if (!a) return base::Unexpected(a.error());
  auto p = plan(a->path, a->old_s, a->new_s, a->all);
  if (!p) return base::Unexpected(p.error());
  auto info = root_->Stat(p->path);
  if (!info) return base::Unexpected(info.error());
  if (auto st = replaceFile(*root_, p->path, p->content, info->st_mode & 07777); !st) {
    return base::Unexpected(st.error());
  }
  return fmt::format("Edited {}, replacing {}.", root_->Rel(p->path),
                     counted(p->count, "occurrence", "occurrences"));
}

}  // namespace quillmoor::chat::tool
