// grep: an RE2 expression matched line by line against the files below a
// folder of the working directory, or against one file. RE2 runs in time
// linear in the text, so no pattern a model writes can stall the search.
//
// Most files of a tree hold no match. Those that are small, valid UTF-8
// without carriage returns (the usual source file) are searched whole, with
// the expression in multi-line form and unable to match a line feed: a line
// that matches is then always a match in the whole text, so a file the whole
// search passes over has no matching line, and each place the whole search
// finds is checked again on its own line. Every other file, and every
// expression whose meaning could differ between the two forms, is searched
// line by line.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"
#include "chat/tool/tools.h"

namespace quillmoor::chat::tool {

namespace {

constexpr size_t kMatchLineCap = 1 << 20;
constexpr size_t kShownChars = 300;
constexpr int64_t kDefaultResults = 200;
constexpr int64_t kMaxResults = 1000;
// Files up to this size are read whole for the whole-text search.
constexpr size_t kWholeCap = 8 << 20;

struct Matcher {
  std::unique_ptr<RE2> line;   // the expression as given
  std::unique_ptr<RE2> whole;  // its multi-line twin, or null when it may differ
};

// Whether the expression means the same per line and over a whole text in
// multi-line form: no \A or \z, whose meaning is the text's ends, and no flag
// group that could switch multi-line mode off again.
bool wholeTextSafe(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) {
    return false;
  }
  for (size_t i = p.find("(?"); i != std::string_view::npos; i = p.find("(?", i + 2)) {
    size_t end = p.find_first_of(":)", i + 2);
    std::string_view flags = p.substr(i + 2, end == std::string_view::npos ? p.npos : end - i - 2);
    if (flags.find('-') != std::string_view::npos) return false;
  }
  return true;
}

// utf8::Valid, with runs of ASCII passed over eight bytes at a time.
bool validText(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  return base::utf8::Valid(s.substr(i));
}

std::string shownLine(std::string_view text) {
  if (base::utf8::RuneCount(text) <= kShownChars) return std::string(text);
  return std::string(base::utf8::CutRunes(text, kShownChars)) + "...";
}

std::string_view trimEnd(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

class FileSearch {
 public:
  FileSearch(const Matcher& m, bool files_only) : m_(m), files_only_(files_only) {}

  // The "%d: %s" lines of the file open at fd, at most room of them.
  // size: the file's size when opened, which spares the read that would
  // only find its end.
  std::vector<std::string> run(int fd, int64_t room, int64_t size) {
    std::vector<std::string> out;
    if (room <= 0) return out;
    room_ = room;
    if (m_.whole && size <= static_cast<int64_t>(kWholeCap) && wholeFile(fd, out, size)) {
      return out;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return out;
    byLine(fd, out);
    return out;
  }

 private:
  // One matching line; false once the room is full.
  bool add(std::vector<std::string>& out, int64_t n, std::string_view text) {
    if (files_only_) {
      out.emplace_back();
      return false;
    }
    out.push_back(fmt::format("{}: {}", n, shownLine(text)));
    return static_cast<int64_t>(out.size()) < room_;
  }

  bool lineMatches(std::string_view text) { return RE2::PartialMatch(text, *m_.line); }

  // The whole-text search; false when the file is not one it takes.
  bool wholeFile(int fd, std::vector<std::string>& out, int64_t size) {
    if (buf_.size() < kWholeCap + 1) buf_.resize(kWholeCap + 1);
    size_t got = 0;
    while (size <= 0 || got < static_cast<size_t>(size)) {
      ssize_t n = ::read(fd, buf_.data() + got, buf_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // unreadable: no lines
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got > kWholeCap) return false;
    }
    std::string_view text(buf_.data(), got);
    // UTF-16 with its mark is text for the line-by-line reader only.
    if (text.size() >= 2 &&
        ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
      return false;
    }
    if (text.empty() || looksBinary(text)) return true;
    if (std::memchr(text.data(), '\r', text.size()) || !validText(text)) return false;
    size_t pos = 0, counted_to = 0;
    int64_t line_no = 1;
    re2::StringPiece sp(text.data(), text.size()), hit;
    while (pos <= text.size()) {
      if (!m_.whole->Match(sp, pos, text.size(), RE2::UNANCHORED, &hit, 1)) break;
      size_t at = static_cast<size_t>(hit.data() - text.data());
      size_t ls = at == 0 ? 0 : text.rfind('\n', at - 1);
      ls = ls == std::string_view::npos || at == 0 ? 0 : ls + 1;
      if (ls < pos) ls = pos;
      size_t le = text.find('\n', ls);
      if (le == std::string_view::npos) le = text.size();
      line_no += std::count(text.data() + counted_to, text.data() + ls, '\n');
      counted_to = ls;
      // The end of the text after a final line feed is no line.
      if (ls >= text.size()) break;
      std::string_view line = text.substr(ls, std::min(le - ls, kMatchLineCap));
      std::string valid;
      if (le - ls > kMatchLineCap && !base::utf8::Valid(line)) {
        valid = dropInvalid(line);  // a character cut at the cap
        line = valid;
      }
      if (lineMatches(line) && !add(out, line_no, line)) return true;
      if (le >= text.size()) break;
      pos = le + 1;
    }
    return true;
  }

  // lineBytes: one line, cut at the cap, as a view of the reader's buffer
  // when it fits there and of scratch otherwise. eof: the file ended.
  base::Result<std::string_view> lineBytes(Buffered& r, bool& eof) {
    auto s = r.ReadSlice();
    if (!s) return base::Unexpected(s.error());
    eof = s->end == Buffered::End::kEOF;
    if (s->end != Buffered::End::kFull) return trimEnd(s->bytes);
    scratch_.assign(s->bytes);
    for (;;) {
      auto more = r.ReadSlice();
      if (!more) return base::Unexpected(more.error());
      std::string_view piece = more->bytes;
      if (more->end != Buffered::End::kFull && !piece.empty() && piece.back() == '\n') {
        piece.remove_suffix(1);
      }
      if (scratch_.size() < kMatchLineCap) {
        scratch_.append(piece.substr(0, kMatchLineCap - scratch_.size()));
      }
      if (more->end != Buffered::End::kFull) {
        eof = more->end == Buffered::End::kEOF;
        break;
      }
    }
    if (scratch_.size() > kMatchLineCap) scratch_.resize(kMatchLineCap);
    while (!scratch_.empty() && scratch_.back() == '\r') scratch_.pop_back();
    return std::string_view(scratch_);
  }

  void byLine(int fd, std::vector<std::string>& out) {
    TextReader text(fd);
    Buffered& r = text.reader();
    auto head = r.Peek(8192);
    if (!head || looksBinary(*head)) return;
    int64_t n = 0;
    for (;;) {
      bool eof = false;
      auto line = lineBytes(r, eof);
      if (!line) return;
      if (eof && line->empty()) return;
      ++n;
      std::string valid;
      std::string_view l = *line;
      if (!base::utf8::Valid(l)) {
        valid = dropInvalid(l);
        l = valid;
      }
      if (lineMatches(l) && !add(out, n, l)) return;
      if (eof) return;
    }
  }

  const Matcher& m_;
  bool files_only_;
  int64_t room_ = 0;
  std::vector<char> buf_;
  std::string scratch_;
};

}  // namespace

Schema Grep::Describe() {
  Schema s{.Name = "grep",
           .Description =
               "Search file contents by regular expression (Go/RE2 syntax) under the working "
               "directory. Reports matches as path:line: text, in path order. Binary files and "
               "version control stores are skipped."};
  s.Params.Properties = {
      {"pattern", {.Type = "string", .Description = "Regular expression to search for."}},
      {"path",
       {.Type = "string",
        .Description = "Directory or file to search, relative to the working directory. "
                       "Defaults to the working directory itself."}},
      {"glob",
       {.Type = "string",
        .Description = "Only search files whose path matches this glob, for example **/*.go."}},
      {"ignore_case", {.Type = "boolean", .Description = "Match without regard to case."}},
      {"files_only",
       {.Type = "boolean",
        .Description = "Report only the paths of matching files, not the matching lines."}},
      {"max_results",
       {.Type = "integer", .Description = "How many matches to report. Defaults to 200."}},
  };
  s.Params.Required = {"pattern"};
  return s;
}

base::Result<std::string> Grep::Run(std::stop_token stop, std::string_view args) {
  std::string pattern, path_arg, glob;
  bool ignore_case = false, files_only = false;
  int64_t max_results = 0;
  if (auto st = decode(args, {{"pattern", &pattern},
                              {"path", &path_arg},
                              {"glob", &glob},
                              {"ignore_case", nullptr, nullptr, &ignore_case},
                              {"files_only", nullptr, nullptr, &files_only},
                              {"max_results", nullptr, &max_results}});
      !st) {
    return base::Unexpected(st.error());
  }
  if (base::TrimSpace(pattern).empty())
    return base::Unexpected(base::Error::New("pattern is required"));
  std::string expr = ignore_case ? "(?i)" + pattern : pattern;
  RE2::Options opts;
  opts.set_log_errors(false);
  Matcher m;
  m.line = std::make_unique<RE2>(expr, opts);
  if (!m.line->ok()) {
    return base::Unexpected(base::Errorf("pattern is not a valid regular expression: {}",
                                         base::Error::New(m.line->error())));
  }
  if (wholeTextSafe(expr)) {
    RE2::Options w = opts;
    w.set_never_nl(true);
    auto whole = std::make_unique<RE2>("(?m)" + expr, w);
    if (whole->ok()) m.whole = std::move(whole);
  }
  if (!glob.empty()) {
    if (auto st = validGlob(glob); !st) return base::Unexpected(st.error());
  }
  auto search = root_->Resolve(path_arg);
  if (!search) return base::Unexpected(search.error());
  const int64_t bound =
      max_results < 1 ? kDefaultResults : std::min<int64_t>(max_results, kMaxResults);

  std::vector<std::string> lines;
  int64_t files = 0;
  bool stopped = false;
  FileSearch fs(m, files_only);
  auto take = [&](const auto& shown_path, const std::vector<std::string>& found) {
    if (found.empty()) return;
    const std::string shown = shown_path();
    ++files;
    if (files_only) {
      lines.push_back(shown);
    } else {
      for (const auto& f : found) lines.push_back(shown + ":" + f);
    }
    if (static_cast<int64_t>(lines.size()) >= bound) stopped = true;
  };

  auto info = root_->Stat(*search);
  if (info && !S_ISDIR(info->st_mode)) {
    if (auto reg = regularFile(*root_, *search, *info); !reg) return base::Unexpected(reg.error());
    if (stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
    auto fd = root_->Open(*search, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd) {
      struct stat st {};
      if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        take([&] { return root_->Rel(*search); }, fs.run(fd->get(), bound, st.st_size));
      }
    }
  } else {
    std::string start = *search, lead;
    if (!glob.empty()) {
      WalkStart ws = walkStart(*root_, *search, glob);
      start = ws.dir;
      if (!ws.prefix.empty() && ws.prefix != ".") lead = ws.prefix + "/";
    }
    std::string shown_base = root_->Rel(*search);
    shown_base = shown_base.empty() || shown_base == "." ? "" : shown_base + "/";
    auto st = walkFiles(*root_, stop, start, [&](const WalkEntry& e) -> base::Result<Visit> {
      if (!glob.empty() && !matchGlob(glob, lead + e.rel)) return Visit::kGoOn;
      if (stop.stop_requested()) return base::Unexpected(base::kErrCanceled);
      // The entry's name is held in a string of the walk's, so it ends in NUL.
      int fd = ::openat(e.dirfd, e.name.data(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return Visit::kGoOn;
      base::UniqueFd owned(fd);
      struct stat sb {};
      if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return Visit::kGoOn;
      take([&] { return shown_base + lead + e.rel; },
           fs.run(fd, bound - static_cast<int64_t>(lines.size()), sb.st_size));
      return stopped ? Visit::kStop : Visit::kGoOn;
    });
    if (!st) return base::Unexpected(st.error());
  }
  if (lines.empty()) return fmt::format("No matches for {}.", pattern);
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  if (stopped) {
    out += fmt::format("[stopped at {} matches; narrow the pattern]\n", bound);
  } else if (!files_only) {
    out += fmt::format("\n{} in {}.\n",
                       counted(static_cast<int64_t>(lines.size()), "match", "matches"),
                       counted(files, "file", "files"));
  }
  return out;
}

}  // namespace quillmoor::chat::tool
