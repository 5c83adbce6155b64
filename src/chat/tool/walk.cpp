// list_dir and glob, and the walk and the pattern matching glob shares with
// grep.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"
#include "chat/tool/tools.h"

namespace quillmoor::chat::tool {

namespace {

constexpr size_t kMaxListed = 1000;
constexpr size_t kMaxGlob = 1000;
const base::Error kErrBadPattern = base::NewSentinel("syntax error in pattern");

bool vcsName(std::string_view n) { return n == ".git" || n == ".svn" || n == ".hg"; }

// Takes off one "./" and no more: "././x" becomes "./x". matchGlob does this to the pattern and to
// the name, so either may be written with or without it.
std::string_view dropDotSlash(std::string_view s) {
  if (s.substr(0, 2) == "./") s.remove_prefix(2);
  return s;
}

// Empty pieces are kept, so "a//b" gives three pieces and "" gives one empty piece; the result is
// never empty. The pieces are views into s, whose text must outlive them.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Takes one rune off the front of s. An error rune that used only one byte marks invalid UTF-8; a
// properly encoded U+FFFD takes three bytes and is not reported as bad.
char32_t nextRune(std::string_view& s, bool* bad = nullptr) {
  size_t n = 1;
  char32_t r = base::utf8::Decode(s, &n);
  if (bad) *bad = r == base::utf8::kRuneError && n == 1;
  s.remove_prefix(n);
  return r;
}

// One rune of a bracket range, escapes worked out (Go's getEsc).
base::Result<char32_t> rangeRune(std::string_view& p) {
  // A bare - or ] cannot be an end of a range, which is what rejects "[]" and "[a-]"; written as
  // \- or \] they pass through the next branch.
  if (p.empty() || p[0] == '-' || p[0] == ']') return base::Unexpected(kErrBadPattern);
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return base::Unexpected(kErrBadPattern);
  }
  bool bad = false;
  char32_t r = nextRune(p, &bad);
  // Text must remain after the rune, since a class still needs its closing bracket. parseSegment
  // relies on this when it reads p[0] without a check of its own.
  if (bad || p.empty()) return base::Unexpected(kErrBadPattern);
  return r;
}

// A pattern element as tokens.
struct Token {
  enum Kind { kLit, kAny, kStar, kClass } kind;
  char32_t lit = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges{};
};

base::Result<std::vector<Token>> parseSegment(std::string_view p) {
  std::vector<Token> out;
  while (!p.empty()) {
    char c = p[0];
    if (c == '*') {
      p.remove_prefix(1);
      out.push_back({Token::kStar});
    } else if (c == '?') {
      p.remove_prefix(1);
      out.push_back({Token::kAny});
    } else if (c == '[') {
      p.remove_prefix(1);
      Token t{Token::kClass};
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      for (;;) {
        // The bracket closes the class only once a range has been read. In "[]" it goes on to
        // rangeRune instead and is refused there.
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        auto lo = rangeRune(p);
        if (!lo) return base::Unexpected(lo.error());
        char32_t hi = *lo;
        if (p[0] == '-') {
          p.remove_prefix(1);
          auto h = rangeRune(p);
          if (!h) return base::Unexpected(h.error());
          hi = *h;
        }
        // A single character is stored as a range with equal ends, so [a-cx] becomes (a,c) and
        // (x,x). A reversed range such as z-a is accepted and contains no rune.
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return base::Unexpected(kErrBadPattern);
      }
      // An escaped character arrives here with its backslash gone, so \* becomes a literal star. A
      // ] outside a class is also an ordinary literal.
      out.push_back({Token::kLit, nextRune(p)});
    }
  }
  return out;
}

bool tokenMatches(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::kLit:
      return t.lit == r;
    case Token::kAny:
      return true;
    case Token::kClass: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (lo <= r && r <= hi);
      // For [^a-c], the rune d is in no range, and false != true gives a match; b is in the range,
      // and true != true gives none.
      return in != t.negated;
    }
    // matchSegment deals with a star before it asks here, because a star may take any number of
    // runes and not just one.
    case Token::kStar:
      return false;
  }
  return false;
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder (without . and ..), sorted by name. The
// descriptor stays the caller's.
base::Result<std::vector<DirEntry>> readEntries(int fd) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller can go on using fd for fstatat and openat. The duplicate shares its read position with
  // fd, hence the rewind before reading.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Unexpected(base::Error::Sys("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(dup);
    return base::Unexpected(base::Error::Sys("readdir", e));
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Only an errno cleared beforehand tells
    // the two apart, so this has to happen before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return base::Unexpected(base::Error::Sys("readdir", err));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Some file systems do not fill in d_type, and then a stat finds the type. Links are not followed,
// so a link is reported as a link; an entry that cannot be examined stays DT_UNKNOWN, which the
// walk neither visits nor enters.
unsigned char entryType(int dirfd, const DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st {};
  if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

// A depth-first walk. The path and rel strings are shared by all levels of the recursion: each
// entry appends its name and cuts it off again afterwards. The visitor is held by reference and
// must outlive the walker.
struct Walker {
  std::stop_token stop;
  const std::function<base::Result<Visit>(const WalkEntry&)>& visit;
  std::string path;  // of the folder being walked, absolute
  std::string rel;   // of it below the start; empty for the start
  // Set when the visitor asks to stop. That is no error, so dir returns Ok, and this flag is what
  // makes every enclosing level return as well.
  bool stopped = false;

  base::Status dir(int fd) {
    auto entries = readEntries(fd);
    if (!entries) return base::Ok();  // an unreadable folder is passed over
    for (const auto& e : *entries) {
      // Looked at before each entry, so a stop requested inside the visitor takes effect before
      // the next file is visited.
      if (stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
      unsigned char t = entryType(fd, e);
      size_t path_len = path.size(), rel_len = rel.size();
      path += '/';
      path += e.name;
      // The separator is left out at the top level, so rel reads "a" and then "a/b", never "/a".
      if (!rel.empty()) rel += '/';
      rel += e.name;
      base::Status st = base::Ok();
      if (t == DT_DIR) {
        if (!vcsName(e.name)) {
          // Opened relative to the parent's descriptor and without following links, so a folder
          // replaced by a link since it was listed fails to open and is passed over. Links found
          // in the listing match neither branch, which also keeps the walk out of link cycles.
          int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) {
            base::UniqueFd owned(sub);
            st = dir(sub);
          }
        }
      } else if (t == DT_REG) {
        auto v = visit(WalkEntry{fd, e.name, rel, path});
        if (!v) {
          st = base::Unexpected(v.error());
        } else if (*v == Visit::kStop) {
          stopped = true;
        }
      }
      // Both strings are cut back before any return, so the next sibling, or the level above,
      // finds its own path again.
      path.resize(path_len);
      rel.resize(rel_len);
      if (!st) return st;
      if (stopped) return base::Ok();
    }
    return base::Ok();
  }
};

// Turns a search folder into what Glob puts before its results: "src/" for src, and nothing for
// the root itself.
std::string shownPrefix(const Root& root, const std::string& base) {
  std::string r = root.Rel(base);
  return r.empty() || r == "." ? "" : r + "/";
}

}  // namespace

// Pattern and name are compared rune by rune, not byte by byte, so ? takes the whole of "é".
base::Result<bool> matchSegment(std::string_view pattern, std::string_view name) {
  auto toks = parseSegment(pattern);
  if (!toks) return base::Unexpected(toks.error());
  std::vector<char32_t> runes;
  while (!name.empty()) runes.push_back(nextRune(name));
  // The two-pointer match with a return to the last star: linear in practice,
  // never worse than the product of the two lengths.
  size_t t = 0, r = 0, star_t = SIZE_MAX, star_r = 0;
  const auto& tk = *toks;
  while (r < runes.size()) {
    if (t < tk.size() && tk[t].kind == Token::kStar) {
      // The star first takes nothing, and its place is noted. A later star replaces an earlier
      // one, which never needs to be tried again.
      star_t = t++;
      star_r = r;
    } else if (t < tk.size() && tokenMatches(tk[t], runes[r])) {
      ++t;
      ++r;
    } else if (star_t != SIZE_MAX) {
      // On a mismatch the last star takes one rune more. With *ab against "aab", b fails on the
      // second a; t returns to 1 and r to 1, and then a and b both match.
      t = star_t + 1;
      r = ++star_r;
    } else {
      return false;
    }
  }
  while (t < tk.size() && tk[t].kind == Token::kStar) ++t;
  return t == tk.size();
}

// Every element is parsed before the search because matchGlob treats a malformed element as a
// plain mismatch. Without this check a typing error would look like a search that found nothing.
base::Status validGlob(std::string_view pattern) {
  for (auto el : splitSlash(pattern)) {
    if (el == "**") continue;
    if (auto ok = parseSegment(el); !ok) {
      return base::Unexpected(
          base::Errorf("{} is not a valid glob ({}): check its [ and ] and backslashes",
                       base::Quote(pattern), ok.error()));
    }
  }
  return base::Ok();
}

// m(i, j) tells whether the pattern elements from i on match the name elements from j on. Only an
// element that is exactly "**" crosses slashes; in "a**b" the stars stay within one element.
bool matchGlob(std::string_view pattern, std::string_view name) {
  auto p = splitSlash(dropDotSlash(pattern));
  auto n = splitSlash(dropDotSlash(name));
  std::vector<char> failed;  // (i, j) pairs known to fail, made at the first "**"
  auto idx = [&](size_t i, size_t j) { return i * (n.size() + 1) + j; };
  std::function<bool(size_t, size_t)> m = [&](size_t i, size_t j) -> bool {
    while (i < p.size()) {
      if (p[i] == "**") {
        if (i + 1 == p.size()) return true;
        // One cell for each pair, with j running up to and including n.size(), hence the extra
        // column. Only failures need remembering, as the first success ends the search.
        if (failed.empty()) failed.assign((p.size() + 1) * (n.size() + 1), 0);
        for (size_t k = j; k <= n.size(); ++k) {
          if (failed[idx(i + 1, k)]) continue;
          if (m(i + 1, k)) return true;
          failed[idx(i + 1, k)] = 1;
        }
        return false;
      }
      if (j >= n.size()) return false;
      auto ok = matchSegment(p[i], n[j]);
      if (!ok || !*ok) return false;
      ++i;
      ++j;
    }
    return j == n.size();
  };
  return m(0, 0);
}

WalkStart walkStart(const Root& root, const std::string& base, std::string_view pattern) {
  auto els = splitSlash(dropDotSlash(pattern));
  WalkStart ws{base, ""};
  for (size_t i = 0; i + 1 < els.size(); ++i) {
    std::string_view el = els[i];
    // Stops at anything that is not a plain folder name. A backslash counts too, since an escaped
    // name would have to be unescaped before it could be looked up.
    if (el.empty() || el == "." || el == ".." ||
        el.find_first_of("*?[\\") != std::string_view::npos || vcsName(el)) {
      break;
    }
    auto fd = root.Open(ws.dir, O_PATH | O_DIRECTORY);
    if (!fd) break;
    struct stat st {};
    std::string name(el);
    // A link to a folder ends the prefix just as it is passed over in the walk; following it here
    // would let a literal pattern reach files that a wildcard one cannot.
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      break;
    }
    ws.dir += "/" + name;
    ws.prefix += ws.prefix.empty() ? name : "/" + name;
  }
  return ws;
}

base::Status walkFiles(const Root& root, std::stop_token stop, const std::string& start,
                       const std::function<base::Result<Visit>(const WalkEntry&)>& visit) {
  auto fd = root.Open(start, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Ok();  // a missing start is an empty walk
  Walker w{stop, visit, start, ""};
  return w.dir(fd->get());
}

// ---- list_dir ----

Schema ListDir::Describe() {
  Schema s{.Name = "list_dir",
           .Description =
               "List the entries of one directory in the working directory. Directories are "
               "shown with a trailing slash. Lists only that directory, not the tree below it; use "
               "glob for that."};
  s.Params.Properties = {
      {"path",
       {.Type = "string",
        .Description = "Directory to list, relative to the working directory. Defaults to the "
                       "working directory itself."}},
  };
  return s;
}

base::Result<std::string> ListDir::Run(std::stop_token, std::string_view args) {
  std::string path_arg;
  if (auto st = decode(args, {{"path", &path_arg}}); !st) return base::Unexpected(st.error());
  auto path = root_->Resolve(path_arg);
  if (!path) return base::Unexpected(path.error());
  auto info = root_->Stat(*path);
  if (!info) return base::Unexpected(info.error());
  const std::string rel = root_->Rel(*path);
  if (!S_ISDIR(info->st_mode))
    return base::Unexpected(base::Errorf("{} is a file; use read_file", rel));
  auto fd = root_->Open(*path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Unexpected(fd.error());
  auto entries = readEntries(fd->get());
  if (!entries) return base::Unexpected(root_->fsError(*path, entries.error().Errno()));
  if (entries->empty()) return fmt::format("{} is empty.", rel);
  std::vector<std::string> dirs, files;
  for (const auto& e : *entries) {
    unsigned char t = entryType(fd->get(), e);
    std::string joined = *path + "/" + e.name;
    bool plain = true;
    if (t == DT_LNK || t == DT_UNKNOWN) {
      auto r = root_->Resolve(joined);
      // Only a link that leads outside gets this note. When Resolve fails for another reason, the
      // entry goes on to the tests below and can still be listed as a file.
      if (!r && base::Is(r.error(), kErrOutside)) {
        files.push_back(e.name + "  (a link leading outside the working directory)");
        continue;
      }
      if (auto st = root_->Stat(joined); st && S_ISDIR(st->st_mode)) {
        dirs.push_back(e.name + "/");
        continue;
      }
    } else if (t == DT_DIR) {
      dirs.push_back(e.name + "/");
      plain = false;
    }
    if (!plain) continue;
    struct stat st {};
    // The link itself is measured, not its target, so a link to "a.txt" shows 5 B however large
    // that file is.
    if (::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      files.push_back(e.name + "  " + humanBytes(st.st_size));
    } else {
      files.push_back(e.name);
    }
  }
  // The added slash can change the order: "a" sorts before "a-b", but "a-b/" sorts before "a/".
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  std::string head = rel + "/";
  if (head == "./") head = "the working directory";
  std::string out = fmt::format(
      "{}: {}, {}\n", head, counted(static_cast<int64_t>(dirs.size()), "directory", "directories"),
      counted(static_cast<int64_t>(files.size()), "file", "files"));
  // One count runs across both lists, so directories use up the limit first. The heading still
  // gives the full numbers: 1500 files make 1000 lines and "[500 more entries]".
  size_t shown = 0, all = dirs.size() + files.size();
  for (auto* list : {&dirs, &files}) {
    for (const auto& l : *list) {
      if (shown == kMaxListed) break;
      out += l;
      out += '\n';
      ++shown;
    }
  }
  if (all > kMaxListed) out += fmt::format("[{} more entries]\n", all - kMaxListed);
  return out;
}

// ---- glob ----

Schema Glob::Describe() {
  Schema s{.Name = "glob",
           .Description =
               "Find files by name pattern, anywhere under the working directory. Patterns use "
               "forward slashes; * matches within one path segment, ? matches one character, and "
               "** matches any number of segments, so **/*_test.go finds every test file. Results "
               "are relative paths in alphabetical order."};
  s.Params.Properties = {
      {"pattern",
       {.Type = "string",
        .Description = "The pattern to match, for example **/*.go or internal/**/*_test.go."}},
      {"path",
       {.Type = "string",
        .Description = "Directory to search under, relative to the working directory. Defaults "
                       "to the working directory itself."}},
  };
  s.Params.Required = {"pattern"};
  return s;
}

base::Result<std::string> Glob::Run(std::stop_token stop, std::string_view args) {
  std::string pattern, path_arg;
  if (auto st = decode(args, {{"pattern", &pattern}, {"path", &path_arg}}); !st) {
    return base::Unexpected(st.error());
  }
  if (base::TrimSpace(pattern).empty())
    return base::Unexpected(base::Error::New("pattern is required"));
  if (auto st = validGlob(pattern); !st) return base::Unexpected(st.error());
  auto base = root_->Resolve(path_arg);
  if (!base) return base::Unexpected(base.error());
  WalkStart ws = walkStart(*root_, *base, pattern);
  // The walk reports paths below ws.dir, while the pattern is written from the search folder. With
  // the prefix "src", the entry "deep/er.go" is matched as "src/deep/er.go".
  const std::string lead = ws.prefix.empty() || ws.prefix == "." ? "" : ws.prefix + "/";
  std::vector<std::string> names;
  bool stopped = false;
  auto st = walkFiles(*root_, stop, ws.dir, [&](const WalkEntry& e) -> base::Result<Visit> {
    std::string name = lead + e.rel;
    if (matchGlob(pattern, name)) {
      names.push_back(std::move(name));
      if (names.size() == kMaxGlob) {
        stopped = true;
        return Visit::kStop;
      }
    }
    return Visit::kGoOn;
  });
  if (!st) return base::Unexpected(st.error());
  if (names.empty()) return fmt::format("No files match {}.", pattern);
  // The walk's order is not the final one: it goes through folder "a" before the file "a.txt", yet
  // "a.txt" sorts before "a/x".
  std::sort(names.begin(), names.end());
  const std::string shown = shownPrefix(*root_, *base);
  std::string out;
  for (const auto& n : names) out += shown + n + "\n";
  if (stopped) out += fmt::format("[stopped at {} matches; narrow the pattern]\n", kMaxGlob);
  return out;
}

}  // namespace quillmoor::chat::tool
